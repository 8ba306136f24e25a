"""The Windows build from outside, under Wine: installed silently, its first
run from the loopback mirror, played, closed and uninstalled.

The private desktop, sound server and mirror are the harness's; Wine gets a
prefix of this test's own, booted here. Checks the executable's icon and
version resources too, as the shell reads them.
"""

import getpass
import os
import re
import struct
import subprocess
import time
from pathlib import Path

from acceptance import (check_exclusive, check_files_arrive, check_sound_page_comes,
                        check_stop_all_by_key, check_waiting_page, play_and_hear)
from harness import REPO, STOP_ALL_BUTTON, Program, check, log, run, sound_files, wait_until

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
    icon = run(["xprop", "-id", program.main, "_NET_WM_ICON"], program.env, check_status=False)
    check("32, 32" in icon.replace("\n", " ")[:200] or "Icon (32 x 32)" in icon,
          "the main window has no 32 x 32 icon")
    requests = (services.root / "page-requests.log").read_text().splitlines()
    check(requests == ["GET /other/qorvexal.html"], f"page server saw {requests}")
    artifacts.mkdir(parents=True, exist_ok=True)
    for name, window in (("windows-main-window.png", program.main),
                         ("windows-web-panel.png", program.panel)):
        run(["import", "-window", window, str(artifacts / name)], program.env)
    log("two windows only, the panel kept above; one request for the page; screenshots kept")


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
        check_windows(program, services, artifacts)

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
