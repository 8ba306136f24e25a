"""Drives the built program from outside, the way a user meets it.

Everything runs privately on this machine: an X server with a window manager,
a PulseAudio server (or a PipeWire stack) with two null sinks (devA, the
default, and devB),
loopback HTTP servers for the sound mirror and the web page. The program is a
copy of the built executable in a fresh folder; it is reached only through
X input (xdotool), window-manager requests (wmctrl, xprop, xwininfo),
screenshots (import) and what reaches the sinks (parec).
"""

import array
import csv
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

REPO = Path(__file__).resolve().parents[2]
TESTHTTPD = REPO / "tests" / "support" / "testhttpd.py"
BACKGROUND_PICTURE = REPO / "resources" / "1.jpg"
DEMO_PAGE = REPO / "tools" / "demo-page"

MAIN_SIZE = (765, 410)
PANEL_SIZE = (625, 413)

_started = time.monotonic()


class Failure(Exception):
    pass


def log(message):
    print(f"[{time.monotonic() - _started:7.2f}s] {message}", flush=True)


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(probe, timeout, step=0.1):
    """probe's first true result within timeout seconds, else None."""
    deadline = time.monotonic() + timeout
    while True:
        result = probe()
        if result:
            return result
        if time.monotonic() >= deadline:
            return None
        time.sleep(step)


# --- The sound catalogue, as the program states it ---------------------------


class Sound:
    def __init__(self, row):
        self.number = int(row["number"])
        self.caption = _unescape(row["caption"])
        self.mirror = row["mirror"]
        self.remote_path = _unescape(row["remote_path"])
        self.group_box = tuple(int(row[key]) for key in ("box_x", "box_y", "box_width", "box_height"))
        self.button = tuple(int(row[key]) for key in ("x", "y", "width", "height"))

    @property
    def mnemonic(self):
        found = re.search(r"\(&(.)\)", self.caption)
        return found.group(1).lower() if found else None

    def page_position(self):
        """Centre of the sound's button, relative to the main window."""
        x, y, width, height = self.button
        return self.group_box[0] + x + width // 2, self.group_box[1] + y + height // 2


def _unescape(field):
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), field)


def catalogue(demo_sounds):
    """The 80 sounds, as `demo_sounds --list` prints the program's catalogue."""
    listing = subprocess.run([str(demo_sounds), "--list"], check=True, capture_output=True,
                             text=True).stdout
    rows = csv.DictReader(listing.splitlines(), delimiter="\t", quoting=csv.QUOTE_NONE)
    sounds = [Sound(row) for row in rows]
    check(len(sounds) == 80, f"{demo_sounds} --list gave {len(sounds)} sounds")
    return sounds


