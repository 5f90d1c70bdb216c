#!/usr/bin/env python3
"""The control page in headless Chromium, against the real headless server.

Starts a relayed pseudo-terminal line, the server on one side with --control, Chromium on the
page (driven over its DevTools protocol), then mounts an image by clicking the page and reads
the drive with corvid-controller from the other side: the page must show the image, then the
drive's lamps lit and its last track, then the lamps grey again. Then it measures how soon a
lamp changes on the page after the controller's packet leaves (--latency-samples N, p50 and
p99 printed), checks that a quiet page asks nothing, uploads by dropping a file, and at 390
pixels wide mounts again and checks nothing scrolls sideways and every control is at least
44 pixels. Last, the server is stopped (the page must say so, lamps unknown) and started
again (the page must come back by itself).

Exits 77 (skipped) with one line when Chromium or the websocket module is missing. With
--screenshot PATH and --phone-screenshot PATH it saves the page at 1280 and 390 pixels.

With --wine-build DIR the same page is served by DIR's corvid-server.exe under Wine (its
wine-run.sh, in a prefix of its own), over an emulator's TCP line instead of the relay; the
controller and Chromium stay on Linux. Exits 77 when that program is not built.
"""

import argparse
import base64
import json
import os
import select
import statistics
import termios
import tty
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

SKIP = 77
TRACK_LEN = 4384
TRACKS = 77


def skip(why):
    print("skipped: " + why)
    sys.exit(SKIP)


def free_loopback_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def await_line(path, label, within_s, process):
    """The rest of the first line of the file at `path` that starts with `label`."""
    deadline = time.monotonic() + within_s
    while time.monotonic() < deadline:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith(label) and line.endswith("\n"):
                    return line[len(label):].strip()
        if process.poll() is not None:
            break
        time.sleep(0.05)
    raise AssertionError("no line starting %r in %s" % (label, path))


class DevTools:
    """Just enough of the DevTools protocol: one page, calls answered in order."""

    def __init__(self, websocket_module, url):
        self.ws = websocket_module.create_connection(url, timeout=30, suppress_origin=True)
        self.next_id = 0

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            message = json.loads(self.ws.recv())
            if message.get("id") == self.next_id:
                if "error" in message:
                    raise AssertionError("%s: %s" % (method, message["error"]))
                return message.get("result", {})

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True,
                           awaitPromise=True)
        if "exceptionDetails" in result:
            raise AssertionError("%s: %s" % (expression, result["exceptionDetails"]))
        return result["result"].get("value")

    def wait_for(self, expression, within_s, what):
        deadline = time.monotonic() + within_s
        value = None
        while time.monotonic() < deadline:
            value = self.evaluate(expression)
            if value:
                return value
            time.sleep(0.1)
        raise AssertionError("%s: not within %ss (last %r)" % (what, within_s, value))

    def close(self):
        self.ws.close()


def start_chromium(chromium, profile, window_size="1280,860"):
    args = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
            "--disable-background-networking", "--disable-component-update", "--disable-sync",
            "--user-data-dir=" + profile, "--remote-debugging-address=127.0.0.1",
            "--remote-debugging-port=0", "--window-size=" + window_size, "about:blank"]
    # Chromium's sandbox cannot start as root; anyone else keeps it.
    if os.geteuid() == 0:
        args.insert(2, "--no-sandbox")
    # A group of its own: its helpers (zygote, renderers, crash handler) go with it, and none is
    # left writing into the profile while the test's folder is removed.
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                               start_new_session=True)
    process.own_group = True
    port_file = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and process.poll() is None:
        if os.path.exists(port_file):
            with open(port_file, encoding="utf-8") as f:
                lines = f.read().split("\n")
            if len(lines) >= 2 and lines[0].isdigit():
                return process, int(lines[0])
        time.sleep(0.1)
    stop(process)
    raise AssertionError("Chromium did not open its DevTools port")


def page_socket_url(devtools_port):
    with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % devtools_port, timeout=10) as r:
        targets = json.load(r)
    for target in targets:
        if target.get("type") == "page":
            return target["webSocketDebuggerUrl"]
    raise AssertionError("Chromium shows no page")


