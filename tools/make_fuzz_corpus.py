#!/usr/bin/env python3
"""Writes the poller fuzzer's seed corpus (fuzz/corpus) from the protocol's byte vectors.

The named seeds come from here; the files named by their hash were added by merging what
longer fuzzing runs found (corvid_poller_fuzz -merge=1 fuzz/corpus FOUND_DIR), so that the
minute in ./test.sh starts from a wider coverage.

Input format: a control byte, then data. Top bit set: a quiet poll (0xBF: a whole quiet
spell, in which the history takes its checkpoint; 0xC0 and above: a wake-up). Otherwise
(c & 0x3F) + 1 bytes arrive; bit 6 set holds the tick back so that more bytes can arrive first.
"""
import pathlib
import struct

OUT = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "corpus"


def packet(letters, p1, p2):
    head = letters.encode() + struct.pack("<HH", p1, p2)
    return head + struct.pack("<H", sum(head))


def track(drive, number):
    return (drive << 12) | number


def block(data):
    return data + struct.pack("<H", sum(data) & 0xFFFF)


def arrive(data, tick=True):
    out = b""
    while data:
        chunk, data = data[:64], data[64:]
        last = not data
        out += bytes([(len(chunk) - 1) | (0 if (last and tick) else 0x40)]) + chunk
    return out


QUIET = b"\x80"
SPELL = b"\xbf"

SEEDS = {
    "stat": arrive(packet("STAT", 0x0100, 5)),
    "read-512": arrive(packet("READ", track(0, 2), 512)),
    "read-known-vector": arrive(bytes.fromhex("52454144341200026401")),
    "read-empty-slot": arrive(packet("READ", track(1, 0), 256)),
    "read-past-end": arrive(packet("READ", track(3, 1), 4384)),
    "read-length-0": arrive(packet("READ", track(9, 7), 0)),
    "write-256": arrive(packet("WRIT", track(0, 1), 256) + block(bytes(range(256)))),
    "write-bad-checksum": arrive(packet("WRIT", track(3, 3), 100) + bytes(100) + b"\x01\x00"),
    "write-short-block": arrive(packet("WRIT", track(0, 0), 64) + block(bytes(64))[:-1]),
    "write-grows-image": arrive(packet("WRIT", track(9, 20), 300) + block(b"\xff" * 300)),
    "write-refused": arrive(packet("WRIT", track(5, 0), 64)) + arrive(packet("STAT", 0, 0)),
    "write-then-stat": arrive(packet("WRIT", track(0, 2), 16) + block(bytes(16)) + packet("STAT", 3, 9)),
    "cut-by-quiet-poll": arrive(packet("STAT", 0, 0)[:4]) + QUIET + arrive(packet("STAT", 0, 0)[4:]),
    "fifteen-bytes": arrive(packet("STAT", 0, 0) + packet("STAT", 0, 0)[:5]) + arrive(b"", True),
    "lower-case": arrive(packet("read", track(0, 0), 16)),
    "wsta-letters": arrive(packet("WSTA", 0, 0)),
    # Writes around quiet spells: checkpoints that the history must put back.
    "write-spell-write": arrive(packet("WRIT", track(0, 1), 256) + block(b"\x11" * 256)) + SPELL +
    arrive(packet("WRIT", track(0, 1), 256) + block(b"\x22" * 256)) + SPELL +
    arrive(packet("WRIT", track(3, 0), 128) + block(b"\x33" * 128)),
    "grow-spell-grow": arrive(packet("WRIT", track(9, 0), 200) + block(b"\x44" * 200)) + SPELL +
    arrive(packet("WRIT", track(9, 3), 512) + block(b"\x55" * 512)) + SPELL,
    "empty-write-spell": arrive(packet("WRIT", track(0, 0), 0) + block(b"")) + SPELL,
}


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    for name, data in SEEDS.items():
        (OUT / name).write_bytes(data)
    print(f"wrote {len(SEEDS)} seeds to {OUT}")


if __name__ == "__main__":
    main()
