"""A whole first run from a hostile mirror.

Host A serves the demo sounds, but two paths are missing (404) and two carry
random bytes instead of sound; host B stalls every transfer, host C
redirects in a loop and host D answers 404. The flow must still reach the
sound page after about 40 s; the good sounds play, the bad buttons stay
silent, and nothing crashes.
"""

import random
import shutil
import time

from harness import (DEMO_PAGE, SOUND_PAGE_PROBE, Program, check, check_sound_folder,
                     expect_clean_end, log, wait_until)

MISSING = (207, 302)
GARBAGE = (106, 301)
GOOD = (101, 120, 201, 311, 420)


def run_hostile(services, executable, tree, sounds):
    by_number = {s.number: s for s in sounds}
    hostile_tree = services.root / "hostile-tree"
    shutil.copytree(tree, hostile_tree)
    rng = random.Random(6)
    for number in MISSING:
        (hostile_tree / by_number[number].remote_path.lstrip("/")).unlink()
    for number in GARBAGE:
        (hostile_tree / by_number[number].remote_path.lstrip("/")).write_bytes(
            bytes(rng.randrange(256) for _ in range(30000)))

    base = services.serve(hostile_tree, "hostile-mirror")
    page = services.serve(DEMO_PAGE, "page")
    settings = {
        "TAMBREL_MIRROR_A": base,
        "TAMBREL_MIRROR_B": f"{base}/_hostile/stall",
        "TAMBREL_MIRROR_C": f"{base}/_hostile/loop",
        "TAMBREL_MIRROR_D": f"{base}/_hostile/status/404",
        "TAMBREL_PAGE_ORIGIN": page,
    }
    bad = {s.number for s in sounds if s.mirror != "A"} | set(MISSING) | set(GARBAGE)
    log(f"bad sounds: {sorted(bad)}")

    good_files = {}
    for sound in sounds:
        path = hostile_tree / sound.remote_path.lstrip("/")
        if sound.mirror == "A" and path.exists():
            good_files[f"{sound.number}.mp3"] = path.read_bytes()

    program = Program(services, executable, services.root / "app", settings)
    devA = services.recorders["devA"]
    try:
        program.start()
        program.wait_windows()
        program.move(program.main, 20, 40)
        program.move(program.panel, 900, 700)
        time.sleep(0.5)
        waiting = program.screenshot()
        check(wait_until(lambda: program.screenshot().difference(waiting, SOUND_PAGE_PROBE) > 0.3,
                         70, 0.5), "the sound page did not appear")
        after = time.monotonic() - program.started
        log(f"sound page after {after:.1f} s")
        check(38 <= after <= 55, f"the sound page came after {after:.1f} s, not about 40 s")

        folder = program.folder / "mp3"
        check(wait_until(lambda: len(list(folder.iterdir())) >= len(good_files), 20),
              "the good files did not all arrive")
        present = check_sound_folder(folder, good_files, require_all=True)
        log(f"{len(present)} good files in place; none under the name of a failed download")

        for number in GOOD:
            check(devA.wait_silent(), "not silent before a good sound")
            mark = devA.now()
            program.click(by_number[number].page_position())
            check(devA.onset(mark) is not None, f"good sound {number} is silent")
        for number in sorted(bad):
            check(devA.wait_silent(), "not silent before a bad sound")
            mark = devA.now()
            program.click(by_number[number].page_position())
            check(devA.onset(mark, 0.8) is None, f"bad sound {number} made a noise")
        log(f"good buttons {GOOD} sound; the {len(bad)} bad ones stay silent")

        status = program.close_main()
        expect_clean_end(program, status)
        log("main window closed: exit status 0, no process left behind")
    finally:
        program.kill()
