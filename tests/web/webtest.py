"""What the web page's browser tests and its latency benchmark share: a service
of their own on a private air and a free loopback port, the air's player and
recorder, an independent decoder for what went on air, and headless Chromium.

Programs come from ONDREL_BIN_DIR (build/<dir>/bin), captures from
ONDREL_CAPTURES_DIR.
"""
import itertools
import json
import os
import re
import select
import selectors
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import urllib.request

BIN = os.environ.get("ONDREL_BIN_DIR", "")
CAPTURES = os.environ.get("ONDREL_CAPTURES_DIR", "")
_airs = itertools.count()


def program(name):
    return os.path.join(BIN, name)


def capture(name):
    return os.path.join(CAPTURES, name)


def first_values():
    """The captures README's table: file -> the first value a receiver publishes."""
    values = {}
    with open(capture("README.md")) as f:
        for line in f:
            m = re.match(r"\| `([^`]+\.ook)` \|[^|]*\|[^|]*\| (\d+) \|", line)
            if m:
                values[m.group(1)] = int(m.group(2))
    return values


class Service:
    """`ondrel serve --http` on a private air, with its own codes and token files."""

    def __init__(self, codes_text=None, extra=()):
        self.dir = tempfile.TemporaryDirectory(prefix="ondrel-web-")
        self.air = "web-%d-%d" % (os.getpid(), next(_airs))
        self.env = dict(os.environ, ONDREL_SIM_AIR=self.air)
        self.codes = os.path.join(self.dir.name, "codes.toml")
        if codes_text is not None:
            with open(self.codes, "w") as f:
                f.write(codes_text)
        self.token_file = os.path.join(self.dir.name, "http-token")
        self.log = open(os.path.join(self.dir.name, "serve.log"), "w+")
        self.proc = subprocess.Popen(
            [program("ondrel"), "serve", "--http", "127.0.0.1:0", "--codes", self.codes,
             "--http-token-file", self.token_file, *extra],
            env=self.env, stdout=subprocess.PIPE, stderr=self.log, text=True)
        line = self._line(30)
        m = re.fullmatch(r"(http://127\.0\.0\.1:(\d+)/)#token=([0-9a-f]{64})", line)
        if not m:
            self.stop()
            raise AssertionError("ondrel serve printed no address: %r\n%s" % (line, self.log_text()))
        self.recorders = []
        self.address, self.port, self.token = m.group(1), int(m.group(2)), m.group(3)
        self.url = line

    def _line(self, timeout):
        ready, _, _ = select.select([self.proc.stdout], [], [], timeout)
        return self.proc.stdout.readline().strip() if ready else ""

    def log_text(self):
        self.log.flush()
        with open(self.log.name) as f:
            return f.read()

    def play(self, *files):
        subprocess.run([program("ondrel-air"), "play", *files], env=self.env, check=True,
                       timeout=60, stdout=subprocess.DEVNULL)

    def record(self):
        return Recorder(self)

    def request(self, method, path, body=None, token=True, headers=None):
        """(status, parsed JSON body) of one request to the service."""
        h = {}
        if token:
            h["Authorization"] = "Bearer " + (self.token if token is True else token)
        data = None
        if body is not None:
            data = json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        req = urllib.request.Request(self.address.rstrip("/") + path, data=data, headers=h,
                                     method=method)
        try:
            with urllib.request.urlopen(req, timeout=40) as res:
                return res.status, json.loads(res.read() or b"{}")
        except urllib.error.HTTPError as e:
            return e.code, json.loads(e.read() or b"{}")

    def codes_text(self):
        try:
            with open(self.codes) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def stop(self):
        """Ends the service: (its exit status, what it logged)."""
        # A recording that a failed test left running goes too.
        for r in getattr(self, "recorders", []):
            if r.proc.poll() is None:
                r.proc.kill()
                r.proc.wait()
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        logged = self.log_text()
        self.log.close()
        self.dir.cleanup()
        return self.proc.returncode, logged


