"""Subscribe under load. tessardd-sim runs three_devices.json; the bench changes the input of all
three devices every 4 ms through the control pipe (counting up, so every item says which change
it carries) while 1, 10 and 100 subscribers read Subscribe, each on a connection of its own.
Printed per subscriber count: the service's CPU (utime + stime from /proc/<pid>/stat) as a share
of one core, delivered items per second, microseconds of service CPU per delivered item, and the
input-to-item latency: for each change of pedals_basic, the time from writing it to the first
item (on each subscriber) that carries it or a later value. Items are kept as bytes with their
arrival time and decoded after the run, so the client does little while the service is measured.
A first row with no subscriber measures what the control pipe and the devices cost by
themselves; "net us/item" takes that off. Latency is seen by a Python client: its own scheduling
is part of the figure.
Usage: subscribe_bench.py [seconds=10] [counts=0,1,10,100]."""
import bisect
import json
import os
import sys
import threading
import time

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "daemon", "tests"))
from sim_support import PREFIX, SimService, pb, wait_for  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
PERIOD = 0.004
WARM_UP = 2.0


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Subscriber:
    """One Subscribe call on a channel of its own (a local subchannel pool: its own connection)."""

    def __init__(self, port, token):
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % port, options=[("grpc.use_local_subchannel_pool", 1)])
        rpc = self.channel.unary_stream(PREFIX + "Subscribe", request_serializer=lambda m: m.SerializeToString(),
                                        response_deserializer=None)
        self.call = rpc(pb.SubscribeRequest(page="bench"), metadata=(("authorization", token),))
        self.items = []  # (arrival, raw bytes); list.append is atomic under the GIL
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            for raw in self.call:
                self.items.append((time.monotonic(), raw))
        except grpc.RpcError:
            pass

    def close(self):
        self.call.cancel()
        self.thread.join(5)
        self.channel.close()


class Driver:
    """Writes the three devices' next input every 4 ms on an absolute schedule."""

    def __init__(self, control_path):
        self.fd = os.open(control_path, os.O_WRONLY)
        self.sent = []  # (time written, value)
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self.thread.start()

    def _run(self):
        value, next_at = 0, time.monotonic()
        while not self.stopping:
            value = value % 65000 + 1
            lines = ('input pedals_basic {"pedals": {"throttle": %d}}\n'
                     'input pedals_dac {"pedals": {"throttle": %d}}\n'
                     'input handbrake_basic {"handbrake": {"value": %d}}\n' % (value, value, value))
            t = time.monotonic()
            os.write(self.fd, lines.encode())
            self.sent.append((t, value))
            next_at += PERIOD
            delay = next_at - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            else:
                next_at = time.monotonic()  # fell behind: do not burst to catch up

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        os.close(self.fd)


def throttle_of(raw):
    for p in pb.DeviceUpdate.FromString(raw).devices:
        if p.model_id == "pedals_basic" and p.HasField("pedals"):
            return p.pedals.throttle
    return None


def latencies(sent, subscribers, t_from, t_to, max_subscribers=10):
    """Per change written in [t_from, t_to): ms until each (of up to 10) subscriber had it."""
    out = []
    for s in subscribers[:max_subscribers]:
        seen = [(t, throttle_of(raw)) for t, raw in s.items if t >= t_from - 1.0]
        seen = [(t, v) for t, v in seen if v is not None]
        times = [t for t, _ in seen]
        for t0, v in sent:
            if not t_from <= t0 < t_to:
                continue
            i = bisect.bisect_left(times, t0)
            while i < len(seen) and seen[i][1] < v:
                i += 1
            if i < len(seen):
                out.append((seen[i][0] - t0) * 1000)
            else:
                out.append(float("inf"))  # never arrived before the end
    return sorted(out)


def run(count, seconds):
    with open(os.path.join(HERE, "three_devices.json")) as f:
        scenario = json.load(f)
    with SimService(scenario, write_log=False) as sim:
        subs = [Subscriber(sim.port, sim.token) for _ in range(count)]
        try:
            wait_for(lambda: all(s.items for s in subs), 20, what="a first item on every subscriber")
            driver = Driver(sim.scenario["control"])
            driver.start()
            time.sleep(WARM_UP)
            n0 = sum(len(s.items) for s in subs)
            c0, t0, own0 = cpu_seconds(sim.proc.pid), time.monotonic(), os.times()
            time.sleep(seconds)
            n1 = sum(len(s.items) for s in subs)
            c1, t1, own1 = cpu_seconds(sim.proc.pid), time.monotonic(), os.times()
            time.sleep(0.2)  # the last changes' items
            driver.stop()
        finally:
            for s in subs:
                s.close()
    changes = sum(1 for t, _ in driver.sent if t0 <= t < t1) / (t1 - t0)
    items = (n1 - n0) / (t1 - t0)
    cpu = (c1 - c0) / (t1 - t0)
    client = ((own1.user - own0.user) + (own1.system - own0.system)) / (t1 - t0)
    lat = latencies(driver.sent, subs, t0, t1 - 0.1)
    return {"count": count, "cpu": cpu, "items": items, "changes": changes, "client": client, "lat": lat}


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    counts = [int(c) for c in sys.argv[2].split(",")] if len(sys.argv) > 2 else [0, 1, 10, 100]
    sys.setswitchinterval(0.0005)  # arrival times taken promptly although many threads wait
    rows = [run(c, seconds) for c in counts]
    base = next((r["cpu"] for r in rows if r["count"] == 0), None)
    print("three devices, input changed every %.0f ms, %.0f s measured per row; CPU is the service's "
          "(bench client's in the last column); latency over up to 10 subscribers" % (PERIOD * 1000, seconds))
    print("%-6s %9s %10s %10s %9s %9s %9s %9s %9s %8s %9s" % (
        "subs", "changes/s", "items/s", "CPU %core", "us/item", "net us/it", "p50 ms", "p99 ms", "max ms", "lost",
        "client %"))
    for r in rows:
        lat = r["lat"]
        lost = sum(1 for x in lat if x == float("inf"))
        ok = [x for x in lat if x != float("inf")] or [float("nan")]
        q = lambda f: ok[min(len(ok) - 1, int(f * len(ok)))]  # noqa: E731
        per_item = 1e6 * r["cpu"] / r["items"] if r["items"] else float("nan")
        net = 1e6 * (r["cpu"] - base) / r["items"] if r["items"] and base is not None else float("nan")
        print("%-6d %9.0f %10.0f %10.2f %9.1f %9.1f %9.1f %9.1f %9.1f %8d %9.1f"
              % (r["count"], r["changes"], r["items"], 100 * r["cpu"], per_item, net, q(0.5), q(0.99), ok[-1], lost,
                 100 * r["client"]))
    print("goals: <= 20 us per item at 100 subscribers; p99 input-to-item <= 30 ms")


if __name__ == "__main__":
    main()
