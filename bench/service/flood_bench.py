"""GetInfo latency of a well-behaved client of tessardd-sim while other local programs flood it,
and the service's memory through the floods. The floods run in processes of their own, so the
measuring client shares nothing with them but the service:
- quiet: GetInfo after GetInfo on one connection, nothing else going on;
- idle: the same while three processes open 1,200 idle connections and 500 slowloris ones trickle
  the preface, against a descriptor limit of 1,024 (time-outs shortened to 1 s and 2 s), for
  `rounds` rounds; the peak RSS of each round and the RSS once its connections have closed;
- half-sent: the same while two processes with the token keep 256 streams each sending 4 MiB - 1
  of a 4 MiB message (held back by the request budgets); the peak RSS.
Usage: flood_bench.py [calls=2000] [rounds=5]. Goal: p99 under a flood within 2x of quiet."""
import os
import resource
import select
import subprocess
import sys
import time

TESTS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "daemon", "tests")
sys.path.insert(0, TESTS)
from flood_support import Holders, peak_rss, reset_peak_rss, rss  # noqa: E402
from sim_support import SimService, pb  # noqa: E402

MIB = 1 << 20


def get_info_latencies(sim, calls, until=None):
    out = []
    for _ in range(calls):
        t0 = time.perf_counter()
        sim.call("GetInfo", pb.GetInfoRequest(), pb.GetInfoResponse)
        out.append((time.perf_counter() - t0) * 1000)
        if until is not None and until():
            break
    return sorted(out)


def summary(name, lat):
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]  # noqa: E731
    print("%-12s n=%5d  p50 %6.2f ms  p99 %6.2f ms  max %7.2f ms" % (name, len(lat), p(0.5), p(0.99), lat[-1]))
    return p(0.99)


def limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))


def floods(sim, n):
    return [subprocess.Popen([sys.executable, os.path.join(TESTS, "flood_support.py"), "flood", str(sim.port),
                              sim.token], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            for _ in range(n)]


def main():
    calls = int(sys.argv[1]) if len(sys.argv) > 1 else 2000
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 5
    scenario = {"devices": [{"model": "pedals_basic"}],
                "server": {"handshake_timeout_ms": 1000, "auth_timeout_ms": 2000}}
    with SimService(scenario, preexec=limit) as sim:
        pid = sim.proc.pid
        get_info_latencies(sim, 200)  # warm up
        quiet = summary("quiet", get_info_latencies(sim, calls))
        base = rss(pid)
        print("  base RSS %.1f MiB" % (base / MIB))

        worst_idle = 0
        for r in range(rounds):
            reset_peak_rss(pid)
            loris = Holders(sim.port, 1, 500, slowloris=True)
            holders = Holders(sim.port, 3, 400)
            loris.wait_open()
            holders.wait_open()
            lat = get_info_latencies(sim, calls // 4)
            holders.wait_closed(60)
            loris.wait_closed(60)
            loris.stop()
            holders.stop()
            worst_idle = max(worst_idle, summary("idle #%d" % (r + 1), lat))
            time.sleep(1.5)  # the trim a while after a batch of closes
            print("  round %d: peak RSS %.1f MiB, after %.1f MiB" % (r + 1, peak_rss(pid) / MIB, rss(pid) / MIB))

        reset_peak_rss(pid)
        before = rss(pid)
        procs = floods(sim, 2)
        done = []

        def through():
            for p in procs:
                if p not in done and select.select([p.stdout], [], [], 0)[0]:
                    done.append(p)
            return len(done) == len(procs)

        flooded = summary("half-sent", get_info_latencies(sim, calls, until=through))
        while not through():
            time.sleep(0.05)
        held = summary("held", get_info_latencies(sim, calls))
        stats = [p.stdout.readline().split() for p in procs]
        print("  half-sent: %d MiB let through, %d streams refused, %d fully sent; peak RSS %.1f MiB over %.1f MiB"
              % (sum(int(s[1]) for s in stats) // MIB, sum(int(s[2]) for s in stats),
                 sum(int(s[3]) for s in stats), (peak_rss(pid) - before) / MIB, before / MIB))
        for p in procs:
            p.stdin.close()
            p.wait()
    print("p99 vs quiet: idle connections %.1fx, half-sent flood %.1fx, once it is held %.1fx (goal <= 2x)"
          % (worst_idle / quiet, flooded / quiet, held / quiet))


if __name__ == "__main__":
    main()
