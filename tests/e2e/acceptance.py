"""A first run of the program, then every control used as a user uses it.

Also audits the program's writes: it runs with its own HOME, XDG folders and
TMPDIR, and every file that appears outside <appDir>/mp3 is listed; only the
system libraries named in ALLOWED may leave any.
"""

import re
import time
from pathlib import Path

from harness import (DEMO_PAGE, DEVICE_SELECTOR, EXCLUSIVE_BOX, PAUSE_BUTTON, group_boxes,
                     PAUSE_CAPTION, PROGRESS_LABEL, RATE, SILENCE_RMS, SOUND_PAGE_PROBE,
                     STOP_ALL_BUTTON, Program, check, check_sound_folder, expect_clean_end, log,
                     luminance_correlation, picture_scaled, run, sound_files, wait_until)

# Files that system libraries leave in the program's folders, each with the
# library that writes it. Anything else is the program's own doing.
ALLOWED = [
    (r"^XDG_CACHE_HOME/fontconfig/[0-9a-f]+-le64\.cache-\d+$", "fontconfig's font cache"),
    (r"^XDG_CONFIG_HOME/pulse/cookie$", "the PulseAudio client library (its auth cookie)"),
    (r"^XDG_CACHE_HOME/mesa_shader_cache/", "Mesa's shader cache (Qt WebEngine's GL renderer)"),
    (r"^XDG_CACHE_HOME/qtshadercache-[^/]+/[0-9a-f]+$",
     "Qt GUI's OpenGL program binary cache (Qt WebEngine's scene graph)"),
]
AUDITED = ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
           "XDG_RUNTIME_DIR", "TMPDIR")


def listing(folders):
    files = set()
    for name, folder in folders.items():
        for path in Path(folder).rglob("*"):
            if not path.is_dir():
                files.add(f"{name}/{path.relative_to(folder)}")
    return files


def dark_mask(image, rect):
    """Pixels of rect dark enough to be text on the blue background."""
    return [0.3 * r + 0.59 * g + 0.11 * b < 60 for r, g, b in image.area(rect)]


def run_acceptance(services, executable, tree, sounds, artifacts):
    mirror = services.serve(tree, "mirror")
    page = services.serve(DEMO_PAGE, "page")
    served = sound_files(sounds, tree)
    settings = {f"TAMBREL_MIRROR_{host}": mirror for host in "ABCD"}
    settings["TAMBREL_PAGE_ORIGIN"] = page

    audit_root = services.root / "audit"
    folders = {name: audit_root / name.lower() for name in AUDITED}
    for folder in folders.values():
        folder.mkdir(parents=True)
    folders["XDG_RUNTIME_DIR"].chmod(0o700)
    settings.update({name: str(folder) for name, folder in folders.items()})

    program = Program(services, executable, services.root / "app", settings)
    folders["appDir"] = program.folder
    before = listing(folders)
    devA, devB = services.recorders["devA"], services.recorders["devB"]
    try:
        program.start()
        program.wait_windows()
        log(f"windows up after {time.monotonic() - program.started:.1f} s: "
            f"main {program.main}, panel {program.panel}")
        check_panel_above(program)
        program.move(program.main, 20, 40)
        program.move(program.panel, 900, 700)
        check_waiting_page(program)
        check_sound_page_comes(program)
        check_files_arrive(program, served)
        check_looks(program, sounds, artifacts)

        sounds_by_number = {s.number: s for s in sounds}
        check_mouse_buttons(program, sounds, devA)
        check_stop_all_by_key(program, sounds_by_number, devA)
        check_exclusive(program, sounds_by_number, devA)
        check_pause_resume(program, sounds_by_number, devA)
        check_device_switch(program, sounds_by_number, devA, devB)

        run(["wmctrl", "-i", "-c", program.panel], program.env)
        check(wait_until(lambda: len(program.windows()) == 1, 10), "the web panel did not close")
        time.sleep(0.5)
        check(program.running(), "closing the web panel ended the program")
        log("web panel closed; the main window goes on")
        check_mnemonics(program, sounds, devA)

        status = program.close_main()
        expect_clean_end(program, status)
        log("main window closed: exit status 0, no process left behind")
    finally:
        program.kill()

    check_sound_folder(program.folder / "mp3", served, require_all=True)
    audit(folders, before)


def check_panel_above(program):
    # Overlap the two windows, then activate the main window: the panel stays on top.
    program.move(program.main, 100, 100)
    program.move(program.panel, 300, 200)
    program.activate_main()
    time.sleep(0.3)
    order = program.stacking()
    main, panel = int(program.main, 16), int(program.panel, 16)
    check(main in order and panel in order, "windows missing from the stacking list")
    check(order.index(panel) > order.index(main), "the web panel is below the main window")
    state = run(["xprop", "-id", program.panel, "_NET_WM_STATE"], program.env)
    check("_NET_WM_STATE_ABOVE" in state, f"the web panel is not kept above: {state}")
    hints = run(["xprop", "-id", program.panel, "WM_NORMAL_HINTS"], program.env)
    check("minimum size: 625 by 413" in hints and "maximum size: 625 by 413" in hints,
          f"the web panel can be resized: {hints}")
    log("web panel stays above the active main window, fixed at 625 x 413")


