#!/usr/bin/env python3
"""The controller's side of the headless Windows program, over a pseudo-terminal mapped to a COM
port of the test prefix.

Starts corvid-server.exe --headless on the port with images in drives 0 and 1, waits for its
start line, then checks the answers byte for byte: "STAT", "READ", an accepted and a refused
"WRIT", and a packet cut by a quiet gap. Then it times STAT round trips and the first reply
after a few quiet spells (which must come well inside the controller's one-second patience),
prints the figures, and stops the program with Ctrl+C at its console.
    headless_peer.py WINE_RUN SERVER_EXE PREFIX COMn [ROUND_TRIPS]
Exits 0 when every answer was right, 1 otherwise.
"""
import os
import pty
import select
import struct
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_ports  # noqa: E402

TRACK_LEN = 512
TRACKS = 8
# The program polls the line on a 10 ms tick and drops a partly received packet at the first poll
# that finds nothing new: a gap longer than one poll interval is sure to hold such a poll, and
# twenty intervals leave room for ticks that come late on a loaded machine.
POLL_INTERVAL_S = 0.010
QUIET_GAP_S = 20 * POLL_INTERVAL_S


class PeerError(Exception):
    pass


def packet(letters, param1, param2):
    head = letters.encode() + struct.pack("<HH", param1, param2)
    return head + struct.pack("<H", sum(head))


def track_request(letters, drive, track, length):
    return packet(letters, (drive << 12) | track, length)


def block(data):
    return data + struct.pack("<H", sum(data) & 0xFFFF)


def read_exact(fd, count, timeout_s, what):
    got = b""
    deadline = time.monotonic() + timeout_s
    while len(got) < count:
        left = deadline - time.monotonic()
        if left <= 0:
            raise PeerError(f"{what}: waited {timeout_s} s for {count} bytes, got {len(got)}: "
                            f"{got[:20].hex(' ')}")
        ready, _, _ = select.select([fd], [], [], left)
        if ready:
            chunk = os.read(fd, count - len(got))
            if not chunk:
                raise PeerError(f"{what}: the line closed")
            got += chunk
    return got


def expect(fd, wanted, what, timeout_s=10):
    got = read_exact(fd, len(wanted), timeout_s, what)
    if got != wanted:
        raise PeerError(f"{what}: expected {wanted[:24].hex(' ')}, got {got[:24].hex(' ')}")


def expect_reply(fd, letters, status, what):
    """A "WRIT" or "WSTA" reply: its second parameter carries nothing, so only its checksum is
    held to account."""
    got = read_exact(fd, 10, 10, what)
    if got[:6] != letters.encode() + struct.pack("<H", status) or \
            struct.unpack("<H", got[8:])[0] != sum(got[:8]):
        raise PeerError(f"{what}: expected {letters} status {status}, got {got.hex(' ')}")


def wait_for_line(stream, prefix, timeout_s):
    """Reads the program's output until a line starts with `prefix`; returns what was read."""
    seen = b""
    deadline = time.monotonic() + timeout_s
    while True:
        lines = seen.split(b"\n")
        if any(line.startswith(prefix.encode()) for line in lines[:-1]):
            return seen.decode(errors="replace")
        left = deadline - time.monotonic()
        if left <= 0:
            raise PeerError(f"no line starting {prefix!r} within {timeout_s} s; "
                            f"output so far: {seen.decode(errors='replace')!r}")
        ready, _, _ = select.select([stream], [], [], left)
        if ready:
            chunk = os.read(stream.fileno(), 4096)
            if not chunk:
                raise PeerError(f"the program ended before {prefix!r}; output: "
                                f"{seen.decode(errors='replace')!r}")
            seen += chunk


def read_what_is_left(stream, timeout_s=5):
    """The program's last output; Wine's helpers may hold the pipe open after it ends."""
    seen = b""
    deadline = time.monotonic() + timeout_s
    while (left := deadline - time.monotonic()) > 0:
        ready, _, _ = select.select([stream], [], [], left)
        if not ready:
            break
        chunk = os.read(stream.fileno(), 4096)
        if not chunk:
            break
        seen += chunk
    return seen.decode(errors="replace")


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def conversation(fd, images):
    stat = packet("STAT", 0, 0)
    # Drives 0 and 1 hold images: mask 0b11.
    os.write(fd, stat)
    expect(fd, packet("STAT", 0, 0b11), "STAT reply")
    print("ok STAT answers with drives 0 and 1 loaded", flush=True)

    with open(images[1], "rb") as image:
        disk1 = image.read()
    os.write(fd, track_request("READ", 1, 2, TRACK_LEN))
    expect(fd, block(disk1[2 * TRACK_LEN:3 * TRACK_LEN]), "READ drive 1 track 2")
    print("ok READ sends the track and its checksum", flush=True)

    with open(images[0], "rb") as image:
        before = image.read()
    data = bytes((i * 13 + 5) & 0xFF for i in range(TRACK_LEN))
    os.write(fd, track_request("WRIT", 0, 3, TRACK_LEN))
    expect_reply(fd, "WRIT", 0, "WRIT to drive 0")
    os.write(fd, block(data))
    expect_reply(fd, "WSTA", 0, "WSTA after a good block")
    with open(images[0], "rb") as image:
        after = image.read()
    wanted = before[:3 * TRACK_LEN] + data + before[4 * TRACK_LEN:]
    if after != wanted:
        changed = [i for i in range(min(len(after), len(wanted))) if after[i] != wanted[i]]
        raise PeerError(f"the image after WRIT: {len(after)} bytes, {len(wanted)} expected, "
                        f"first difference at {changed[:1]}")
    print("ok WRIT changes the image exactly at the track", flush=True)

    os.write(fd, track_request("WRIT", 2, 0, TRACK_LEN))
    expect_reply(fd, "WRIT", 1, "WRIT to the empty drive 2")
    # Refused: no block is awaited, so the next packet is answered as a packet.
    os.write(fd, stat)
    expect(fd, packet("STAT", 0, 0b11), "STAT after a refused WRIT")
    print("ok WRIT to an empty drive is refused and no block is read", flush=True)

    # Were the cut bytes kept, the STAT's first six would complete a packet with a wrong
    # checksum and its last four start another: no answer would come.
    os.write(fd, track_request("READ", 1, 0, TRACK_LEN)[:4])
    time.sleep(QUIET_GAP_S)  # the quiet gap itself, not a wait for the program
    os.write(fd, stat)
    expect(fd, packet("STAT", 0, 0b11), "STAT after a packet cut by a quiet gap")
    print("ok a packet cut by a quiet gap is dropped and the next one answered", flush=True)


