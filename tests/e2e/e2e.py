#!/usr/bin/env python3
"""Black-box tests of the whole program.

  e2e.py MODE TAMBREL DEMO_SOUNDS [--artifacts DIR] [--runs N] [--seed N]
         [--server pulseaudio|pipewire]

MODE is acceptance (first run and every control, with the writes audit),
soak (the main window closed at random moments, over and over), hostile (a
first run from a hostile mirror), restart (the sound server killed and
started again mid-show) or windows (the Windows build's installer and
program under Wine; TAMBREL is then the Windows build folder). TAMBREL is the built executable, DEMO_SOUNDS the
built tambrel-demo-sounds that writes the mirror's sounds. --server picks the
private sound server.
"""

import argparse
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import Failure, Services, catalogue, log


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("mode", choices=["acceptance", "soak", "hostile", "restart", "windows"])
    parser.add_argument("tambrel")
    parser.add_argument("demo_sounds")
    parser.add_argument("--artifacts", type=Path, default=Path.cwd() / "e2e-artifacts")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--seed", type=int)
    parser.add_argument("--server", choices=["pulseaudio", "pipewire"], default="pulseaudio")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()
    if args.mode == "windows" and not (Path(args.tambrel) / "tambrel.exe").is_file():
        print(f"windows skipped: no Windows build at '{args.tambrel}' "
              "(scripts/test-windows makes one and sets TAMBREL_WINDOWS_BUILD)")
        return 77

    root = Path(tempfile.mkdtemp(prefix=f"tambrel-e2e-{args.mode}-"))
    services = Services(root)
    started = time.monotonic()
    try:
        tree = root / "mirror-tree"
        subprocess.run([args.demo_sounds, str(tree)], check=True)
        sounds = catalogue(args.demo_sounds)
        services.start_desktop()
        services.start_sound_server(args.server)
        if args.mode == "acceptance":
            from acceptance import run_acceptance
            run_acceptance(services, args.tambrel, tree, sounds, args.artifacts)
        elif args.mode == "soak":
            from soak import run_soak
            run_soak(services, args.tambrel, tree, sounds, args.runs, args.seed)
        elif args.mode == "restart":
            from restart import run_restart
            run_restart(services, args.tambrel, tree, sounds)
        elif args.mode == "windows":
            # The program argument is the Windows build folder.
            from windows import run_windows
            run_windows(services, args.tambrel, tree, sounds, args.artifacts)
        else:
            from hostile import run_hostile
            run_hostile(services, args.tambrel, tree, sounds)
    except Failure as failure:
        log(f"FAILED: {failure}")
        return 1
    finally:
        services.stop()
        if args.keep:
            log(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    log(f"{args.mode}: passed in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
