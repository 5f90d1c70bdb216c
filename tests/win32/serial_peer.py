#!/usr/bin/env python3
"""The far end of serial_probe.exe's conversation over a pseudo-terminal mapped to a COM port.

Makes a pseudo-terminal, points a link at its slave, registers the link as the COM port in the
Wine prefix, runs the probe under Wine and answers it step by step. Later it closes the
pseudo-terminal (a pulled adapter) and offers a new one behind the same link.
Exits with the probe's status, or 1 when the conversation goes wrong.
"""
import os
import select
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from wine_ports import link_for, map_ports, new_line  # noqa: E402

COM = "COM5"


def fail(text):
    print("serial_peer: " + text, flush=True)
    sys.exit(1)


def read_exact(fd, count, timeout_s):
    got = b""
    deadline = time.monotonic() + timeout_s
    while len(got) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            fail(f"waited {timeout_s} s for {count} bytes, got {len(got)}: {got[:20]!r}")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, count - len(got))
            if not chunk:
                fail("the line closed")
            got += chunk
    return got


def message(text):
    return text.encode().ljust(10, b"\0")


def expect(fd, text, timeout_s=20):
    got = read_exact(fd, 10, timeout_s)
    if got != message(text):
        fail(f"expected {text!r}, got {got!r}")


def main():
    wine_run, probe, prefix = sys.argv[1], sys.argv[2], sys.argv[3]
    env = dict(os.environ)
    env["CORVID_TEST_COM"] = COM
    env["WINEPREFIX"] = prefix
    # The port is mapped once per prefix to a link that always leads to this run's
    # pseudo-terminal.
    link = link_for(prefix, COM)
    master, slave = new_line(link)
    map_ports(wine_run, prefix, [COM])
    began = time.monotonic()
    child = subprocess.Popen([wine_run, probe, "--gtest_brief=0"], env=env)
    try:
        expect(master, "READY", 60)
        os.write(master, message("STAT"))

        expect(master, "BLOCK")
        block = bytes((i * 7 + 3) & 0xFF for i in range(4386))
        os.write(master, block)
        if read_exact(master, len(block), 20) != block:
            fail("the block came back changed")

        expect(master, "ECHO")
        for _ in range(200):
            os.write(master, read_exact(master, 10, 20))

        expect(master, "SHORT")
        os.write(master, bytes(100))

        expect(master, "GONE")
        os.close(master)
        os.close(slave)
        time.sleep(1.0)
        master, slave = new_line(link)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and child.poll() is None:
            ready, _, _ = select.select([master], [], [], 0.5)
            if ready:
                if read_exact(master, 10, 5) == message("BACK"):
                    os.write(master, message("WELCOME"))
        status = child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
    print(f"serial_peer: the conversation took {time.monotonic() - began:.1f} s", flush=True)
    os.unlink(link)
    sys.exit(status)


if __name__ == "__main__":
    main()
