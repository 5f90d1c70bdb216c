#!/usr/bin/env python3
"""Writes the seed corpora of the parser fuzzers: fuzz/<name>_corpus for the line addresses,
the state file, the stored settings and the telnet side of a COM-port bridge.

Each seed is a case the parser must get right: the shapes it reads, the damaged ones it must
refuse, and the inputs of faults the fuzzers found (named "fault-..."). The input formats are
described at the top of each fuzz/<name>_fuzz.cpp.
"""
import pathlib
import struct

FUZZ = pathlib.Path(__file__).resolve().parent.parent / "fuzz"

LINE_ADDRESSES = {
    "serial": b"ttyUSB0",
    "serial-com": b"COM3",
    "serial-path-with-colon": b"/dev/serial/by-id/usb-FTDI:x",
    "tcp": b"tcp:127.0.0.1:4000",
    "tcp-name-highest-port": b"tcp:bridge.local:65535",
    "tcp-v6": b"tcp:[::1]:1",
    "rfc2217": b"rfc2217:10.0.0.5:2217",
    "listen-port": b"listen:5000",
    "listen-any": b"listen:0.0.0.0:5000",
    "listen-v6-any": b"listen:[::]:5000",
    "listen-localhost": b"listen:LocalHost:5000",
    "listen-loopback-range": b"listen:127.200.3.4:5000",
    "listen-not-loopback": b"listen:127.0.0.256:5000",
    "port-0": b"tcp:host:0",
    "port-too-high": b"tcp:host:65536",
    "bare-v6": b"tcp:::1:4000",
    "v6-no-colon": b"tcp:[::1]4000",
    "blank-in-host": b"rfc2217:a b:4000",
    "leading-zeros": b"tcp:h:0004000",
    "fault-control-in-host": b"tcp:ho\x1b[2Jst:4000",
    "fault-nul-in-v6": b"tcp:[::1\x00]:4000",
}

STATE_HEADER = b"# corvid-server drives: number, rw or ro, path (\\\\ \\n \\r escaped)\n"

STATE_FILES = {
    "written": STATE_HEADER + b"0 rw /home/me/disks/cpm22.dsk\n1 ro  leading blank \n"
    b"2 rw C:\\\\Disks\\\\boot disk.dsk\n3 ro line\\nfeed\\rreturn\n15 rw \xc3\x9cmlaut.dsk\n",
    "empty": b"",
    "header-only": STATE_HEADER,
    "hand-written-crlf": b"# mine\r\n\r\n1 ro /a.dsk\r\n\n3 rw  two blanks\n12 rw /last",
    "not-a-number": b"0 rw /a\nx rw /b\n",
    "drive-16": b"16 rw /a",
    "negative": b"-1 rw /a",
    "upper-case-flag": b"0 RW /a",
    "no-path": b"0 ro ",
    "bad-escape": b"0 rw /a\\q",
    "escape-at-end": b"0 rw /a\\",
    "twice": b"# c\n1 rw /a\n1 ro /b",
    "fault-control-in-number": b"\x01\x00 :",
    # Names no file on Windows, whose paths are UTF-16: it must fail to open, not end the run.
    "fault-path-not-utf8": b"0 rw C:\\\\Disks\\\\\xff\xfe \xc3(.dsk\n",
}

# The stored values in the settings fuzzer's order.
SETTING_NAMES = ["ComName", "BaudIndex", "FormTop", "FormLeft"] + \
    [f"Drive{d}" for d in range(4)] + [f"Drive{d}Protected" for d in range(4)]
MISSING, TEXT, OTHER = 0, 1, 2


def settings(**values):
    """Each value by name: a text, OTHER for another type; the rest are missing."""
    out = b""
    for name in SETTING_NAMES:
        value = values.get(name)
        if value is None:
            out += bytes([MISSING])
        elif value is OTHER:
            out += bytes([OTHER])
        else:
            text = value.encode()
            out += bytes([TEXT, len(text)]) + text
    return out


