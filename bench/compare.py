#!/usr/bin/env python3
"""Runs the benchmark program with repetitions and prints, for each workload,
the median time of every contender, the ratios of ketra to the others, the
speed targets and whether they are met, and the allocation and memory
counters.

    compare.py [--repetitions N] [--small] [--filter REGEX] path/to/ketra_fs_bench

Benchmarks are named workload/contender (contenders: ketra, std, bare, rm,
throw, find, bfs, cp, rsync, free, and for the parallel walk bare_par, fd and serial).
--small runs the reduced workloads at minimal time, as the smoke test does.
"""

import argparse
import json
import os
import subprocess
import sys

# The parallel walk's target against the serial bare walk scales with the
# cores there are to share the work.
CORES = os.cpu_count() or 1

# workload -> list of (other contender, bound, strict). The target is met when
# ketra / other <= bound, or < bound when strict.
TARGETS = {
    "path_construct": [("bare", 1.3, False), ("std", 1.0, True)],
    "path_construct_cstr": [("bare", 1.3, False), ("std", 1.0, True)],
    "path_append": [("bare", 1.3, False), ("std", 1.0, True)],
    "path_leaf": [("std", 1.0, False)],
    "path_branch_path": [("bare", 1.3, False), ("std", 1.0, True)],
    "path_iterate": [("bare", 1.3, False)],
    "path_construct_iterate": [("std", 1.0, True)],
    "path_less": [("bare", 1.3, False), ("std", 1.0, True)],
    "path_normalize": [("bare", 1.3, False), ("std", 1.0, True)],
    "exists": [("bare", 1.1, False)],
    "is_directory": [("bare", 1.1, False)],
    "file_size": [("bare", 1.1, False)],
    # The failure held in an error (ketra) against the same failure thrown
    # and caught (throw) and against the bare failing stat loop.
    "file_size_missing": [("throw", 0.5, False), ("bare", 1.5, False)],
    "dir_iterate": [("bare", 1.1, False)],
    "remove_all_tree": [("bare", 1.05, False), ("rm", 1.0, False)],
    "remove_all_chain": [("bare", 1.05, False), ("rm", 1.0, False)],
    "copy_file_large": [("bare", 1.05, False), ("std", 1.0, False)],
    "copy_file_small": [("bare", 1.05, False), ("std", 1.0, True)],
    "walk_type": [("bare", 1.05, False), ("std", 0.5, False)],
    "walk_status": [("bare", 1.05, False)],
    # The same walks through increment(err) and the entries' questions with err.
    "walk_type_err": [("bare", 1.05, False)],
    "walk_status_err": [("bare", 1.05, False)],
    "deep_walk": [("find", 1.0, False), ("bfs", 1.0, False)],
    "deep_remove": [("rm", 1.0, False)],
    "tree_copy_new": [("cp", 1.0, False), ("std", 0.8, False)],
    # rsync, where installed, is a reference without a target.
    "tree_copy_update": [("bare", 1.1, False)],
    "canonical": [("bare", 1.2, False)],
    # The parallel walk: against the serial bare walk, a bare parallel walk
    # with one thread per core and the parallel finder fdfind; on small
    # trees against the serial walker.
    "walk_par_type": [("bare", max(0.35, 1.3 / CORES), False), ("bare_par", 1.5, False),
                      ("fd", 1.0, False)],
    "walk_par_status": [("bare", 0.35, False)],
    "walk_par_3": [("serial", 1.1, False)],
    "walk_par_660": [("serial", 1.1, False)],
    # No target: the flushes to storage dominate; the ratio to the bare
    # create/write/fsync/rename loop is reported.
    "write_file_atomic_small": [],
    "dir_status": [("bare", 1.2, False), ("free", 1.5, False)],
    "dir_status_fallback": [("bare", 4.0, False)],
}

# Allocation targets for ketra: workload -> (largest allowed allocs per op, text).
ALLOC_TARGETS = {
    "path_construct": (1, "path(const std::string&): one allocation"),
    "path_construct_cstr": (2, "path(const char*): at most two"),
    "path_leaf": (0, "leaf(): none"),
    "path_iterate": (0, "iteration steps: none"),
    "walk_type": (16, "a walk of the whole tree: a fixed handful, none per entry"),
    "walk_status": (16, "a walk of the whole tree: a fixed handful, none per entry"),
    "walk_type_err": (16, "a walk of the whole tree: a fixed handful, none per entry"),
    "walk_status_err": (16, "a walk of the whole tree: a fixed handful, none per entry"),
}

CONTENDERS = ["ketra", "std", "bare", "rm", "throw", "find", "bfs", "cp", "rsync", "bare_par", "fd",
              "serial", "free"]
# The contenders ketra's time is divided by, one column each (the targets
# may name the others too).
RATIO_TO = ["std", "bare", "rm", "throw", "find", "bfs", "cp", "rsync", "free"]


