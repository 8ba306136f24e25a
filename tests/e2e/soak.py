"""The main window closed at random moments, run after run.

Three kinds of run take turns: during the first-run download (from a slow
mirror, so that transfers are under way), while many sounds play, and while
the web page is still loading. Every run must end with status 0, leave no
process behind and leave no partial file under a sound's name. The moments
come from a seeded generator; the seed is printed so a failure can be replayed.
"""

import random
import shutil
import subprocess
import time

from harness import DEMO_PAGE, Program, check_sound_folder, expect_clean_end, log, sound_files

# Bytes a second per file: a sound takes about a second, so closing the
# window finds several transfers half done.
SLOW_RATE = 40000


def stalling_page(root):
    """A page that never finishes loading: its script never arrives."""
    page = root / "stalling-page" / "other" / "qorvexal.html"
    page.parent.mkdir(parents=True)
    page.write_text('<!doctype html><meta charset="utf-8"><title>page</title>'
                    '<body>page<script src="/_hostile/stall"></script></body>', encoding="utf-8")
    return root / "stalling-page"


def run_soak(services, executable, tree, sounds, runs, seed):
    seed = seed if seed is not None else random.SystemRandom().randrange(2 ** 32)
    log(f"soak: {runs} runs, seed {seed} (replay with --seed {seed})")
    rng = random.Random(seed)
    served = sound_files(sounds, tree)
    mirror = services.serve(tree, "mirror")
    page = services.serve(DEMO_PAGE, "page")
    stalling = services.serve(stalling_page(services.root), "stalling-page")
    full_folder = services.root / "full-mp3"
    full_folder.mkdir()
    for name, content in served.items():
        (full_folder / name).write_bytes(content)

    kinds = ["download", "sounds", "page"]
    durations = []
    for number in range(1, runs + 1):
        kind = kinds[(number - 1) % len(kinds)]
        folder = services.root / f"run-{number:02d}"
        settings = {f"TAMBREL_MIRROR_{host}": f"{mirror}/_hostile/slow/{SLOW_RATE}"
                    for host in "ABCD"}
        settings["TAMBREL_PAGE_ORIGIN"] = stalling if kind == "page" else page
        program = Program(services, executable, folder, settings)
        if kind != "download":
            shutil.copytree(full_folder, folder / "mp3")
        started = time.monotonic()
        try:
            program.start()
            program.wait_windows()
            if kind == "download":
                moment = rng.uniform(0.5, 41.0)
                time.sleep(moment)
                what = f"{len(list((folder / 'mp3').iterdir()))} files so far"
            elif kind == "sounds":
                moment = rng.uniform(0.2, 2.0)
                numbers = [rng.choice(sounds) for _ in range(rng.randint(10, 40))]
                x, y = program.origin(program.main)
                clicks = ["xdotool"]
                for sound in numbers:
                    px, py = sound.page_position()
                    clicks += ["mousemove", str(x + px), str(y + py), "click", "1",
                               "sleep", "0.03"]
                clicker = subprocess.Popen(clicks, env=program.env, stderr=subprocess.DEVNULL)
                time.sleep(moment)
                devA = services.recorders["devA"]
                level = devA.rms(devA.now() - 1600, devA.now())
                what = f"{len(numbers)} clicks queued, rms {level:.3f} at the close"
            else:
                moment = rng.uniform(0.0, 2.0)
                time.sleep(moment)
                what = "page still loading"
            status = program.close_main()
            if kind == "sounds":
                clicker.wait()
            expect_clean_end(program, status)
            present = check_sound_folder(folder / "mp3", served, require_all=kind != "download")
        finally:
            program.kill()
        durations.append(time.monotonic() - started)
        log(f"run {number:2d}/{runs} {kind:8s} closed at {moment:5.2f} s ({what}): "
            f"status 0, nothing left running, {len(present)} whole files")
        shutil.rmtree(folder, ignore_errors=True)
    log(f"soak: {runs} runs, 0 failures, {sum(durations):.0f} s in all")
