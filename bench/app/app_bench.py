"""The desktop app's speed as its user meets it: build/stage/app/quendral_tessard (data/app.so)
under Xvfb (-displayfd, 2800x1600, no window manager) against tessardd-sim with
daemon/sim/scenarios/app_demo.json, at QT_SCALE_FACTOR 1 and 2, each figure beside its anchor,
medians over rounds, the load average beside every table.
Every run is followed by a settle: the bench waits until the run's processes are gone (the app and
its service child, an anchor and its service), the X server has stopped working on their windows
(its run time still for three 100 ms steps in a row) and the machine's run queue (procs_running
of /proc/stat, without this bench) is back to what it was when the bench started (the median of
its last ten 50 ms samples at most the start's median), each wait bounded; what it waited is
printed with every table. The app and its anchors run in turn, never together, and with
--baseline a second build runs in turn with the first (A B, then B A), so both meet the same
machine.
1. CPU and wake-ups of the app on the home page with live telemetry, then with its window
   unmapped (xdotool windowunmap: without a window manager the iconify request changes nothing,
   the map state is checked), then mapped again, on the pedals page (a click on its sidebar entry,
   whose place app_ui_bench tells) and unmapped, SECONDS each per round, a fresh start per round: every thread's
   run time from /proc/<pid>/task/*/schedstat (nanoseconds) and its context switches (voluntary +
   involuntary, /proc/<pid>/task/*/status: about one per wake-up), sampled every second so a
   thread that ends keeps what it had, split by thread name (the UI thread, Qt's thread pool
   "Thread (pooled)" that shares the raster fills, the X event reader, grpc's threads and the
   app's own call thread, others); the service child and the X server beside them. The stream's
   cost per item: the items are counted from the bytes the app's connection received (ss -ti:
   the kernel's own count) at the bare client's bytes per item, with the sends the app made on it
   (data segments out: one per sendmsg of the small frames it sends) per item.
   Anchors, in turn with the app: the bare grpc++ client of the same stream
   (app_bench_stream_anchor: the app's channel, the same Subscribe, read and dropped, against a
   tessardd-sim of its own with the same scenario; it counts its items itself) and a hidden Qt
   window (app_bench_anchors hidden).
2. Start to the first frame (the window mapped, the start screen drawn) and to the first frame of
   the connected home page: process start to the line the root view writes with
   TESSARD_FRAME_TIMES set; the service child's start after the app's (/proc starttime, 10 ms
   steps); beside them a Qt hello window's start to its first frame (app_bench_anchors hello), the
   same window at the app's size, 1380x780 (app_bench_anchors window: its first frame, and when the
   X server has taken that frame in, which the app's frame after its first waits for: at the
   app's size the first frame alone is 4 MB of pixels, 17 MB at scale 2) and tessardd-sim's own
   start to its ready line, in turn.
3. UI-thread time per page switch, theme-fade frame (and the theme click), language switch and
   button box colour change (wheel drag step, R step, LED 6 picked), beside a full repaint of the
   same page: app_ui_bench (the root view in a real window, built from the app's static
   libraries); median and p90.
4. RSS of the program after every page has been shown (sidebar clicks through xdotool), and
   after showing them all a second time.
At the end, one table of the figures the app's speed is judged by, each beside its anchor and
its goal, per build and scale.
Usage: app_bench.py --build DIR [--baseline DIR] [--seconds S=60] [--rounds R=3] [--starts N=10]
                    [--ui-rounds K=5] [--scales 1,2] [--parts cpu,start,ui,rss]
The anchors (and tessardd-sim for the bare client) come from --build; each build runs its own app,
service and UI bench.
Quick run: app_bench.py --build build --seconds 10 --rounds 1 --starts 3 --ui-rounds 1
The machine is shared: a table whose load average was above 3 is worth running again."""
import argparse
import json
import math
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.normpath(os.path.join(HERE, "..", ".."))
SCENARIO = os.path.join(SOURCE, "daemon", "sim", "scenarios", "app_demo.json")
SCREEN = "2800x1600x24"  # room for the 1380x780 window at scale 2
APP_WINDOW = (1380, 780)  # the app's window (app/core/window_options.h), for the anchor of its size
PAGES = ["home", "pedals", "handbrake", "button box", "wheel hub", "haptics", "LED controller", "settings"]
TICKS = os.sysconf("SC_CLK_TCK")
GROUPS = ["UI thread", "Qt's thread pool", "X event reader", "grpc threads", "other threads"]
STATES = ["home page, live telemetry", "window unmapped", "pedals page, window unmapped"]


def load():
    return "%.1f" % os.getloadavg()[0]


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def p90(xs):
    s = sorted(xs)
    return s[max(0, math.ceil(0.9 * len(s)) - 1)] if s else float("nan")


def spread(xs, digits=2):
    """median (min–max) of the rounds."""
    if not xs:
        return "—"
    if len(xs) == 1:
        return "%.*f" % (digits, xs[0])
    return "%.*f (%.*f–%.*f)" % (digits, median(xs), digits, min(xs), digits, max(xs))


def threads(pid):
    """{tid: (name, run ns, context switches)} of the process's threads now."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            base = "/proc/%d/task/%s/" % (pid, tid)
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "schedstat") as f:
                ns = int(f.read().split()[0])
            with open(base + "status") as f:
                switches = sum(int(line.split()[1]) for line in f
                               if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")))
            out[int(tid)] = (name, ns, switches)
        except (OSError, ValueError, IndexError):
            pass  # a thread that just ended
    return out


def run_ns(pid):
    return sum(ns for _, ns, _ in threads(pid).values())


def start_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        return int(f.read().rsplit(")", 1)[1].split()[19])  # starttime, clock ticks after boot


def rss_kib(pid):
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key = line.split(":", 1)[0]
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(line.split()[1])
    return out


def children_of(pid):
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
            return [int(c) for c in f.read().split()]
    except OSError:
        return []


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except OSError:
        return True


def run_queue():
    """Runnable threads on the machine now, this bench's reading one not counted."""
    with open("/proc/stat") as f:
        for line in f:
            if line.startswith("procs_running"):
                return int(line.split()[1]) - 1
    return 0


