"""The Windows build from outside, under Wine: installed silently, its first
run from the loopback mirror, played (click, Alt mnemonic, Alt+P, exclusive
play, the HTTP and OSC control, the device selector, the volume slider),
closed and uninstalled.

The private desktop, sound server and mirror are the harness's; Wine gets a
prefix of this test's own, booted here. Checks the executable's icon and
version resources too, as the shell reads them.
"""

import getpass
import json
import os
import re
import socket
import struct
import subprocess
import time
from pathlib import Path

from acceptance import (check_exclusive, check_files_arrive, check_sound_page_comes,
                        check_stop_all_by_key, check_waiting_page, play_and_hear)
from harness import (DEVICE_SELECTOR, MAIN_SIZE, RATE, REPO, SILENCE_RMS, STOP_ALL_BUTTON,
                     Program, check, control_status, free_port, log, run, sound_files,
                     wait_until)

WINE = "/usr/lib/wine/wine64"
WINESERVER = "/usr/lib/wine/wineserver64"
VERSION = "1.0.0.0"


class WinePrefix:
    def __init__(self, services):
        self.path = services.root / "wine"
        self.env = dict(services.env)
        self.env.update({"WINEPREFIX": str(self.path), "WINEDEBUG": "-all"})
        self.log = open(services.root / "wine.log", "ab")

    def run(self, *args, timeout=120):
        status = subprocess.run([WINE, *args], env=self.env, stdin=subprocess.DEVNULL,
                                stdout=self.log, stderr=self.log, timeout=timeout).returncode
        # An installer or uninstaller may hand over to a copy of itself.
        subprocess.run([WINESERVER, "-w"], env=self.env, timeout=timeout)
        return status

    def drive_c(self, path):
        return self.path / "drive_c" / path

    def stop(self):
        subprocess.run([WINESERVER, "-k"], env=self.env, check=False)


class InstalledProgram(Program):
    """The installed tambrel.exe run by Wine; its folder is the user's sound base."""

    def __init__(self, services, prefix, settings):
        self.services = services
        self.folder = prefix.drive_c(f"users/{getpass.getuser()}/AppData/Local/Tambrel")
        self.env = dict(prefix.env)
        self.env.update(settings)
        self.process = None
        self.main = self.panel = None
        self.helpers = []
        self.stderr_path = services.root / "tambrel-windows.stderr"

    def start(self):
        self.output = open(self.stderr_path, "wb")
        self.process = subprocess.Popen([WINE, r"C:\Program Files\Tambrel\tambrel.exe"],
                                        env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=self.output, stderr=self.output)
        self.started = time.monotonic()

    def stderr_text(self):
        self.output.flush()
        return self.stderr_path.read_text(errors="replace")


def resources(executable):
    """The group icon IDI_ICON1 as an .ico file, and the raw version resource."""
    icon = subprocess.run(["wrestool", "-x", "--type=group_icon", "--name=IDI_ICON1",
                           str(executable)], capture_output=True, check=True).stdout
    version = subprocess.run(["wrestool", "-x", "--raw", "--type=version", str(executable)],
                             capture_output=True, check=True).stdout
    return icon, version


def ico_images(data):
    count = struct.unpack_from("<HHH", data)[2]
    images = []
    for i in range(count):
        width, height, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        images.append((width or 256, height or 256, bits, data[offset:offset + size]))
    return images


def check_resources(executable):
    icon, version = resources(executable)
    ours = ico_images(icon)
    source = ico_images((REPO / "resources" / "1.ico").read_bytes())
    check(len(ours) == 1 and ours[0][:3] == (32, 32, 32), f"IDI_ICON1 holds {[i[:3] for i in ours]}")
    check(ours[0][3] == source[0][3], "IDI_ICON1's image is not 1.ico's")
    fixed = version.find(struct.pack("<I", 0xFEEF04BD))
    check(fixed >= 0, "no fixed version information")
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<IIII", version, fixed + 8)
    numbers = [file_ms >> 16, file_ms & 0xFFFF, file_ls >> 16, file_ls & 0xFFFF]
    product = [product_ms >> 16, product_ms & 0xFFFF, product_ls >> 16, product_ls & 0xFFFF]
    check(numbers == [1, 0, 0, 0] and product == [1, 0, 0, 0],
          f"version numbers {numbers}, product {product}")
    text = version.decode("utf-16-le", errors="replace")
    tables = re.findall(r"[0-9a-fA-F]{8}(?=\x00)", text)
    check(tables == ["080404b0"], f"string tables {tables}")
    for key in ("FileVersion", "ProductVersion"):
        check(re.search(key + r"\x00+" + re.escape(VERSION), text), f"no {key} {VERSION}")
    translation = version.find("Translation".encode("utf-16-le"))
    check(translation >= 0, "no translation entry")
    # After the key and its terminator, at the next 32-bit boundary.
    at = (translation + 24 + 3) & ~3
    value = version[at:at + 4]
    check(struct.unpack("<HH", value) == (0x0804, 1200), f"translation {value.hex()}")
    log("tambrel.exe: IDI_ICON1 is 1.ico's 32 x 32 image; version 1.0.0.0, 0804/1200")


