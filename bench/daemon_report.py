#!/usr/bin/env python3
"""Prints the daemon's goals from daemon_bench's JSON: each figure the median
of one run's repetitions, each ratio between figures of that same run.
Usage: daemon_report.py DAEMON.json
"""
import json
import sys


def main(path):
    rows = {}
    failed = []
    for b in json.load(open(path))["benchmarks"]:
        name = b["run_name"].replace("/iterations:1", "").replace("/manual_time", "")
        # A failed run has no figures; its reason is told after the table.
        if b.get("error_occurred"):
            failed.append(f"{name}: {b.get('error_message', '')}")
            continue
        # The medians; with one run, the run itself.
        if b.get("aggregate_name") == "median" or ("aggregate_name" not in b and name not in rows):
            rows[name] = b
    get = lambda name: rows.get(name)
    print("| what | wyeventd | yardstick | ratio | goal | met |")
    print("|---|---|---|---|---|---|")

    def ratio(what, ours, theirs, label, goal, at_least):
        if ours is None or theirs is None or not theirs:
            print(f"| {what} | n/a | n/a | | {goal} | not measured |")
            return
        r = ours / theirs
        # A positive bound is a floor (at least), a negative one a ceiling (at most).
        met = "" if not goal else ("yes" if (r >= at_least if at_least > 0 else r <= -at_least)
                                   else "no")
        print(f"| {what} | {ours:,.1f} | {theirs:,.1f} ({label}) | {r:.2f}x | {goal} | {met} |")

    def figure(what, value, goal, ok):
        print(f"| {what} | {value} | | | {goal} | {'yes' if ok else 'no'} |")

    d, bare, framing, dbus, mqtt, emb = (get("two_process/" + k) for k in
                                         ("wyeventd", "bare_relay", "relay_framing", "dbus_daemon",
                                          "mosquitto", "embedded"))
    c = lambda b, k: b[k] if b else None
    kps = lambda b: b["events_per_s"] / 1e3 if b else None
    ratio("throughput, k events/s", kps(d), kps(bare), "bare relay, the floor", ">= 0.6x", 0.6)
    ratio("throughput, k events/s", kps(d), kps(framing), "relay with our framing", "", None)
    ratio("throughput, k events/s", kps(d), kps(dbus), "dbus-daemon", ">= 3x", 3)
    ratio("throughput, k events/s", kps(d), kps(mqtt), "mosquitto QoS 0", ">= 1.2x", 1.2)
    ratio("latency p50, us", c(d, "p50_us"), c(bare, "p50_us"), "bare relay", "<= 1.5x", -1.5)
    ratio("latency p50, us", c(d, "p50_us"), c(mqtt, "p50_us"), "mosquitto QoS 0", "", None)
    ratio("latency p99, us", c(d, "p99_us"), c(bare, "p99_us"), "bare relay", "", None)
    ratio("relaying process's CPU per event, us", c(d, "relay_cpu_us_per_event"),
          c(bare, "relay_cpu_us_per_event"), "bare relay", "", None)
    ratio("relaying process's CPU per event, us", c(d, "relay_cpu_us_per_event"),
          c(dbus, "relay_cpu_us_per_event"), "dbus-daemon", "", None)
    ratio("relaying process's CPU per event, us", c(d, "relay_cpu_us_per_event"),
          c(mqtt, "relay_cpu_us_per_event"), "mosquitto", "", None)
    if emb:
        print(f"| in-process back-end, one process | {kps(emb):,.1f} k/s, p50 {emb['p50_us']:.0f} us"
              " | | | | |")
    fo = get("fan_out/256")
    if fo:
        figure("fan-out 1 -> 256, deliveries/s", f"{fo['deliveries_per_s'] / 1e3:,.0f} k/s",
               ">= 500 k/s", fo["deliveries_per_s"] >= 5e5)
        figure("fan-out 1 -> 256, daemon CPU per delivery",
               f"{fo['daemon_cpu_us_per_delivery']:.2f} us", "<= 1 us",
               fo["daemon_cpu_us_per_delivery"] <= 1)
        figure("fan-out 1 -> 256, failed sends / lost", f"{fo['failed_sends']:.0f} / {fo['lost']:.0f}",
               "0", fo["failed_sends"] == 0 and fo["lost"] == 0)
    fi = get("fan_in/16")
    if fi:
        figure("fan-in 16 -> 1, lost / failed sends",
               f"{fi['lost']:.0f} / {fi['failed_sends']:.0f} at {fi['events_per_s'] / 1e3:,.0f} k/s",
               "0", fi["lost"] == 0 and fi["failed_sends"] == 0)
        print(f"| fan-in 16 -> 1, longest send | {fi['max_send_us'] / 1e3:,.0f} ms | | | "
              "(producers slowed) | |")
    idle = get("idle_filters/10000")
    if idle:
        ratio("10,000 idle filters sharing a value, k events/s", idle["events_per_s"] / 1e3,
              idle["events_per_s_without"] / 1e3, "no filters", ">= 0.9x", 0.9)
        print(f"| 10,000 idle filters, rounds' ratios | {idle['round_ratio_min']:.2f}x to "
              f"{idle['round_ratio_max']:.2f}x, median {idle['round_ratio_median']:.2f}x | | | | |")
        ratio("10,000 idle filters, daemon CPU per event, us", idle["daemon_cpu_us_per_event"],
              idle["daemon_cpu_us_per_event_without"], "no filters", "", None)
    for f in failed:
        print(f"FAILED {f}")


if __name__ == "__main__":
    main(sys.argv[1])