class Double:
    """The page's server on its stand-in backend (web-double): events go into the
    page's ring as the engine publishes them, with no radio."""

    def __init__(self):
        self.dir = tempfile.TemporaryDirectory(prefix="ondrel-web-double-")
        self.proc = subprocess.Popen(
            [program("web-double"), "--http", "127.0.0.1:0",
             "--token-file", os.path.join(self.dir.name, "token"),
             "--log", os.path.join(self.dir.name, "calls.log")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        m = re.fullmatch(r"(http://127\.0\.0\.1:\d+/)#token=[0-9a-f]{64}", line)
        if not m:
            self.stop()
            raise AssertionError("web-double printed no address: %r" % line)
        self.address, self.url = m.group(1), line

    def publish(self, event, durations=None):
        line = {"event": event}
        if durations:
            line["durations"] = durations
        self.proc.stdin.write(json.dumps(line) + "\n")
        self.proc.stdin.flush()

    def stop(self):
        """Ends it: (its exit status, its standard error)."""
        errors = ""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                errors = self.proc.stderr.read()
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.cleanup()
        return self.proc.returncode, errors


def rtl433_reading(path):
    """The first reading that rtl_433 prints for a capture, without its time."""
    # From the file's own folder: rtl_433 reads a sample rate out of any part
    # of its input's path that looks like one.
    folder, name = os.path.split(os.path.abspath(path))
    out = subprocess.run(["rtl_433", "-F", "json", "-M", "time:off", "-r", "./" + name],
                         cwd=folder, capture_output=True, text=True, timeout=60, check=True)
    return next(json.loads(l) for l in out.stdout.splitlines() if l.startswith("{"))


def device_event(reading, time_iso, kind="press", name=None):
    """A reading as the engine's event of it: ours first, then rtl_433's keys; one
    of them that is a key of ours keeps its value under rtl_433_<key>."""
    e = {"time": time_iso, "event": kind, "decoder": "rtl_433"}
    for k, v in reading.items():
        if k != "time":
            e["rtl_433_" + k if k in ("event", "decoder", "name", "repeats", "duration_ms")
              else k] = v
    if name:
        e["name"] = name
    return e


def first_package_durations(path):
    """The first package of a pulse file as an event carries it (packageDurations
    in service/web.h): its last gap first, then each pulse and the gap after it."""
    pulses = []
    with open(path) as f:
        for line in f:
            if line.startswith(";end") and pulses:
                break
            if line[:1].isdigit():
                pulses.append([int(x) for x in line.split()[:2]])
    flat = [d for p in pulses for d in p]
    return [flat[-1]] + flat[:-1]


class Recorder:
    """ondrel-air record on the service's air, until stop()."""

    def __init__(self, service):
        self.path = os.path.join(service.dir.name, "air-%d.ook" % time.monotonic_ns())
        # Its standard output is not the test's: a recorder left behind would
        # keep CTest waiting on the test's output until its timeout.
        self.proc = subprocess.Popen([program("ondrel-air"), "record", self.path], env=service.env,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        service.recorders.append(self)
        time.sleep(0.3)  # it listens from the moment it has started

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        _, err = self.proc.communicate(timeout=20)
        if self.proc.returncode != 0:
            raise AssertionError("ondrel-air record failed: " + err)
        return self.path


def decode_p1(path, pulse_us):
    """The protocol-1 codes rtl_433 finds in a pulse file, for frames of the given
    pulse length (the captures README's flex decoder, scaled to it)."""
    t = pulse_us
    flex = ("n=P1,m=OOK_PWM,s=%d,l=%d,t=%d,g=%d,r=%d,bits=25,repeats>=2,invert,unique,"
            "get=@0:{24}:code" % (t, 3 * t, round(0.3 * t), 17 * t, round(1.25 * 31 * t)))
    # From the file's own folder: rtl_433 reads a sample rate out of any part
    # of its input's path that looks like one, such as a temporary folder's
    # random "4K4".
    folder, name = os.path.split(os.path.abspath(path))
    out = subprocess.run(["rtl_433", "-R", "0", "-F", "json", "-M", "time:off", "-X", flex, "-r",
                          "./" + name], cwd=folder, capture_output=True, text=True, timeout=60)
    return [json.loads(l)["code"] for l in out.stdout.splitlines() if l.startswith("{")]


class SlowClients:
    """Connections to 127.0.0.1:port that never finish a request, held by a thread
    of their own: `trickle` of them send one header line every `every` seconds,
    `idle` ones send nothing at all. One that the server closes is opened again
    at once, as an attacker would, so the load lasts until stop()."""

    def __init__(self, port, trickle=60, idle=300, every=2.0):
        self.port, self.every = port, every
        self.kinds = ["trickle"] * trickle + ["idle"] * idle
        self.opened = 0      # connections made, the first ones included
        self.cut = {"trickle": 0, "idle": 0}  # closed by the server
        self.failed = 0      # connects that failed
        self._sel = selectors.DefaultSelector()
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def __enter__(self):
        for i, kind in enumerate(self.kinds):
            self._open(i, kind, time.monotonic() + self.every * i / len(self.kinds))
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join(10)
        for key in list(self._sel.get_map().values()):
            key.fileobj.close()
        self._sel.close()

    def _open(self, i, kind, due):
        try:
            s = socket.create_connection(("127.0.0.1", self.port), timeout=5)
        except OSError:
            self.failed += 1
            return False
        s.setblocking(False)
        self.opened += 1
        state = {"i": i, "kind": kind, "due": due, "lines": 0}
        if kind == "trickle":
            try:
                s.send(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.port)
            except OSError:
                pass
        self._sel.register(s, selectors.EVENT_READ, state)
        return True

    def _close(self, s, state):
        self._sel.unregister(s)
        s.close()
        self.cut[state["kind"]] += 1
        # At once, and again until the server takes it.
        while not self._stop.is_set() and not self._open(state["i"], state["kind"],
                                                         time.monotonic() + self.every):
            time.sleep(0.05)

    def _run(self):
        while not self._stop.is_set():
            for key, _ in self._sel.select(0.05):
                try:
                    data = key.fileobj.recv(65536)
                except OSError:
                    data = b""
                if not data:  # an answer is read and the close awaited
                    self._close(key.fileobj, key.data)
            now = time.monotonic()
            for key in list(self._sel.get_map().values()):
                state = key.data
                if state["kind"] == "trickle" and now >= state["due"]:
                    state["due"] = now + self.every
                    state["lines"] += 1
                    try:
                        key.fileobj.send(b"X-Slow-%d: %d\r\n" % (state["i"], state["lines"]))
                    except OSError:
                        self._close(key.fileobj, state)


def timed_get(address, path, token=None, timeout=20):
    """(status, seconds) of one GET on a new connection; status None when it
    failed or timed out."""
    headers = {"Authorization": "Bearer " + token} if token else {}
    req = urllib.request.Request(address.rstrip("/") + path, headers=headers)
    start = time.monotonic()
    try:
        with urllib.request.urlopen(req, timeout=timeout) as res:
            res.read()
            status = res.status
    except urllib.error.HTTPError as e:
        status = e.code
    except OSError:
        status = None
    return status, time.monotonic() - start


def packages(path):
    with open(path) as f:
        return sum(1 for line in f if line.startswith(";ook"))


def browser(width=1280, height=900):
    """Headless Chromium that reaches nothing but loopback."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService

    profile = tempfile.mkdtemp(prefix="ondrel-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--user-data-dir=" + profile, "--window-size=%d,%d" % (width, height)):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=DriverService(executable_path=shutil.which("chromedriver")),
                              options=opts)
    driver.ondrel_profile = profile
    return driver


def close_browser(driver):
    driver.quit()
    shutil.rmtree(driver.ondrel_profile, ignore_errors=True)


def wait_for(predicate, timeout=30, what="condition"):
    deadline = time.time() + timeout
    while time.time() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError("timed out waiting for " + what)
