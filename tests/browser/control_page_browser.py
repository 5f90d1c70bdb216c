#!/usr/bin/env python3
"""The control page in headless Chromium, against the real headless server.

Starts a relayed pseudo-terminal line, the server on one side with --control, Chromium on the
page (driven over its DevTools protocol), then mounts an image by clicking the page and reads
the drive with corvid-controller from the other side: the page must show the image, then the
drive's lamps lit and its last track, then the lamps grey again. Exits 77 (skipped) with one
line when Chromium or the websocket module is missing. With --screenshot PATH it also saves
the page as a PNG.
"""

import argparse
import base64
import json
import os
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


def start_chromium(chromium, profile):
    args = [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
            "--no-first-run", "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--user-data-dir=" + profile, "--remote-debugging-address=127.0.0.1",
            "--remote-debugging-port=0", "--window-size=1280,860", "about:blank"]
    process = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    port_file = os.path.join(profile, "DevToolsActivePort")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and process.poll() is None:
        if os.path.exists(port_file):
            with open(port_file, encoding="utf-8") as f:
                lines = f.read().split("\n")
            if len(lines) >= 2 and lines[0].isdigit():
                return process, int(lines[0])
        time.sleep(0.1)
    process.kill()
    raise AssertionError("Chromium did not open its DevTools port")


def page_socket_url(devtools_port):
    with urllib.request.urlopen("http://127.0.0.1:%d/json/list" % devtools_port, timeout=10) as r:
        targets = json.load(r)
    for target in targets:
        if target.get("type") == "page":
            return target["webSocketDebuggerUrl"]
    raise AssertionError("Chromium shows no page")


def stop(process):
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(10)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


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
        relay_out = os.path.join(work, "relay.out")
        relay = subprocess.Popen([args.relay, "--unpaced"], stdout=open(relay_out, "w"),
                                 stderr=subprocess.STDOUT)
        processes.append(relay)
        controller_side = await_line(relay_out, "controller side: ", 10, relay)
        server_side = await_line(relay_out, "server side: ", 10, relay)

        control_port = free_loopback_port()
        server_out = os.path.join(work, "server.out")
        server = subprocess.Popen(
            [args.server, "--headless", "--port", server_side, "--control",
             "127.0.0.1:%d" % control_port, "--images", images],
            stdout=open(server_out, "w"), stderr=subprocess.STDOUT)
        processes.append(server)
        url = await_line(server_out, "control page: ", 10, server)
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
            [args.controller, "--port", controller_side, "copy-out", "1", "--track-len",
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
                subprocess.run([args.controller, "--port", controller_side, "read", "1",
                                str(TRACKS - 1), str(TRACK_LEN), "-o", copy],
                               capture_output=True, timeout=30)

        reader = threading.Thread(target=keep_reading)
        reader.start()
        try:
            page.wait_for("document.querySelectorAll('#lamps-1 .lamp.enable.on').length === 1 && "
                          "document.getElementById('track-1').textContent === 'Track 76'", 15,
                          "the page shows the reads' lamps and last track")
            if args.screenshot:
                shot = page.call("Page.captureScreenshot", format="png")
                with open(args.screenshot, "wb") as f:
                    f.write(base64.b64decode(shot["data"]))
        finally:
            stop_reading.set()
            reader.join()
        page.wait_for("document.querySelectorAll('#lamps-1 .lamp.on').length === 0", 20,
                      "the lamps go grey once the line is quiet")
        page.close()
    finally:
        for process in reversed(processes):
            stop(process)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--controller", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--screenshot")
    args = parser.parse_args()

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
            for name in ("server.out", "relay.out"):
                path = os.path.join(work, name)
                if os.path.exists(path):
                    print("--- %s\n%s" % (name, open(path).read()))
            return 1


if __name__ == "__main__":
    sys.exit(main())
