#!/usr/bin/env python3
"""Prints TA/baseline ratios from ta_bench's JSON output.

Benchmarks come in pairs named TA/<case>[/<size>] and Base/<case>[/<size>];
each ratio is the TA's real time over its baseline's, both from this run.
With repetitions the medians are used.
"""
import json
import sys


def main(path):
    with open(path) as f:
        data = json.load(f)
    runs = data["benchmarks"]
    medians = [b for b in runs if b.get("aggregate_name") == "median"]
    if medians:
        runs = medians
    times = {b.get("run_name", b["name"]): b["real_time"] for b in runs}
    rows = []
    for name, t in times.items():
        if not name.startswith("TA/"):
            continue
        case = name[len("TA/"):]
        base = times.get("Base/" + case)
        if base is None or base <= 0:
            continue
        rows.append((case, t / base))
    if not rows:
        print("no benchmark pairs found", file=sys.stderr)
        return 1
    width = max(len(c) for c, _ in rows)
    print("%-*s  %10s" % (width, "case", "TA/base"))
    for case, ratio in rows:
        print("%-*s  %10.2f" % (width, case, ratio))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
