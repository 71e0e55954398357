# Shared by the benchmark scripts: appends one row to the file named by
# BENCH_SUMMARY (tab-separated), which bench/run-all.sh prints as a table.
import os


def summary(name, ours, reference, theirs, ratio, goal, verdict):
    path = os.environ.get("BENCH_SUMMARY")
    if not path:
        return
    fmt = lambda s: "" if s is None else f"{s:.3f} s"
    with open(path, "a") as f:
        f.write("\t".join([name, fmt(ours), reference, fmt(theirs), ratio,
                           goal, verdict]) + "\n")
