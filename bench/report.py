#!/usr/bin/env python3
"""Prints the benchmark table from Google Benchmark JSON files.

Every figure is the median over the repetitions of one run; every ratio is
taken between two figures of the same run, measured in the same program.
Usage: report.py RESULT.json... (the files scripts/bench.sh writes)
"""
import json
import os
import sys


def load(paths):
    medians, cvs, context = {}, {}, {}
    for path in paths:
        with open(path) as f:
            data = json.load(f)
        context = context or data.get("context", {})
        for b in data["benchmarks"]:
            name = b.get("run_name", b["name"])
            for suffix in ("/real_time", "/iterations:1"):
                name = name.replace(suffix, "")
            kind = b.get("aggregate_name")
            if kind == "median" or (kind is None and b.get("run_type") == "iteration"):
                medians.setdefault(name, b)
            if kind == "cv":
                cvs[name] = b
    return medians, cvs, context


def ns(b):
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def per_event_ns(b):
    return 1e9 / b["events_per_s"]


def fmt(v, unit):
    if v is None:
        return "n/a"
    if unit == "ev/s":
        return f"{v / 1e3:,.0f} k/s"
    if unit == "ns":
        return f"{v / 1e3:,.2f} µs" if v >= 1e4 else f"{v:,.0f} ns"
    if unit == "x":
        return f"{v:.2f}x"
    return f"{v:,.1f}{(' ' + unit) if unit else ''}"


def yardstick_label(name):
    """The part of a benchmark name that names what is measured."""
    parts = name.split("/")
    return parts[2] if len(parts) > 2 and not parts[2].isdigit() else parts[-1]