def check_waiting_page(program):
    program.waiting = program.screenshot()
    shots = []
    for _ in range(3):
        time.sleep(1.6)
        shots.append(program.screenshot())
    for earlier, later in zip(shots, shots[1:]):
        check(earlier.difference(later, PROGRESS_LABEL) > 0.005,
              "the waiting page's count did not change")
        check(earlier.difference(later, SOUND_PAGE_PROBE) < 0.01,
              "the waiting page changed outside its count")
    log("waiting page counts")


def check_sound_page_comes(program):
    def sound_page():
        return program.screenshot().difference(program.waiting, SOUND_PAGE_PROBE) > 0.3
    check(wait_until(sound_page, 70, 0.5), "the sound page did not appear")
    after = time.monotonic() - program.started
    log(f"sound page after {after:.1f} s")
    check(38 <= after <= 55, f"the sound page came after {after:.1f} s, not about 40 s")


def check_files_arrive(program, served):
    folder = program.folder / "mp3"
    check(wait_until(lambda: len(list(folder.iterdir())) >= 80, 30), "not all 80 files arrived")
    check_sound_folder(folder, served, require_all=True)
    log("all 80 files in place, byte-identical to the mirror's")


def check_looks(program, sounds, artifacts):
    program.park_mouse()
    time.sleep(0.3)
    artifacts.mkdir(parents=True, exist_ok=True)
    shot_path = artifacts / "main-window.png"
    run(["import", "-window", program.main, str(shot_path)], program.env)
    log(f"screenshot kept: {shot_path}")
    shot = program.screenshot()

    # The picture shows through the tinted strips that no control covers.
    picture = picture_scaled(shot.width, shot.height)
    strips = [(0, 0, 8, 410), (381, 0, 7, 410), (0, 396, 190, 14)]
    for strip in strips:
        correlation = luminance_correlation(shot.area(strip), picture.area(strip))
        check(correlation > 0.8, f"background picture not seen in {strip}: {correlation:.2f}")

    # Each group box is drawn, with a title of real glyphs: missing glyphs
    # would show as identical boxes, so two four-character titles would match.
    titles = []
    for box in group_boxes(sounds):
        check(shot.difference(program.waiting, box) > 0.3, f"group box {box} not drawn")
        mask = dark_mask(shot, (box[0], box[1], 64, 14))
        check(sum(mask) > 40, f"no title text at {box}")
        titles.append(mask)
    differing = sum(a != b for a, b in zip(titles[1], titles[3]))
    check(differing > 60, f"the titles 动物叫声 and 节目背景 look alike ({differing} pixels)")
    check(sum(dark_mask(shot, (388 + 8, 174 + 14, 70, 50))) > 80, "button 401 has no caption")
    log("main window shows the picture, four group boxes and Chinese captions")


def play_and_hear(program, recorder, action, what, timeout=1.5):
    check(recorder.wait_silent(), f"not silent before {what}")
    mark = recorder.now()
    action()
    onset = recorder.onset(mark, timeout)
    check(onset is not None, f"no sound from {what}")
    return onset


def check_mouse_buttons(program, sounds, devA):
    for sound in sounds:
        play_and_hear(program, devA, lambda: program.click(sound.page_position()),
                      f"a click on button {sound.number}")
        program.click(STOP_ALL_BUTTON)
    log("all 80 buttons sound when clicked; each stopped by a click on stop all")


def check_mnemonics(program, sounds, devA):
    program.activate_main()
    keys = [s.mnemonic for s in sounds if s.mnemonic]
    unique = [s for s in sounds if s.mnemonic and keys.count(s.mnemonic) == 1]
    for sound in unique:
        play_and_hear(program, devA, lambda: program.keys(f"alt+{sound.mnemonic}"),
                      f"Alt+{sound.mnemonic.upper()} (button {sound.number})")
        program.keys("alt+p")
    log(f"{len(unique)} Alt mnemonics sound, each stopped by Alt+P "
        f"(skipped as ambiguous: {sorted(set(k for k in keys if keys.count(k) > 1))})")
    # Button 101 again after the panel has gone, to be sure.
    play_and_hear(program, devA, lambda: program.click(sounds[0].page_position()), "button 101")


def audible_span(recorder, start, end):
    levels = recorder.levels(start, end)
    heard = [i for i, level in enumerate(levels) if level > SILENCE_RMS]
    return (heard[-1] - heard[0] + 1) * 0.02 if heard else 0.0


