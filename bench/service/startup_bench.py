"""tessardd as its parent sees it, for one build or two side by side (HEAD and a baseline):
- start to ready: process start to its ready line, the two builds started in turn (A B A B ...);
- memory: VmRSS and VmHWM from /proc 1 s after ready, while SUBSCRIBERS Subscribe calls read
  (each on a connection of its own, through subscribe_bench_client), and 1 s after they ended;
- idle CPU: utime + stime from /proc/<pid>/stat and the threads' run time from schedstat, over
  IDLE seconds with no client, with one client connected that makes no call (an HTTP/2 preface and
  SETTINGS, PINGs answered), and with one Subscribe call reading (no device: a repeat a second).
  Both builds run at the same time over the same window, so both see the same machine.
Medians over the starts and rounds, and the ratio HEAD/baseline. No device is attached.
Usage: startup_bench.py [--starts N=50] [--idle S=20] [--rounds R=3] [--client SUBSCRIBE_CLIENT]
                        [--subscribers K=10] TESSARDD [BASELINE_TESSARDD]
Goals: ready under 50 ms, RSS under 15 MB, idle under 0.5 % of one core; against a baseline,
within 5 % of it."""
import argparse
import os
import select
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

TICKS = os.sysconf("SC_CLK_TCK")


class Service:
    """One tessardd with a home of its own; stdin's end stops it."""

    def __init__(self, exe, home):
        env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_DATA_HOME=os.path.join(home, "data"))
        t0 = time.perf_counter()
        self.p = subprocess.Popen([exe], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  env=env)
        r, _, _ = select.select([self.p.stdout], [], [], 10)
        if not r:
            self.p.kill()
            sys.exit("%s: no ready line within 10 s" % exe)
        line = self.p.stdout.readline()
        self.ready_ms = (time.perf_counter() - t0) * 1000
        if not line.startswith(b"TESSARD_READY "):
            self.p.kill()
            sys.exit("%s: bad ready line %r" % (exe, line))
        fields = dict(f.split("=", 1) for f in line.decode().split()[1:])
        self.port, self.token = int(fields["port"]), fields["token"]
        self.pid = self.p.pid

    def stop(self):
        self.p.stdin.close()
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()

    def cpu_ticks(self):
        with open("/proc/%d/stat" % self.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])  # utime + stime, dead threads included

    def run_ns(self):
        total = 0
        for tid in os.listdir("/proc/%d/task" % self.pid):
            try:
                with open("/proc/%d/task/%s/schedstat" % (self.pid, tid)) as f:
                    total += int(f.read().split()[0])
            except OSError:
                pass  # a thread that just ended
        return total

    def memory_kib(self):
        out = {}
        with open("/proc/%d/status" % self.pid) as f:
            for line in f:
                key = line.split(":", 1)[0]
                if key in ("VmRSS", "VmHWM"):
                    out[key] = int(line.split()[1])
        return out

    def threads(self):
        return len(os.listdir("/proc/%d/task" % self.pid))


class IdleConnection:
    """A client connection that makes no call: the HTTP/2 preface and SETTINGS, then it only
    acknowledges the server's SETTINGS and answers its PINGs."""

    def __init__(self, port):
        self.s = socket.create_connection(("127.0.0.1", port), 5)
        self.s.sendall(b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + b"\0\0\0\x04\0\0\0\0\0")  # empty SETTINGS
        self.s.settimeout(None)
        self.t = threading.Thread(target=self._read, daemon=True)
        self.t.start()

    def _read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.s.recv(n - len(data))
            if not chunk:
                raise OSError("closed")
            data += chunk
        return data

    def _read(self):
        try:
            while True:
                head = self._read_exact(9)
                length = int.from_bytes(head[0:3], "big")
                kind, flags = head[3], head[4]
                payload = self._read_exact(length) if length else b""
                if kind == 4 and not flags & 1:  # SETTINGS: acknowledge
                    self.s.sendall(b"\0\0\0\x04\x01\0\0\0\0")
                elif kind == 6 and not flags & 1:  # PING: answer
                    self.s.sendall(b"\0\0\x08\x06\x01\0\0\0\0" + payload)
        except OSError:
            pass

    def close(self):
        try:
            self.s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.s.close()
        self.t.join(5)


