#!/usr/bin/python3
"""Prints the latency benchmark's table from the JSON results latency.sh collected.

    latency_table.py RESULTS_DIR

RESULTS_DIR holds one <config>-<receiver>-<round>.json per run (one JSON object each). Every
figure is the median over the rounds of that round's figure.
"""

import json
import os
import re
import statistics
import sys

RECEIVERS = ("korvalen", "chromium")


def pct(values, q):
    if not values:
        return None
    s = sorted(values)
    return s[min(len(s) - 1, int(round(q / 100 * (len(s) - 1))))]


def round_figures(r):
    """The figures of one run, by row name (None when the run did not give it)."""
    lat = [v / 1000 for v in r.get("latency_us", [])]
    s = r.get("stats") or {}
    sender = r.get("sender") or {}
    shown = [v / 1000 for v in r.get("presented_us", [])]
    decoded = s.get("frames_decoded")
    presented = r.get("pictures_presented")
    f = {
        "send→presented p50 ms": pct(shown, 50),
        "send→presented p95 ms": pct(shown, 95),
        "send→presented p99 ms": pct(shown, 99),
        "never presented %": 100 * max(0.0, decoded - presented) / decoded if decoded and presented is not None else None,
        "send→view p50 ms": pct(lat, 50),
        "send→view p95 ms": pct(lat, 95),
        "send→view p99 ms": pct(lat, 99),
        "jitter buffer ms/frame": s.get("jitter_buffer_ms_per_frame"),
        "decode ms/frame": s.get("decode_ms_per_frame"),
        "frames dropped": s.get("frames_dropped"),
        "CPU s/min": r.get("cpu_s_per_min"),
        "peak RSS MB": r.get("peak_rss_mb"),
        "offer→first frame ms": r.get("first_frame_ms"),
        # Context rows: not compared.
        "start-up (1st s) p50 ms": pct([v / 1000 for v in r.get("warmup_latency_us", [])], 50),
        "PSS at end MB": r.get("pss_mb"),
        "frames viewed": r.get("frames_viewed"),
        "frames unreadable": r.get("unreadable"),
        "frames decoded": decoded,
        "frames presented": presented,
        "sender encode p50 ms": sender.get("encode_ms_p50"),
        "sender encode p95 ms": sender.get("encode_ms_p95"),
        "sender fps": sender.get("encoded_fps", sender.get("sent_fps")),
        "sender late p99 ms": sender.get("send_late_ms_p99"),
    }
    st = r.get("stages_ms") or {}
    ice = st.get("ice-connected", st.get("ice-completed"))
    if st.get("answer") is not None:
        f["offer→answer ms"] = st["answer"]
    if ice is not None and st.get("answer") is not None:
        f["answer→ICE connected ms"] = ice - st["answer"]
    if st.get("pc-connected") is not None and ice is not None:
        f["ICE→DTLS connected ms"] = st["pc-connected"] - ice
    if st.get("first-frame") is not None and st.get("pc-connected") is not None:
        f["connected→first frame ms"] = st["first-frame"] - st["pc-connected"]
    f["key frame requests (sender)"] = sender.get("key_frame_requests")
    if r.get("receive_us"):
        f["send→last packet p50 ms"] = pct([v / 1000 for v in r["receive_us"]], 50)
    if r.get("sink_to_sync_us"):
        f["view→scene-graph sync p50 ms"] = pct([v / 1000 for v in r["sink_to_sync_us"]], 50)
        f["sync→swap p50 ms"] = pct([v / 1000 for v in r["sync_to_swap_us"]], 50)
        f["sync→swap p99 ms"] = pct([v / 1000 for v in r["sync_to_swap_us"]], 99)
    if r.get("processing_ms"):
        f["last packet→decoded p50 ms"] = pct(r["processing_ms"], 50)
    if s.get("processing_ms_per_frame") is not None:
        f["processing ms/frame"] = s["processing_ms_per_frame"]
    return f


