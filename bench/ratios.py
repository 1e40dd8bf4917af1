#!/usr/bin/env python3
"""Prints the TA/raw ratio table from ta_bench's JSON output.

Each ta_bench case is one benchmark whose counters hold the TA's and the raw
reference's seconds per operation (ta_time, ref_time), their ratio
(ref_time / ta_time = TA throughput / raw throughput) and the target ratio
(0: none). With repetitions, each figure is the median over the
repetitions and the range is that of the per-repetition ratios; ratios are
only compared within one run.

Exit status 1 when a target is missed or a case failed, so `make bench`
fails visibly; a missed target is always shown, never dropped.
"""
import json
import re
import statistics
import sys


def case_name(run_name):
    # Drop the benchmark library's own suffixes (manual_time, min_time:...).
    parts = [p for p in run_name.split("/")
             if p != "manual_time" and not re.match(r"^(min_time|iterations|repeats):", p)]
    return "/".join(parts)


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)):
        if seconds >= scale:
            return "%.3g %s" % (seconds / scale, unit)
    return "%.3g ns" % (seconds / 1e-9)


def collect(benchmarks):
    """Cases in registration order (repetitions may run shuffled):
    name -> {samples, label, error}."""
    cases = {}
    order = lambda b: (b.get("family_index", 0), b.get("per_family_instance_index", 0))
    for b in sorted(benchmarks, key=order):
        if b.get("run_type", "iteration") != "iteration":
            continue
        name = case_name(b.get("run_name", b["name"]))
        case = cases.setdefault(name, {"samples": [], "label": "", "error": None})
        if b.get("error_occurred"):
            case["error"] = b.get("error_message", "failed")
            continue
        case["label"] = case["label"] or b.get("label", "")
        if "ratio" in b:
            case["samples"].append(b)
    return cases


def rows(cases):
    for name, case in cases.items():
        samples = case["samples"]
        if case["error"] is not None or not samples:
            yield {"case": name, "error": case["error"] or "no samples"}
            continue
        ratios = [s["ratio"] for s in samples]
        ratio = statistics.median(ratios)
        note = case["label"]
        if "{inverse}" in note:
            note = note.replace("{inverse}", "%.2f" % (1 / ratio) if ratio > 0 else "n/a")
        yield {
            "case": name,
            "ta": statistics.median(s["ta_time"] for s in samples),
            "ref": statistics.median(s["ref_time"] for s in samples),
            "ratio": ratio,
            "low": min(ratios),
            "high": max(ratios),
            "reps": len(samples),
            "target": samples[0].get("target", 0),
            "note": note,
        }


def main(path):
    with open(path) as f:
        data = json.load(f)
    table = list(rows(collect(data.get("benchmarks", []))))
    if not table:
        print("ratios.py: no ta_bench cases in %s" % path, file=sys.stderr)
        return 1

    width = max(len("case"), max(len(r["case"]) for r in table))
    head = "%-*s  %10s  %10s  %6s  %-11s  %6s  %-6s  %s"
    print(head % (width, "case", "TA", "raw", "ratio", "range", "target", "status", "note"))
    met = targets = failed = 0
    for r in table:
        if "error" in r:
            failed += 1
            print("%-*s  %s" % (width, r["case"], "ERROR: " + r["error"]))
            continue
        status = target = ""
        if r["target"] > 0:
            targets += 1
            target = "%.2f" % r["target"]
            if r["ratio"] >= r["target"]:
                met += 1
                status = "ok"
            else:
                status = "BELOW"
        spread = "%.2f-%.2f" % (r["low"], r["high"]) if r["reps"] > 1 else ""
        print(head % (width, r["case"], fmt_time(r["ta"]), fmt_time(r["ref"]),
                      "%.2f" % r["ratio"], spread, target, status, r["note"]))

    reps = max((r.get("reps", 0) for r in table), default=0)
    print()
    print("ratio = TA throughput / raw throughput (raw time / TA time); "
          "times per operation, medians of %d repetition(s)" % reps)
    summary = "%d of %d targets met" % (met, targets)
    if failed:
        summary += "; %d case(s) failed" % failed
    print(summary)
    return 0 if met == targets and failed == 0 else 1


if __name__ == "__main__":
    if len(sys.argv) != 2:
        print("usage: ratios.py BENCH_JSON", file=sys.stderr)
        sys.exit(2)
    sys.exit(main(sys.argv[1]))
