"""Subscribe under load. tessardd-sim runs three_devices.json; the bench changes the input of all
three devices every 4 ms through the control pipe (counting up, so every item says which change
it carries) while 1, 10 and 100 subscribers read Subscribe, each on a connection of its own, in
subscribe_bench_client (grpc++, a thread per subscriber: a Python client cannot keep up with 100).
Printed per subscriber count: the service's CPU (all its threads' run time from
/proc/<pid>/task/*/schedstat) as a share of one core, delivered items per second, microseconds
of service CPU per delivered item, and the input-to-item latency: for each change of
pedals_basic, the time from writing it to the first item (on each subscriber) that carries it or
a later value; the client stamps arrivals with CLOCK_MONOTONIC, the clock of Python's
time.monotonic.
A first row with no subscriber measures what the control pipe and the devices cost by
themselves; "net us/item" takes that off, and so does "cs/item", the service's context switches
(all threads, from /proc/<pid>/task/*/status) per item: about one per wake-up, and steadier than
CPU time on a loaded machine. The client's own CPU is the last column.
With --floor, the same socket work without the service (subscribe_socket_floor: one 215-byte item
per connection every 16 ms, each answered with a 26-byte acknowledgement) is measured for each
subscriber count, and the table adds its CPU per item and the service's ratio to it.
Usage: subscribe_bench.py [--floor SOCKET_FLOOR] CLIENT [seconds=10] [counts=0,1,10,100]."""
import bisect
import json
import os
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "daemon", "tests"))
from sim_support import SimService  # noqa: E402

PERIOD = 0.004
WARM_UP = 2.0


def thread_files(pid, name):
    """The text of /proc/<pid>/task/*/<name> for every thread still running."""
    for tid in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/%s" % (pid, tid, name)) as f:
                yield f.read()
        except FileNotFoundError:
            pass  # the thread has ended


def switches(pid):
    """Context switches of all the service's threads so far: about one per wake-up."""
    return sum(int(line.split()[1]) for text in thread_files(pid, "status") for line in text.splitlines()
               if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))


def cpu_seconds(pid):
    """CPU time of the process's threads from the scheduler's own count (schedstat, nanoseconds):
    utime + stime in /proc/<pid>/stat move in 10 ms steps, an eighth of the whole figure of one
    subscriber over 8 s. A thread that ended is not counted, so a row is only as good as its
    threads are lasting, which the service's and the bench client's are."""
    return sum(int(text.split()[0]) for text in thread_files(pid, "schedstat")) / 1e9


