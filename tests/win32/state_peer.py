#!/usr/bin/env python3
"""--state FILE on the Windows console server, under Wine: the drives are remembered in FILE.

A first run serves drive 0 write-protected and drive 1 over --listen; FILE holds both once it
has started, and still holds them after Ctrl+C. A second run with only --state brings both back:
drive 0 still refuses a "WRIT". A folder as FILE is one error line and exit
code 1, before anything is served.
    state_peer.py WINE_RUN SERVER_EXE PREFIX
Loopback only. Exits 0 when all held, 1 otherwise.
"""
import os
import pty
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import headless_peer as peer  # noqa: E402
import tcp_peer  # noqa: E402
import wine_ports  # noqa: E402


def remembered(state):
    """The state file's drives as (drive, flag, path), its escapes undone."""
    drives = []
    with open(state, encoding="utf-8") as text:
        for line in text.read().splitlines():
            if not line or line.startswith("#"):
                continue
            drive, flag, path = line.split(" ", 2)
            path = path.replace("\\\\", "\0").replace("\\n", "\n").replace("\\r", "\r")
            drives.append((int(drive), flag, path.replace("\0", "\\")))
    return drives


def serve(wine_run, server_exe, prefix, args, console):
    port = tcp_peer.free_port()
    return peer.start_console(wine_run, server_exe, prefix, ["--listen", str(port)] + args,
                              console[1]), port


def main():
    wine_run, server_exe, prefix = sys.argv[1:4]
    scratch = tempfile.TemporaryDirectory()
    images = [os.path.join(scratch.name, f"disk{n}.img") for n in (0, 1)]
    for path in images:
        with open(path, "wb") as image:
            image.write(bytes(peer.TRACKS * peer.TRACK_LEN))
    state = os.path.join(scratch.name, "drives.state")
    wanted = [(0, "ro", peer.windows_path(images[0])), (1, "rw", peer.windows_path(images[1]))]
    console = pty.openpty()
    server = None
    status = 1
    try:
        server, port = serve(wine_run, server_exe, prefix,
                             ["--drive", f"0={wanted[0][2]}", "--drive", f"1={wanted[1][2]}",
                              "--protect", "0", "--state", peer.windows_path(state)], console)
        peer.wait_for_line(server.stdout, "drive 1: ", 120)
        if remembered(state) != wanted:
            raise peer.PeerError(f"the state file while serving: {remembered(state)}")
        peer.stop_cleanly(server, console[0])
        if remembered(state) != wanted:
            raise peer.PeerError(f"the state file after Ctrl+C: {remembered(state)}")
        print("ok the state file is written as serving begins and kept after a stop", flush=True)

        server, port = serve(wine_run, server_exe, prefix,
                             ["--state", peer.windows_path(state)], console)
        output = peer.wait_for_line(server.stdout, "drive 1: ", 120)
        if f"drive 0: {wanted[0][2]} (write-protected)" not in output:
            raise peer.PeerError(f"drive 0 is not back write-protected: {output!r}")
        conn = tcp_peer.connect(port)
        os.write(conn.fileno(), peer.packet("STAT", 0, 0))
        peer.expect(conn.fileno(), peer.packet("STAT", 0, 0b11), "STAT: drives 0 and 1 back")
        os.write(conn.fileno(), peer.track_request("WRIT", 0, 1, peer.TRACK_LEN))
        peer.expect_reply(conn.fileno(), "WRIT", 1, "WRIT to the remembered protected drive")
        conn.close()
        peer.stop_cleanly(server, console[0])
        print("ok the next run mounts the remembered drives, protection and all", flush=True)

        folder = subprocess.run(
            [wine_run, server_exe, "--headless", "--listen", str(tcp_peer.free_port()),
             "--state", peer.windows_path(scratch.name)],
            stdin=subprocess.DEVNULL, capture_output=True, env=wine_ports.environment(prefix),
            timeout=120)
        err = folder.stderr.decode(errors="replace")
        if folder.returncode != 1 or not err.startswith("corvid-server: cannot read") or \
                err.count("\n") != 1 or b"waiting for an emulator" in folder.stdout:
            raise peer.PeerError(f"a folder as the state file: exit code {folder.returncode}, "
                                 f"{err!r}, {folder.stdout!r}")
        print("ok a folder as the state file is one line and exit code 1, nothing served",
              flush=True)
        status = 0
    except peer.PeerError as error:
        print(f"FAILED: {error}", flush=True)
    finally:
        if server is not None and server.poll() is None:
            server.kill()
            server.wait()
        for fd in console:
            os.close(fd)
        scratch.cleanup()
    sys.exit(status)


if __name__ == "__main__":
    main()