def stat_packet(drive, head_loaded, track):
    """A "STAT" command packet: drive and head status in the first parameter, the track in
    the second, then the byte sum of the eight before."""
    param1 = (drive & 0xFF) | (0x0100 if head_loaded else 0)
    body = b"STAT" + bytes([param1 & 0xFF, param1 >> 8, track & 0xFF, track >> 8])
    total = sum(body) & 0xFFFF
    return body + bytes([total & 0xFF, total >> 8])


def read_exactly(fd, count, within_s):
    got = b""
    deadline = time.monotonic() + within_s
    while len(got) < count and time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            got += os.read(fd, count - len(got))
    return got


LAMP_LOG = """
(() => {
  window.lampLog = [];
  const lamp = document.querySelector('#lamps-1 .lamp.head');
  new MutationObserver(() => window.lampLog.push(
      { at: performance.timeOrigin + performance.now(), on: lamp.classList.contains('on') }))
    .observe(lamp, { attributes: true, attributeFilter: ['class'] });
  return true;
})()
"""


class ControllerSide:
    """The controller's end of the line, as the project's controller names it: a pseudo-
    terminal's path, or tcp:HOST:PORT for a server that listens as an emulator's line."""

    def __init__(self, name):
        self.name = name
        self.connection = None
        if name.startswith("tcp:"):
            host, port = name[len("tcp:"):].rsplit(":", 1)
            self.connection = socket.create_connection((host, int(port)), timeout=10)
            self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            self.fd = self.connection.fileno()
        else:
            self.fd = os.open(name, os.O_RDWR | os.O_NOCTTY)
            tty.setraw(self.fd)
            termios.tcflush(self.fd, termios.TCIOFLUSH)

    def close(self):
        if self.connection is not None:
            self.connection.close()
        else:
            os.close(self.fd)


def measure_lamp_latency(page, controller_side, samples):
    """Milliseconds from a "STAT" packet leaving the controller's side of the line to the
    drive's Head Load lamp changing on the page; the packets switch the head on and off."""
    page.evaluate(LAMP_LOG)
    line = ControllerSide(controller_side)
    fd = line.fd
    latencies = []
    try:
        for i in range(samples):
            head = i % 2 == 0
            sent_ms = time.time() * 1000.0
            os.write(fd, stat_packet(1, head, 10 + i % 50))
            reply = read_exactly(fd, 10, 5)
            assert reply[:4] == b"STAT", "the server answers STAT (got %r)" % reply
            deadline = time.monotonic() + 3
            seen = None
            while seen is None and time.monotonic() < deadline:
                seen = page.evaluate(
                    "(() => { const e = window.lampLog.find(e => e.at >= %f && e.on === %s);"
                    " return e ? e.at : null; })()" % (sent_ms - 1, "true" if head else "false"))
            assert seen is not None, "sample %d: the Head Load lamp did not follow" % i
            latencies.append(max(0.0, seen - sent_ms))
            page.evaluate("window.lampLog = []; true")
            time.sleep(0.05)
    finally:
        line.close()
    latencies.sort()
    p50 = statistics.median(latencies)
    p99 = latencies[min(len(latencies) - 1, int(round(0.99 * (len(latencies) - 1))))]
    return p50, p99, latencies


DROP = """
(() => {
  const bytes = new Uint8Array(%d);
  for (let i = 0; i < bytes.length; ++i) bytes[i] = (i * 7) & 0xFF;
  const data = new DataTransfer();
  data.items.add(new File([bytes], %s));
  const zone = document.getElementById('drop-zone');
  zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
  zone.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
  return true;
})()
"""

# Every control a finger must hit, and the page's own width against the window's.
SMALL_TARGETS = """
[...document.querySelectorAll('button, select, input, summary')]
  .filter(e => e.offsetParent !== null)
  .map(e => [e.id || e.textContent.trim() || e.tagName, e.getBoundingClientRect()])
  .filter(([, r]) => r.height < 44 || r.width < 44)
  .filter(([n]) => n !== 'upload-overwrite')
  .map(([n, r]) => n + ' ' + Math.round(r.width) + 'x' + Math.round(r.height))
"""


def shoot(page, path):
    shot = page.call("Page.captureScreenshot", format="png", captureBeyondViewport=False)
    with open(path, "wb") as f:
        f.write(base64.b64decode(shot["data"]))


