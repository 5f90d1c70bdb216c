#!/usr/bin/env python3
"""The console server on a pseudo-terminal, served end to end to the project's controller:
"STAT", a "READ" and a "WRIT" compared byte for byte with the image, and a "WRIT" refused by a
write-protected drive. Both programs may run under an emulator (qemu-aarch64-static -L /).

Usage: serve_on_pty.py [--emulator "CMD ARGS"] --server PATH --controller PATH
Exit 0 when every check holds; otherwise the first failure on stderr and exit 1.
"""
import argparse
import os
import pty
import select
import shlex
import subprocess
import sys
import tempfile
import threading
import time
import tty

TRACK_LEN = 2192
TRACKS = 35
START_WITHIN_S = 60
COMMAND_WITHIN_S = 60


def fail(text):
    print(f"FAIL: {text}", file=sys.stderr)
    sys.exit(1)


def raw_pair():
    leader, follower = pty.openpty()
    tty.setraw(follower)
    return leader, follower


def relay(a, b, stop):
    """Carries bytes both ways between two pseudo-terminal leaders: the cable."""
    while not stop.is_set():
        ready, _, _ = select.select([a, b], [], [], 0.05)
        for source in ready:
            try:
                data = os.read(source, 4096)
            except OSError:
                # No one holds the follower (the controller between two runs): wait for it.
                time.sleep(0.05)
                continue
            if data:
                os.write(b if source == a else a, data)


def image_bytes(seed):
    """A track pattern that tells every track and offset apart."""
    return bytes(((seed * 37 + i * 7 + (i // TRACK_LEN) * 13) & 0xFF)
                 for i in range(TRACK_LEN * TRACKS))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator", default="")
    parser.add_argument("--server", required=True)
    parser.add_argument("--controller", required=True)
    # QEMU 7.2's user mode does not pass on the ioctl that sets a rate outside the standard
    # list (403200); under it the line runs at a standard one.
    parser.add_argument("--baud", default="")
    args = parser.parse_args()
    prefix = shlex.split(args.emulator)
    rate = ["--baud", args.baud] if args.baud else []
    args.server = os.path.abspath(args.server)
    args.controller = os.path.abspath(args.controller)

    with tempfile.TemporaryDirectory() as folder:
        served = os.path.join(folder, "served.dsk")
        guarded = os.path.join(folder, "guarded.dsk")
        with open(served, "wb") as f:
            f.write(image_bytes(1))
        with open(guarded, "wb") as f:
            f.write(image_bytes(2))

        server_leader, server_follower = raw_pair()
        controller_leader, controller_follower = raw_pair()
        server_port = os.ttyname(server_follower)
        controller_port = os.ttyname(controller_follower)
        stop = threading.Event()
        cable = threading.Thread(target=relay, args=(server_leader, controller_leader, stop),
                                 daemon=True)
        cable.start()

        log = open(os.path.join(folder, "server.log"), "w+")
        server = subprocess.Popen(
            prefix + [args.server] + rate +
            ["--headless", "--port", server_port, "--no-history", "--trace",
             "--drive", f"0={served}", "--drive", f"1={guarded}", "--protect", "1"],
            stdout=log, stderr=subprocess.STDOUT, cwd=folder)

        def server_said():
            log.seek(0)
            return log.read()

        def control(*command):
            try:
                done = subprocess.run(prefix + [args.controller] + rate +
                                      ["--port", controller_port, "--timeout", "3000"] +
                                      list(command),
                                      capture_output=True, text=True, timeout=COMMAND_WITHIN_S,
                                      cwd=folder)
            except subprocess.TimeoutExpired:
                fail(f"the controller did not finish {' '.join(command)} within "
                     f"{COMMAND_WITHIN_S} s")
            return done.returncode, done.stdout, done.stderr

        try:
            # Serving once the port and both drives are named.
            began = time.monotonic()
            while "guarded.dsk" not in server_said():
                if server.poll() is not None:
                    fail(f"the server stopped at start ({server.returncode}): {server_said()}")
                if time.monotonic() - began > START_WITHIN_S:
                    fail(f"the server did not start within {START_WITHIN_S} s: {server_said()}")
                time.sleep(0.1)
            # Held until the server holds it, so the line never hangs up in between.
            os.close(server_follower)

            # A controller polls "STAT" from power-on until the server answers: a request that
            # reaches the line before the server's first poll may go unanswered.
            for _ in range(5):
                code, out, err = control("stat")
                if code != 3:
                    break
            if code != 0 or out != "loaded drives: 0 1 (mask $0003)\n":
                fail(f"stat: exit {code}, {out!r} {err!r}; the server said: {server_said()}")
            print("STAT: drives 0 and 1 loaded")

            track = os.path.join(folder, "track.bin")
            code, out, err = control("read", "0", "3", str(TRACK_LEN), "-o", track)
            expected = image_bytes(1)[3 * TRACK_LEN:4 * TRACK_LEN]
            if code != 0:
                fail(f"read: exit {code}: {err}")
            with open(track, "rb") as f:
                if f.read() != expected:
                    fail("read: the track received differs from the image's track 3")
            print(f"READ: track 3, {TRACK_LEN} bytes, as in the image")

            fresh = bytes((0xA5 ^ (i * 11)) & 0xFF for i in range(TRACK_LEN))
            fresh_file = os.path.join(folder, "fresh.bin")
            with open(fresh_file, "wb") as f:
                f.write(fresh)
            code, out, err = control("write", "0", "4", str(TRACK_LEN), "-i", fresh_file)
            if code != 0:
                fail(f"write: exit {code}: {err}")
            with open(served, "rb") as f:
                now = f.read()
            want = bytearray(image_bytes(1))
            want[4 * TRACK_LEN:5 * TRACK_LEN] = fresh
            if now != bytes(want):
                fail("write: the image is not the old one with track 4 replaced")
            print(f"WRIT: track 4, {TRACK_LEN} bytes, in the image and nothing else changed")

            code, out, err = control("--tries", "1", "write", "1", "4", str(TRACK_LEN), "-i",
                                     fresh_file)
            if code != 1:
                fail(f"a write to the protected drive: exit {code}, not 1 (refused): {err}")
            with open(guarded, "rb") as f:
                if f.read() != image_bytes(2):
                    fail("the protected drive's image changed")
            print("WRIT to a write-protected drive: refused, the image unchanged")
        finally:
            server.terminate()
            try:
                status = server.wait(timeout=30)
            except subprocess.TimeoutExpired:
                server.kill()
                status = None
            stop.set()
            cable.join()
        if status != 0:
            fail(f"the server did not stop cleanly on SIGTERM ({status}): {server_said()}")
        print("server: stopped on SIGTERM, exit 0")


if __name__ == "__main__":
    main()