def group_boxes(sounds):
    """The four group boxes (x, y, width, height), in group order."""
    boxes = {sound.number // 100: sound.group_box for sound in sounds}
    return [boxes[group] for group in sorted(boxes)]


# Controls of the sound page: centres relative to the main window.
PAUSE_BUTTON = (13 + 43, 345 + 11)
STOP_ALL_BUTTON = (189 + 43, 345 + 11)
EXCLUSIVE_BOX = (281 + 8, 348 + 8)
DEVICE_SELECTOR = (12 + 85, 373 + 11)
PAUSE_CAPTION = (13, 345, 86, 23)
# Areas of the main window: (x, y, width, height).
PROGRESS_LABEL = (270, 160, 241, 161)
# Part of groupBox_2 that the waiting page leaves empty.
SOUND_PAGE_PROBE = (10, 174, 250, 167)


# --- Processes --------------------------------------------------------------


def run(args, env=None, timeout=20, check_status=True):
    result = subprocess.run(args, env=env, capture_output=True, timeout=timeout)
    if check_status and result.returncode != 0:
        raise Failure(f"{' '.join(map(str, args))} failed: {result.stderr.decode(errors='replace')}")
    return result.stdout.decode(errors="replace")


def process_table():
    """pid -> (parent pid, command name, state) of every process."""
    table = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = Path(f"/proc/{entry}/stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        fields = stat[stat.rindex(")") + 2:].split()
        table[int(entry)] = (int(fields[1]), name, fields[0])
    return table


def descendants(pid):
    table = process_table()
    found, pending = [], [pid]
    while pending:
        parent = pending.pop()
        children = [p for p, (pp, _, _) in table.items() if pp == parent]
        found += children
        pending += children
    return found


def accepts(path):
    """Whether a Unix socket accepts a connection at this moment."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
        try:
            probe.connect(str(path))
            return True
        except OSError:
            return False


def alive(pid):
    """Runs, not merely a zombie waiting for its parent."""
    entry = process_table().get(pid)
    return entry is not None and entry[2] != "Z"


def command_name(pid):
    entry = process_table().get(pid)
    return entry[1] if entry else ""


class Services:
    """The private desktop, sound server and loopback servers of one test."""

    def __init__(self, root):
        self.root = Path(root)
        self.processes = []
        self.env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "SESSION_MANAGER"):
            self.env.pop(name, None)
        # Services keep their own files here, away from what the program writes.
        service_home = self.root / "service-home"
        service_home.mkdir(parents=True)
        self.env["HOME"] = str(service_home)
        self.recorders = {}

    def spawn(self, args, stdout=subprocess.DEVNULL, env=None, **kwargs):
        process = subprocess.Popen([str(a) for a in args], env=env or self.env, stdout=stdout,
                                   stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, **kwargs)
        self.processes.append(process)
        return process

    def start_desktop(self):
        read_end, write_end = os.pipe()
        self.spawn(["Xvfb", "-displayfd", write_end, "-screen", "0", "1600x1200x24",
                    "-nolisten", "tcp"], pass_fds=(write_end,))
        os.close(write_end)
        with os.fdopen(read_end) as pipe:
            number = pipe.readline().strip()
        check(number.isdigit(), "Xvfb did not report its display")
        self.env["DISPLAY"] = ":" + number
        self.spawn(["openbox", "--sm-disable"])
        check(wait_until(lambda: run(["wmctrl", "-m"], self.env, check_status=False), 10),
              "openbox did not come up")
        log(f"X server {self.env['DISPLAY']} with openbox")

    def start_sound_server(self, kind="pulseaudio"):
        """A private PulseAudio server, or PipeWire with WirePlumber and pipewire-pulse."""
        self.sound_kind = kind
        if kind == "pipewire":
            self._prepare_pipewire()
        else:
            folder = self.root / "pulse"
            folder.mkdir()
            self.env["PULSE_RUNTIME_PATH"] = str(folder)
            self.socket = folder / "native"
            # The socket comes last: a client that gets in finds both sinks.
            self.pulse_script = folder / "server.pa"
            self.pulse_script.write_text(
                "load-module module-null-sink sink_name=devA sink_properties=device.description=DeviceA\n"
                "load-module module-null-sink sink_name=devB sink_properties=device.description=DeviceB\n"
                "set-default-sink devA\n"
                f"load-module module-native-protocol-unix socket={self.socket} auth-anonymous=1\n")
        self.env["PULSE_SERVER"] = f"unix:{self.socket}"
        self.recordings = 0
        self._serve_sound()
        log(f"{kind} with null sinks devA (default) and devB, both recorded")

    def _prepare_pipewire(self):
        top = self.root / "pipewire"
        runtime = top / "runtime"
        conf = top / "config" / "pipewire" / "pipewire.conf.d"
        for folder in (runtime, conf, top / "state", top / "data"):
            folder.mkdir(parents=True)
        runtime.chmod(0o700)
        # devA belongs to the daemon and outlives pipewire-pulse.
        (conf / "50-null.conf").write_text(
            'context.objects = [ { factory = adapter args = { factory.name = support.null-audio-sink '
            'node.name = "devA" node.description = "DeviceA" media.class = "Audio/Sink" '
            'audio.position = [ FL FR ] object.linger = true } } ]\n')
        self.pipewire_env = {k: v for k, v in self.env.items()
                             if k not in ("PULSE_SERVER", "PULSE_RUNTIME_PATH")}
        self.pipewire_env.update({"XDG_RUNTIME_DIR": str(runtime),
                                  "XDG_CONFIG_HOME": str(top / "config"),
                                  "XDG_STATE_HOME": str(top / "state"),
                                  "XDG_DATA_HOME": str(top / "data")})
        bus = subprocess.Popen(["dbus-run-session", "--", "sh", "-c",
                                'echo "$DBUS_SESSION_BUS_ADDRESS"; exec cat'],
                               env=self.pipewire_env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL)
        self.processes.append(bus)
        address = bus.stdout.readline().decode().strip()
        check(address, "dbus-run-session gave no bus address")
        self.pipewire_env["DBUS_SESSION_BUS_ADDRESS"] = address
        self.spawn(["pipewire"], env=self.pipewire_env)
        check(wait_until(lambda: subprocess.run(["pw-cli", "info", "0"], env=self.pipewire_env,
                                                capture_output=True).returncode == 0, 10),
              "pipewire did not answer")
        self.spawn(["wireplumber"], env=self.pipewire_env)
        self.env["PULSE_RUNTIME_PATH"] = str(runtime / "pulse")
        self.socket = runtime / "pulse" / "native"

    def _serve_sound(self):
        """Starts the process that serves the socket; when it first accepted."""
        if self.sound_kind == "pipewire":
            self.sound_server = self.spawn(["pipewire-pulse"], env=self.pipewire_env)
        else:
            self.sound_server = self.spawn(
                ["pulseaudio", "-n", "-F", self.pulse_script, "--daemonize=no",
                 "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit"])
        accepted = wait_until(lambda: accepts(self.socket) and time.monotonic(), 10, 0.001)
        check(accepted, f"{self.sound_kind} did not accept connections")
        check(wait_until(lambda: "\tdevA\t" in run(["pactl", "list", "short", "sinks"], self.env,
                                                    check_status=False), 10),
              f"{self.sound_kind} does not list devA")
        if "\tdevB\t" not in run(["pactl", "list", "short", "sinks"], self.env):
            run(["pactl", "load-module", "module-null-sink", "sink_name=devB",
                 "sink_properties=device.description=DeviceB"], self.env)
        run(["pactl", "set-default-sink", "devA"], self.env)
        self.recordings += 1
        # Started together: a monitor's first samples take a while to come.
        self.recorders = {sink: Recorder(self, sink, self.recordings) for sink in ("devA", "devB")}
        for recorder in self.recorders.values():
            recorder.wait_ready()
        return accepted

    def kill_sound_server(self):
        """SIGKILL to the process that serves the socket, as in a crash."""
        self.sound_server.kill()
        self.sound_server.wait()
        for recorder in self.recorders.values():
            recorder.process.wait(5)

    def restart_sound_server(self):
        """Starts it again on the same socket; the monotonic time it accepted."""
        return self._serve_sound()

    def serve(self, root, name):
        """A loopback HTTP server of root on a free port; its base address."""
        log_path = self.root / f"{name}-requests.log"
        server = self.spawn([sys.executable, TESTHTTPD, "--root", root, "--log", log_path],
                            stdout=subprocess.PIPE)
        line = server.stdout.readline().decode().strip()
        check(line.startswith("READY "), f"{name} server did not start")
        base = f"http://127.0.0.1:{line.split()[1]}"
        log(f"{name} server {base} serving {root}")
        return base

    def stop(self):
        for process in reversed(self.processes):
            if process.poll() is None:
                if process.stdin:
                    process.stdin.close()  # dbus-run-session ends its bus with its shell
                else:
                    process.terminate()
        for process in reversed(self.processes):
            try:
                process.wait(5)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()


# --- Sound at the sinks -----------------------------------------------------

RATE = 16000
SOUND_RMS = 0.01    # a sound of the demo mirror is far above this
SILENCE_RMS = 0.002  # a null sink's monitor carries exact zeros when nothing plays


class Recorder:
    """Records one sink's monitor to a file, as 16 kHz mono samples."""

    def __init__(self, services, sink, generation=1):
        self.sink = sink
        self.path = services.root / f"{sink}-{generation}.raw"
        with open(self.path, "wb") as out:
            self.process = services.spawn(["parec", "-d", f"{sink}.monitor", f"--rate={RATE}", "--channels=1",
                            "--format=s16le", "--latency-msec=10", "--raw"], stdout=out)

    def wait_ready(self):
        check(wait_until(lambda: self.now() > RATE // 10, 5),
              f"parec on {self.sink} records nothing")

    def now(self):
        """The sample position that is being recorded at this moment."""
        return self.path.stat().st_size // 2

    def samples(self, start, end):
        with open(self.path, "rb") as raw:
            raw.seek(start * 2)
            data = array.array("h")
            chunk = raw.read(max(0, end - start) * 2)
            data.frombytes(chunk[:len(chunk) // 2 * 2])
        return data

    def rms(self, start, end):
        data = self.samples(start, end)
        if not data:
            return 0.0
        return math.sqrt(sum(v * v for v in data) / len(data)) / 32768

    def levels(self, start, end, width=0.02):
        """RMS of consecutive windows of width seconds."""
        step = int(RATE * width)
        data = self.samples(start, end)
        return [math.sqrt(sum(v * v for v in data[i:i + step]) / step) / 32768
                for i in range(0, len(data) - step + 1, step)]

    def tone(self, start, end, frequency):
        """Amplitude of one frequency (Goertzel) over a stretch of samples."""
        data = self.samples(start, end)
        if not data:
            return 0.0
        coefficient = 2 * math.cos(2 * math.pi * frequency / RATE)
        s1 = s2 = 0.0
        for value in data:
            s1, s2 = value / 32768 + coefficient * s1 - s2, s1
        power = s1 * s1 + s2 * s2 - coefficient * s1 * s2
        return 2 * math.sqrt(max(power, 0.0)) / len(data)

    def onset(self, start, timeout=1.5):
        """The first position after start where a sound is heard, or None."""
        deadline = time.monotonic() + timeout
        step = int(RATE * 0.02)
        position = start
        while time.monotonic() < deadline:
            while position + step <= self.now():
                if self.rms(position, position + step) > SOUND_RMS:
                    return position
                position += step
            time.sleep(0.02)
        return None

    def wait_silent(self, timeout=3.0, span=0.15):
        """Waits until the last span seconds were silent."""
        need = int(RATE * span)
        return wait_until(lambda: self.now() > need and
                          self.rms(self.now() - need, self.now()) < SILENCE_RMS, timeout, 0.03)

    def settle(self, seconds):
        """Waits until the recording has reached seconds past this moment."""
        target = self.now() + int(RATE * seconds)
        wait_until(lambda: self.now() >= target, seconds + 2, 0.02)
        return target


# --- Screenshots ------------------------------------------------------------


class Image:
    def __init__(self, width, height, pixels):
        self.width, self.height, self.pixels = width, height, pixels

    @staticmethod
    def from_ppm(data):
        fields, position = [], 0
        while len(fields) < 4:
            match = re.compile(rb"\s*(#[^\n]*\n\s*)*(\S+)").match(data, position)
            fields.append(match.group(2))
            position = match.end()
        check(fields[0] == b"P6" and fields[3] == b"255", "unexpected screenshot format")
        width, height = int(fields[1]), int(fields[2])
        return Image(width, height, data[position + 1:position + 1 + width * height * 3])

    def pixel(self, x, y):
        offset = (y * self.width + x) * 3
        return tuple(self.pixels[offset:offset + 3])

    def area(self, rect):
        x, y, w, h = rect
        return [self.pixel(i, j) for j in range(y, y + h) for i in range(x, x + w)]

    def difference(self, other, rect):
        """Share of the pixels of rect that differ clearly between two images."""
        mine, theirs = self.area(rect), other.area(rect)
        changed = sum(1 for a, b in zip(mine, theirs) if sum(abs(p - q) for p, q in zip(a, b)) > 48)
        return changed / len(mine)


def screenshot(env, window):
    return Image.from_ppm(subprocess.run(["import", "-window", window, "-depth", "8", "ppm:-"], env=env,
                                         capture_output=True, check=True, timeout=20).stdout)


def picture_scaled(width, height):
    """The background picture stretched to the window, as ImageMagick draws it."""
    return Image.from_ppm(subprocess.run(["convert", BACKGROUND_PICTURE, "-depth", "8", "-resize",
                                          f"{width}x{height}!", "ppm:-"],
                                         capture_output=True, check=True).stdout)


def luminance_correlation(a, b):
    la = [0.3 * r + 0.59 * g + 0.11 * b_ for r, g, b_ in a]
    lb = [0.3 * r + 0.59 * g + 0.11 * b_ for r, g, b_ in b]
    ma, mb = sum(la) / len(la), sum(lb) / len(lb)
    cov = sum((x - ma) * (y - mb) for x, y in zip(la, lb))
    va = sum((x - ma) ** 2 for x in la)
    vb = sum((y - mb) ** 2 for y in lb)
    return cov / math.sqrt(va * vb) if va and vb else 0.0


# --- The program --------------------------------------------------------------


class Program:
    """One copy of the executable in its own folder, started and driven from outside."""

    def __init__(self, services, executable, folder, settings):
        self.services = services
        self.folder = Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        self.path = self.folder / "tambrel"
        shutil.copy2(executable, self.path)
        self.env = dict(services.env)
        self.env.update(settings)
        # Qt WebEngine refuses to start as root with its sandbox on; tests run as root in CI.
        if os.geteuid() == 0:
            self.env["QTWEBENGINE_DISABLE_SANDBOX"] = "1"
        self.process = None
        self.main = self.panel = None
        self.helpers = []

    def start(self):
        self.output = open(self.folder.parent / f"{self.folder.name}.stderr", "wb")
        self.process = subprocess.Popen([str(self.path)], cwd=self.folder, env=self.env,
                                        stdin=subprocess.DEVNULL, stdout=self.output,
                                        stderr=self.output)
        self.started = time.monotonic()

    def windows(self):
        found = {}
        for line in run(["wmctrl", "-l", "-p", "-G"], self.env, check_status=False).splitlines():
            fields = line.split()
            if len(fields) >= 7 and int(fields[2]) == self.process.pid:
                found[fields[0]] = (int(fields[5]), int(fields[6]))
        return found

    def wait_windows(self, timeout=30):
        def both():
            windows = self.windows()
            sizes = sorted(windows.values())
            return windows if len(windows) == 2 and tuple(PANEL_SIZE) in sizes else None
        windows = wait_until(both, timeout, 0.1)
        check(windows, f"two windows did not appear within {timeout} s (exit status "
                       f"{self.process.poll()})")
        for window, size in windows.items():
            if size == PANEL_SIZE:
                self.panel = window
            else:
                self.main = window
        check(windows[self.main] == MAIN_SIZE, f"main window is {windows[self.main]}")

    def origin(self, window):
        info = run(["xwininfo", "-id", window], self.env)
        x = int(re.search(r"Absolute upper-left X:\s+(-?\d+)", info).group(1))
        y = int(re.search(r"Absolute upper-left Y:\s+(-?\d+)", info).group(1))
        return x, y

    def move(self, window, x, y):
        run(["xdotool", "windowmove", "--sync", window, str(x), str(y)], self.env,
            check_status=False)
        wait_until(lambda: self.origin(window) == (x, y), 3)

    def click(self, position):
        x, y = self.origin(self.main)
        run(["xdotool", "mousemove", "--sync", str(x + position[0]), str(y + position[1]),
             "click", "1"], self.env)

    def clicks(self, positions, pause=0.0):
        """Clicks several places in one go, pause seconds apart."""
        x, y = self.origin(self.main)
        args = ["xdotool"]
        for px, py in positions:
            args += ["mousemove", str(x + px), str(y + py), "click", "1"]
            if pause:
                args += ["sleep", str(pause)]
        run(args, self.env)

    def park_mouse(self):
        run(["xdotool", "mousemove", "1590", "1190"], self.env)

    def keys(self, *keys):
        run(["xdotool", "key", "--delay", "30", *keys], self.env)

    def activate_main(self):
        run(["wmctrl", "-i", "-a", self.main], self.env)
        check(wait_until(lambda: self.active_window() == int(self.main, 16), 5),
              "the main window did not take the focus")

    def active_window(self):
        line = run(["xprop", "-root", "_NET_ACTIVE_WINDOW"], self.env, check_status=False)
        found = re.search(r"window id # (0x[0-9a-f]+)", line)
        return int(found.group(1), 16) if found else None

    def stacking(self):
        line = run(["xprop", "-root", "_NET_CLIENT_LIST_STACKING"], self.env)
        return [int(w, 16) for w in re.findall(r"0x[0-9a-f]+", line)]

    def screenshot(self):
        return screenshot(self.env, self.main)

    def running(self):
        return self.process.poll() is None

    def note_helpers(self):
        """Remembers the processes the program started (the web engine's)."""
        for pid in descendants(self.process.pid):
            if pid not in self.helpers:
                self.helpers.append(pid)

    def close_main(self, timeout=15):
        """Asks the window manager to close the main window; the exit status."""
        self.note_helpers()
        run(["wmctrl", "-i", "-c", self.main], self.env)
        try:
            status = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"still running {timeout} s after its main window was closed")
        return status

    def left_behind(self):
        return [f"{pid} {command_name(pid)}" for pid in self.helpers if alive(pid)]

    def stderr_text(self):
        self.output.flush()
        return (self.folder.parent / f"{self.folder.name}.stderr").read_text(errors="replace")

    def kill(self):
        """Ends whatever is left of this run: the program and its own helpers."""
        if self.process and self.process.poll() is None:
            self.note_helpers()
            self.process.kill()
            self.process.wait()
        for pid in self.helpers:
            if alive(pid):
                os.kill(pid, signal.SIGKILL)
        if self.process:
            self.output.close()


CRASH_SIGNS = re.compile(r"segmentation|aborted|core dumped|received signal|fatal|check failed|"
                         r"still not deleted|AddressSanitizer|runtime error", re.IGNORECASE)


def expect_clean_end(program, status):
    check(status == 0, f"exit status {status} after closing the main window")
    errors = CRASH_SIGNS.search(program.stderr_text())
    check(not errors, f"crash signs on standard error: {program.stderr_text()[-2000:]}")
    left = wait_until(lambda: not program.left_behind(), 10)
    check(left, f"processes left behind: {program.left_behind()}")


def sound_files(sounds, tree):
    """Local file name -> served bytes, for every sound of the mirror tree."""
    return {f"{s.number}.mp3": (Path(tree) / s.remote_path.lstrip("/")).read_bytes()
            for s in sounds}


def check_sound_folder(folder, served, require_all):
    """Every file under a sound's name is whole; returns the names present."""
    present = sorted(p.name for p in Path(folder).iterdir())
    for name in present:
        check(name in served, f"unexpected file in the sound folder: {name}")
        check((Path(folder) / name).read_bytes() == served[name],
              f"{name} differs from the served file")
    if require_all:
        missing = sorted(set(served) - set(present))
        check(not missing, f"missing sound files: {missing}")
    return present


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def control_status(port, method, path, headers=()):
    """The status curl gets for one request to the control, and its body."""
    command = ["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", method,
               f"http://127.0.0.1:{port}{path}"]
    for header in headers:
        command += ["-H", header]
    out = subprocess.run(command, capture_output=True, text=True, timeout=10).stdout
    body, _, status = out.rpartition("\n")
    return int(status or 0), body