def app_group(pid, tid, name):
    if tid == pid:
        return "UI thread"
    if name == "Thread (pooled)":
        return "Qt's thread pool"
    if name == "QXcbEventQueue":
        return "X event reader"
    if name.startswith(("default-execut", "resolver-execu", "grpc", "event_engine", "timer_manager", "nexting_thread")):
        return "grpc threads"
    return "other threads"


def connection_counts(pid):
    """The kernel's counters of the process's TCP connections (ss -ti), summed: bytes received
    and data segments sent."""
    out = subprocess.run(["ss", "-tinpH", "state", "established"], capture_output=True, text=True).stdout
    entries, current = [], ""
    for line in out.splitlines():
        if line[:1] in (" ", "\t"):
            current += " " + line
        else:
            if current:
                entries.append(current)
            current = line
    if current:
        entries.append(current)
    totals = {"bytes_received": 0, "data_segs_out": 0}
    for e in entries:
        if "pid=%d," % pid not in e:
            continue
        for key in totals:
            m = re.search(r"\b%s:(\d+)" % key, e)
            if m:
                totals[key] += int(m.group(1))
    return totals


class Window:
    """Run time and context switches of processes' threads over a window, sampled every second so
    that a thread that ends in between keeps what it had at the last sample."""

    def __init__(self, pids, connections_of=None):
        self.pids = pids
        self.first = {p: threads(p) for p in pids}
        self.last = {p: dict(v) for p, v in self.first.items()}
        self.conn_pid = connections_of
        self.conn0 = connection_counts(connections_of) if connections_of else None
        self.t0 = time.monotonic()

    def run(self, seconds):
        end = self.t0 + seconds
        while time.monotonic() < end:
            time.sleep(min(1.0, max(0.0, end - time.monotonic())))
            for p in self.pids:
                self.last[p].update(threads(p))
        self.dt = time.monotonic() - self.t0
        if self.conn_pid:
            c1 = connection_counts(self.conn_pid)
            self.conn = {k: c1[k] - self.conn0[k] for k in c1}
        return self

    def per_thread(self, pid):
        """{tid: (name, % of a core, wake-ups per second)}"""
        first = self.first[pid]
        out = {}
        for tid, (name, ns, sw) in self.last[pid].items():
            _, ns0, sw0 = first.get(tid, (name, 0, 0))
            out[tid] = (name, 100.0 * (ns - ns0) / 1e9 / self.dt, (sw - sw0) / self.dt)
        return out

    def total(self, pid):
        return sum(c for _, c, _ in self.per_thread(pid).values())

    def wakeups(self, pid):
        return sum(w for _, _, w in self.per_thread(pid).values())


class Build:
    """One build's app, service and UI bench."""

    def __init__(self, label, path):
        self.label = label
        self.dir = os.path.abspath(path)
        self.program = os.path.join(self.dir, "stage", "app", "quendral_tessard")
        self.sim = os.path.join(self.dir, "daemon", "sim", "tessardd-sim")
        self.ui = os.path.join(self.dir, "bench", "app", "app_ui_bench")
        for f in (self.program, self.sim, self.ui):
            if not os.access(f, os.X_OK):
                sys.exit("not built: %s (cmake --build %s --target bench_app)" % (f, self.dir))


class Rig:
    """One Xvfb, the environment every program here runs in, and the settle between runs."""

    def __init__(self, build):
        self.anchors = os.path.join(build.dir, "bench", "app", "app_bench_anchors")
        self.stream_anchor = os.path.join(build.dir, "bench", "app", "app_bench_stream_anchor")
        self.sim = build.sim
        for f in (self.anchors, self.stream_anchor):
            if not os.access(f, os.X_OK):
                sys.exit("not built: %s (cmake --build %s --target bench_app)" % (f, build.dir))
        # The machine's own run queue, before anything of this bench runs.
        samples = []
        for _ in range(40):
            samples.append(run_queue())
            time.sleep(0.05)
        self.calm = median(samples)
        self.tmp = tempfile.mkdtemp(prefix="bench-app-")
        r, w = os.pipe()
        self.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", SCREEN, "-nolisten", "tcp"],
                                     pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(w)
        with os.fdopen(r) as f:
            number = f.readline().strip()
        if not number:
            sys.exit("Xvfb gave no display")
        runtime = os.path.join(self.tmp, "runtime")
        os.mkdir(runtime, 0o700)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "QT_SCALE_FACTOR", "TESSARD_FRAME_TIMES")}
        self.env.update(DISPLAY=":" + number, QT_QPA_PLATFORM="xcb", XDG_RUNTIME_DIR=runtime,
                        TESSARD_SIM_SCENARIO=SCENARIO)
        self.homes = 0
        self.settles = []

    def fresh_env(self, scale=1, **extra):
        """The environment with folders of its own (settings, cache, data), as on a first start."""
        self.homes += 1
        home = os.path.join(self.tmp, "home%d" % self.homes)
        env = dict(self.env, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_DATA_HOME=os.path.join(home, "data"), QT_SCALE_FACTOR=str(scale))
        env.update(extra)
        return env

    def settle(self, pids):
        """Waits until `pids` are gone, the X server is idle and the run queue is back to the
        start's; each wait bounded. Kept for the tables: (seconds waited, run queue at the end,
        whether every wait was met)."""
        t0 = time.monotonic()
        met = True
        end = t0 + 20
        while any(not gone(p) for p in pids):
            if time.monotonic() > end:
                met = False
                break
            time.sleep(0.02)
        still, last, end = 0, run_ns(self.xvfb.pid), time.monotonic() + 5
        while still < 3:
            if time.monotonic() > end:
                met = False
                break
            time.sleep(0.1)
            now = run_ns(self.xvfb.pid)
            still = still + 1 if now - last < 1_000_000 else 0
            last = now
        recent, end = [], time.monotonic() + 20
        while True:
            recent = (recent + [run_queue()])[-10:]
            if len(recent) == 10 and median(recent) <= self.calm:
                break
            if time.monotonic() > end:
                met = False
                break
            time.sleep(0.05)
        self.settles.append((time.monotonic() - t0, median(recent), met))

    def settle_note(self, since):
        s = self.settles[since:]
        if not s:
            return ""
        missed = sum(1 for _, _, met in s if not met)
        return ("settled %d times: median wait %.1f s (max %.1f), run queue at the start %.0f, after the settles %.0f%s"
                % (len(s), median([w for w, _, _ in s]), max(w for w, _, _ in s), self.calm,
                   median([q for _, q, _ in s]), "; %d waits ran out" % missed if missed else ""))

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], capture_output=True, text=True, env=self.env).stdout

    def map_state(self, wid):
        out = subprocess.run(["xwininfo", "-id", wid], capture_output=True, text=True, env=self.env).stdout
        return next((l.split(":", 1)[1].strip() for l in out.splitlines() if "Map State" in l), "?")

    def close(self):
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)


