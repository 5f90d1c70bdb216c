#!/usr/bin/env python3
"""Plays a controller that sends "STAT" every INTERVAL ms on a pseudo-terminal for SECONDS
and reports how many were answered and the reply latency (send to last reply byte). Each
request goes out at a random moment within 10 ms of its slot, so the figures do not depend
on where the server's 10 ms ticks happen to fall.
Usage: bench/stat_every.py DEVICE SECONDS [INTERVAL_MS]"""
import os
import random
import select
import sys
import termios
import time
import tty


def packet(letters, p1, p2):
    body = letters.encode() + p1.to_bytes(2, "little") + p2.to_bytes(2, "little")
    return body + (sum(body) & 0xFFFF).to_bytes(2, "little")


def main():
    device, seconds = sys.argv[1], float(sys.argv[2])
    interval = (float(sys.argv[3]) if len(sys.argv) > 3 else 100.0) / 1000.0
    fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
    tty.setraw(fd)
    termios.tcflush(fd, termios.TCIOFLUSH)
    request = packet("STAT", 0, 0)
    latencies, sent, answered = [], 0, 0
    start = time.monotonic()
    next_send = start
    while time.monotonic() - start < seconds:
        at = next_send + random.uniform(0.0, 0.010)
        next_send += interval
        now = time.monotonic()
        if now < at:
            time.sleep(at - now)
        os.write(fd, request)
        sent += 1
        began = time.monotonic()
        reply = b""
        while len(reply) < 10:
            left = 1.0 - (time.monotonic() - began)
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                break
            reply += os.read(fd, 10 - len(reply))
        if len(reply) == 10 and reply[:4] == b"STAT":
            answered += 1
            latencies.append((time.monotonic() - began) * 1000.0)
    latencies.sort()

    def pct(p):
        return latencies[min(len(latencies) - 1, int(p / 100.0 * len(latencies)))]

    if latencies:
        print(f"{sent} {answered} {sum(latencies) / len(latencies):.2f} {pct(50):.2f} "
              f"{pct(99):.2f} {latencies[-1]:.2f}")
    else:
        print(f"{sent} 0 - - - -")


if __name__ == "__main__":
    main()
