#!/usr/bin/env python3
"""Instructions per delivered event, stage by stage, counted by callgrind.

Runs the delivery program's burst benchmarks for our send to delivery and
for the GAsyncQueue floor under valgrind's callgrind, and prints a table of
the instructions that each stage costs per event (inclusive: a stage counts
what it calls). Instruction counts do not depend on the machine's load, so
they show where time goes even where the timings are noisy.
Usage: stages.py DELIVERY_BENCH_PROGRAM [OUT_DIR]
"""
import os
import re
import subprocess
import sys

# (label, function, caller or None): a function's inclusive cost, only that
# from the given caller when one is named. Functions match by prefix.
STAGES = [
    ("sender, in all", "bench::Pipeline::produce(", None),
    ("  the application builds the six-key set", "bench::make_six_key_set(", None),
    ("  wy_event_new: the event's copy of the set", "wy_event_new", None),
    ("  wy_event_handler_send_event", "wy_event_handler_send_event", None),
    ("    values into the service event, fit test included", "wy::handler::put_declared_values(", None),
    ("      fit test, one lookup per key", "wy::DeclaredEntries::DeclaredEntries(", None),
    ("    the instance's state kept", "wy::StateInstances::commit(", None),
    ("    the service: prepare, stamp and send", "event_producer_send_event", None),
    ("  wy_event_free of the sent event", "wy_event_free", "bench::Pipeline::produce("),
    ("dispatcher, in all", "evs::Dispatcher::dispatch(", None),
    ("  delivery callback", "wy_event_handler_subscription_callback", None),
    ("    received event into a WYEvent", "event_object_from_event", None),
    ("      element text parsed", "wy::element_item_parse_packed(", None),
    ("      element text checked against the tree", "wy::element_item_has_xml_text(", "event_object_from_event"),
    ("    the application reads every key", "bench::read_six_key_set(", None),
    ("    wy_event_free of the delivered event", "wy_event_free", "bench::Pipeline::on_event("),
    ("floor: producer", "(anonymous namespace)::Floor::produce(", None),
    ("floor: consumer", "(anonymous namespace)::Floor::consume(", None),
]
COUNTED = {"ours": "bench::Pipeline::produce(", "floor": "(anonymous namespace)::Floor::produce("}

LINE = re.compile(r"^\s*([\d,]+) \([^)]*\)\s+([<*>]) (.*)$")
CALLS = re.compile(r"\(([\d,]+)x\)")


def function_of(text):
    """'file:function [object]' or 'file:function (Nx) [object]' -> function."""
    text = re.sub(r" \[[^\]]*\]$", "", text)
    text = CALLS.sub("", text).strip()
    return text.split(":", 1)[1] if ":" in text and not text.startswith("(") else text


def parse(path):
    out = subprocess.run(["callgrind_annotate", "--tree=caller", "--inclusive=yes", "--threshold=100", path],
                         capture_output=True, text=True, check=True).stdout
    inclusive, by_caller, calls = {}, {}, {}
    callers = []
    for line in out.splitlines():
        m = LINE.match(line)
        if not m:
            callers = []
            continue
        ir, kind, rest = int(m.group(1).replace(",", "")), m.group(2), m.group(3)
        if kind == "<":
            c = CALLS.search(rest)
            callers.append((function_of(rest), ir, int(c.group(1).replace(",", "")) if c else 0))
        elif kind == "*":
            name = function_of(rest)
            inclusive[name] = inclusive.get(name, 0) + ir
            for caller, cir, n in callers:
                by_caller[(name, caller)] = by_caller.get((name, caller), 0) + cir
                calls[name] = calls.get(name, 0) + n
            callers = []
    return inclusive, by_caller, calls


def find(table, prefix):
    return sum(v for k, v in table.items() if k.startswith(prefix))


def main(program, out_dir):
    os.makedirs(out_dir, exist_ok=True)
    path = os.path.join(out_dir, "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + path, program,
                    "--benchmark_filter=^delivery/burst/(wyevent|gasyncqueue)/",
                    "--benchmark_min_time=0.5"], check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    inclusive, by_caller, calls = parse(path)
    events = {k: find(calls, v) for k, v in COUNTED.items()}
    print(f"callgrind, instructions per event (inclusive; {events['ours']:,} events of ours, "
          f"{events['floor']:,} of the floor)\n")
    print("| stage | instructions per event |")
    print("|---|---|")
    for label, function, caller in STAGES:
        n = events["floor" if label.startswith("floor") else "ours"]
        if caller:
            ir = sum(v for (f, c), v in by_caller.items()
                     if f.startswith(function) and c.startswith(caller))
        else:
            ir = find(inclusive, function)
        value = f"{ir / n / 1e3:,.1f} k" if n else "n/a"
        depth = (len(label) - len(label.lstrip())) // 2
        print(f"| {'· ' * depth}{label.strip()} | {value} |")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2] if len(sys.argv) > 2 else "build/bench/results")
