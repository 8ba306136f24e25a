"""The sound server killed and started again in the middle of a show.

The program starts with its sounds in place, so the sound page shows at once.
While a sound plays the server gets SIGKILL, as in a crash; buttons clicked
during the outage must leave the program up. The server then starts again
on the same socket: a click must be heard again (the first within
RECOVERY_BOUND seconds of the server accepting connections), then other
buttons, and the device selector's second sink.
"""

import shutil
import time

from acceptance import check_device_switch
from harness import (DEMO_PAGE, STOP_ALL_BUTTON, Program, check, expect_clean_end, log,
                     sound_files)

# The library aims at 1 s (bench_recovery measures it); this only catches a
# program that never comes back, on a machine busy with other tests.
RECOVERY_BOUND = 10.0
AFTERWARDS = (120, 201, 311, 401, 420)


def play_and_hear(program, recorder, number, by_number):
    check(recorder.wait_silent(), f"not silent before button {number}")
    mark = recorder.now()
    program.click(by_number[number].page_position())
    check(recorder.onset(mark) is not None, f"no sound from button {number}")


def run_restart(services, executable, tree, sounds):
    by_number = {s.number: s for s in sounds}
    page = services.serve(DEMO_PAGE, "page")
    program = Program(services, executable, services.root / "app",
                      {"TAMBREL_PAGE_ORIGIN": page})
    (program.folder / "mp3").mkdir()
    for name, content in sound_files(sounds, tree).items():
        (program.folder / "mp3" / name).write_bytes(content)
    kind = services.sound_kind
    try:
        program.start()
        program.wait_windows()
        program.move(program.main, 20, 40)
        program.move(program.panel, 900, 700)
        play_and_hear(program, services.recorders["devA"], 101, by_number)
        log(f"button 101 heard on {kind}")

        # Killed while a sound plays.
        devA = services.recorders["devA"]
        mark = devA.now()
        program.click(by_number[420].page_position())
        check(devA.onset(mark) is not None, "no sound from button 420")
        services.kill_sound_server()
        killed = time.monotonic()
        program.clicks([by_number[n].page_position() for n in (101, 205, 318, 402, 420)], 0.1)
        program.click(STOP_ALL_BUTTON)
        time.sleep(1.0)
        check(program.running(), "the program ended while the server was gone")
        log(f"{kind} killed mid-sound; 6 clicks in the outage, the program runs on")

        accepted = services.restart_sound_server()
        devA = services.recorders["devA"]
        log(f"{kind} accepting again {accepted - killed:.1f} s after it was killed; recorders "
            f"ready {time.monotonic() - accepted:.2f} s later")
        heard, clicks = None, 0
        while heard is None and time.monotonic() - accepted < RECOVERY_BOUND:
            mark = devA.now()
            # Without --sync: the pointer is already there after the first click.
            program.clicks([by_number[101].page_position()])
            clicks += 1
            if devA.onset(mark, 0.3) is not None:
                heard = time.monotonic()
        check(heard is not None, f"none of {clicks} clicks heard within {RECOVERY_BOUND:.0f} s "
                                 f"of {kind} accepting connections again")
        log(f"first click heard {heard - accepted:.2f} s after {kind} accepted again")
        program.click(STOP_ALL_BUTTON)
        for number in AFTERWARDS:
            play_and_hear(program, devA, number, by_number)
            program.click(STOP_ALL_BUTTON)
        log(f"buttons {', '.join(map(str, AFTERWARDS))} heard after the restart")
        check_device_switch(program, by_number, devA, services.recorders["devB"])

        status = program.close_main()
        expect_clean_end(program, status)
        log("main window closed: exit status 0, no process left behind")
    finally:
        program.kill()
    shutil.rmtree(program.folder, ignore_errors=True)