class Subscribers:
    """subscribe_bench_client with COUNT Subscribe calls; returns once each has its first item."""

    def __init__(self, client, service, count, tmp):
        self.p = subprocess.Popen([client, str(service.port), service.token, str(count),
                                   os.path.join(tmp, "items-%d.txt" % service.pid)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
        line = self.p.stdout.readline()
        if line.strip() != b"ready":
            self.p.kill()
            sys.exit("subscribe client: no first items (%r)" % line)

    def close(self):
        self.p.stdin.close()
        self.p.wait(30)


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def p95(xs):
    s = sorted(xs)
    return s[max(0, int(len(s) * 0.95) - 1)]


def load():
    return "%.1f %.1f %.1f" % os.getloadavg()


def print_table(title, rows, builds):
    """rows: (figure, unit format, {build: value}); the ratio is HEAD / baseline."""
    print("\n" + title)
    head = "%-52s" % "figure" + "".join("%14s" % b for b in builds)
    if len(builds) == 2:
        head += "%9s" % "ratio"
    print(head)
    for name, fmt, values in rows:
        line = "%-52s" % name + "".join("%14s" % (fmt % values[b]) for b in builds)
        if len(builds) == 2:
            base = values[builds[1]]
            line += "%9s" % ("%.2f" % (values[builds[0]] / base) if base else "-")
        print(line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("tessardd")
    ap.add_argument("baseline", nargs="?")
    ap.add_argument("--starts", type=int, default=50)
    ap.add_argument("--idle", type=float, default=20.0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--client", help="subscribe_bench_client, for the rows under Subscribe")
    ap.add_argument("--subscribers", type=int, default=10)
    a = ap.parse_args()
    exes = {"HEAD": a.tessardd}
    if a.baseline:
        exes["baseline"] = a.baseline
    builds = list(exes)
    tmp = tempfile.mkdtemp(prefix="bench-startup-")
    homes = {b: os.path.join(tmp, b) for b in builds}
    for h in homes.values():
        os.makedirs(h)

    def start(b):
        return Service(exes[b], homes[b])

    # Start to ready, in turn.
    ready = {b: [] for b in builds}
    for i in range(a.starts + 1):
        for b in (builds if i % 2 == 0 else builds[::-1]):
            s = start(b)
            if i:  # the first round warms the page cache
                ready[b].append(s.ready_ms)
            s.stop()
    floor = []
    for _ in range(a.starts):
        t0 = time.perf_counter()
        subprocess.run(["/bin/true"])
        floor.append((time.perf_counter() - t0) * 1000)
    libs = {b: subprocess.run(["ldd", exes[b]], capture_output=True, text=True).stdout.count("=>") for b in builds}
    print("for scale: start and end of /bin/true median %.1f ms; shared libraries mapped: %s" %
          (median(floor), ", ".join("%s %d" % (b, libs[b]) for b in builds)))
    print_table("start to ready line, %d starts each, in turn; load average %s" % (a.starts, load()), [
        ("median ms (goal < 50)", "%.2f", {b: median(ready[b]) for b in builds}),
        ("p95 ms", "%.2f", {b: p95(ready[b]) for b in builds}),
    ], builds)

    # Memory, in turn, a fresh service each round.
    mem = {b: {} for b in builds}
    threads = {}
    for r in range(a.rounds):
        for b in (builds if r % 2 == 0 else builds[::-1]):
            s = start(b)
            time.sleep(1.0)
            for k, v in s.memory_kib().items():
                mem[b].setdefault(k + " after ready", []).append(v)
            threads[b] = s.threads()
            if a.client:
                subs = Subscribers(a.client, s, a.subscribers, tmp)
                time.sleep(3.0)
                for k, v in s.memory_kib().items():
                    mem[b].setdefault(k + " under Subscribe", []).append(v)
                subs.close()
                time.sleep(1.0)
                for k, v in s.memory_kib().items():
                    mem[b].setdefault(k + " after Subscribe", []).append(v)
            s.stop()
    keys = list(mem[builds[0]])
    rows = [("%s MB%s" % (k, " (%d calls)" % a.subscribers if "under" in k else ""), "%.2f",
             {b: median(mem[b][k]) / 1024 for b in builds}) for k in keys]
    rows.append(("threads after ready", "%d", {b: threads[b] for b in builds}))
    print_table("memory, median of %d rounds (goal RSS < 15 MB); load average %s" % (a.rounds, load()), rows, builds)

    # Idle CPU: both builds at once over the same window.
    states = ["no client", "one connection, no call"] + (["one Subscribe call, no device"] if a.client else [])
    cpu = {(b, st): [] for b in builds for st in states}
    run = {(b, st): [] for b in builds for st in states}
    for r in range(a.rounds):
        for st in states:
            services = {b: start(b) for b in builds}
            time.sleep(1.0)
            clients = []
            for b, s in services.items():
                if st == "one connection, no call":
                    clients.append(IdleConnection(s.port))
                elif st.startswith("one Subscribe"):
                    clients.append(Subscribers(a.client, s, 1, tmp))
            time.sleep(1.0)
            c0 = {b: (s.cpu_ticks(), s.run_ns()) for b, s in services.items()}
            t0 = time.monotonic()
            time.sleep(a.idle)
            c1 = {b: (s.cpu_ticks(), s.run_ns()) for b, s in services.items()}
            dt = time.monotonic() - t0
            for b in builds:
                cpu[(b, st)].append(100.0 * (c1[b][0] - c0[b][0]) / TICKS / dt)
                run[(b, st)].append(100.0 * (c1[b][1] - c0[b][1]) / 1e9 / dt)
            for c in clients:
                c.close()
            for s in services.values():
                s.stop()
    rows = []
    for st in states:
        rows.append(("%s: utime+stime %% of a core" % st, "%.3f", {b: median(cpu[(b, st)]) for b in builds}))
        rows.append(("%s: run time %% of a core" % st, "%.4f", {b: median(run[(b, st)]) for b in builds}))
    print_table("idle CPU over %.0f s, median of %d rounds, builds side by side (goal < 0.5 %%); load average %s"
                % (a.idle, a.rounds, load()), rows, builds)
    print("utime+stime counts in 1/%d s, so one count over %.0f s is %.3f %% of a core; run time (the threads'"
          " schedstat) counts nanoseconds" % (TICKS, a.idle, 100.0 / TICKS / a.idle))
    subprocess.run(["rm", "-rf", tmp])


if __name__ == "__main__":
    main()
