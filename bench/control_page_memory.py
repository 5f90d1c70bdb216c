#!/usr/bin/env python3
"""Peak memory of the server's control page under two loads, on loopback:

  uploads    40 uploads of a 32 MiB image that never finish: each sends 31 MiB and holds
             its connection (with the token), and 40 more without the token each try to
             send all 32 MiB;
  downloads  500 parallel downloads of a 32 MiB image, each reading 1 MiB, then pausing
             3 s, then reading on to the end.

Prints the server's resident memory before, and its peak (VmHWM) after each load, in MiB.
Usage: bench/control_page_memory.py [BIN]   (BIN: where corvid-server and corvid-line-relay
are; default build/bin)
"""

import os
import socket
import subprocess
import sys
import tempfile
import threading
import time

MIB = 1024 * 1024
IMAGE_BYTES = 32 * MIB
TOKEN = "benchtoken0123456789"


def status_kib(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise RuntimeError(key)


def await_line(path, label, process, within_s=10):
    deadline = time.monotonic() + within_s
    while time.monotonic() < deadline and process.poll() is None:
        with open(path) as f:
            for line in f:
                if line.startswith(label):
                    return line[len(label):].strip()
        time.sleep(0.05)
    raise RuntimeError("no %r line" % label)


def free_port(address):
    with socket.socket() as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def connect(address, port):
    for _ in range(200):
        try:
            return socket.create_connection((address, port), timeout=600)
        except OSError:
            time.sleep(0.05)
    raise RuntimeError("cannot connect")


def upload(address, port, name, token, send_bytes, hold, held):
    s = connect(address, port)
    head = ("PUT /api/images/%s HTTP/1.1\r\nHost: %s:%d\r\nContent-Type: application/octet-stream"
            "\r\nContent-Length: %d\r\n" % (name, address, port, IMAGE_BYTES))
    if token:
        head += "Authorization: Bearer %s\r\n" % token
    s.sendall((head + "\r\n").encode())
    chunk = b"\xe5" * MIB
    try:
        for _ in range(send_bytes // MIB):
            s.sendall(chunk)
    except OSError:
        pass  # refused: the server closed after its answer
    held.append(s)
    hold.wait()
    s.close()


def download(address, port, name, token, done):
    s = connect(address, port)
    s.sendall(("GET /api/images/%s HTTP/1.1\r\nHost: %s:%d\r\nAuthorization: Bearer %s\r\n"
               "Connection: close\r\n\r\n" % (name, address, port, token)).encode())
    got = 0
    paused = False
    try:
        while True:
            data = s.recv(256 * 1024)
            if not data:
                break
            got += len(data)
            if not paused and got >= MIB:
                paused = True
                time.sleep(3)
    except OSError:
        pass
    s.close()
    done.append(got)


def main():
    bin_dir = sys.argv[1] if len(sys.argv) > 1 else "build/bin"
    address = "127.0.0.2"  # loopback, but not 127.0.0.1: the server asks for its token
    with tempfile.TemporaryDirectory() as work:
        images = os.path.join(work, "images")
        os.makedirs(images)
        with open(os.path.join(images, "big.dsk"), "wb") as f:
            f.write(b"\xe5" * IMAGE_BYTES)
        token_file = os.path.join(work, "token")
        with open(token_file, "w") as f:
            f.write(TOKEN + "\n")
        relay_out = os.path.join(work, "relay.out")
        relay = subprocess.Popen([os.path.join(bin_dir, "corvid-line-relay"), "--unpaced"],
                                 stdout=open(relay_out, "w"), stderr=subprocess.STDOUT)
        server = None
        try:
            server_side = await_line(relay_out, "server side: ", relay)
            port = free_port(address)
            server_out = os.path.join(work, "server.out")
            server = subprocess.Popen(
                [os.path.join(bin_dir, "corvid-server"), "--headless", "--port", server_side,
                 "--control", "%s:%d" % (address, port), "--images", images,
                 "--control-token-file", token_file],
                stdout=open(server_out, "w"), stderr=subprocess.STDOUT)
            await_line(server_out, "control page: ", server)
            print("at rest: %.1f MiB resident" % (status_kib(server.pid, "VmRSS") / 1024))

            hold = threading.Event()
            held = []
            threads = [threading.Thread(target=upload, args=(address, port, "held%d.dsk" % i,
                                                             TOKEN, 31 * MIB, hold, held))
                       for i in range(40)]
            threads += [threading.Thread(target=upload, args=(address, port, "refused%d.dsk" % i,
                                                              None, 32 * MIB, hold, held))
                        for i in range(40)]
            for t in threads:
                t.start()
            deadline = time.monotonic() + 300
            while len(held) < len(threads) and time.monotonic() < deadline:
                time.sleep(0.2)
            time.sleep(1)
            print("40 unfinished 32 MiB uploads (31 MiB sent each) + 40 without the token: "
                  "peak %.1f MiB, now %.1f MiB"
                  % (status_kib(server.pid, "VmHWM") / 1024,
                     status_kib(server.pid, "VmRSS") / 1024))
            hold.set()
            for t in threads:
                t.join()

            done = []
            started = time.monotonic()
            threads = [threading.Thread(target=download,
                                        args=(address, port, "big.dsk", TOKEN, done))
                       for _ in range(500)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            complete = sum(1 for got in done if got > IMAGE_BYTES)
            print("500 parallel downloads of a 32 MiB image: %d complete in %.1f s, "
                  "peak %.1f MiB" % (complete, time.monotonic() - started,
                                     status_kib(server.pid, "VmHWM") / 1024))
        finally:
            for process in (server, relay):
                if process and process.poll() is None:
                    process.terminate()
                    process.wait(10)


if __name__ == "__main__":
    main()
