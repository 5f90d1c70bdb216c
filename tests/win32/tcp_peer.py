#!/usr/bin/env python3
"""The headless Windows program over TCP, under Wine: the peer plays an emulator that connects
to --listen, then a raw serial bridge that the program connects to with --port tcp:HOST:PORT.

Listening: "STAT", "READ", an accepted and a refused "WRIT" and a cut packet byte for byte; a
second connection is closed at once and said on the console; once the first has gone the next
is served. Connecting: "STAT" and "READ" through the bridge; the bridge drops the connection, the
program says the port is lost, connects again within its retry interval and serves on.
    tcp_peer.py WINE_RUN SERVER_EXE PREFIX
Loopback only. Exits 0 when every answer was right, 1 otherwise.
"""
import os
import pty
import socket
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless_peer as peer  # noqa: E402
import wine_ports  # noqa: E402

STAT_REPLY = peer.packet("STAT", 0, 0b11)


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def connect(port, timeout_s=30):
    deadline = time.monotonic() + timeout_s
    while True:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=5)
        except OSError:
            if time.monotonic() > deadline:
                raise peer.PeerError(f"nothing accepts on 127.0.0.1:{port}")
            time.sleep(0.1)


def closed_by_server(conn, timeout_s):
    conn.settimeout(timeout_s)
    try:
        return conn.recv(1) == b""
    except (socket.timeout, ConnectionResetError):
        return False


def start(wine_run, server_exe, prefix, images, line_args, console_slave):
    command = [wine_run, server_exe, "--headless"] + line_args
    for n, path in enumerate(images):
        command += ["--drive", f"{n}={peer.windows_path(path)}"]
    return subprocess.Popen(command, stdin=console_slave, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, env=wine_ports.environment(prefix),
                            start_new_session=True)


def listening(wine_run, server_exe, prefix, images, console):
    port = free_port()
    server = start(wine_run, server_exe, prefix, images, ["--listen", str(port)], console[1])
    try:
        output = peer.wait_for_line(server.stdout, "corvid-server ", 120)
        if f"waiting for an emulator on 127.0.0.1:{port}" not in output:
            raise peer.PeerError(f"the start line: {output!r}")
        first = connect(port)
        peer.conversation(first.fileno(), images)
        print("ok an emulator connected to --listen is served byte for byte", flush=True)
        second = connect(port)
        if not closed_by_server(second, 10):
            raise peer.PeerError("a second connection is not closed")
        peer.wait_for_line(server.stdout, "corvid-server: connection from 127.0.0.1:", 10)
        second.close()
        print("ok a second connection is closed at once and said on the console", flush=True)
        first.close()
        third = connect(port)
        os.write(third.fileno(), peer.packet("STAT", 0, 0))
        peer.expect(third.fileno(), STAT_REPLY, "STAT from the next emulator")
        third.close()
        print("ok the next emulator is served once the first has gone", flush=True)
        if peer.stop(server, console[0]) != 0:
            raise peer.PeerError("Ctrl+C does not stop the program with exit code 0")
    finally:
        if server.poll() is None:
            server.kill()
            server.wait()


def connecting(wine_run, server_exe, prefix, images, console):
    bridge = socket.socket()
    bridge.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    bridge.bind(("127.0.0.1", 0))
    bridge.listen(1)
    bridge.settimeout(120)
    port = bridge.getsockname()[1]
    line = f"tcp:127.0.0.1:{port}"
    server = start(wine_run, server_exe, prefix, images, ["--port", line], console[1])
    try:
        conn, _ = bridge.accept()
        output = peer.wait_for_line(server.stdout, "corvid-server ", 120)
        if f"serving {line} at 403200 baud" not in output:
            raise peer.PeerError(f"the start line: {output!r}")
        os.write(conn.fileno(), peer.packet("STAT", 0, 0))
        peer.expect(conn.fileno(), STAT_REPLY, "STAT through the bridge")
        with open(images[1], "rb") as image:
            disk1 = image.read()
        os.write(conn.fileno(), peer.track_request("READ", 1, 2, peer.TRACK_LEN))
        peer.expect(conn.fileno(), peer.block(disk1[2 * peer.TRACK_LEN:3 * peer.TRACK_LEN]),
                    "READ through the bridge")
        print("ok --port tcp: serves through a raw bridge", flush=True)
        conn.close()
        peer.wait_for_line(server.stdout, f'corvid-server: lost port "{line}"', 10)
        bridge.settimeout(10)
        conn, _ = bridge.accept()
        peer.wait_for_line(server.stdout, f'corvid-server: port "{line}" is back', 10)
        os.write(conn.fileno(), peer.packet("STAT", 0, 0))
        peer.expect(conn.fileno(), STAT_REPLY, "STAT once the bridge is back")
        conn.close()
        print("ok a bridge that goes is a lost port, connected again and served", flush=True)
        if peer.stop(server, console[0]) != 0:
            raise peer.PeerError("Ctrl+C does not stop the program with exit code 0")
    finally:
        bridge.close()
        if server.poll() is None:
            server.kill()
            server.wait()


def main():
    wine_run, server_exe, prefix = sys.argv[1:4]
    scratch = tempfile.TemporaryDirectory()
    images = [os.path.join(scratch.name, f"disk{n}.img") for n in (0, 1)]
    for n, path in enumerate(images):
        with open(path, "wb") as image:
            image.write(bytes((i * (n + 3) + i // 251) & 0xFF
                              for i in range(peer.TRACKS * peer.TRACK_LEN)))
    # A terminal as the console's input, so that Ctrl+C reaches the program as a key press.
    console = pty.openpty()
    status = 1
    try:
        listening(wine_run, server_exe, prefix, images, console)
        connecting(wine_run, server_exe, prefix, images, console)
        status = 0
    except peer.PeerError as error:
        print(f"FAILED: {error}", flush=True)
    finally:
        for fd in console:
            os.close(fd)
        scratch.cleanup()
    sys.exit(status)


if __name__ == "__main__":
    main()