def round_trips(fd, count):
    stat = packet("STAT", 0, 0)
    reply = packet("STAT", 0, 0b11)
    times_ms = []
    for _ in range(count):
        began = time.perf_counter()
        os.write(fd, stat)
        expect(fd, reply, "STAT round trip")
        times_ms.append((time.perf_counter() - began) * 1000)
    times_ms.sort()

    def centile(share):
        return times_ms[min(len(times_ms) - 1, int(share * len(times_ms)))]

    print(f"figures: STAT round trip over COM and a pseudo-terminal, {count} times: "
          f"p50 {centile(0.50):.2f} ms, p99 {centile(0.99):.2f} ms, "
          f"max {times_ms[-1]:.2f} ms", flush=True)


def after_quiet(fd, count, quiet_s=3.5):
    """The first reply after the line has been quiet long enough for the server to rest (its
    tick stopped, its port watcher looking ten times a second): still well inside the
    controller's one-second patience."""
    stat = packet("STAT", 0, 0)
    reply = packet("STAT", 0, 0b11)
    times_ms = []
    for _ in range(count):
        time.sleep(quiet_s)  # the quiet itself, not a wait for the program
        began = time.perf_counter()
        os.write(fd, stat)
        expect(fd, reply, "STAT after a quiet spell")
        times_ms.append((time.perf_counter() - began) * 1000)
    print(f"figures: first STAT reply after {quiet_s} s of quiet, {count} times: "
          f"{', '.join(f'{t:.1f}' for t in times_ms)} ms", flush=True)
    if max(times_ms) >= 1000:
        raise PeerError(f"a reply after a quiet spell took {max(times_ms):.0f} ms, beyond the "
                        "controller's one-second patience")


def drive_args(images):
    """--drive N=IMAGE for each image in turn, from drive 0."""
    args = []
    for n, path in enumerate(images):
        args += ["--drive", f"{n}={windows_path(path)}"]
    return args


def start_console(wine_run, server_exe, prefix, args, console_slave):
    """The Windows console server with ARGS. A terminal as the console's input: Wine turns a
    Ctrl+C typed there into the console's Ctrl+C event, as a user's key press would be."""
    return subprocess.Popen([wine_run, server_exe, "--headless"] + args, stdin=console_slave,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            env=wine_ports.environment(prefix), start_new_session=True)


def stop(server, console):
    """Types Ctrl+C at the program's console; returns its exit code, or None if it lingers."""
    os.write(console, b"\x03")
    try:
        return server.wait(timeout=30)
    except subprocess.TimeoutExpired:
        return None


def stop_cleanly(server, console):
    """Ctrl+C, which must end the program with exit code 0."""
    code = stop(server, console)
    if code is None:
        raise PeerError("the program did not stop within 30 s of Ctrl+C")
    if code != 0:
        raise PeerError(f"the program stopped on Ctrl+C with exit code {code}")


def main():
    wine_run, server_exe, prefix, com = sys.argv[1:5]
    count = int(sys.argv[5]) if len(sys.argv) > 5 else 200
    wine_ports.map_ports(wine_run, prefix, [com])
    master, slave = wine_ports.new_line(wine_ports.link_for(prefix, com))
    scratch = tempfile.TemporaryDirectory()
    images = [os.path.join(scratch.name, f"disk{n}.img") for n in (0, 1)]
    for n, path in enumerate(images):
        with open(path, "wb") as image:
            image.write(bytes((i * (n + 3) + i // 251) & 0xFF
                              for i in range(TRACKS * TRACK_LEN)))
    console_master, console_slave = pty.openpty()
    server = start_console(wine_run, server_exe, prefix, ["--port", com] + drive_args(images),
                           console_slave)
    status = 1
    try:
        began = time.monotonic()
        output = wait_for_line(server.stdout, f"corvid-server ", 120)
        if f"serving {com}" not in output:
            raise PeerError(f"the start line does not name {com}: {output!r}")
        print(f"started in {time.monotonic() - began:.1f} s: {output.splitlines()[0]}",
              flush=True)
        conversation(master, images)
        round_trips(master, count)
        after_quiet(master, 3)
        stop_cleanly(server, console_master)
        print("ok Ctrl+C stops the program with exit code 0", flush=True)
        status = 0
    except PeerError as error:
        print(f"FAILED: {error}", flush=True)
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()
        rest = read_what_is_left(server.stdout)
        if rest.strip():
            print(f"the program's further output: {rest!r}", flush=True)
        for fd in (master, slave, console_master, console_slave):
            os.close(fd)
        scratch.cleanup()
    sys.exit(status)


if __name__ == "__main__":
    main()