class Server:
    """Which program serves the page, how it is started and how it names this machine's
    files: this build's server on a pseudo-terminal, or a Windows build's under Wine."""

    def __init__(self, args):
        self.wine_build = os.path.abspath(args.wine_build) if args.wine_build else None
        if self.wine_build:
            self.command = [os.path.join(self.wine_build, "wine-run.sh"),
                            os.path.join(self.wine_build, "bin", "corvid-server.exe")]
            # Wine's own start-up (a fresh prefix) comes first.
            self.starts_within_s = 120
        else:
            self.command = [args.server]
            self.starts_within_s = 10

    def path_for(self, path):
        # Wine shows this machine's "/" as drive Z:.
        return "Z:" + path.replace("/", "\\") if self.wine_build else path

    def start(self, line, control_port, images, out_path):
        environment = dict(os.environ)
        if self.wine_build:
            environment["WINEPREFIX"] = os.path.join(self.wine_build, "wine-prefix-page")
        process = subprocess.Popen(
            self.command + ["--headless", "--control", "127.0.0.1:%d" % control_port,
                            "--images", self.path_for(images)] + line,
            stdout=open(out_path, "w"), stderr=subprocess.STDOUT, env=environment,
            start_new_session=True)
        # Wine's helpers go with it.
        process.own_group = True
        return process


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if getattr(process, "own_group", False):
        # What it started in its group goes too.
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def run(args, websocket_module, chromium, work):
    images = os.path.join(work, "images")
    os.makedirs(images)
    image = bytes((i * 7 + (i >> 8) * 13) & 0xFF for i in range(TRACK_LEN * TRACKS))
    with open(os.path.join(images, "cpm22.dsk"), "wb") as f:
        f.write(image)
    with open(os.path.join(images, "games.dsk"), "wb") as f:
        f.write(b"\xe5" * (35 * 2192))

    processes = []
    try:
        server_program = Server(args)
        if server_program.wine_build:
            # The server listens as an emulator's line; the controller connects to it.
            line_port = free_loopback_port()
            line = ["--listen", "127.0.0.1:%d" % line_port]
            controller_side = "tcp:127.0.0.1:%d" % line_port
            # Under Wine the server can take a moment to take the next connection after one
            # ends; the controller waits longer than a real one would before it gives up.
            patience = ["--timeout", "3000", "--tries", "5"]
        else:
            relay_out = os.path.join(work, "relay.out")
            relay = subprocess.Popen([args.relay, "--unpaced"], stdout=open(relay_out, "w"),
                                     stderr=subprocess.STDOUT)
            processes.append(relay)
            controller_side = await_line(relay_out, "controller side: ", 10, relay)
            line = ["--port", await_line(relay_out, "server side: ", 10, relay)]
            patience = []
        controller_command = [args.controller, "--port", controller_side] + patience

        long_name = "a-very-long-image-name-" + "x" * 200 + ".dsk"
        with open(os.path.join(images, long_name), "wb") as f:
            f.write(b"\xe5" * 2192)

        control_port = free_loopback_port()
        server_out = os.path.join(work, "server.out")
        server = server_program.start(line, control_port, images, server_out)
        processes.append(server)
        url = await_line(server_out, "control page: ", server_program.starts_within_s, server)
        assert url == "http://127.0.0.1:%d/" % control_port, url

        profile = os.path.join(work, "profile")
        os.makedirs(profile)
        browser, devtools_port = start_chromium(chromium, profile)
        processes.append(browser)
        page = DevTools(websocket_module, page_socket_url(devtools_port))
        page.call("Page.enable")
        page.call("Page.navigate", url=url)
        page.wait_for("!!document.getElementById('mount-1') && "
                      "[...document.getElementById('choose-1').options]"
                      ".some(o => o.value === 'cpm22.dsk')", 15, "the page lists drives and images")

        # Mount by hand: choose the image, click Mount.
        page.evaluate("document.getElementById('choose-1').value = 'cpm22.dsk';"
                      "document.getElementById('mount-1').click(); true")
        page.wait_for("document.getElementById('image-1').textContent === 'cpm22.dsk'", 10,
                      "the mounted image shows")
        assert page.evaluate("document.querySelectorAll('#lamps-1 .lamp.on').length") == 0, \
            "no lamp is lit before the controller reads"

        copy = os.path.join(work, "copy.dsk")
        controller = subprocess.run(
            controller_command + ["copy-out", "1", "--track-len",
             str(TRACK_LEN), "--tracks", str(TRACKS), copy],
            capture_output=True, text=True, timeout=60)
        assert controller.returncode == 0, controller.stderr
        with open(copy, "rb") as f:
            assert f.read() == image, "the controller read the image's own bytes"

        # Keep reading the last track while the page is watched, so a slow machine cannot
        # miss the three seconds the lamps stay lit after the last request.
        stop_reading = threading.Event()

        def keep_reading():
            while not stop_reading.is_set():
                subprocess.run(controller_command + ["read", "1",
                                str(TRACKS - 1), str(TRACK_LEN), "-o", copy],
                               capture_output=True, timeout=30)

        reader = threading.Thread(target=keep_reading)
        reader.start()
        try:
            page.wait_for("document.querySelectorAll('#lamps-1 .lamp.enable.on').length === 1 && "
                          "document.getElementById('track-1').textContent === 'Track 76'", 15,
                          "the page shows the reads' lamps and last track")
            if args.screenshot:
                shoot(page, args.screenshot)
        finally:
            stop_reading.set()
            reader.join()
        page.wait_for("document.querySelectorAll('#lamps-1 .lamp.on').length === 0", 20,
                      "the lamps go grey once the line is quiet")

        # The controller writes a track; the History view lists it after the mount's
        # checkpoint, and its Revert (once the question is answered) gives the image back.
        track = os.path.join(work, "track.bin")
        with open(track, "wb") as f:
            f.write(b"\x42" * TRACK_LEN)
        written = subprocess.run(
            controller_command + ["write", "1", "3", str(TRACK_LEN),
             "-i", track], capture_output=True, text=True, timeout=60)
        assert written.returncode == 0, written.stderr
        with open(os.path.join(images, "cpm22.dsk"), "rb") as f:
            assert f.read() != image, "the write reached the image"
        page.evaluate("window.confirm = () => true;"
                      "document.getElementById('history-1').click(); true")
        page.wait_for("!document.getElementById('history').hidden && [...document"
                      ".querySelectorAll('#history-rows tr')].some(r => r.cells[0].textContent"
                      " === '1' && r.cells[3].textContent === '3')", 10,
                      "the history lists the mount's checkpoint and the track written after it")
        page.evaluate("document.getElementById('history-checkpoint').click(); true")
        page.wait_for("[...document.querySelectorAll('#history-rows tr')]"
                      ".some(r => r.cells[2].textContent === 'requested')", 10,
                      "Checkpoint now adds a checkpoint of the image as written")
        page.evaluate("[...document.querySelectorAll('#history-rows tr')].find(r => "
                      "r.cells[0].textContent === '1').querySelector('button').click(); true")
        page.wait_for("[...document.querySelectorAll('#history-rows tr')]"
                      ".some(r => r.cells[2].textContent === 'reverted to 1')", 10,
                      "the revert shows in the history")
        with open(os.path.join(images, "cpm22.dsk"), "rb") as f:
            assert f.read() == image, "the revert gave the image back byte for byte"
        page.evaluate("document.getElementById('history-close').click(); true")
        page.wait_for("document.querySelectorAll('#lamps-1 .lamp.on').length === 0", 20,
                      "the lamps go grey again after the write")

        assert page.evaluate("document.documentElement.scrollWidth") <= 1280, \
            "a 220-character name does not widen the page"

        # Nothing changes, so the page asks nothing: its one open stream is all.
        asked = "performance.getEntriesByType('resource').length"
        before = page.evaluate(asked)
        time.sleep(2)
        assert page.evaluate(asked) == before, "a quiet page makes no requests"

        p50, p99, latencies = measure_lamp_latency(page, controller_side, args.latency_samples)
        print("pushed lamp latency over %d samples: p50 %.1f ms, p99 %.1f ms, max %.1f ms"
              % (len(latencies), p50, p99, latencies[-1]))
        assert p99 < 250, "lamps follow the line (p99 %.1f ms)" % p99

        # Upload by dropping a file on the page: progress, then a confirmation beside it.
        page.evaluate(DROP % (TRACK_LEN * 2, json.dumps("dropped.dsk")))
        page.wait_for("document.getElementById('upload-note').textContent"
                      ".startsWith('Uploaded dropped.dsk')", 15, "the dropped file is uploaded")
        with open(os.path.join(images, "dropped.dsk"), "rb") as f:
            assert f.read() == bytes((i * 7) & 0xFF for i in range(TRACK_LEN * 2))
        page.wait_for("[...document.querySelectorAll('#images tr')]"
                      ".some(r => r.dataset.name === 'dropped.dsk')", 10, "the list shows it")
        # The same name again is refused, and said beside the upload, not elsewhere.
        page.evaluate(DROP % (16, json.dumps("dropped.dsk")))
        page.wait_for("document.getElementById('upload-error').textContent"
                      ".includes('dropped.dsk')", 10, "a refused upload says why beside it")

        # A phone: 390 pixels wide.
        page.call("Emulation.setDeviceMetricsOverride", width=390, height=844,
                  deviceScaleFactor=1, mobile=True)
        page.call("Emulation.setTouchEmulationEnabled", enabled=True)
        page.evaluate("document.getElementById('choose-2').value = 'games.dsk';"
                      "document.getElementById('mount-2').click(); true")
        page.wait_for("document.getElementById('image-2').textContent === 'games.dsk'", 10,
                      "mounting works on a phone")
        page.wait_for("[...document.querySelectorAll('#images tr')].some(r =>"
                      " r.dataset.name === 'games.dsk' && r.cells[2].textContent === '2')", 10,
                      "the images list says where an image is mounted")
        width = page.evaluate("document.documentElement.scrollWidth")
        assert width <= 390, "no sideways scrolling at 390 pixels (the page is %d wide)" % width
        small = page.evaluate(SMALL_TARGETS)
        assert not small, "touch targets under 44 pixels: %s" % small
        if args.phone_screenshot:
            page.evaluate("window.scrollTo(0, 0); true")
            shoot(page, args.phone_screenshot)

        # The server goes: the page says so and shows no lamp lit; it comes back by itself.
        stop(server)
        page.wait_for("document.getElementById('status').classList.contains('gone') &&"
                      " document.querySelectorAll('.lamp.on').length === 0 &&"
                      " document.querySelectorAll('#drives .lamp.unknown').length === 8", 10,
                      "the page says the server is gone and its lamps are unknown")
        server = server_program.start(line, control_port, images, server_out + "2")
        processes.append(server)
        page.wait_for("!document.getElementById('status').classList.contains('gone') &&"
                      " document.querySelectorAll('#drives .lamp.unknown').length === 0",
                      15 + server_program.starts_within_s,
                      "the page reconnects to the restarted server")
        page.close()
    finally:
        for process in reversed(processes):
            stop(process)
    return 0