def ico_argb(image):
    """A 32-bit .ico image's pixels as ARGB words, top row first."""
    header, width, height, _, bits = struct.unpack_from("<IiiHH", image)
    check(bits == 32 and height == 2 * width, f"1.ico's image is {width} x {height // 2} x {bits}")
    rows = [image[header + 4 * width * row:header + 4 * width * (row + 1)]
            for row in range(width)]
    return [struct.unpack_from("<I", row, 4 * x)[0] for row in reversed(rows) for x in range(width)]


def window_icons(program, window):
    """The window's _NET_WM_ICON images by (width, height), as ARGB words."""
    text = run(["xprop", "-id", window, "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"], program.env,
               check_status=False)
    numbers = [int(n) for n in re.findall(r"\d+", text.partition("=")[2])]
    icons = {}
    while len(numbers) >= 2:
        width, height = numbers[:2]
        icons[(width, height)] = numbers[2:2 + width * height]
        numbers = numbers[2 + width * height:]
    return icons


def same_pixel(a, b):
    """Two ARGB words alike once premultiplied, as Wine keeps them."""
    alpha = a >> 24
    return alpha == b >> 24 and all(
        abs(((a >> shift) & 0xFF) - ((b >> shift) & 0xFF)) * alpha / 255 <= 1.5
        for shift in (16, 8, 0))


def check_window_icon(program):
    """The main window's 32 x 32 icon is 1.ico's, up to the rounding of Wine's
    premultiplied alpha."""
    icons = window_icons(program, program.main)
    check((32, 32) in icons, f"the main window's icons are {sorted(icons)}, none 32 x 32")
    ours = icons[(32, 32)]
    source = ico_argb(ico_images((REPO / "resources" / "1.ico").read_bytes())[0][3])
    check(len(ours) == len(source), "the main window's 32 x 32 icon is cut short")
    off = [i for i, (a, b) in enumerate(zip(ours, source)) if not same_pixel(a, b)]
    check(not off, f"{len(off)} pixels of the main window's icon differ from 1.ico's, "
                   f"first at {off[:1]}")


def check_fixed_size(program):
    """No maximize offered, and a resize by the window manager leaves the
    program drawing 765 x 410: under Wine the X window grows but the program's
    does not, so the new strip shows only what lay under it."""
    motif = run(["xprop", "-id", program.main, "_MOTIF_WM_HINTS"], program.env)
    fields = [int(n, 16) for n in re.findall(r"0x[0-9a-f]+", motif)]
    check(len(fields) >= 3 and not fields[1] & 0x10 and not fields[2] & 0x40,
          f"the main window offers to maximize: {motif.strip()}")
    program.park_mouse()
    time.sleep(0.2)
    before = program.screenshot()
    run(["xdotool", "windowsize", "--sync", program.main, "900", "600"], program.env,
        check_status=False)
    time.sleep(1)
    after = program.screenshot()
    run(["xdotool", "windowsize", "--sync", program.main, *map(str, MAIN_SIZE)], program.env,
        check_status=False)
    check((after.width, after.height) == (900, 600),
          f"the window manager could not resize the X window ({after.width} x {after.height})")
    check(after.difference(before, (0, 0, *MAIN_SIZE)) < 0.01,
          "the main window changed when resized")
    strip = set(after.area((MAIN_SIZE[0] + 5, 0, 900 - MAIN_SIZE[0] - 5, 600)))
    check(len(strip) == 1, "the program drew past 765 x 410 when resized")
    check(wait_until(lambda: program.windows().get(program.main) == MAIN_SIZE, 5),
          "the main window did not come back to 765 x 410")
    log("main window fixed at 765 x 410: no maximize, a resize leaves it as it was")