class App:
    """quendral_tessard with TESSARD_FRAME_TIMES set; its standard error read all along."""

    def __init__(self, rig, build, scale):
        self.rig = rig
        self.frame = None
        self.got_frame = threading.Event()
        self.t0 = time.monotonic_ns()
        env = rig.fresh_env(scale, TESSARD_FRAME_TIMES="1", TESSARDD_PATH=build.sim)
        self.p = subprocess.Popen([build.program], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.PIPE, text=True)
        self.pid = self.p.pid
        self.service_pid = None
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.p.stderr:
            if line.startswith("TESSARD_FRAME_TIMES "):
                fields = dict(f.split("=", 1) for f in line.split()[1:])
                self.frame = {k: (int(v) - self.t0) / 1e6 for k, v in fields.items()}
                self.got_frame.set()

    def wait_connected(self, timeout=60):
        """{first, connected}: ms from the process's start."""
        if not self.got_frame.wait(timeout):
            self.stop()
            sys.exit("quendral_tessard: no connected frame within %d s" % timeout)
        return self.frame

    def service(self):
        for _ in range(200):
            try:
                with open("/proc/%d/task/%d/children" % (self.pid, self.pid)) as f:
                    for child in f.read().split():
                        with open("/proc/%s/comm" % child) as c:
                            if c.read().strip().startswith("tessardd"):
                                self.service_pid = int(child)
                                return self.service_pid
            except OSError:
                pass
            time.sleep(0.05)
        sys.exit("quendral_tessard: no service child")

    def window(self):
        for _ in range(200):
            ids = self.rig.xdotool("search", "--onlyvisible", "--name", "^Quendral Tessard$").split()
            if ids:
                return ids[0]
            time.sleep(0.05)
        sys.exit("quendral_tessard: no visible window")

    def stop(self):
        if self.service_pid is None:
            try:
                self.service()
            except SystemExit:
                pass
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(20)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.reader.join(5)
        self.rig.settle([p for p in (self.pid, self.service_pid) if p])


