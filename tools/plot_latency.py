#!/usr/bin/python3
"""Draws a latency log (latency.jsonl) as a PNG: received frame rate, jitter-buffer delay,
decode time per frame and round-trip time over time, one line per session id.

    /usr/bin/python3 tools/plot_latency.py latency.jsonl latency.png

Lines that are not JSON objects are skipped, as are figures that are missing or not numbers.
"""

import argparse
import json
import sys
from datetime import datetime

import matplotlib

matplotlib.use("Agg")  # no display needed
import matplotlib.pyplot as plt  # noqa: E402

# (record member, panel title, unit)
PANELS = [
    ("fps_reported", "Frame rate", "fps"),
    ("jitter_buffer_ms", "Jitter buffer", "ms per frame"),
    ("decode_ms_per_frame", "Decode time", "ms per frame"),
    ("rtt_ms", "Round trip", "ms"),
]


def parse_time(text):
    # "2025-03-04T05:06:07.089Z" or with microseconds
    return datetime.strptime(text.rstrip("Z"), "%Y-%m-%dT%H:%M:%S.%f")


def read_sessions(lines):
    """Maps each session id, in order of first appearance, to its records in file order."""
    sessions = {}
    for line in lines:
        try:
            record = json.loads(line)
            when = parse_time(record["ts"])
        except (ValueError, KeyError, TypeError, AttributeError):
            continue
        if not isinstance(record, dict):
            continue
        sessions.setdefault(str(record.get("session", "")), []).append((when, record))
    return sessions


def plot(sessions, output):
    figure, axes = plt.subplots(len(PANELS), 1, sharex=True, figsize=(11, 2.6 * len(PANELS)))
    for axis, (member, title, unit) in zip(axes, PANELS):
        for session, records in sessions.items():
            points = [(when, r[member]) for when, r in records
                      if isinstance(r.get(member), (int, float)) and not isinstance(r.get(member), bool)]
            if points:
                axis.plot([p[0] for p in points], [p[1] for p in points], label=session or "(no id)", linewidth=1)
        axis.set_title(title, fontsize=10, loc="left")
        axis.set_ylabel(unit)
        axis.grid(True, alpha=0.3)
    if any(axis.get_legend_handles_labels()[0] for axis in axes):
        axes[0].legend(fontsize=8, loc="upper right")
    axes[-1].set_xlabel("time (UTC)")
    figure.autofmt_xdate()
    figure.tight_layout()
    figure.savefig(output, dpi=100)
    plt.close(figure)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("log", help="a latency.jsonl file")
    parser.add_argument("png", help="the image to write")
    args = parser.parse_args(argv)
    with open(args.log, encoding="utf-8", errors="replace") as lines:
        sessions = read_sessions(lines)
    if not sessions:
        print(f"{args.log}: no latency records", file=sys.stderr)
        return 1
    plot(sessions, args.png)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