def run(program, repetitions, small, bench_filter):
    args = [program, "--benchmark_format=json", "--benchmark_repetitions=%d" % repetitions]
    if repetitions > 1:
        # Repetitions of all benchmarks run in random order, so that a change
        # of load on the machine during the run spreads over all contenders.
        args += ["--benchmark_report_aggregates_only=true",
                 "--benchmark_enable_random_interleaving=true"]
    if bench_filter:
        args.append("--benchmark_filter=" + bench_filter)
    env = dict(os.environ)
    if small:
        env["KETRA_FS_BENCH_SMALL"] = "1"
        args.append("--benchmark_min_time=0.001")
    out = subprocess.run(args, env=env, check=True, stdout=subprocess.PIPE).stdout
    return json.loads(out)


def medians(report, repetitions):
    """(workload, contender) -> entry holding the median time and counters."""
    found = {}
    for b in report["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit("benchmark %s failed: %s" % (b["name"], b.get("error_message")))
        if repetitions > 1 and b.get("aggregate_name") != "median":
            continue
        parts = b["run_name"].split("/")
        if len(parts) < 2:
            continue
        found[(parts[0], parts[1])] = b
    return found


def to_ns(b):
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}[b["time_unit"]]
    return b["real_time"] * scale


def fmt_time(ns):
    for unit, div in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= div:
            return "%.3g %s" % (ns / div, unit)
    return "%.3g ns" % ns


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("program")
    ap.add_argument("--repetitions", type=int, default=5)
    ap.add_argument("--small", action="store_true")
    ap.add_argument("--filter", default="")
    opts = ap.parse_args()

    found = medians(run(opts.program, opts.repetitions, opts.small, opts.filter), opts.repetitions)
    # The order of TARGETS, then any other workload by name.
    order = list(TARGETS)
    workloads = sorted({w for (w, _) in found},
                       key=lambda w: (order.index(w) if w in order else len(order), w))

    print("medians of %d repetition(s)%s" % (opts.repetitions, ", reduced workloads" if opts.small else ""))
    head = "%-24s" % "workload" + "".join("%11s" % c for c in CONTENDERS)
    head += "  " + " ".join("%-11s" % ("ketra/" + c) for c in RATIO_TO) + "  targets"
    print(head)
    print("-" * len(head))
    missed = []
    for w in workloads:
        times = {c: to_ns(found[(w, c)]) for c in CONTENDERS if (w, c) in found}
        line = "%-24s" % w
        line += "".join("%11s" % (fmt_time(times[c]) if c in times else "-") for c in CONTENDERS)
        ratios = {}
        for c in CONTENDERS[1:]:
            if "ketra" in times and c in times and times[c] > 0:
                ratios[c] = times["ketra"] / times[c]
        line += "  " + " ".join("%-11s" % ("%.3f" % ratios[c] if c in ratios else "-")
                               for c in RATIO_TO)
        verdicts = []
        for (c, bound, strict) in TARGETS.get(w, []):
            if c not in ratios:
                continue
            ok = ratios[c] < bound if strict else ratios[c] <= bound
            verdicts.append("%s%s%g %s" % (c, "<" if strict else "<=", bound, "met" if ok else "MISSED"))
            if not ok:
                missed.append("%s vs %s" % (w, c))
        print(line + "  " + ", ".join(verdicts))

    print()
    print("allocations per operation (operator new calls)")
    for w in workloads:
        cells = []
        for c in CONTENDERS:
            b = found.get((w, c))
            if b is not None and "allocs" in b:
                cells.append("%s %.2f" % (c, b["allocs"]))
        if not cells:
            continue
        verdict = ""
        if w in ALLOC_TARGETS and (w, "ketra") in found:
            limit, text = ALLOC_TARGETS[w]
            ok = found[(w, "ketra")]["allocs"] <= limit
            verdict = "  [%s: %s]" % (text, "met" if ok else "MISSED")
            if not ok:
                missed.append("%s allocations" % w)
        print("  %-24s %s%s" % (w, ", ".join(cells), verdict))

    print()
    print("peak heap growth during one operation (bytes in use above the start)")
    for w in workloads:
        cells = []
        for c in CONTENDERS:
            b = found.get((w, c))
            if b is not None and "peak_heap_bytes" in b:
                cells.append("%s %d" % (c, b["peak_heap_bytes"]))
            if b is not None and "peak_rss_kib" in b:
                cells.append("%s %d KiB resident" % (c, b["peak_rss_kib"]))
            if b is not None and "peak_fds" in b:
                cells.append("%s %d descriptors" % (c, b["peak_fds"]))
        if cells:
            print("  %-24s %s" % (w, ", ".join(cells)))

    print()
    print("targets missed: " + (", ".join(missed) if missed else "none"))


if __name__ == "__main__":
    main()
