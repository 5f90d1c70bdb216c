#!/usr/bin/env python3
"""The headless Windows program over TCP, under Wine: the peer plays an emulator that connects
to --listen, then a raw serial bridge that the program connects to with --port tcp:HOST:PORT.

Listening: "STAT", "READ", an accepted and a refused "WRIT" and a cut packet byte for byte; a
second connection is closed at once and said on the console; once the first has gone the next
is served. Connecting: "STAT" and "READ" through the bridge; the bridge drops the connection, the
program says the port is lost, connects again within its retry interval and serves on.
Through RFC 2217: Debian's ser2net maps a pseudo-terminal to a loopback telnet port set to 9600
baud; the program asks for 460800, which the pseudo-terminal's settings must then show, and the
whole conversation (its tracks full of 0xFF, telnet's IAC) goes through byte for byte. Without
ser2net that part is skipped and says so.
    tcp_peer.py WINE_RUN SERVER_EXE PREFIX
Loopback only. Exits 0 when every answer was right, 1 otherwise.
"""
import os
import pty
import select
import shutil
import socket
import subprocess
import sys
import tempfile
import termios
import time
import tty

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless_peer as peer  # noqa: E402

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
    return peer.start_console(wine_run, server_exe, prefix, line_args + peer.drive_args(images),
                              console_slave)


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
        peer.stop_cleanly(server, console[0])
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
        peer.wait_for_line(server.stdout, f'corvid-server: {line} lost, waiting for it to return', 10)
        bridge.settimeout(10)
        conn, _ = bridge.accept()
        peer.wait_for_line(server.stdout, f'corvid-server: {line} back, open at ', 10)
        os.write(conn.fileno(), peer.packet("STAT", 0, 0))
        peer.expect(conn.fileno(), STAT_REPLY, "STAT once the bridge is back")
        conn.close()
        print("ok a bridge that goes is a lost port, connected again and served", flush=True)
        peer.stop_cleanly(server, console[0])
    finally:
        bridge.close()
        if server.poll() is None:
            server.kill()
            server.wait()


def find_ser2net():
    return shutil.which("ser2net") or shutil.which("ser2net", path="/usr/sbin:/usr/local/sbin")


def await_served(fd, timeout_s=60):
    """The bridge opens its serial side only once a connection comes and may drop what waited
    on the line before: "STAT" is sent until one is answered, then the line drained."""
    deadline = time.monotonic() + timeout_s
    while time.monotonic() < deadline:
        os.write(fd, peer.packet("STAT", 0, 0))
        reply = b""
        until = time.monotonic() + 0.5
        while len(reply) < 10 and time.monotonic() < until:
            if select.select([fd], [], [], max(0.0, until - time.monotonic()))[0]:
                reply += os.read(fd, 10 - len(reply))
        if reply == STAT_REPLY:
            while select.select([fd], [], [], 0.3)[0]:
                os.read(fd, 64)
            return
    raise peer.PeerError("no STAT answered through the RFC 2217 bridge")


def through_rfc2217(wine_run, server_exe, prefix, images, console):
    ser2net = find_ser2net()
    if not ser2net:
        print("skipped RFC 2217: ser2net is not installed (tools/setup.sh installs it)",
              flush=True)
        return
    leader, follower = pty.openpty()
    tty.setraw(follower)
    port = free_port()
    scratch = tempfile.TemporaryDirectory()
    config = os.path.join(scratch.name, "ser2net.yaml")
    with open(config, "w") as out:
        # The bridge's own rate is 9600: only the program's request makes it 460800.
        out.write("%YAML 1.1\n---\nconnection: &rfc\n"
                  f"    accepter: telnet(rfc2217),tcp,127.0.0.1,{port}\n"
                  "    enable: on\n"
                  f"    connector: serialdev,{os.ttyname(follower)},9600n81,local\n")
    bridge = subprocess.Popen([ser2net, "-n", "-d", "-c", config,
                               "-P", os.path.join(scratch.name, "ser2net.pid")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    server = None
    try:
        connect(port).close()
        line = f"rfc2217:127.0.0.1:{port}"
        server = start(wine_run, server_exe, prefix, images,
                       ["--port", line, "--baud", "460800"], console[1])
        output = peer.wait_for_line(server.stdout, "corvid-server ", 120)
        if f"serving {line} at 460800 baud" not in output:
            raise peer.PeerError(f"the start line: {output!r}")
        await_served(leader)
        settings = termios.tcgetattr(follower)
        if settings[5] != termios.B460800:
            raise peer.PeerError(f"the pseudo-terminal's rate is {settings[5]:#o}, "
                                 f"not B460800 ({termios.B460800:#o})")
        cflag = settings[2]
        if cflag & termios.CSIZE != termios.CS8 or cflag & (termios.PARENB | termios.CSTOPB |
                                                            termios.CRTSCTS):
            raise peer.PeerError(f"the pseudo-terminal's line is not 8N1 without flow control "
                                 f"(c_cflag {cflag:#o})")
        print("ok --port rfc2217: sets the bridge's line to 460800 8N1", flush=True)
        peer.conversation(leader, images)
        print("ok --port rfc2217: serves byte for byte, 0xFF both ways", flush=True)
        peer.stop_cleanly(server, console[0])
    finally:
        if server is not None and server.poll() is None:
            server.kill()
            server.wait()
        bridge.terminate()
        bridge.wait()
        for fd in (leader, follower):
            os.close(fd)
        scratch.cleanup()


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
        through_rfc2217(wine_run, server_exe, prefix, images, console)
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