def main(paths):
    med, cvs, ctx = load(paths)
    rows = []  # (what, ours, yardstick, ratio, goal, verdict)

    def get(name, f):
        b = med.get(name)
        return f(b) if b else None

    def noise(name):
        b = cvs.get(name)
        if not b:
            return ""
        return f" ±{b['real_time'] * 100:.0f}%" if "real_time" in b else ""

    def ratio_row(what, ours, other, f, unit, goal=None, higher_is_better=False, label=None):
        a, b = get(ours, f), get(other, f)
        r = a / b if a is not None and b else None
        verdict = ""
        if goal is not None and r is not None:
            verdict = "yes" if (r >= goal if higher_is_better else r <= goal) else "**no**"
        goal_text = "" if goal is None else (f"≥ {goal}x" if higher_is_better else f"≤ {goal}x")
        rows.append((what, fmt(a, unit) + noise(ours), f"{fmt(b, unit)}{noise(other)} "
                     f"({label or yardstick_label(other)})", fmt(r, "x"), goal_text, verdict))

    # 1. Key-value sets
    for op, label in [("build_read", "set: build 6 keys, read all back"),
                      ("copy", "set: copy"), ("update", "set: add 5 keys again"),
                      ("subset", "set: subset test"),
                      ("walk", "set: walk, no printing")]:
        ratio_row(label, f"kvs/{op}/wyevent", f"kvs/{op}/ghash_gvalue", ns, "ns",
                  1.3 if op == "build_read" else None)
        if op == "build_read":
            ratio_row(label, f"kvs/{op}/wyevent", f"kvs/{op}/gvariantdict", ns, "ns", 1.0)
            ratio_row(label + " (yardstick keeps the element as text)", f"kvs/{op}/wyevent",
                      f"kvs/{op}/gvariantdict_text", ns, "ns")

    label = "set: build 6 keys marked source and data, read all back"
    ratio_row(label, "kvs/build_read_marked/wyevent", "kvs/build_read_marked/ghash_gvalue", ns, "ns",
              1.3)
    ratio_row(label, "kvs/build_read_marked/wyevent", "kvs/build_read_marked/gvariantdict", ns, "ns",
              1.0)

    ratio_row("set: build 40,000 keys named like their namespace", "kvs/keys_40000/ns_is_name",
              "kvs/keys_40000/one_namespace", ns, "ns", 1.5, label="keys in one namespace")

    # 2. Send to delivery
    def rate(b):
        return b["events_per_s"]
    # The floor's own rate is bimodal on some machines; say which mode it ran in.
    floor = get("delivery/burst/gasyncqueue", rate)
    mode = ("" if floor is None else "its low mode, 150–190 k/s" if 150e3 <= floor < 190e3 else
            "its high mode, 250–450 k/s" if 250e3 <= floor <= 450e3 else
            "below both modes of 150–190 and 250–450 k/s" if floor < 150e3 else
            "between or above its modes of 150–190 and 250–450 k/s")
    ratio_row("delivery: burst throughput", "delivery/burst/wyevent",
              "delivery/burst/gasyncqueue", rate, "ev/s", 1.0, True,
              label=f"gasyncqueue, {mode}" if mode else None)
    ratio_row("delivery: burst throughput", "delivery/burst/wyevent",
              "delivery/burst/zmq_gvariant", rate, "ev/s", 3.0, True)
    ratio_row("delivery: latency median", "delivery/latency/wyevent",
              "delivery/latency/gasyncqueue", lambda b: b["p50_ns"], "ns", 1.5)
    ratio_row("delivery: latency 99th percentile", "delivery/latency/wyevent",
              "delivery/latency/gasyncqueue", lambda b: b["p99_ns"], "ns")
    ratio_row("delivery: latency median, from the send call", "delivery/latency/wyevent",
              "delivery/latency/gasyncqueue", lambda b: b["p50_from_send_ns"], "ns")
    ratio_row("delivery: latency median", "delivery/latency/wyevent",
              "delivery/latency/zmq_gvariant", lambda b: b["p50_ns"], "ns")
    ratio_row("delivery: latency 99th percentile", "delivery/latency/wyevent",
              "delivery/latency/zmq_gvariant", lambda b: b["p99_ns"], "ns")

    # 3. Growth
    keys = {k: get(f"growth/keys/{k}", per_event_ns) for k in (1, 4, 16, 64)}
    for k in (4, 16, 64):
        ratio_row(f"growth: {k} keys per event, per event", f"growth/keys/{k}", "growth/keys/1",
                  per_event_ns, "ns", label="1 key")
    if None not in keys.values():
        low = (keys[16] - keys[4]) / 12
        high = (keys[64] - keys[16]) / 48
        rows.append(("growth: cost per added key, 16→64 keys against 4→16", fmt(high, "ns"),
                     fmt(low, "ns"), fmt(high / low, "x"), "≤ 1.25x",
                     "yes" if high / low <= 1.25 else "**no**"))
    for m in (10, 100, 1000):
        ratio_row(f"growth: {m} unmatched subscriptions, per event", f"growth/subs/{m}",
                  "growth/subs/0", per_event_ns, "ns", 1.2 if m == 1000 else None, label="none")

    # 4. Element values
    for n in (3, 20):
        ratio_row(f"element: parse_xml, {n} nodes", f"element/parse/wyevent/{n}",
                  f"element/parse/gmarkup/{n}", ns, "ns", 1.5)
        ratio_row(f"element: parse_xml, {n} nodes", f"element/parse/wyevent/{n}",
                  f"element/parse/libxml2/{n}", ns, "ns")
        ratio_row(f"element: xmlnode parse alone, {n} nodes", f"element/parse/xmlnode/{n}",
                  f"element/parse/gmarkup/{n}", ns, "ns")
        ratio_row(f"element: to_string, {n} nodes", f"element/to_string/wyevent/{n}",
                  f"element/to_string/libxml2/{n}", ns, "ns")
    ratio_row("element: 10 MiB of XML text refused", "element/parse_10mib/wyevent",
              "element/parse_10mib/gmarkup", ns, "ns", 0.01, label="gmarkup, checking only")

    # 5. Memory
    m = med.get("memory/wyevent")
    if m:
        events = int(m["events"])
        for label, key, unit, goal in [
                ("memory: heap allocations per event", "allocs_per_event", "", None),
                ("memory: heap allocations per event on the library's path (all but the "
                 "application building its set and reading the delivered one)",
                 "library_allocs_per_event", "", 120),
                ("· of which wy_event_new", "allocs_event_copy", "", None),
                ("· of which the send, the service's part on the sender included",
                 "allocs_send", "", None),
                ("· of which the dispatch and the making of the delivered event",
                 "allocs_rest", "", None),
                ("memory: heap allocations per event by the application (building, reading)",
                 "allocs_application", "", None),
                ("memory: heap bytes allocated per event", "bytes_per_event", "B", None),
                (f"memory: blocks still live after {events:,} events", "live_growth_blocks", "",
                 0),
                (f"memory: resident growth over {events:,} events", "rss_growth_kib", "KiB",
                 1024),
                ("memory: peak resident", "peak_rss_kib", "KiB", None)]:
            v = m.get(key)
            if v is None:
                continue
            verdict = "" if goal is None else ("yes" if v <= goal else "**no**")
            rows.append((label, fmt(v, unit), "", "", "" if goal is None else f"≤ {goal}",
                         verdict))

    cores = os.cpu_count()
    reps = os.environ.get("BENCH_REPETITIONS", "?")
    print(f"Machine: {cores} cores (nproc {len(os.sched_getaffinity(0))}), "
          f"{ctx.get('mhz_per_cpu', '?')} MHz; medians of {reps} repetitions "
          f"(± coefficient of variation); ratio = ours / yardstick.\n")
    head = ("what", "wyevent", "yardstick", "ratio", "goal", "met")
    print("| " + " | ".join(head) + " |")
    print("|" + "|".join("---" for _ in head) + "|")
    for r in rows:
        print("| " + " | ".join(r) + " |")


if __name__ == "__main__":
    main(sys.argv[1:])