def check_windows(program, services, artifacts):
    """Only the two windows, the panel above the main one, the page asked once."""
    every = [line for line in run(["wmctrl", "-l"], program.env).splitlines() if line.strip()]
    check(len(every) == 2, f"other windows appeared: {every}")
    program.activate_main()
    time.sleep(0.3)
    order = program.stacking()
    check(order.index(int(program.panel, 16)) > order.index(int(program.main, 16)),
          "the web panel is below the main window")
    state = run(["xprop", "-id", program.panel, "_NET_WM_STATE"], program.env)
    check("_NET_WM_STATE_ABOVE" in state, f"the web panel is not kept above: {state}")
    title = run(["xprop", "-id", program.main, "_NET_WM_NAME"], program.env)
    check("Tambrel BY Vexlow QQ:" in title, f"main window title {title}")
    check_window_icon(program)
    requests = (services.root / "page-requests.log").read_text().splitlines()
    check(requests == ["GET /other/qorvexal.html"], f"page server saw {requests}")
    artifacts.mkdir(parents=True, exist_ok=True)
    for name, window in (("windows-main-window.png", program.main),
                         ("windows-web-panel.png", program.panel)):
        run(["import", "-window", window, str(artifacts / name)], program.env)
    log("two windows only, the panel kept above; the main window's icon is 1.ico's; "
        "one request for the page; screenshots kept")


# Wine's PulseAudio driver lists "PulseAudio", which follows the server's
# default, and one endpoint per sink, in an order of its own each run.
ENDPOINTS = 3
# The volume slider (x, y, width, height); its handle's centre runs from
# x + 5 to x + width - 6 in the Windows style.
VOLUME_SLIDER = (193, 375, 181, 20)
HANDLE_ENDS = (VOLUME_SLIDER[0] + 5, VOLUME_SLIDER[0] + VOLUME_SLIDER[2] - 6)


def check_mnemonic(program, sounds, devA):
    """A button's Alt mnemonic plays that button's tone, not a neighbour's."""
    keys = [s.mnemonic for s in sounds if s.mnemonic]
    sound = next(s for s in sounds if s.number // 100 == 1 and s.mnemonic and
                 keys.count(s.mnemonic) == 1)
    # Group 1 holds steady tones a semitone apart from 220 Hz.
    pitch = 220.0 * 2 ** ((sound.number % 100 - 1) / 12)
    program.activate_main()
    onset = play_and_hear(program, devA, lambda: program.keys(f"alt+{sound.mnemonic}"),
                          f"Alt+{sound.mnemonic.upper()} (button {sound.number})")
    devA.settle(0.3)
    window = (onset + int(RATE * 0.03), onset + int(RATE * 0.2))
    own, neighbour = devA.tone(*window, pitch), devA.tone(*window, pitch * 2 ** (2 / 12))
    program.keys("alt+p")
    check(own > 0.05 and own > 5 * neighbour, f"Alt+{sound.mnemonic.upper()} did not play "
                                              f"{pitch:.0f} Hz ({own:.4f}, {neighbour:.4f})")
    log(f"Alt+{sound.mnemonic.upper()} plays button {sound.number}'s {pitch:.0f} Hz "
        f"({own:.4f}, its neighbour's {neighbour:.4f})")


def check_device_choice(program, devA, devB):
    """Steps the selector's rows by keyboard, one sound per row: exactly one
    row moves the latest sound to devB, taking it off devA."""
    program.activate_main()
    # Focus the selector with its popup closed, so the arrow keys choose rows.
    # xdotool's synchronous move waits long for a pointer already there.
    program.park_mouse()
    program.click(DEVICE_SELECTOR)
    time.sleep(0.3)
    program.keys("Escape")
    time.sleep(0.2)
    moved, levels = [], []
    # Row 1 is the default device, where every new sound starts.
    for row in range(2, ENDPOINTS + 2):
        check(devA.wait_silent() and devB.wait_silent(), f"not silent before row {row}")
        mark_a, mark_b = devA.now(), devB.now()
        # Button 402 by its mnemonic, which leaves the focus on the selector.
        program.keys("alt+z")
        check(devA.onset(mark_a) is not None, f"no sound from Alt+Z on devA before row {row}")
        program.keys("Down")
        chosen = devA.now()
        end = devA.settle(0.5)
        # devB has recorded as far by now; a moved sound is already there.
        on_b = devB.onset(mark_b, 0.1)
        left_on_a = devA.rms(chosen + int(RATE * 0.1), end)
        levels.append(f"{left_on_a:.4f}")
        if on_b is not None:
            check(left_on_a < SILENCE_RMS, f"row {row} played on devB and devA ({left_on_a:.4f})")
            moved.append(row)
        else:
            check(left_on_a > SILENCE_RMS, f"row {row} silenced the sound ({left_on_a:.4f})")
    program.keys("Home")
    check(len(moved) == 1, f"rows moving the sound to devB: {moved}")
    log(f"row {moved[0]} of the selector (DeviceB) moves the latest sound to devB; "
        f"the other endpoints keep it on devA (left on devA: {', '.join(levels)})")


