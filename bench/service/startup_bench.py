"""tessardd as its parent sees it: time from the start of the process to its ready line, resident
memory once it is up, and CPU used while idle (no device, no client).
Usage: startup_bench.py TESSARDD [starts=50] [idle_seconds=60]. Goals: ready under 50 ms,
RSS under 15 MB, idle under 0.5 % of one core."""
import os
import select
import statistics
import subprocess
import sys
import time

TICKS = os.sysconf("SC_CLK_TCK")


def start(exe):
    t0 = time.perf_counter()
    p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    r, _, _ = select.select([p.stdout], [], [], 10)
    if not r:
        p.kill()
        sys.exit("no ready line")
    line = p.stdout.readline()
    dt = time.perf_counter() - t0
    if not line.startswith(b"TESSARD_READY "):
        sys.exit("bad ready line %r" % line)
    return p, dt


def stop(p):
    p.stdin.close()
    p.wait(10)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def main():
    exe = sys.argv[1]
    starts = int(sys.argv[2]) if len(sys.argv) > 2 else 50
    idle = float(sys.argv[3]) if len(sys.argv) > 3 else 60.0

    times = []
    for _ in range(starts):
        p, dt = start(exe)
        times.append(dt * 1000)
        stop(p)
    times.sort()
    floor = []
    for _ in range(starts):
        t0 = time.perf_counter()
        subprocess.run(["/bin/true"])
        floor.append((time.perf_counter() - t0) * 1000)
    libs = subprocess.run(["ldd", exe], capture_output=True, text=True).stdout.count("=>")
    print("for scale: start and end of /bin/true median %.1f ms; tessardd maps %d shared libraries" %
          (statistics.median(floor), libs))
    print("start to ready line over %d starts: median %.1f ms, p95 %.1f ms, max %.1f ms (goal < 50 ms)" %
          (starts, statistics.median(times), times[int(len(times) * 0.95) - 1], times[-1]))

    p, _ = start(exe)
    time.sleep(1.0)
    print("resident memory 1 s after start: %.1f MB (goal < 15 MB), %d threads" %
          (rss_kib(p.pid) / 1024, threads(p.pid)))
    c0, t0 = cpu_seconds(p.pid), time.monotonic()
    time.sleep(idle)
    c1, t1 = cpu_seconds(p.pid), time.monotonic()
    print("idle CPU over %.0f s (no device, no client): %.3f %% of one core (goal < 0.5 %%)" %
          (t1 - t0, 100.0 * (c1 - c0) / (t1 - t0)))
    print("resident memory after the idle period: %.1f MB" % (rss_kib(p.pid) / 1024))
    stop(p)


if __name__ == "__main__":
    main()