def with_browser(args, run, outputs):
    """Runs run(args, websocket_module, chromium, work) in a folder of its own, with Chromium
    and Python's websocket module found or the test skipped; a failure prints the `outputs`
    the programs left in the folder."""
    chromium = shutil.which("chromium") or shutil.which("chromium-browser")
    if not chromium:
        skip("no Chromium here (apt-get install chromium)")
    try:
        import websocket
    except ImportError:
        skip("no websocket module for Python here (apt-get install python3-websocket)")
    with tempfile.TemporaryDirectory() as work:
        try:
            return run(args, websocket, chromium, work)
        except AssertionError as failure:
            print("FAILED: %s" % failure)
            for name in outputs:
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print("--- %s\n%s" % (name, open(path).read()))
            return 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--controller", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--screenshot", help="the page at 1280 pixels, as a PNG")
    parser.add_argument("--phone-screenshot", help="the page at 390 pixels, as a PNG")
    parser.add_argument("--latency-samples", type=int, default=40)
    parser.add_argument("--wine-build", help="a Windows build folder: serve its program under Wine")
    args = parser.parse_args()
    if args.wine_build and not os.path.exists(
            os.path.join(args.wine_build, "bin", "corvid-server.exe")):
        skip("the Windows program is not built in %s" % args.wine_build)

    return with_browser(args, run, ("server.out", "server.out2", "relay.out"))


if __name__ == "__main__":
    sys.exit(main())
