#!/usr/bin/env python3
"""The drives' maps of their disks and the line's health, in headless Chromium.

The real headless server serves a 77-track 8-inch image in drive 0 and a 2048-track one in
drive 1 over a relayed pseudo-terminal line; corvid-controller reads and writes them from the
other side. The page must draw one cell per track for each disk, light the cells the
controller touches, shade the tracks written since the last checkpoint, say the line's
packets a second and, after a packet with a bad checksum, that error with its time; at 1280
and at 390 pixels the maps fit their drives without sideways scrolling. Once the line is quiet
the writes become a checkpoint, and the History view draws what that checkpoint's writes
changed.

Exits 77 (skipped) with one line when Chromium or the websocket module is missing. With
--screenshot PATH and --phone-screenshot PATH it saves the page at 1280 and 390 pixels.
"""

import argparse
import os
import subprocess
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import control_page_browser as base  # noqa: E402

EIGHT_INCH_TRACK = 3328   # 26 sectors of 128 bytes
EIGHT_INCH_TRACKS = 77
LARGE_TRACK = 256
LARGE_TRACKS = 2048


def map_fact(drive, name):
    return ("Number((document.getElementById('map-%d') || { dataset: {} }).dataset.%s || 0)"
            % (drive, name))


# Every map inside its drive's card, and the page no wider than the window.
MAPS_FIT = """
(() => {
  const wide = document.documentElement.scrollWidth > window.innerWidth;
  const out = [0, 1].filter(n => {
    const map = document.getElementById('map-' + n).getBoundingClientRect();
    const card = document.getElementById('drive-' + n).getBoundingClientRect();
    return map.width === 0 || map.left < card.left || map.right > card.right;
  });
  return wide ? 'the page scrolls sideways' : out.length ? 'maps outside: ' + out : '';
})()
"""


