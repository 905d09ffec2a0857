"""One Google Benchmark program from two builds (HEAD and a baseline), run in turn A B, B A, ...
so both see the same machine. For each benchmark its real time and its CPU time (the benchmark
thread's: on a loaded machine the steadier of the two), each as the median over the rounds with
the ratio of the medians HEAD/baseline, and as the best round with the ratio of the bests.
Usage: compare_builds.py [--filter REGEX] [--rounds N=5] HEAD_PROGRAM BASELINE_PROGRAM
e.g. compare_builds.py --filter BM_DownloadVerified build/bench/download/download_bench \\
         base/build/bench/download/download_bench"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile


def run(exe, flt, out):
    cmd = [exe, "--benchmark_out=" + out, "--benchmark_out_format=json"]
    if flt:
        cmd.append("--benchmark_filter=" + flt)
    subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    with open(out) as f:
        data = json.load(f)
    times = {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit("%s: %s failed: %s" % (exe, b["name"], b.get("error_message", "")))
        times[b["name"]] = {"real": b["real_time"], "cpu": b["cpu_time"], "unit": b["time_unit"]}
    return times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("head")
    ap.add_argument("baseline")
    ap.add_argument("--filter")
    ap.add_argument("--rounds", type=int, default=5)
    a = ap.parse_args()
    builds = {"HEAD": a.head, "baseline": a.baseline}
    results = {b: [] for b in builds}
    loads = [os.getloadavg()[0]]
    with tempfile.TemporaryDirectory(prefix="bench-compare-") as tmp:
        for r in range(a.rounds):
            order = list(builds) if r % 2 == 0 else list(builds)[::-1]
            for b in order:
                results[b].append(run(builds[b], a.filter, os.path.join(tmp, "%s-%d.json" % (b, r))))
            loads.append(os.getloadavg()[0])
            print("round %d of %d (%s), load average %.1f" % (r + 1, a.rounds, " then ".join(order), loads[-1]),
                  flush=True)
    print("\n%s, %d rounds in turn; load average over the runs %.1f to %.1f" %
          (os.path.basename(a.head), a.rounds, min(loads), max(loads)))
    print("%-50s %5s %12s %12s %7s %12s %12s %7s" %
          ("benchmark", "time", "HEAD median", "base median", "ratio", "HEAD best", "base best", "ratio"))
    for name in results["HEAD"][0]:
        unit = results["HEAD"][0][name]["unit"]
        for kind in ("real", "cpu"):
            head = [x[name][kind] for x in results["HEAD"]]
            base = [x[name][kind] for x in results["baseline"]]
            print("%-50s %5s %9.1f %-2s %9.1f %-2s %7.3f %9.1f %-2s %9.1f %-2s %7.3f" %
                  (name, kind, statistics.median(head), unit, statistics.median(base), unit,
                   statistics.median(head) / statistics.median(base), min(head), unit, min(base), unit,
                   min(head) / min(base)))


if __name__ == "__main__":
    main()
