#!/usr/bin/env python3
"""Writes the history fuzzer's seed corpus (fuzz/history_corpus): image histories as runs
leave them, and as crashes and damage leave them, in the fuzzer's input format. The files
named "found-..." are inputs on which the fuzzer found a fault, kept so the fault stays
mended; each has a unit test in tests/image_history_tests.cpp.

Input format: a byte for the image (its size in 256-byte units, 0-63; bit 6: no history
folder), then files, each a name byte, a 16-bit little-endian length and the file's bytes.
Name bytes 1-31 are the segments of those ids, 32 is "closed", 33 a stray file.

Records: a 12-byte head (type, payload length, CRC-32 of the head's first 8 bytes and the
payload), then the payload, little-endian throughout.
"""
import pathlib
import struct
import zlib

OUT = pathlib.Path(__file__).resolve().parent.parent / "fuzz" / "history_corpus"

CHECKPOINT, SAVE, COUNTS, CLOSED = 1, 2, 3, 4
MOUNTED, QUIET, REQUESTED, BEFORE_REVERT, REVERTED = 1, 2, 3, 4, 5
NOW_MS = 1_800_000_000_000


def record(kind, payload):
    head = struct.pack("<II", kind, len(payload))
    return head + struct.pack("<I", zlib.crc32(head + payload)) + payload


def checkpoint(ident, reason, image_bytes, reverted_to=0):
    payload = struct.pack("<QQB7xQQ", ident, NOW_MS + ident, reason, image_bytes, reverted_to)
    return record(CHECKPOINT, payload)


def save(image, offset, length):
    present = max(0, min(length, len(image) - offset))
    old = bytes(image[offset:offset + present])
    return record(SAVE, struct.pack("<QII", offset, length, present) + old)


def counts(*stretches):
    return record(COUNTS, b"".join(struct.pack("<QII", o, n, w) for o, n, w in stretches))


def fingerprint(image):
    h = 0xCBF29CE484222325
    i = 0
    while i + 8 <= len(image):
        h = ((h ^ struct.unpack_from("<Q", image, i)[0]) * 0x100000001B3) & (2**64 - 1)
        i += 8
    for b in image[i:]:
        h = ((h ^ b) * 0x100000001B3) & (2**64 - 1)
    return h ^ len(image)


def closed(ident, segment_bytes, image):
    payload = struct.pack("<QQQQ", ident, segment_bytes, len(image), fingerprint(image))
    return record(CLOSED, payload)


def start_image(units):
    return bytearray((b * 7 + 1) & 0xFF for b in range(units * 256))


def seed(units, files, no_folder=False):
    out = bytes([units | (0x40 if no_folder else 0)])
    for name, content in files:
        out += struct.pack("<BH", name, len(content)) + content
    return out


def write(image, offset, data):
    end = offset + len(data)
    if len(image) < end:
        image.extend(bytes(end - len(image)))
    image[offset:end] = data


def clean_history(units):
    """Two checkpoints with writes after each, then a clean close: as a run leaves it."""
    image = start_image(units)
    files = []
    seg1 = checkpoint(1, MOUNTED, len(image)) + save(image, 0, 256) + save(image, 1024, 512)
    write(image, 0, b"\xAA" * 256)
    write(image, 1024, b"\xBB" * 512)
    seg1 += counts((0, 256, 2), (1024, 512, 1))
    seg2 = checkpoint(2, QUIET, len(image)) + save(image, 256, 256)
    write(image, 256, b"\xCC" * 256)
    seg2 += counts((256, 256, 1))
    files = [(1, seg1), (2, seg2), (32, closed(2, len(seg2), image))]
    return files, image


def main():
    OUT.mkdir(parents=True, exist_ok=True)
    seeds = {}
    files, image = clean_history(16)
    seeds["clean-close"] = seed(16, files)
    # The image was changed by another program after the close.
    seeds["changed-after-close"] = seed(8, files)
    # Killed: no close, and the newest segment's last record cut short.
    seeds["cut-tail"] = seed(16, [files[0], (2, files[1][1][:-100])])
    # A segment gone from the middle.
    three = checkpoint(3, REQUESTED, 16 * 256)
    seeds["missing-segment"] = seed(16, [files[0], (3, three)])
    # The newest checkpoint torn as it was made.
    seeds["torn-newest"] = seed(16, [files[0], files[1], (3, three[:20])])
    # The image grew past its size at the checkpoint, then a revert cut it back.
    image = start_image(4)
    grow = checkpoint(1, MOUNTED, len(image)) + save(image, 1024, 512) + counts((1024, 512, 1))
    write(image, 1024, b"\x11" * 512)
    back = (checkpoint(2, BEFORE_REVERT, len(image)) + save(image, 1024, 512) +
            counts((1024, 512, 1)))
    reverted = checkpoint(3, REVERTED, 1024, 1)
    seeds["grown-then-reverted"] = seed(4, [(1, grow), (2, back), (3, reverted)])
    # Found by the fuzzer: the image is larger than its newest checkpoint says (a run killed,
    # then another program added to it); the newest checkpoint must not stand for it.
    seeds["grown-after-kill"] = seed(6, [(1, grow), (2, back), (3, reverted)])
    # Damage no crash leaves: a save past the image's bound, a checkpoint of a huge image,
    # a record of an unknown type, write counts of a length no entry divides.
    seeds["save-out-of-bounds"] = seed(4, [(1, checkpoint(1, MOUNTED, 1024) +
                                           record(SAVE, struct.pack("<QII", 2**63, 256, 0)))])
    seeds["huge-checkpoint"] = seed(4, [(1, checkpoint(1, MOUNTED, 2**62))])
    seeds["unknown-record"] = seed(4, [(1, checkpoint(1, MOUNTED, 1024) + record(9, b"x" * 8))])
    seeds["ragged-counts"] = seed(4, [(1, checkpoint(1, MOUNTED, 1024) +
                                      record(COUNTS, b"\x00" * 20))])
    # A checkpoint whose id is not its file's, a stray file and no folder at all.
    seeds["wrong-id"] = seed(4, [(1, checkpoint(7, MOUNTED, 1024)), (33, b"notes")])
    seeds["no-folder"] = seed(4, [], no_folder=True)
    seeds["empty-image"] = seed(0, [(1, checkpoint(1, MOUNTED, 0) + save(b"", 0, 256))])
    for name, data in seeds.items():
        (OUT / name).write_bytes(data)


if __name__ == "__main__":
    main()