SETTINGS = {
    "nothing-stored": b"",
    "saved": settings(ComName="COM3", BaudIndex="2", FormTop="120", FormLeft="-40",
                      Drive0="C:\\Disks\\boot.dsk", Drive0Protected="1",
                      Drive2="/disks/b.dsk", Drive2Protected="0"),
    "port-other-type": settings(ComName=OTHER),
    "position-other-type": settings(ComName="ttyUSB0", FormLeft=OTHER),
    "empty-port": settings(ComName="", BaudIndex="7"),
    "index-outside-list": settings(BaudIndex="8", FormTop="-2147483648", FormLeft="2147483647"),
    "numbers-not-plain": settings(BaudIndex="+1", FormTop="2147483648", FormLeft=" 5"),
    "leading-zeros": settings(BaudIndex="007", FormTop="-0"),
    "drive-other-type": settings(Drive1=OTHER, Drive1Protected="1", Drive3="x",
                                 Drive3Protected="true"),
}

IAC, DONT, DO, WONT, WILL, SB, SE = 255, 254, 253, 252, 251, 250, 240
BINARY, SGA, COM_PORT = 0, 3, 44


def rate(value):
    return struct.pack(">I", value)


def arrive(data):
    """The bridge's bytes in pieces of (c & 0x7F) * 8 + 1 bytes."""
    out = b""
    while data:
        k = min((len(data) - 1) // 8, 0x7F)
        piece, data = data[:k * 8 + 1], data[k * 8 + 1:]
        out += bytes([k]) + piece
    return out


def send(data, roomy=False):
    """Data for the bridge in pieces of (c & 0x3F) + 1 bytes, with 9 or 2 bytes of room."""
    out = b""
    while data:
        piece, data = data[:64], data[64:]
        out += bytes([0x80 | (0x40 if roomy else 0) | (len(piece) - 1)]) + piece
    return out


def reply(command, value):
    escaped = value.replace(bytes([IAC]), bytes([IAC, IAC]))
    return bytes([IAC, SB, COM_PORT, 100 + command]) + escaped + bytes([IAC, SE])


AGREES = bytes([IAC, DO, COM_PORT, IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DO, SGA, IAC, WILL, SGA])
ANSWERS = reply(1, rate(403200)) + reply(2, b"\x08") + reply(3, b"\x01") + reply(4, b"\x01")

TELNET = {
    "bridge-agrees": rate(403200) + arrive(AGREES + ANSWERS),
    "bridge-agrees-then-data": rate(403200) + arrive(AGREES + ANSWERS) +
    send(b"READ\x00\x02\x00\x01\xff\xff\r\n", roomy=True) + arrive(b"\x01\xff\xff\x02\r\x00\r"),
    "bridge-refuses": rate(9600) + arrive(bytes([IAC, DONT, COM_PORT, IAC, WONT, BINARY])),
    "unknown-options": rate(9600) + arrive(bytes([IAC, WILL, 24, IAC, DO, 31, IAC, WILL, 1])),
    "rate-of-iac-bytes": rate(0xFFFFFFFF) + arrive(bytes([IAC, DO, COM_PORT]) +
                                                  reply(1, rate(0xFFFFFFFF))),
    "overlong-subnegotiation": rate(9600) + arrive(bytes([IAC, SB, COM_PORT, 101]) + bytes(100) +
                                                    bytes([IAC, SE])),
    "malformed-subnegotiation-end": rate(9600) + arrive(bytes([IAC, SB, COM_PORT, 101, 0, IAC,
                                                               1, 2, 3])),
    "negotiation-flood": rate(9600) + arrive(bytes([IAC, DO, COM_PORT]) +
                                             bytes([IAC, WILL, 24, IAC, DONT, COM_PORT]) * 150),
    "cr-nul-outside-binary": rate(9600) + arrive(b"a\r\x00b\r\nc\r") + arrive(b"\x00d") +
    send(b"\r\r\x00\xff\r"),
    "split-commands": rate(9600) + arrive(bytes([IAC])) + arrive(bytes([DO])) +
    arrive(bytes([COM_PORT])) + arrive(bytes([IAC, SB])) + arrive(bytes([COM_PORT, 101, 0, 6])) +
    arrive(bytes([39, 0, IAC])) + arrive(bytes([SE])),
}


def main():
    corpora = {"line_address": LINE_ADDRESSES, "state_file": STATE_FILES, "settings": SETTINGS,
               "telnet": TELNET}
    for name, seeds in corpora.items():
        out = FUZZ / f"{name}_corpus"
        out.mkdir(parents=True, exist_ok=True)
        for seed, data in seeds.items():
            (out / seed).write_bytes(data)
        print(f"wrote {len(seeds)} seeds to {out}")


if __name__ == "__main__":
    main()