def run(args, websocket_module, chromium, work):
    images = os.path.join(work, "images")
    os.makedirs(images)
    with open(os.path.join(images, "eight.dsk"), "wb") as f:
        f.write(b"\xe5" * (EIGHT_INCH_TRACK * EIGHT_INCH_TRACKS))
    with open(os.path.join(images, "large.dsk"), "wb") as f:
        f.write(b"\xe5" * (LARGE_TRACK * LARGE_TRACKS))

    processes = []
    try:
        relay_out = os.path.join(work, "relay.out")
        relay = subprocess.Popen([args.relay, "--unpaced"], stdout=open(relay_out, "w"),
                                 stderr=subprocess.STDOUT)
        processes.append(relay)
        controller_side = base.await_line(relay_out, "controller side: ", 10, relay)
        server_side = base.await_line(relay_out, "server side: ", 10, relay)
        controller = [args.controller, "--port", controller_side]

        control_port = base.free_loopback_port()
        server_out = os.path.join(work, "server.out")
        server = subprocess.Popen(
            [args.server, "--headless", "--port", server_side, "--control",
             "127.0.0.1:%d" % control_port, "--images", images,
             "--drive", "0=" + os.path.join(images, "eight.dsk"),
             "--drive", "1=" + os.path.join(images, "large.dsk")],
            stdout=open(server_out, "w"), stderr=subprocess.STDOUT, start_new_session=True)
        processes.append(server)
        url = base.await_line(server_out, "control page: ", 10, server)

        profile = os.path.join(work, "profile")
        os.makedirs(profile)
        browser, devtools_port = base.start_chromium(chromium, profile, "1280,1000")
        processes.append(browser)
        page = base.DevTools(websocket_module, base.page_socket_url(devtools_port))
        page.call("Page.enable")
        page.call("Page.navigate", url=url)
        page.wait_for("%s === 77 && %s === 2048" % (map_fact(0, "tracks"), map_fact(1, "tracks")),
                      15, "one cell per track: 77 for the 8-inch disk, 2048 for the large one")
        assert page.evaluate("%s + %s" % (map_fact(0, "touched"), map_fact(1, "touched"))) == 0, \
            "nothing is lit before the controller reads"

        def controller_run(*words):
            done = subprocess.run(controller + list(words), capture_output=True, text=True,
                                  timeout=120)
            assert done.returncode == 0, "%s: %s" % (" ".join(words), done.stderr)

        copy = os.path.join(work, "copy.dsk")
        controller_run("copy-out", "0", "--track-len", str(EIGHT_INCH_TRACK), "--tracks",
                       str(EIGHT_INCH_TRACKS), copy)
        controller_run("copy-out", "1", "--track-len", str(LARGE_TRACK), "--tracks", "1024", copy)
        page.wait_for("%s === 77 && %s === 1024" % (map_fact(0, "touched"), map_fact(1, "touched")),
                      10, "the reads light every track of the small disk and half the large one")

        # The controller keeps writing while the page is looked at, so the line never rests
        # long enough for the checkpoint that would clear the shading.
        tracks = {}
        for drive, length in (("0", EIGHT_INCH_TRACK), ("1", LARGE_TRACK)):
            tracks[drive] = os.path.join(work, "track%s.bin" % drive)
            with open(tracks[drive], "wb") as f:
                f.write(b"\x42" * length)
        stop_writing = threading.Event()
        # One controller at a time on the line.
        line_lock = threading.Lock()

        def keep_writing():
            while not stop_writing.is_set():
                for words in (["0", "3"], ["0", "3"], ["0", "10"], ["1", "1500"], ["1", "1501"]):
                    length = EIGHT_INCH_TRACK if words[0] == "0" else LARGE_TRACK
                    with line_lock:
                        subprocess.run(controller + ["write"] + words +
                                       [str(length), "-i", tracks[words[0]]],
                                       capture_output=True, timeout=30)

        writer = threading.Thread(target=keep_writing)
        writer.start()
        try:
            page.wait_for("%s === 2 && %s === 2 && /[2-9]/.test(window.trackMaps[0][3])"
                          % (map_fact(0, "since"), map_fact(1, "since")), 15,
                          "the written tracks are shaded, track 3 darker for being written more")
            page.wait_for("%s > 0 && %s > 0" % (map_fact(0, "lit"), map_fact(1, "lit")), 10,
                          "the tracks being written are lit")
            page.wait_for("Number(document.getElementById('health').dataset.rate) > 0", 10,
                          "the health line says the packets a second")

            with line_lock:
                subprocess.run(controller + ["--fault", "bad-checksum", "stat"],
                               capture_output=True, timeout=30)
            page.wait_for("/bad checksum [1-9][0-9]* \\(last \\d/.test("
                          "document.getElementById('health').textContent) && "
                          "document.getElementById('health').classList.contains('faulty')",
                          10, "the health line says the bad checksum and when it came")
            problem = page.evaluate(MAPS_FIT)
            assert not problem, "at 1280 pixels: " + problem
            if args.screenshot:
                page.evaluate("window.scrollTo(0, 0); true")
                base.shoot(page, args.screenshot)

            page.call("Emulation.setDeviceMetricsOverride", width=390, height=1100,
                      deviceScaleFactor=1, mobile=True)
            page.wait_for("document.getElementById('map-1').getBoundingClientRect().width <= 390",
                          10, "the large disk's map is drawn again to fit a phone")
            problem = page.evaluate(MAPS_FIT)
            assert not problem, "at 390 pixels: " + problem
            if args.phone_screenshot:
                page.evaluate("window.scrollTo(0, 0); true")
                base.shoot(page, args.phone_screenshot)
        finally:
            stop_writing.set()
            writer.join()

        # Quiet: the writes become a checkpoint; the map keeps them as written, unshaded.
        page.wait_for("%s === 0 && %s === 2" % (map_fact(0, "since"), map_fact(0, "written")), 20,
                      "the quiet line's checkpoint clears the shading and keeps what was written")
        page.evaluate("document.getElementById('history-0').click(); true")
        page.wait_for("[...document.querySelectorAll('#history-rows canvas.history-map')]"
                      ".some(c => c.dataset.tracks === '77' && c.dataset.since === '2')", 10,
                      "the History view maps the two tracks written after the mount's checkpoint")
        page.close()
    finally:
        for process in reversed(processes):
            base.stop(process)
    return 0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--server", required=True)
    parser.add_argument("--controller", required=True)
    parser.add_argument("--relay", required=True)
    parser.add_argument("--screenshot", help="the page at 1280 pixels, as a PNG")
    parser.add_argument("--phone-screenshot", help="the page at 390 pixels, as a PNG")
    args = parser.parse_args()
    return base.with_browser(args, run, ("server.out", "relay.out"))


if __name__ == "__main__":
    sys.exit(main())
