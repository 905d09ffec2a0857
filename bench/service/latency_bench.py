"""Input-to-client latency of tessardd-sim: from the moment a simulated device is given a new
input state to the arrival of the Subscribe item that carries it, and the service's CPU while
three simulated devices stream input to one subscriber.
Usage: latency_bench.py [samples=300] [cpu_seconds=20]. Goals: p99 under 30 ms; CPU under 3 %
of one core. The time includes writing the control pipe (well under a millisecond)."""
import os
import random
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "daemon", "tests"))
from sim_support import SimService, wait_for  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def latency(samples):
    with SimService({"devices": [{"model": "pedals_basic"}]}) as sim:
        sub = sim.subscribe("bench")
        sub.wait_presence("pedals_basic", lambda p: p.connected, timeout=10)
        arrived = {}
        cond = threading.Condition()

        def watch():
            seen = 0
            while True:
                items = sub.snapshot()
                for t, item in items[seen:]:
                    for p in item.devices:
                        if p.model_id == "pedals_basic" and p.HasField("pedals"):
                            with cond:
                                arrived.setdefault(p.pedals.throttle, t)
                                cond.notify_all()
                seen = len(items)
                time.sleep(0.0005)

        threading.Thread(target=watch, daemon=True).start()
        out = []
        for i in range(samples):
            value = 1000 + i
            time.sleep(random.uniform(0.0, 0.04))  # land anywhere between two ticks
            t0 = time.monotonic()
            sim.control('input pedals_basic {"pedals": {"throttle": %d}}' % value)
            with cond:
                if not cond.wait_for(lambda: value in arrived, timeout=2):
                    sys.exit("input %d never reached the client" % value)
                out.append((arrived[value] - t0) * 1000)
        sub.cancel()
        return out


def streaming_cpu(seconds):
    devices = [
        {"model": "pedals_basic",
         "script": {"steps": [{"at_ms": k * 10, "input": {"pedals": {"throttle": k * 600}}} for k in range(100)],
                    "repeat_ms": 1000}},
        {"model": "handbrake_basic",
         "script": {"steps": [{"at_ms": k * 10, "input": {"handbrake": {"value": k * 600}}} for k in range(100)],
                    "repeat_ms": 1000}},
        {"model": "wheel_hub_q3"},  # streams its report every 20 ms by itself
    ]
    with SimService({"devices": devices}) as sim:
        sub = sim.subscribe("bench")
        for m in ("pedals_basic", "handbrake_basic", "wheel_hub_q3"):
            sub.wait_presence(m, lambda p: p.connected, timeout=10)
        c0, t0 = cpu_seconds(sim.proc.pid), time.monotonic()
        n0 = len(sub.snapshot())
        time.sleep(seconds)
        c1, t1 = cpu_seconds(sim.proc.pid), time.monotonic()
        n1 = len(sub.snapshot())
        sub.cancel()
        return 100 * (c1 - c0) / (t1 - t0), (n1 - n0) / (t1 - t0)


def main():
    samples = int(sys.argv[1]) if len(sys.argv) > 1 else 300
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 20
    lat = sorted(latency(samples))
    p = lambda q: lat[min(len(lat) - 1, int(q * len(lat)))]  # noqa: E731
    print("input to client: n=%d  p50 %.1f ms  p90 %.1f ms  p99 %.1f ms  max %.1f ms  (goal p99 < 30 ms)"
          % (len(lat), p(0.5), p(0.9), p(0.99), lat[-1]))
    cpu, rate = streaming_cpu(seconds)
    print("three devices streaming, one subscriber: CPU %.2f %% of one core over %.0f s, %.1f items/s  (goal < 3 %%)"
          % (cpu, seconds, rate))


if __name__ == "__main__":
    main()
