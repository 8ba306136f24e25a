#!/usr/bin/env python3
"""The Debian package, as a user meets it.

  package.py BUILD_DIR DEMO_SOUNDS [--keep]

Makes the .deb from BUILD_DIR with cpack, installs it on this machine with
dpkg, validates the installed desktop entry and metadata, and runs the
installed /usr/bin/tambrel as an unprivileged user (tambrel-test, made when
missing) on a private desktop, sound server, session bus and loopback mirror:
the 80 files arrive in that user's ~/.local/share/tambrel/mp3, a click and a
Play call over the bus are heard at the sink, and nothing is written under
/usr. Removing and purging the package
then leaves none of its files.

Needs root, or sudo without a password (it runs itself again through it);
otherwise it exits with status 77, which CTest reports as skipped.
"""

import argparse
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from acceptance import check_sound_page_comes, play_and_hear
from harness import (Failure, Program, Services, catalogue, check, check_sound_folder,
                     control_status, expect_clean_end, free_port, log, run, sound_files,
                     wait_until, DEMO_PAGE)

SKIP = 77
PACKAGE = "tambrel"
USER = "tambrel-test"
APP_ID = "com.vexlow.Tambrel"


class InstalledProgram(Program):
    """The installed executable, run as another user from that user's home."""

    def __init__(self, services, account, settings, logs):
        self.services = services
        self.account = account
        self.folder = Path(account.pw_dir)
        self.path = Path("/usr/bin/tambrel")
        self.log_path = logs / "tambrel.stderr"
        runtime = logs / "runtime"
        runtime.mkdir(mode=0o700)
        os.chown(runtime, account.pw_uid, account.pw_gid)
        self.env = {"PATH": "/usr/local/bin:/usr/bin:/bin", "HOME": account.pw_dir,
                    "USER": account.pw_name, "LOGNAME": account.pw_name,
                    "DISPLAY": services.env["DISPLAY"], "PULSE_SERVER": services.env["PULSE_SERVER"],
                    "XDG_RUNTIME_DIR": str(runtime), "LANG": "C.UTF-8"}
        self.env.update(settings)
        self.bus = subprocess.Popen(["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                     f"--address=unix:path={runtime}/bus"],
                                    env=self.env, user=account.pw_uid, group=account.pw_gid,
                                    extra_groups=[], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        check(wait_until(lambda: (runtime / "bus").exists(), 10, 0.1), "no session bus")
        self.env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={runtime}/bus"
        # Qt WebEngine's sandbox needs user namespaces, which some containers deny.
        if subprocess.run(["unshare", "--user", "true"], user=account.pw_uid,
                          group=account.pw_gid, extra_groups=[],
                          capture_output=True).returncode != 0:
            log("no user namespaces for the test user: Qt WebEngine runs without its sandbox")
            self.env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        self.process = None
        self.main = self.panel = None
        self.helpers = []

    def start(self):
        self.output = open(self.log_path, "wb")
        self.process = subprocess.Popen([str(self.path)], cwd=self.folder, env=self.env,
                                        user=self.account.pw_uid, group=self.account.pw_gid,
                                        extra_groups=[], stdin=subprocess.DEVNULL,
                                        stdout=self.output, stderr=self.output)
        self.started = time.monotonic()

    def call(self, method, *args):
        """A method of the board, called over the session bus as the user would."""
        result = subprocess.run(["gdbus", "call", "--session", "--dest", APP_ID,
                                 "--object-path", "/com/vexlow/Tambrel",
                                 "--method", f"{APP_ID}.Board.{method}", *args],
                                env=self.env, user=self.account.pw_uid, group=self.account.pw_gid,
                                extra_groups=[], capture_output=True, text=True, timeout=20)
        check(result.returncode == 0, f"{method}{args} over the bus failed: {result.stderr}")

    def kill(self):
        super().kill()
        self.bus.kill()
        self.bus.wait()

    def stderr_text(self):
        self.output.flush()
        return self.log_path.read_text(errors="replace")


def dpkg(*args):
    """dpkg, waiting out a lock that another package tool holds for a while."""
    deadline = time.monotonic() + 120
    while True:
        result = subprocess.run(["dpkg", *args], capture_output=True, text=True,
                                env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))
        if result.returncode == 0:
            return result.stdout
        if "lock" not in result.stderr or time.monotonic() > deadline:
            raise Failure(f"dpkg {' '.join(args)} failed: {result.stderr}")
        time.sleep(2)


def installed():
    result = subprocess.run(["dpkg-query", "-W", "-f=${db:Status-Status}", PACKAGE],
                            capture_output=True, text=True)
    return result.returncode == 0 and result.stdout != "not-installed"


def build_package(build_dir, out):
    run(["cpack", "-G", "DEB", "--config", Path(build_dir) / "CPackConfig.cmake", "-B", out],
        timeout=300)
    arch = run(["dpkg", "--print-architecture"]).strip()
    debs = sorted(Path(out).glob("*.deb"))
    check(len(debs) == 1, f"cpack made {[d.name for d in debs]}")
    deb = debs[0]
    check(re.fullmatch(rf"{PACKAGE}_[0-9][0-9.]*_{arch}\.deb", deb.name),
          f"package named {deb.name}")
    depends = run(["dpkg-deb", "-f", deb, "Depends"])
    for library in ("libqt5widgets5", "libqt5webenginewidgets5", "libpulse0", "libcurl4"):
        check(library in depends, f"Depends lacks {library}: {depends}")
    contents = run(["dpkg-deb", "-c", deb])
    files = sorted(line.split()[-1] for line in contents.splitlines() if not line.endswith("/"))
    expected = ["./usr/bin/tambrel", f"./usr/share/applications/{APP_ID}.desktop",
                f"./usr/share/doc/{PACKAGE}/changelog.gz", f"./usr/share/doc/{PACKAGE}/copyright",
                f"./usr/share/icons/hicolor/32x32/apps/{APP_ID}.png",
                "./usr/share/man/man1/tambrel.1.gz",
                f"./usr/share/metainfo/{APP_ID}.metainfo.xml"]
    check(files == expected, f"the package holds {files}")
    log(f"{deb.name}: {files}; Depends: {depends.strip()}")
    if shutil.which("lintian"):
        result = subprocess.run(["lintian", "--fail-on", "error", deb],
                                capture_output=True, text=True, timeout=300)
        check(result.returncode == 0, f"lintian found errors:\n{result.stdout}{result.stderr}")
        log("lintian: no error" + "".join(f"\n    {line}" for line in result.stdout.splitlines()))
    return deb


def validate_installed():
    desktop = f"/usr/share/applications/{APP_ID}.desktop"
    metainfo = f"/usr/share/metainfo/{APP_ID}.metainfo.xml"
    run(["desktop-file-validate", desktop])
    run(["appstreamcli", "validate", "--no-net", metainfo], timeout=60)
    log("installed desktop entry and metadata pass desktop-file-validate and appstreamcli")


def test_user():
    try:
        return pwd.getpwnam(USER)
    except KeyError:
        run(["useradd", "-m", "-s", "/bin/sh", USER])
        return pwd.getpwnam(USER)


def written_under_usr():
    found = run(["find", "/usr", "-xdev", "-user", USER], timeout=120).split()
    if Path("/usr/bin/mp3").exists():
        found.append("/usr/bin/mp3")
    return found


def run_installed(services, account, tree, sounds, logs):
    data = Path(account.pw_dir) / ".local" / "share" / "tambrel"
    shutil.rmtree(data, ignore_errors=True)
    mirror = services.serve(tree, "mirror")
    page = services.serve(DEMO_PAGE, "page")
    settings = {f"TAMBREL_MIRROR_{host}": mirror for host in "ABCD"}
    settings["TAMBREL_PAGE_ORIGIN"] = page
    control_port = free_port()
    settings["TAMBREL_CONTROL_PORT"] = str(control_port)
    program = InstalledProgram(services, account, settings, logs)
    devA = services.recorders["devA"]
    try:
        program.start()
        program.wait_windows(60)
        log(f"installed program up as {USER} after {time.monotonic() - program.started:.1f} s")
        program.move(program.main, 20, 40)
        program.move(program.panel, 900, 700)
        program.waiting = program.screenshot()
        check_sound_page_comes(program)
        folder = data / "mp3"
        check(wait_until(lambda: len(list(folder.iterdir())) >= 80, 30, 0.5),
              f"not all 80 files arrived in {folder}")
        check_sound_folder(folder, sound_files(sounds, tree), require_all=True)
        check(folder.stat().st_uid == account.pw_uid, "the sound folder is not the user's")
        log(f"80 files in {folder} after {time.monotonic() - program.started:.1f} s")
        first = sounds[0]
        play_and_hear(program, devA, lambda: program.click(first.page_position()),
                      f"a click on button {first.number}")
        log(f"a click on button {first.number} is heard at devA")
        program.call("StopAll")
        last = sounds[-1]
        play_and_hear(program, devA, lambda: program.call("Play", str(last.number)),
                      f"Play({last.number}) over the session bus")
        log(f"Play({last.number}) over the user's session bus is heard at devA")
        program.call("StopAll")
        play_and_hear(program, devA,
                      lambda: check(control_status(control_port, "POST",
                                                   f"/play/{first.number}")[0] == 204,
                                    "the control did not answer 204"),
                      f"curl POST /play/{first.number}")
        log(f"curl POST /play/{first.number} on the loopback control is heard at devA")
        status = program.close_main()
        expect_clean_end(program, status)
    finally:
        program.kill()
    found = written_under_usr()
    check(not found, f"the program wrote under /usr: {found}")
    changed = run(["dpkg", "--verify", PACKAGE], check_status=False).strip()
    check(not changed, f"installed files changed: {changed}")
    log("nothing written under /usr; the package's files are unchanged")


def remove_package():
    listed = [Path(p) for p in dpkg("-L", PACKAGE).splitlines() if p.strip()]
    files = [p for p in listed if p.is_file() or p.is_symlink()]
    folders = [p for p in listed if p.is_dir() and not p.is_symlink()]
    check(len(files) >= 4, f"dpkg -L lists {files}")
    dpkg("-r", PACKAGE)
    dpkg("-P", PACKAGE)
    # Folders that other packages share stay, but none of ours is left empty.
    left = [str(p) for p in files if p.exists() or p.is_symlink()]
    left += [f"{p}/" for p in folders if p.is_dir() and not any(p.iterdir())]
    check(not left, f"left after removal: {left}")
    check(not installed(), "dpkg still knows the package")
    log(f"removed and purged: none of its {len(files)} files left")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("demo_sounds")
    parser.add_argument("--keep", action="store_true", help="keep the temporary folder")
    args = parser.parse_args()

    if os.geteuid() != 0:
        if subprocess.run(["sudo", "-n", "true"], capture_output=True).returncode != 0:
            print("skipped: installing the package needs root or sudo without a password")
            return SKIP
        os.execvp("sudo", ["sudo", "-n", "--preserve-env", sys.executable, *sys.argv])

    root = Path(tempfile.mkdtemp(prefix="tambrel-package-"))
    # The test user reaches the sound server's socket below this folder.
    root.chmod(0o755)
    services = Services(root)
    started = time.monotonic()
    try:
        deb = build_package(args.build_dir, root / "cpack")
        tree = root / "mirror-tree"
        subprocess.run([args.demo_sounds, str(tree)], check=True)
        sounds = catalogue(args.demo_sounds)
        account = test_user()
        dpkg("-i", str(deb))
        log(f"installed {deb.name}")
        validate_installed()
        services.start_desktop()
        services.start_sound_server()
        # PulseAudio keeps its runtime folder to itself; the test user needs a way to the socket.
        Path(services.socket).parent.chmod(0o711)
        logs = root / "logs"
        logs.mkdir()
        run_installed(services, account, tree, sounds, logs)
        remove_package()
    except Failure as failure:
        log(f"FAILED: {failure}")
        return 1
    finally:
        services.stop()
        if installed():
            subprocess.run(["dpkg", "-P", PACKAGE], capture_output=True)
        if args.keep:
            log(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    log(f"package: passed in {time.monotonic() - started:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