class Client:
    """subscribe_bench_client with COUNT subscribers, each on a connection of its own."""

    def __init__(self, exe, port, token, count, out):
        self.out = out
        self.proc = subprocess.Popen([exe, str(port), token, str(count), out], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        if self.proc.stdout.readline().strip() != "ready":
            self.proc.kill()
            sys.exit("subscribe_bench_client did not get a first item on every subscriber")

    def items(self):
        self.proc.stdin.write("count\n")
        self.proc.stdin.flush()
        return int(self.proc.stdout.readline())

    def finish(self):
        """Ends the calls; per subscriber, the list of (arrival, pedals_basic throttle)."""
        self.proc.stdin.close()
        self.proc.wait(30)
        subs = {}
        with open(self.out) as f:
            for line in f:
                i, t, v = line.split()
                subs.setdefault(int(i), []).append((float(t), int(v)))
        return [subs[i] for i in sorted(subs)]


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


def latencies(sent, subscribers, t_from, t_to, max_subscribers=10):
    """Per change written in [t_from, t_to): ms until each (of up to 10) subscriber had it."""
    out = []
    for items in subscribers[:max_subscribers]:
        seen = [(t, v) for t, v in items if v >= 0]
        times = [t for t, _ in seen]
        for t0, v in sent:
            if not t_from <= t0 < t_to:
                continue
            i = bisect.bisect_left(times, t0)
            while i < len(seen) and seen[i][1] < v:
                i += 1
            out.append((seen[i][0] - t0) * 1000 if i < len(seen) else float("inf"))  # inf: never arrived
    return sorted(out)


def run(exe, count, seconds):
    with open(os.path.join(HERE, "three_devices.json")) as f:
        scenario = json.load(f)
    with SimService(scenario, write_log=False) as sim:
        client = Client(exe, sim.port, sim.token, count, os.path.join(sim.dir, "items.txt")) if count else None
        items = client.items if client else (lambda: 0)
        try:
            driver = Driver(sim.scenario["control"])
            driver.start()
            time.sleep(WARM_UP)
            n0, c0, t0 = items(), cpu_seconds(sim.proc.pid), time.monotonic()
            w0 = switches(sim.proc.pid)
            k0 = cpu_seconds(client.proc.pid) if client else 0
            time.sleep(seconds)
            n1, c1, t1 = items(), cpu_seconds(sim.proc.pid), time.monotonic()
            w1 = switches(sim.proc.pid)
            k1 = cpu_seconds(client.proc.pid) if client else 0
            time.sleep(0.2)  # the last changes' items
            driver.stop()
        finally:
            subs = client.finish() if client else []
    changes = sum(1 for t, _ in driver.sent if t0 <= t < t1) / (t1 - t0)
    lat = latencies(driver.sent, subs, t0, t1 - 0.1)
    return {"count": count, "cpu": (c1 - c0) / (t1 - t0), "switches": (w1 - w0) / (t1 - t0), "items": (n1 - n0) / (t1 - t0), "changes": changes,
            "client": (k1 - k0) / (t1 - t0), "lat": lat}


def floor(exe, count, seconds):
    """Sender CPU per item (us) of the bare socket work for COUNT connections."""
    out = subprocess.run([exe, str(count), str(seconds)], capture_output=True, text=True, check=True).stdout
    return float(out.split(" us of sender CPU per item")[0].rsplit(",", 1)[1])


def main():
    args = sys.argv[1:]
    floor_exe = None
    if args[:1] == ["--floor"]:
        floor_exe, args = args[1], args[2:]
    exe = args[0]
    seconds = float(args[1]) if len(args) > 1 else 10.0
    counts = [int(c) for c in args[2].split(",")] if len(args) > 2 else [0, 1, 10, 100]
    load0 = os.getloadavg()[0]
    rows = [run(exe, c, seconds) for c in counts]
    for r in rows:
        r["floor"] = floor(floor_exe, r["count"], seconds) if floor_exe and r["count"] else float("nan")
    load1 = os.getloadavg()[0]
    base = next((r["cpu"] for r in rows if r["count"] == 0), None)
    base_switches = next((r["switches"] for r in rows if r["count"] == 0), None)
    print("three devices, input changed every %.0f ms, %.0f s measured per row; CPU is the service's "
          "(bench client's in the last column); latency over up to 10 subscribers; \"cs/item\": the service's "
          "context switches per item beyond the no-subscriber row (wake-ups, steadier than CPU on a busy machine)"
          % (PERIOD * 1000, seconds))
    print("%-6s %9s %10s %10s %9s %9s %8s %9s %9s %9s %8s %9s %9s %7s" % (
        "subs", "changes/s", "items/s", "CPU %core", "us/item", "net us/it", "cs/item", "p50 ms", "p99 ms", "max ms",
        "lost", "client %", "floor us", "net/fl"))
    for r in rows:
        lat = r["lat"]
        lost = sum(1 for x in lat if x == float("inf"))
        ok = [x for x in lat if x != float("inf")] or [float("nan")]
        q = lambda f: ok[min(len(ok) - 1, int(f * len(ok)))]  # noqa: E731
        per_item = 1e6 * r["cpu"] / r["items"] if r["items"] else float("nan")
        net = 1e6 * (r["cpu"] - base) / r["items"] if r["items"] and base is not None else float("nan")
        cs = ((r["switches"] - base_switches) / r["items"] if r["items"] and base_switches is not None
              else float("nan"))
        print("%-6d %9.0f %10.0f %10.2f %9.1f %9.1f %8.2f %9.1f %9.1f %9.1f %8d %9.1f %9.1f %7.2f"
              % (r["count"], r["changes"], r["items"], 100 * r["cpu"], per_item, net, cs, q(0.5), q(0.99), ok[-1],
                 lost, 100 * r["client"], r["floor"], net / r["floor"] if r["floor"] > 0 else float("nan")))
    print("load average %.1f before, %.1f after, on %d cores (a loaded machine raises CPU and latency)"
          % (load0, load1, os.cpu_count()))
    if floor_exe:
        print("\"floor us\": the bare socket work of one item (send, acknowledgement read, shared wake-ups) "
              "on this machine; \"net/fl\": the service's net CPU per item over it")
    print("goals: <= 20 us per item at 100 subscribers; 1 subscriber <= 1.5 % of a core; "
          "p99 input-to-item <= 30 ms")


if __name__ == "__main__":
    main()