COMPARED = ["send→presented p50 ms", "send→presented p95 ms", "send→presented p99 ms", "never presented %",
            "send→view p50 ms", "send→view p95 ms", "send→view p99 ms", "jitter buffer ms/frame",
            "decode ms/frame", "frames dropped", "CPU s/min", "peak RSS MB", "PSS at end MB",
            "offer→first frame ms"]
CONTEXT = ["offer→answer ms", "answer→ICE connected ms", "ICE→DTLS connected ms",
           "connected→first frame ms", "key frame requests (sender)", "start-up (1st s) p50 ms",
           "send→last packet p50 ms", "last packet→decoded p50 ms",
           "view→scene-graph sync p50 ms", "sync→swap p50 ms", "sync→swap p99 ms", "processing ms/frame",
           "frames viewed", "frames unreadable", "frames decoded", "frames presented", "sender encode p50 ms",
           "sender encode p95 ms", "sender fps", "sender late p99 ms"]


def median(values):
    values = [v for v in values if v is not None]
    return statistics.median(values) if values else None


def fmt(v):
    if v is None:
        return "-"
    if float(v).is_integer() and abs(v) < 1e6:
        return f"{v:.0f}"
    return f"{v:.0f}" if abs(v) >= 100 else f"{v:.2f}" if abs(v) < 10 else f"{v:.1f}"


def config_key(name):
    m = re.match(r"(\d+)p(\d+)", name)
    return (int(m.group(1)), int(m.group(2))) if m else (0, 0)


def main():
    folder = sys.argv[1]
    runs = {}
    problems = []
    renderers = {}
    replayed = False
    for name in sorted(os.listdir(folder)):
        m = re.match(r"(\d+p\d+)-(korvalen|chromium)-(\d+)\.json$", name)
        if not m:
            continue
        try:
            with open(os.path.join(folder, name)) as fh:
                r = json.loads(fh.read().strip().splitlines()[-1])
        except (ValueError, IndexError, OSError):
            problems.append(f"{name}: no result")
            continue
        if r.get("fatal") or not r.get("latency_us"):
            problems.append(f"{name}: {r.get('fatal') or r.get('errors') or 'no frames'}")
            continue
        if (r.get("sender") or {}).get("error"):
            problems.append(f"{name}: sender: {r['sender']['error']}")
        runs.setdefault(m.group(1), {}).setdefault(m.group(2), []).append(round_figures(r))
        renderers.setdefault(m.group(2), set()).add(r.get("renderer") or "-")
        replayed |= bool(r.get("replay"))

    for config in sorted(runs, key=config_key):
        by = runs[config]
        n = {k: len(by.get(k, [])) for k in RECEIVERS}
        print(f"\n{config}  (rounds: korvalen {n['korvalen']}, chromium {n['chromium']}; medians of rounds)")
        print(f"{'':30} {'korvalen':>10} {'chromium':>10} {'us/chromium':>12}")
        for row in COMPARED + CONTEXT:
            ours = median([f.get(row) for f in by.get("korvalen", [])])
            theirs = median([f.get(row) for f in by.get("chromium", [])])
            if ours is None and theirs is None:
                continue
            ratio = "-"
            if row in COMPARED and ours is not None and theirs:
                ratio = f"{ours / theirs:.2f}"
            if row == CONTEXT[0]:
                print(f"  {'-' * 68}")
            print(f"  {row:32} {fmt(ours):>10} {fmt(theirs):>10} {ratio:>12}")
    print("\nrenderers: " + "; ".join(f"{k}: {', '.join(sorted(v))}" for k, v in sorted(renderers.items())))
    if replayed:
        print("sender: a clip encoded before the timed part, replayed at the frame rate (some or all runs)")
    if problems:
        print("\nruns without figures:")
        for p in problems:
            print("  " + p)
    return 0 if runs else 1


if __name__ == "__main__":
    sys.exit(main())
