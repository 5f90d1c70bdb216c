#!/usr/bin/env python3
"""Draws the throughput against track length next to the line's limit, as an SVG, from the
CSV that `corvid_line_bench --csv` writes. Standard library only.

Usage: bench/plot_throughput.py bench/results/line.csv docs/throughput.svg
"""
import csv
import math
import sys
from collections import defaultdict

PANEL_W, PANEL_H = 430, 300
LEFT, TOP, GAP, BOTTOM = 60, 50, 40, 120
Y_MAX = 50.0  # kB/s

SERIES = [  # (receive, op, colour, dash, label)
    ("poller", "read", "#c0392b", "", '"READ", 10 ms poller'),
    ("low-latency", "read", "#1f6fb2", "", '"READ", --low-latency'),
    ("poller", "write", "#e67e22", "6 3", '"WRIT", 10 ms poller'),
    ("low-latency", "write", "#16a085", "6 3", '"WRIT", --low-latency'),
]


def main(src, dst):
    data = defaultdict(dict)  # (baud, receive, op) -> {length: bytes/s}
    for row in csv.DictReader(open(src, newline="")):
        key = (int(row["baud"]), row["receive"], row["op"])
        data[key][int(row["length"])] = float(row["bytes_per_s"])
    bauds = sorted({k[0] for k in data})
    lengths = sorted({n for series in data.values() for n in series})
    lo, hi = math.log2(lengths[0]), math.log2(lengths[-1])

    width = LEFT + len(bauds) * (PANEL_W + GAP)
    height = TOP + PANEL_H + BOTTOM
    out = [
        f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="Liberation Sans, Arial, sans-serif" '
        f'font-size="12">',
        f'<rect width="{width}" height="{height}" fill="white"/>',
        f'<text x="{width / 2}" y="22" text-anchor="middle" font-size="15" font-weight="bold">'
        "Throughput against track length, next to the line's limit</text>",
    ]

    for i, baud in enumerate(bauds):
        x0 = LEFT + i * (PANEL_W + GAP)

        def px(length):
            return x0 + (math.log2(length) - lo) / (hi - lo) * PANEL_W

        def py(kbps):
            return TOP + PANEL_H - min(kbps, Y_MAX) / Y_MAX * PANEL_H

        out.append(f'<text x="{x0 + PANEL_W / 2}" y="{TOP - 10}" text-anchor="middle" '
                   f'font-weight="bold">{baud} baud</text>')
        for kb in range(0, int(Y_MAX) + 1, 10):
            y = py(kb)
            out.append(f'<line x1="{x0}" y1="{y}" x2="{x0 + PANEL_W}" y2="{y}" stroke="#ddd"/>')
            out.append(f'<text x="{x0 - 6}" y="{y + 4}" text-anchor="end">{kb}</text>')
        for n in lengths:
            x = px(n)
            out.append(f'<line x1="{x}" y1="{TOP}" x2="{x}" y2="{TOP + PANEL_H}" stroke="#eee"/>')
            out.append(f'<text x="{x}" y="{TOP + PANEL_H + 16}" text-anchor="middle">{n}</text>')
        out.append(f'<rect x="{x0}" y="{TOP}" width="{PANEL_W}" height="{PANEL_H}" '
                   'fill="none" stroke="#444"/>')
        out.append(f'<text x="{x0 + PANEL_W / 2}" y="{TOP + PANEL_H + 34}" '
                   'text-anchor="middle">track length, bytes</text>')
        if i == 0:
            out.append(f'<text transform="translate(18 {TOP + PANEL_H / 2}) rotate(-90)" '
                       'text-anchor="middle">track data, kB/s</text>')

        # The line's capacity, and what the protocol leaves of it: a read also carries its
        # 10-byte request and the block's 2 checksum bytes, a write three packets and the two.
        cap = baud / 10 / 1000
        out.append(f'<line x1="{x0}" y1="{py(cap)}" x2="{x0 + PANEL_W}" y2="{py(cap)}" '
                   'stroke="black" stroke-width="2"/>')
        out.append(f'<text x="{x0 + 6}" y="{py(cap) - 6}">the line: {cap:.1f} kB/s</text>')
        steps = [2 ** (lo + (hi - lo) * k / 60) for k in range(61)]
        for overhead, dash in ((12, "2 3"), (32, "1 4")):
            pts = " ".join(f"{px(n):.1f},{py(cap * n / (n + overhead)):.1f}" for n in steps)
            out.append(f'<polyline points="{pts}" fill="none" stroke="#777" '
                       f'stroke-dasharray="{dash}"/>')

        for receive, op, colour, dash, _ in SERIES:
            series = data.get((baud, receive, op), {})
            pts = [(px(n), py(series[n] / 1000)) for n in lengths if n in series]
            line = " ".join(f"{x:.1f},{y:.1f}" for x, y in pts)
            out.append(f'<polyline points="{line}" fill="none" stroke="{colour}" '
                       f'stroke-width="2" stroke-dasharray="{dash}"/>')
            for x, y in pts:
                out.append(f'<circle cx="{x:.1f}" cy="{y:.1f}" r="3" fill="{colour}"/>')

    legend = [(c, d, 2, label) for _, _, c, d, label in SERIES] + [
        ("black", "", 2, "the line's capacity (baud / 10)"),
        ("#777", "2 3", 1, '"READ" ceiling: request and checksum on the line too'),
        ("#777", "1 4", 1, '"WRIT" ceiling: three packets and checksum too'),
    ]
    for k, (colour, dash, w, label) in enumerate(legend):
        col, row = k % 2, k // 2
        x = LEFT + col * (PANEL_W + GAP)
        y = TOP + PANEL_H + 56 + row * 18
        out.append(f'<line x1="{x}" y1="{y}" x2="{x + 30}" y2="{y}" stroke="{colour}" '
                   f'stroke-width="{w}" stroke-dasharray="{dash}"/>')
        out.append(f'<text x="{x + 38}" y="{y + 4}">{label.replace(chr(34), "&quot;")}</text>')
    out.append("</svg>")
    with open(dst, "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
