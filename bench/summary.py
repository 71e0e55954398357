# Shared by the benchmark scripts: appends one row to the file named by
# BENCH_SUMMARY (tab-separated), which bench/run-all.sh prints as a table.
# `timing` is what bench/timing.py wrote for the measurement, if any: its
# load averages go into the row, and a noisy measurement says so in the
# verdict.
import os


def load_timing(path):
    import json
    with open(path) as f:
        return json.load(f)


def summary(name, ours, reference, theirs, ratio, goal, verdict, timing=None):
    path = os.environ.get("BENCH_SUMMARY")
    if not path:
        return
    fmt = lambda s: "" if s is None else f"{s:.3f} s"
    load = ""
    if timing is not None:
        load = f"{timing['load_before'][0]:.2f} -> {timing['load_after'][0]:.2f}"
        if timing["noisy"]:
            verdict = f"{verdict}, noisy" if verdict else "noisy"
    with open(path, "a") as f:
        f.write("\t".join([name, fmt(ours), reference, fmt(theirs), ratio,
                           goal, verdict, load]) + "\n")