class Anchor:
    """app_bench_anchors hello|window W H|hidden."""

    def __init__(self, rig, mode, scale, args=()):
        self.rig = rig
        self.t0 = time.monotonic_ns()
        self.p = subprocess.Popen([rig.anchors, mode, *map(str, args)], env=rig.fresh_env(scale), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.pid = self.p.pid
        self.line = self.p.stdout.readline()
        if not self.line:
            sys.exit("app_bench_anchors %s: no first line" % mode)

    def stop(self):
        end_by_input(self.p)
        self.rig.settle([self.pid])


class Sim:
    """tessardd-sim with the demo scenario, on its own: start to its ready line."""

    def __init__(self, rig):
        self.rig = rig
        t0 = time.monotonic_ns()
        self.p = subprocess.Popen([rig.sim], env=rig.fresh_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True)
        line = self.p.stdout.readline()
        self.ready_ms = (time.monotonic_ns() - t0) / 1e6
        m = re.match(r"TESSARD_READY port=(\d+) token=(\S+)", line)
        if not m:
            self.p.kill()
            sys.exit("tessardd-sim: bad ready line %r" % line)
        self.port, self.token = m.group(1), m.group(2)

    def stop(self, others=()):
        end_by_input(self.p)
        self.rig.settle([self.p.pid, *others])


class StreamAnchor:
    """app_bench_stream_anchor against a Sim: the bare client of the app's stream, reading it from
    one completion queue ("queue", as the app does) or through grpc's callback API ("callback")."""

    def __init__(self, rig, sim, mode):
        self.p = subprocess.Popen([rig.stream_anchor, sim.port, sim.token, mode], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.pid = self.p.pid
        if self.p.stdout.readline().strip() != "ready":
            self.p.kill()
            sys.exit("app_bench_stream_anchor: no first item: %s" % self.p.stderr.read())

    def counts(self):
        """(items, message bytes) so far."""
        self.p.stdin.write("count\n")
        self.p.stdin.flush()
        items, size = self.p.stdout.readline().split()
        return int(items), int(size)

    def stop(self):
        end_by_input(self.p)


def end_by_input(p):
    """Ends a program that runs until its standard input ends."""
    p.stdin.close()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def table(title, head, rows, note=None):
    print("\n" + title)
    if note:
        print("   " + note)
    widths = [max(len(str(r[i])) for r in [head] + rows) for i in range(len(head))]
    for r in [head] + rows:
        print("  ".join(("%-*s" if i == 0 else "%*s") % (widths[i], r[i]) for i in range(len(head))))
    sys.stdout.flush()


def in_turn(builds, r):
    """The builds in the order of round r: A B, then B A."""
    return list(builds) if r % 2 == 0 else list(builds)[::-1]


# ---- 1. CPU ----

def cpu_app_round(rig, build, scale, seconds, res, centres):
    app = App(rig, build, scale)
    app.wait_connected()
    service = app.service()
    wid = app.window()
    time.sleep(3.0)  # the stream and the chart are under way

    def unmap():
        rig.xdotool("windowunmap", "--sync", wid)
        if rig.map_state(wid) != "IsUnMapped":
            sys.exit("the window did not unmap (map state %s)" % rig.map_state(wid))
        time.sleep(2.0)

    for state in STATES:
        if state == "window unmapped":
            unmap()
        elif state == "pedals page, window unmapped":
            # Back on screen, the pedals page by a click on its sidebar entry, then off screen.
            rig.xdotool("windowmap", "--sync", wid)
            time.sleep(1.0)
            geometry = rig.xdotool("getwindowgeometry", wid)
            x0, y0 = [int(v) for v in geometry.split("Position:")[1].split()[0].split(",")]
            x, y = centres[1]
            rig.xdotool("mousemove", "--sync", str(x0 + x), str(y0 + y))
            rig.xdotool("click", "1")
            time.sleep(2.0)
            unmap()
        w = Window([app.pid, service, rig.xvfb.pid], connections_of=app.pid).run(seconds)
        cpu = {g: 0.0 for g in GROUPS}
        wake = {g: 0.0 for g in GROUPS}
        for tid, (name, pct, wps) in w.per_thread(app.pid).items():
            g = app_group(app.pid, tid, name)
            cpu[g] += pct
            wake[g] += wps
        row = res.setdefault(state, {})
        for g in GROUPS:
            row.setdefault("cpu " + g, []).append(cpu[g])
            row.setdefault("wake " + g, []).append(wake[g])
        row.setdefault("cpu app", []).append(w.total(app.pid))
        row.setdefault("wake app", []).append(w.wakeups(app.pid))
        row.setdefault("cpu service", []).append(w.total(service))
        row.setdefault("cpu X server", []).append(w.total(rig.xvfb.pid))
        row.setdefault("received per s", []).append(w.conn["bytes_received"] / w.dt)
        row.setdefault("sends per s", []).append(w.conn["data_segs_out"] / w.dt)
        print("cpu, %s at scale %s, %s: app %.2f %%, %.0f wake-ups/s; load %s"
              % (build.label, scale, state, row["cpu app"][-1], row["wake app"][-1], load()), flush=True)
    app.stop()


def cpu_stream_anchor_round(rig, seconds, mode, res):
    sim = Sim(rig)
    client = StreamAnchor(rig, sim, mode)
    time.sleep(3.0)
    items0, bytes0 = client.counts()
    w = Window([client.pid, sim.p.pid], connections_of=client.pid).run(seconds)
    items1, bytes1 = client.counts()
    items = items1 - items0
    res.setdefault("cpu", []).append(w.total(client.pid))
    res.setdefault("wake", []).append(w.wakeups(client.pid))
    res.setdefault("items per s", []).append(items / w.dt)
    res.setdefault("message bytes per item", []).append((bytes1 - bytes0) / max(items, 1))
    res.setdefault("received per item", []).append(w.conn["bytes_received"] / max(items, 1))
    res.setdefault("sends per item", []).append(w.conn["data_segs_out"] / max(items, 1))
    res.setdefault("cpu service", []).append(w.total(sim.p.pid))
    print("cpu, the bare stream client (%s): %.2f %%, %.0f wake-ups/s, %.1f items/s; load %s"
          % (mode, res["cpu"][-1], res["wake"][-1], res["items per s"][-1], load()), flush=True)
    client.stop()
    sim.stop([client.pid])


def cpu_hidden_round(rig, scale, seconds, res):
    hidden = Anchor(rig, "hidden", scale)
    w = Window([hidden.pid]).run(seconds)
    res.setdefault("cpu", []).append(w.total(hidden.pid))
    res.setdefault("wake", []).append(w.wakeups(hidden.pid))
    hidden.stop()


BARE_MODES = ["queue", "callback"]


def bare_per_item(res, key):
    """A bare client's CPU (ms) or wake-ups per item, the median of its rounds."""
    scale = 10.0 if key == "cpu" else 1.0  # % of a core per item/s is 10 ms per item
    return median([v / i for v, i in zip(res[key], res["items per s"])]) * scale


def part_cpu(rig, builds, a, summary):
    since = len(rig.settles)
    loads = [load()]
    apps = {(b.label, s): {} for b in builds for s in a.scales}
    bares, hidden = {m: {} for m in BARE_MODES}, {s: {} for s in a.scales}
    # Where the sidebar's entries are, for the device page's state.
    centres = {s: sidebar(run_ui(rig, builds[0], s, 1, "none")) for s in a.scales}
    for r in range(a.rounds):
        for s in a.scales:
            for b in in_turn(builds, r):
                cpu_app_round(rig, b, s, a.seconds, apps[(b.label, s)], centres[s])
            cpu_hidden_round(rig, s, a.seconds, hidden[s])
        for m in in_turn(BARE_MODES, r):
            cpu_stream_anchor_round(rig, a.seconds, m, bares[m])
        loads.append(load())
    # The app's items at the bare client's size on the wire (the same scenario, the same stream).
    bare = bares["queue"]
    per_item = median(bare["received per item"])
    cols = list(apps)
    head = ["figure"] + ["%s, scale %s" % c for c in cols]
    for state in STATES:
        rows = []
        for kind, unit in (("cpu", "% of a core"), ("wake", "wake-ups/s")):
            digits = 2 if kind == "cpu" else 0
            rows.append(["app, all threads: " + unit] + [spread(apps[c][state][kind + " app"], digits) for c in cols])
            for g in GROUPS:
                rows.append(["  " + g] + [spread(apps[c][state]["%s %s" % (kind, g)], digits) for c in cols])
        rows.append(["service, % of a core"] + [spread(apps[c][state]["cpu service"]) for c in cols])
        rows.append(["X server, % of a core"] + [spread(apps[c][state]["cpu X server"]) for c in cols])
        rows.append(["anchor: hidden Qt window, % / wake-ups/s"] +
                    ["%.3f / %.1f" % (median(hidden[c[1]]["cpu"]), median(hidden[c[1]]["wake"])) for c in cols])
        for m in BARE_MODES:
            rows.append(["anchor: bare stream client (%s), %% / wake-ups/s" % m] +
                        ["%.2f / %.0f" % (median(bares[m]["cpu"]), median(bares[m]["wake"])) for _ in cols])
        table("1. %s: %.0f s per round, %d rounds (median (min–max)); load average %s"
              % (state, a.seconds, a.rounds, " → ".join(loads)), head, rows, rig.settle_note(since))

    # The stream's cost per item, home page (the stream is the same unmapped).
    live = STATES[0]
    rows = []

    def item_rate(c):
        return [x / per_item for x in apps[c][live]["received per s"]]

    def per(c, key):
        return [v / i for v, i in zip(apps[c][live][key], item_rate(c))]

    rows.append(["items per second"] + ["%.1f" % median(item_rate(c)) for c in cols] +
                ["%.1f" % median(bares[m]["items per s"]) for m in BARE_MODES])
    rows.append(["grpc threads: CPU ms per item"] + ["%.3f" % (median(per(c, "cpu grpc threads")) * 10) for c in cols] +
                ["%.3f" % bare_per_item(bares[m], "cpu") for m in BARE_MODES])
    rows.append(["grpc threads: wake-ups per item"] + ["%.2f" % median(per(c, "wake grpc threads")) for c in cols] +
                ["%.2f" % bare_per_item(bares[m], "wake") for m in BARE_MODES])
    rows.append(["sends (data segments out) per item"] + ["%.2f" % median(per(c, "sends per s")) for c in cols] +
                ["%.2f" % median(bares[m]["sends per item"]) for m in BARE_MODES])
    table("1b. the stream, per item on the home page (%.0f message bytes, %.0f bytes on the wire per item)"
          % (median(bare["message bytes per item"]), per_item),
          ["figure"] + ["%s, scale %s" % c for c in cols] + ["bare client (%s)" % m for m in BARE_MODES], rows)

    bare_cpu, bare_wake = median(bare["cpu"]), median(bare["wake"])
    for c in cols:
        lv, off = apps[c][live], apps[c][STATES[1]]
        summary.setdefault(c, {})
        summary[c]["cpu_live"] = "%.1f %% (UI %.1f, Qt pool %.1f, grpc %.1f)" % (
            median(lv["cpu app"]), median(lv["cpu UI thread"]), median(lv["cpu Qt's thread pool"]),
            median(lv["cpu grpc threads"]))
        summary[c]["wake_live"] = "%.0f (UI %.0f, Qt pool %.0f, grpc %.0f)" % (
            median(lv["wake app"]), median(lv["wake UI thread"]), median(lv["wake Qt's thread pool"]),
            median(lv["wake grpc threads"]))
        summary[c]["unmapped"] = "%.2f %% (all %.2f %%)" % (median(off["cpu app"]) - bare_cpu, median(off["cpu app"]))
        page = apps[c][STATES[2]]
        summary[c]["unmapped_page"] = "%.2f %% (all %.2f %%, UI %.0f wake-ups/s)" % (
            median(page["cpu app"]) - bare_cpu, median(page["cpu app"]), median(page["wake UI thread"]))
        summary[c]["stream"] = "%.3f ms, %.2f wake-ups, %.2f sends" % (
            median(per(c, "cpu grpc threads")) * 10, median(per(c, "wake grpc threads")),
            median(per(c, "sends per s")))
    summary["anchor"].update(
        cpu_live="bare grpc++ client on the same stream %.2f %% (callback API %.2f %%)" % (
            bare_cpu, median(bares["callback"]["cpu"])),
        wake_live="the bare client %.0f/s (callback API %.0f/s)" % (bare_wake, median(bares["callback"]["wake"])),
        unmapped="bare client %.2f %%, hidden Qt window %s %%" % (
            bare_cpu, " / ".join("%.3f" % median(hidden[s]["cpu"]) for s in a.scales)),
        unmapped_page="bare client %.2f %%" % bare_cpu,
        stream="; ".join("bare client (%s) %.3f ms, %.2f wake-ups, %.2f sends" % (
            m, bare_per_item(bares[m], "cpu"), bare_per_item(bares[m], "wake"), median(bares[m]["sends per item"]))
            for m in BARE_MODES))
    summary["loads"]["cpu"] = " → ".join(loads)


# ---- 2. start ----

def part_start(rig, builds, a, summary):
    since = len(rig.settles)
    loads = [load()]
    res = {(b.label, s): {"first": [], "connected": [], "spawn": []} for b in builds for s in a.scales}
    hello = {s: [] for s in a.scales}
    sized = {s: {"first": [], "taken": []} for s in a.scales}
    ready = []
    for i in range(a.starts + 1):  # the first round warms the page cache
        for s in a.scales:
            for b in in_turn(builds, i):
                app = App(rig, b, s)
                f = app.wait_connected()
                service = app.service()
                spawn_ms = (start_ticks(service) - start_ticks(app.pid)) * 1000.0 / TICKS
                app.stop()
                if i:
                    res[(b.label, s)]["first"].append(f["first"])
                    res[(b.label, s)]["connected"].append(f["connected"])
                    res[(b.label, s)]["spawn"].append(spawn_ms)
            h = Anchor(rig, "hello", s)
            hello_ms = (int(h.line.split()[1]) - h.t0) / 1e6
            h.stop()
            if i:
                hello[s].append(hello_ms)
            w = Anchor(rig, "window", s, APP_WINDOW)
            taken = w.p.stdout.readline()
            if not taken.startswith("HELLO_TAKEN "):
                sys.exit("app_bench_anchors window: no second line")
            first_ms, taken_ms = ((int(l.split()[1]) - w.t0) / 1e6 for l in (w.line, taken))
            w.stop()
            if i:
                sized[s]["first"].append(first_ms)
                sized[s]["taken"].append(taken_ms)
        sim = Sim(rig)
        sim.stop()
        if i:
            ready.append(sim.ready_ms)
    loads.append(load())
    cols = list(res)
    stat = lambda xs: "%.0f / %.0f" % (median(xs), p90(xs))  # noqa: E731
    rows = [
        ["start → first frame of the connected home page"] + [stat(res[c]["connected"]) for c in cols],
        ["start → first frame (window mapped, the start screen)"] + [stat(res[c]["first"]) for c in cols],
        ["start → service child started (10 ms steps)"] + [stat(res[c]["spawn"]) for c in cols],
        ["anchor: Qt hello window, start → first frame"] + [stat(hello[c[1]]) for c in cols],
        ["anchor: the same window at the app's size %d×%d, start → first frame" % APP_WINDOW]
        + [stat(sized[c[1]]["first"]) for c in cols],
        ["anchor: that window, start → its first frame taken in by the X server"]
        + [stat(sized[c[1]]["taken"]) for c in cols],
        ["anchor: tessardd-sim (app_demo.json), start → ready line"] + [stat(ready) for c in cols],
    ]
    table("2. start, ms, median / p90 of %d starts each, in turn, after one warm-up; load average %s"
          % (a.starts, " → ".join(loads)), ["figure"] + ["%s, scale %s" % c for c in cols], rows,
          rig.settle_note(since))
    for c in cols:
        mapped, plain = median(res[c]["first"]), median(hello[c[1]])
        connected, service = median(res[c]["connected"]), median(ready)
        summary.setdefault(c, {})
        summary[c]["mapped"] = "%.0f ms (%.2f× the plain window)" % (mapped, mapped / plain)
        summary[c]["connected"] = "%.0f ms (%+.0f ms beyond plain + service)" % (connected, connected - plain - service)
        summary[c]["spawn"] = "%.0f ms" % median(res[c]["spawn"])
        window = median(sized[c[1]]["first"])
        summary[c]["mapped_sized"] = "%.0f ms (%.2f× that window)" % (mapped, mapped / window)
        summary[c]["connected_sized"] = "%.0f ms (%+.0f ms beyond that window + service)" % (
            connected, connected - window - service)
    summary["anchor"]["mapped"] = "plain Qt window " + " / ".join("%.0f" % median(hello[s]) for s in a.scales) + " ms"
    summary["anchor"]["connected"] = ("plain window %s + service start to ready %.0f ms"
                                      % (" / ".join("%.0f" % median(hello[s]) for s in a.scales), median(ready)))
    summary["anchor"]["mapped_sized"] = ("plain window of the app's size " + " / ".join(
        "%.0f" % median(sized[s]["first"]) for s in a.scales) + " ms (taken in by the X server: " + " / ".join(
        "%.0f" % median(sized[s]["taken"]) for s in a.scales) + " ms)")
    summary["anchor"]["connected_sized"] = ("that window %s + service start to ready %.0f ms"
                                            % (" / ".join("%.0f" % median(sized[s]["first"]) for s in a.scales),
                                               median(ready)))
    summary["loads"]["start"] = " → ".join(loads)


# ---- 3. UI thread ----

def run_ui(rig, build, scale, rounds, parts=None):
    before = load()
    p = subprocess.Popen([build.ui, str(rounds)] + ([parts] if parts else []), env=rig.fresh_env(scale, TESSARDD_PATH=build.sim),
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    # The service it starts ends with it; the settle waits for that one too.
    children = set()
    watching = threading.Event()

    def watch():
        while not watching.wait(0.1):
            children.update(children_of(p.pid))

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    try:
        out, err = p.communicate(timeout=1800)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    watching.set()
    watcher.join()
    rig.settle([p.pid, *children])
    line = next((l for l in out.splitlines() if l.startswith("RESULT ")), None)
    if p.returncode != 0 or not line:
        sys.exit("app_ui_bench (%s) at scale %s failed (%d): %s" % (build.label, scale, p.returncode, err[-2000:]))
    result = json.loads(line[len("RESULT "):])
    result["load"] = "%s → %s" % (before, load())
    return result


def samples(result):
    """The UI bench's samples as {figure: [(page or None, wall ms, cpu ms or None)]}."""
    out = {}
    for key in ("pageFirstShow", "pageSwitch", "pageRepaint"):
        out[key] = [(page, s[0], s[1]) for page, s in result[key]]
    for key in ("chartRepaint", "chartCached", "wheelStep", "channelStep"):
        out[key] = [(None, s[0], s[1]) for s in result[key]]
    out["themeClick"] = [(page, wall, cpu) for page, wall, cpu in result["themeClick"]]
    out["fadeWork"] = [(page, work, None) for page, work, _ in result["fadeFrames"]]
    out["fadePaint"] = [(page, paint, None) for page, _, paint in result["fadeFrames"]]
    out["languageDe"] = [(None, s[0], s[1]) for a, b, s in result["language"] if "ja" not in (a, b)]
    out["languageJa"] = [(None, s[0], s[1]) for a, b, s in result["language"] if "ja" in (a, b)]
    return out


def walls(rows, page=None):
    return [wall for p, wall, _ in rows if page is None or p == page]


def cpus(rows):
    return [cpu for _, _, cpu in rows]


def part_ui(rig, builds, a, summary):
    since = len(rig.settles)
    results = {}
    for i, s in enumerate(a.scales):
        for b in in_turn(builds, i):
            results[(b.label, s)] = run_ui(rig, b, s, a.ui_rounds)
    for c, r in results.items():
        if not r.get("drainPaints"):
            print("warning: %s at scale %s: the repaint did not come with the posted events; times lack the paint" % c)
    cols = list(results)
    data = {c: samples(r) for c, r in results.items()}

    def stat(values, digits=1):
        return "%.*f / %.*f" % (digits, median(values), digits, p90(values))

    def row(label, key, page=None, digits=1, of=walls):
        return [label] + [stat(of(data[c][key], page) if page is not None else of(data[c][key]), digits)
                          for c in cols]

    def over16(c):
        frames = walls(data[c]["fadeWork"])
        return "%d / %d / %d" % (sum(1 for f in frames if f > 16), len(frames), results[c]["fades"])

    def rss(c):
        r = results[c]
        return "%.1f / %.1f / %.1f" % (r["rssAfterAllPagesKib"] / 1024, r["rssAfterAllPagesTwiceKib"] / 1024,
                                       r["rssEndKib"] / 1024)

    rows = [
        row("page switch (sidebar click)", "pageSwitch"),
        row("  its UI thread CPU", "pageSwitch", of=cpus),
        row("  first showing of a page", "pageFirstShow"),
        row("  anchor: full repaint of the page", "pageRepaint"),
        row("theme click handler", "themeClick"),
        row("theme-fade frame, UI work (tick + paint)", "fadeWork"),
        row("  its paint", "fadePaint"),
        ["  frames over 16 ms / frames / fades"] + [over16(c) for c in cols],
        row("language switch, en <-> de (settings page)", "languageDe"),
        row("language switch, en <-> ja", "languageJa"),
        row("colour change: wheel drag step (LED 6)", "wheelStep"),
        row("colour change: R step (LED 6)", "channelStep"),
        row("  anchor: full repaint of the button box page", "pageRepaint", page=3),
        row("home chart repaint (%dx%d)" % tuple(results[cols[0]]["chartSize"]), "chartRepaint", digits=2),
        row("  anchor: the chart drawn from a cached image", "chartCached", digits=3),
        ["RSS after all pages / twice / at the end, MB"] + [rss(c) for c in cols],
    ]
    table("3. UI thread, ms, median / p90, %d rounds; the action and the events it posts, paint and flush included;"
          " load average: %s" % (a.ui_rounds, ", ".join("%s scale %s %s" % (c + (results[c]["load"],)) for c in cols)),
          ["figure"] + ["%s, scale %s" % c for c in cols], rows, rig.settle_note(since))
    per_page = [[name] + ["%.1f / %.1f | %.1f | %.1f" % (
        median(walls(data[c]["pageSwitch"], i)), p90(walls(data[c]["pageSwitch"], i)),
        median(walls(data[c]["pageFirstShow"], i)), median(walls(data[c]["pageRepaint"], i))) for c in cols]
        for i, name in enumerate(PAGES)]
    table("   per page: switch median / p90 | first showing | full repaint, ms",
          ["page"] + ["%s, scale %s" % c for c in cols], per_page)

    for c in cols:
        d = data[c]
        frames = walls(d["fadeWork"])
        summary.setdefault(c, {})
        summary[c]["page"] = "%.1f ms (median %.1f; first showing p90 %.0f)" % (
            p90(walls(d["pageSwitch"])), median(walls(d["pageSwitch"])), p90(walls(d["pageFirstShow"])))
        summary[c]["fade"] = "%.1f %% (%d of %d)" % (
            100.0 * sum(1 for f in frames if f > 16) / max(len(frames), 1), sum(1 for f in frames if f > 16),
            len(frames))
        summary[c]["language"] = "%.0f ms (p90 %.0f; en <-> ja %.0f)" % (
            median(walls(d["languageDe"])), p90(walls(d["languageDe"])), median(walls(d["languageJa"])))
        summary[c]["colour"] = "wheel %.1f, R %.1f ms" % (median(walls(d["wheelStep"])),
                                                          median(walls(d["channelStep"])))
        summary[c]["chart"] = "%.2f ms (cached image %.3f)" % (median(walls(d["chartRepaint"])),
                                                               median(walls(d["chartCached"])))
    summary["anchor"]["page"] = "full repaint " + " / ".join(
        "%.1f" % median(walls(data[c]["pageRepaint"])) for c in cols) + " ms"
    summary["anchor"]["colour"] = "full repaint of the page " + " / ".join(
        "%.1f" % median(walls(data[c]["pageRepaint"], 3)) for c in cols) + " ms"
    summary["loads"]["ui"] = ", ".join(results[c]["load"] for c in cols)
    return results


# ---- 4. RSS ----

def sidebar(result):
    """The sidebar entries' centres in the window, in the X server's pixels."""
    dpr = result.get("dpr", 1)
    return [(round(x * dpr), round(y * dpr)) for x, y in result["sidebar"]]


def part_rss(rig, builds, a, summary, centres):
    since = len(rig.settles)
    loads = [load()]
    keys = ["home only", "after all pages", "after all pages twice", "VmHWM at the end"]
    res = {(b.label, s): {k: [] for k in keys} for b in builds for s in a.scales}
    for r in range(a.rounds):
        for s in a.scales:
            for b in in_turn(builds, r):
                app = App(rig, b, s)
                app.wait_connected()
                wid = app.window()
                geometry = rig.xdotool("getwindowgeometry", wid)
                x0, y0 = [int(v) for v in geometry.split("Position:")[1].split()[0].split(",")]
                time.sleep(2.0)
                out = res[(b.label, s)]
                out["home only"].append(rss_kib(app.pid)["VmRSS"])
                for key in ("after all pages", "after all pages twice"):
                    for i in [1, 2, 3, 4, 5, 6, 7, 0]:
                        x, y = centres[s][i]
                        rig.xdotool("mousemove", "--sync", str(x0 + x), str(y0 + y))
                        rig.xdotool("click", "1")
                        time.sleep(1.0)
                    time.sleep(1.0)
                    out[key].append(rss_kib(app.pid)["VmRSS"])
                out["VmHWM at the end"].append(rss_kib(app.pid)["VmHWM"])
                app.stop()
        loads.append(load())
    cols = list(res)
    rows = [[k] + ["%.1f" % (median(res[c][k]) / 1024) for c in cols] for k in keys]
    table("4. RSS of quendral_tessard (sidebar clicks, 1 s per page), MB, median of %d rounds; load average %s"
          % (a.rounds, " → ".join(loads)), ["figure"] + ["%s, scale %s" % c for c in cols], rows,
          rig.settle_note(since))
    for c in cols:
        summary.setdefault(c, {})["rss"] = "%.1f MB, twice %.1f MB" % (
            median(res[c]["after all pages"]) / 1024, median(res[c]["after all pages twice"]) / 1024)
    summary["loads"]["rss"] = " → ".join(loads)


# ---- the summary ----

FIGURES = [
    ("home page, all app threads", "cpu_live", "≤ 3 % in all; UI thread + pool ≤ 1.5 %", "cpu"),
    ("wake-ups per second, home page", "wake_live", "≤ 150 in all", "cpu"),
    ("window unmapped, beyond the bare client", "unmapped", "≤ 0.3 %", "cpu"),
    ("window unmapped on the pedals page, beyond the bare client", "unmapped_page", "≤ 0.3 %", "cpu"),
    ("the stream, per item: grpc CPU, wake-ups, sends", "stream", "—", "cpu"),
    ("start → window mapped (first frame)", "mapped", "≤ 1.3× the plain window", "start"),
    ("start → connected home frame", "connected", "≤ plain window + service + 80 ms", "start"),
    ("start → window mapped, beside a plain window of the app's size", "mapped_sized", "≤ 1.3× that window",
     "start"),
    ("start → connected home frame, beside that window", "connected_sized", "≤ that window + service + 80 ms",
     "start"),
    ("start → service child started", "spawn", "—", "start"),
    ("page switch p90", "page", "≤ 16 ms", "ui"),
    ("theme-fade frames over 16 ms", "fade", "none", "ui"),
    ("language switch, en <-> de", "language", "≤ 50 ms", "ui"),
    ("colour change (wheel step, R step)", "colour", "≤ 16 ms", "ui"),
    ("home chart repaint", "chart", "—", "ui"),
    ("RSS after all pages", "rss", "≤ 90 MB, no growth", "rss"),
]


def print_summary(builds, a, summary):
    cols = [(b.label, s) for b in builds for s in a.scales]
    print("\n| figure | " + " | ".join("%s, scale %s" % c for c in cols) + " | anchor | goal | load average |")
    print("|---" * (len(cols) + 4) + "|")
    for name, key, goal, part in FIGURES:
        if not any(key in summary.get(c, {}) for c in cols):
            continue
        print("| %s | %s | %s | %s | %s |" % (
            name, " | ".join(summary.get(c, {}).get(key, "—") for c in cols), summary["anchor"].get(key, "—"), goal,
            summary["loads"].get(part, "—")))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="the build dir (configured with -DTESSARD_BUILD_BENCH=ON)")
    ap.add_argument("--baseline", help="a second build dir, run in turn with the first")
    ap.add_argument("--seconds", type=float, default=60.0, help="CPU: seconds per state and round")
    ap.add_argument("--rounds", type=int, default=3, help="CPU and RSS: rounds, a fresh start each")
    ap.add_argument("--starts", type=int, default=10, help="start: starts of each program")
    ap.add_argument("--ui-rounds", type=int, default=5, help="UI thread: rounds of every action")
    ap.add_argument("--scales", default="1,2", help="QT_SCALE_FACTOR values")
    ap.add_argument("--parts", default="cpu,start,ui,rss")
    a = ap.parse_args()
    a.scales = [int(s) if float(s).is_integer() else float(s) for s in a.scales.split(",")]
    parts = a.parts.split(",")
    builds = [Build("this build", a.build)]
    if a.baseline:
        builds.append(Build("baseline", a.baseline))
    rig = Rig(builds[0])
    summary = {"anchor": {}, "loads": {}}
    print("%d cores; load average %s, run queue %.0f at the start; Xvfb %s, no window manager; builds: %s"
          % (os.cpu_count(), load(), rig.calm, SCREEN, ", ".join("%s %s" % (b.label, b.dir) for b in builds)))
    try:
        if "cpu" in parts:
            part_cpu(rig, builds, a, summary)
        if "start" in parts:
            part_start(rig, builds, a, summary)
        centres = None
        if "ui" in parts:
            results = part_ui(rig, builds, a, summary)
            centres = {s: sidebar(results[(builds[0].label, s)]) for s in a.scales}
        if "rss" in parts:
            if centres is None:
                centres = {s: sidebar(run_ui(rig, builds[0], s, 1)) for s in a.scales}
            part_rss(rig, builds, a, summary, centres)
    finally:
        rig.close()
    print_summary(builds, a, summary)


if __name__ == "__main__":
    main()