def check_stop_all_by_key(program, by_number, devA):
    program.activate_main()
    chord = [by_number[n].page_position() for n in (401, 402, 403)]
    # The natural length of the three sounds together.
    check(devA.wait_silent(), "not silent before the chord")
    mark = devA.now()
    program.clicks(chord)
    end = devA.settle(1.2)
    natural = audible_span(devA, mark, end)
    # The same, stopped with Alt+P once heard.
    check(devA.wait_silent(), "not silent before the chord")
    mark = devA.now()
    program.clicks(chord)
    onset = devA.onset(mark)
    check(onset is not None, "no sound from buttons 401-403")
    program.keys("alt+p")
    stopped = devA.now()
    end = devA.settle(0.8)
    cut = audible_span(devA, mark, end)
    tail = devA.rms(stopped + int(RATE * 0.1), end)
    log(f"three sounds: {natural:.2f} s alone, {cut:.2f} s with Alt+P")
    check(tail < SILENCE_RMS, f"sound goes on after Alt+P (rms {tail:.4f})")
    check(cut < natural - 0.15, "Alt+P did not cut the sounds short")


def two_tones(program, by_number, devA):
    """Plays 101 (220 Hz), then 120 (659 Hz) once 101 is heard: both tones just after."""
    check(devA.wait_silent(), "not silent before 101")
    mark = devA.now()
    program.click(by_number[101].page_position())
    check(devA.onset(mark) is not None, "no sound from 101")
    mark = devA.now()
    program.click(by_number[120].page_position())
    devA.settle(0.5)
    window = (mark + int(RATE * 0.06), mark + int(RATE * 0.16))
    return devA.tone(*window, 220.0), devA.tone(*window, 659.3)


def check_exclusive(program, by_number, devA):
    low, high = two_tones(program, by_number, devA)
    check(low > 0.01 and high > 0.01, f"without exclusive mode both should sound ({low:.4f}, "
                                      f"{high:.4f})")
    program.click(EXCLUSIVE_BOX)
    low_ex, high_ex = two_tones(program, by_number, devA)
    program.click(EXCLUSIVE_BOX)
    program.click(STOP_ALL_BUTTON)
    log(f"220 Hz under 659 Hz: {low:.4f} overlapping, {low_ex:.4f} in exclusive mode")
    check(high_ex > 0.01, "in exclusive mode the new sound is not heard")
    check(low_ex < low / 10, "in exclusive mode the earlier sound goes on")


def check_pause_resume(program, by_number, devA):
    program.park_mouse()
    time.sleep(0.2)
    caption_before = program.screenshot()
    play_and_hear(program, devA, lambda: program.click(by_number[420].page_position()),
                  "button 420")
    program.click(PAUSE_BUTTON)
    paused_at = devA.now()
    program.park_mouse()
    end = devA.settle(0.6)
    paused_level = devA.rms(paused_at + int(RATE * 0.1), end)
    caption_paused = program.screenshot()
    mark = devA.now()
    program.click(PAUSE_BUTTON)
    resumed = devA.onset(mark, 1.0)
    program.park_mouse()
    devA.wait_silent()
    time.sleep(0.2)
    caption_after = program.screenshot()
    check(paused_level < SILENCE_RMS, f"sound goes on while paused (rms {paused_level:.4f})")
    check(resumed is not None, "resume did not bring the sound back")
    check(caption_before.difference(caption_paused, PAUSE_CAPTION) > 0.02,
          "the pause caption did not change")
    check(caption_before.difference(caption_after, PAUSE_CAPTION) < 0.01,
          "the caption did not come back after resuming")
    log("pause silences the sound and changes the caption; resume brings both back")


def check_device_switch(program, by_number, devA, devB):
    # Focus the selector with its popup closed, so the arrow keys choose rows.
    program.click(DEVICE_SELECTOR)
    time.sleep(0.3)
    program.keys("Escape")
    time.sleep(0.2)
    check(devA.wait_silent() and devB.wait_silent(), "not silent before the device switch")
    mark_a, mark_b = devA.now(), devB.now()
    # Button 402 by its mnemonic, which leaves the focus on the selector.
    program.keys("alt+z")
    check(devA.onset(mark_a) is not None, "no sound from Alt+Z on the default sink")
    program.keys("Down", "Down")
    moved_at = devA.now()
    on_b = devB.onset(mark_b, 1.0)
    end = devA.settle(0.5)
    left_on_a = devA.rms(moved_at + int(RATE * 0.1), end)
    program.keys("Up", "Up")
    check(on_b is not None, "the latest sound did not move to the second sink")
    check(left_on_a < SILENCE_RMS, f"the sound stayed on the default sink too ({left_on_a:.4f})")
    log("choosing the third row (DeviceB) moves the playing sound to the second sink")


def audit(folders, before):
    after = listing(folders)
    created = sorted(after - before)
    own = [f for f in created if not f.startswith("appDir/mp3/") and f != "appDir/tambrel"]
    by_library, unexplained = {}, []
    for path in own:
        for pattern, library in ALLOWED:
            if re.search(pattern, path):
                by_library.setdefault(library, []).append(path)
                break
        else:
            unexplained.append(path)
    for library, paths in by_library.items():
        log(f"written by {library}: {', '.join(paths)}")
    check(not unexplained, f"files written outside the sound folder: {unexplained}")
    log(f"writes audit: {len(own)} file(s) outside the sound folder, none by the program")