def volume_handle(program):
    """The x of the volume handle's centre, found as the white of its face
    above the groove."""
    program.park_mouse()
    time.sleep(0.2)
    x, y, width, _ = VOLUME_SLIDER
    shot = program.screenshot()
    face = [i for i in range(x, x + width) if min(shot.pixel(i, y + 3)) > 235]
    check(face, "no volume handle seen")
    return (face[0] + face[-1]) // 2


def drag_volume(program, end):
    """Drags the volume handle past one end of its groove (end 0 or 100), as a
    hand does: keys and clicks on the groove change the slider, not the volume."""
    x, y, width, height = VOLUME_SLIDER
    start = volume_handle(program)
    target = x - 20 if end == 0 else x + width + 20
    ox, oy = program.origin(program.main)
    row = str(oy + y + height // 2)
    args = ["xdotool", "mousemove", str(ox + start), row, "mousedown", "1"]
    for i in range(1, 6):
        args += ["sleep", "0.03", "mousemove", str(ox + start + (target - start) * i // 5), row]
    run(args + ["sleep", "0.03", "mouseup", "1"], program.env)
    now = volume_handle(program)
    wanted = HANDLE_ENDS[0 if end == 0 else 1]
    check(abs(now - wanted) <= 2, f"the volume handle went to x {now}, not {wanted}")


def our_stream_on(program, sink):
    """Whether the program has an uncorked stream on the sink."""
    index = next(line.split("\t")[0] for line in run(["pactl", "list", "short", "sinks"],
                                                     program.env).splitlines()
                 if line.split("\t")[1] == sink)
    inputs = run(["pactl", "list", "sink-inputs"], program.env).split("Sink Input #")
    return any(f"Sink: {index}\n" in text and "Corked: no" in text and
               'application.name = "Tambrel"' in text for text in inputs)


def check_volume(program, by_number, devA):
    """The slider dragged to 0: a new sound plays unheard on a stream that
    goes on; dragged to the end, it is heard again."""
    sound = by_number[101]
    drag_volume(program, 0)
    check(devA.wait_silent(), "not silent before the sound at volume 0")
    mark = devA.now()
    program.click(sound.page_position())
    devA.settle(0.8)
    level = devA.rms(mark, devA.now())
    streaming = our_stream_on(program, "devA")
    drag_volume(program, 100)
    play_and_hear(program, devA, lambda: program.click(sound.page_position()),
                  "button 101 at full volume")
    check(level < SILENCE_RMS, f"button 101 heard at volume 0 (rms {level:.4f})")
    check(streaming, "no stream of the program on devA while at volume 0")
    log(f"volume 0 silences a new sound (rms {level:.4f}), its stream still playing on devA; "
        "full volume brings it back")


def osc_message(address, *numbers):
    def padded(text):
        data = text.encode() + b"\0"
        return data + b"\0" * (-len(data) % 4)
    return (padded(address) + padded("," + "i" * len(numbers)) +
            b"".join(struct.pack(">i", n) for n in numbers))


def check_control(port, by_number, devA):
    def press(method, path):
        status, _ = control_status(port, method, path)
        check(status == 204, f"{method} {path} answered {status}")

    def osc(address, *numbers):
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sender:
            sender.sendto(osc_message(address, *numbers), ("127.0.0.1", port))

    def cut_off(what):
        check(devA.wait_silent(1.0), f"still heard after {what}")

    status, body = control_status(port, "GET", "/sounds")
    check(status == 200 and [s["number"] for s in json.loads(body)] == list(by_number),
          f"GET /sounds answered {status}")
    play_and_hear(None, devA, lambda: press("POST", "/play/420"), "curl /play/420")
    press("GET", "/pause-resume")
    cut_off("curl /pause-resume")
    press("POST", "/pause-resume")
    check(devA.onset(devA.now()) is not None, "curl /pause-resume did not resume")
    press("POST", "/stop")
    cut_off("curl /stop")
    play_and_hear(None, devA, lambda: press("GET", "/play/101"), "curl GET /play/101")
    press("POST", "/stop-all")
    cut_off("curl /stop-all")

    play_and_hear(None, devA, lambda: osc("/tambrel/play", 420), "OSC /tambrel/play 420")
    osc("/tambrel/pause-resume")
    cut_off("OSC /tambrel/pause-resume")
    osc("/tambrel/pause-resume")
    check(devA.onset(devA.now()) is not None, "OSC /tambrel/pause-resume did not resume")
    osc("/tambrel/stop")
    cut_off("OSC /tambrel/stop")
    play_and_hear(None, devA, lambda: osc("/tambrel/play", 101), "OSC /tambrel/play 101")
    osc("/tambrel/stop-all")
    cut_off("OSC /tambrel/stop-all")

    # What a page in a browser would send presses nothing.
    for headers in (["Origin: http://127.0.0.1:9"], [f"Host: evil.example:{port}"],
                    ["Sec-Fetch-Site: cross-site"]):
        status, _ = control_status(port, "POST", "/play/420", headers)
        check(status == 403, f"{headers[0]} answered {status}")
    time.sleep(0.4)
    check(devA.wait_silent(0.5), "a refused request played")
    log(f"every action heard or silenced from curl and OSC on port {port}; browser requests 403")


def listing(folder):
    return sorted(str(p.relative_to(folder)) for p in folder.rglob("*"))


def run_windows(services, build, tree, sounds, artifacts):
    installer = Path(build) / f"tambrel-{VERSION}-win64-setup.exe"
    check(installer.is_file(), f"no installer at {installer}")
    check_resources(Path(build) / "tambrel.exe")

    prefix = WinePrefix(services)
    try:
        check(prefix.run("wineboot", "--init") == 0, "wineboot failed")
        check(prefix.run(str(installer), "/S") == 0, "the silent install failed")
        installed = prefix.drive_c("Program Files/Tambrel")
        check((installed / "tambrel.exe").is_file() and (installed / "uninstall.exe").is_file(),
              "nothing installed in Program Files\\Tambrel")
        registry = (prefix.path / "system.reg").read_text(errors="replace")
        check("Uninstall\\\\Tambrel]" in registry, "no entry in the list of installed programs")
        check(prefix.drive_c("ProgramData/Microsoft/Windows/Start Menu/Programs/Tambrel.lnk").is_file(),
              "no Start-menu entry")
        files = listing(installed)
        log(f"installed silently: {len(files)} files and folders in Program Files\\Tambrel")

        mirror = services.serve(tree, "mirror")
        settings = {f"TAMBREL_MIRROR_{host}": mirror for host in "ABCD"}
        settings["TAMBREL_PAGE_ORIGIN"] = services.serve(REPO / "tools" / "demo-page", "page")
        control_port = free_port()
        settings["TAMBREL_CONTROL_PORT"] = str(control_port)
        program = InstalledProgram(services, prefix, settings)
        devA = services.recorders["devA"]
        program.start()
        program.wait_windows(90)
        program.move(program.main, 20, 40)
        program.move(program.panel, 900, 700)
        # Wine repaints what the panel covered a moment after the move.
        time.sleep(1)
        check_waiting_page(program)
        check_sound_page_comes(program)
        check_files_arrive(program, sound_files(sounds, tree))
        check(listing(installed) == files, "the program wrote under Program Files")

        by_number = {s.number: s for s in sounds}
        first = sounds[0]
        play_and_hear(program, devA, lambda: program.click(first.page_position()),
                      f"a click on button {first.number}")
        program.click(STOP_ALL_BUTTON)
        check_stop_all_by_key(program, by_number, devA)
        check_exclusive(program, by_number, devA)
        log("clicks heard at devA; Alt+P stops all; exclusive play")
        check_control(control_port, by_number, devA)
        check_mnemonic(program, sounds, devA)
        check_device_choice(program, devA, services.recorders["devB"])
        check_volume(program, by_number, devA)
        check_windows(program, services, artifacts)
        check_fixed_size(program)

        run(["wmctrl", "-i", "-c", program.main], program.env)
        check(wait_until(lambda: program.process.poll() is not None, 20),
              "closing the main window did not end the program")
        check(program.process.returncode == 0, f"exit status {program.process.returncode}")
        log("closing the main window ends it with status 0")

        check(prefix.run(r"C:\Program Files\Tambrel\uninstall.exe", "/S") == 0,
              "the silent uninstall failed")
        check(wait_until(lambda: not installed.exists(), 20),
              f"left in Program Files\\Tambrel: {listing(installed) if installed.exists() else []}")
        check((program.folder / "mp3").is_dir(), "uninstalling removed the user's sounds")
        log("uninstalled: nothing left in Program Files; the downloaded sounds stay")
    finally:
        prefix.stop()
