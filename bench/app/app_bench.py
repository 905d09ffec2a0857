"""The desktop app's speed as its user meets it: build/stage/app/quendral_tessard (data/app.so)
under Xvfb (-displayfd, 2800x1600, no window manager) against tessardd-sim with
daemon/sim/scenarios/app_demo.json, each figure beside its anchor, medians over rounds, the load
average beside every table.
1. CPU of the app on the home page with live telemetry, then with its window unmapped (xdotool
   windowunmap: without a window manager the iconify request changes nothing, the map state is
   checked), SECONDS each per round, a fresh start per round: every thread's run time from
   /proc/<pid>/task/*/schedstat (nanoseconds; sampled every second so a thread that ends keeps
   what it ran), split by thread name (the UI thread, Qt's thread pool "Thread (pooled)" that
   shares the raster fills, the X event reader, grpc's threads), the process's utime + stime
   (dead threads included, 10 ms steps) as a check; beside it the service child, the X server, and
   a hidden Qt window (app_bench_anchors hidden) over the same seconds.
2. Start to the first frame of the connected home page: process start to the line the root view
   writes with TESSARD_FRAME_TIMES set (its first frame and its first frame once the start screen
   is connected, both when drawn); the service child's start after the app's (/proc starttime,
   10 ms steps); beside them a Qt hello window's start to its first frame (app_bench_anchors
   hello) and tessardd-sim's own start to its ready line, the three started in turn.
3. UI-thread time per page switch, theme-fade frame (and the theme click), language switch and
   button box colour change (wheel drag step, R step, LED 6 picked), at QT_SCALE_FACTOR 1 and 2,
   beside a full repaint of the same page: app_ui_bench (the root view in a real window, built
   from the app's static libraries); median and p90.
4. RSS of the program after every page has been shown (sidebar clicks through xdotool), and
   after showing them all a second time.
Usage: app_bench.py --build DIR [--seconds S=60] [--rounds R=3] [--starts N=10] [--ui-rounds K=5]
                    [--parts cpu,start,ui,rss]
Quick run: app_bench.py --build build --seconds 10 --rounds 1 --starts 3 --ui-rounds 1
The machine is shared: a table whose load average was above 3 is worth running again."""
import argparse
import json
import math
import os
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
PAGES = ["home", "pedals", "handbrake", "button box", "wheel hub", "haptics", "LED controller", "settings"]
TICKS = os.sysconf("SC_CLK_TCK")


def load():
    return "%.1f" % os.getloadavg()[0]


def median(xs):
    return statistics.median(xs) if xs else float("nan")


def p90(xs):
    s = sorted(xs)
    return s[max(0, math.ceil(0.9 * len(s)) - 1)] if s else float("nan")


def threads(pid):
    """{tid: (name, run ns)} of the process's threads now."""
    out = {}
    try:
        tids = os.listdir("/proc/%d/task" % pid)
    except OSError:
        return out
    for tid in tids:
        try:
            with open("/proc/%d/task/%s/comm" % (pid, tid)) as f:
                name = f.read().strip()
            with open("/proc/%d/task/%s/schedstat" % (pid, tid)) as f:
                out[int(tid)] = (name, int(f.read().split()[0]))
        except (OSError, ValueError, IndexError):
            pass  # a thread that just ended
    return out


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime, dead threads included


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


class RunTime:
    """Run time of processes' threads over a window, sampled every second so that a thread that
    ends in between keeps what it had run at the last sample."""

    def __init__(self, pids):
        self.pids = pids
        self.first = {p: threads(p) for p in pids}
        self.last = {p: dict(v) for p, v in self.first.items()}
        self.t0 = time.monotonic()
        self.ticks0 = {p: cpu_ticks(p) for p in pids}

    def sample(self):
        for p in self.pids:
            self.last[p].update(threads(p))

    def run(self, seconds):
        end = self.t0 + seconds
        while time.monotonic() < end:
            time.sleep(min(1.0, max(0.0, end - time.monotonic())))
            self.sample()
        self.dt = time.monotonic() - self.t0
        self.ticks1 = {p: cpu_ticks(p) for p in self.pids}
        return self

    def per_thread(self, pid):
        """{tid: (name, % of a core)}"""
        first = self.first[pid]
        return {tid: (name, 100.0 * (ns - first.get(tid, (name, 0))[1]) / 1e9 / self.dt)
                for tid, (name, ns) in self.last[pid].items()}

    def total(self, pid):
        return sum(v for _, v in self.per_thread(pid).values())

    def ticks(self, pid):
        return 100.0 * (self.ticks1[pid] - self.ticks0[pid]) / TICKS / self.dt


class Rig:
    """One Xvfb and the environment every program here runs in."""

    def __init__(self, build):
        self.build = build
        self.program = os.path.join(build, "stage", "app", "quendral_tessard")
        self.sim = os.path.join(build, "daemon", "sim", "tessardd-sim")
        self.ui = os.path.join(build, "bench", "app", "app_ui_bench")
        self.anchors = os.path.join(build, "bench", "app", "app_bench_anchors")
        for f in (self.program, self.sim, self.ui, self.anchors):
            if not os.access(f, os.X_OK):
                sys.exit("not built: %s (cmake --build %s --target bench_app)" % (f, build))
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
                        TESSARDD_PATH=self.sim, TESSARD_SIM_SCENARIO=SCENARIO)
        self.homes = 0

    def fresh_env(self, **extra):
        """The environment with folders of its own (settings, cache, data), as on a first start."""
        self.homes += 1
        home = os.path.join(self.tmp, "home%d" % self.homes)
        env = dict(self.env, XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_CACHE_HOME=os.path.join(home, "cache"),
                   XDG_DATA_HOME=os.path.join(home, "data"))
        env.update(extra)
        return env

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

    def __init__(self, rig, env=None):
        self.rig = rig
        self.frame = None
        self.got_frame = threading.Event()
        self.t0 = time.monotonic_ns()
        self.p = subprocess.Popen([rig.program], env=env or rig.fresh_env(TESSARD_FRAME_TIMES="1"),
                                  stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                  text=True)
        self.pid = self.p.pid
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
                                return int(child)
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
        if self.p.poll() is None:
            self.p.send_signal(signal.SIGTERM)
            try:
                self.p.wait(20)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()
        self.reader.join(5)


class Anchor:
    def __init__(self, rig, mode):
        self.t0 = time.monotonic_ns()
        self.p = subprocess.Popen([rig.anchors, mode], env=rig.fresh_env(), stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.pid = self.p.pid
        self.line = self.p.stdout.readline()
        if not self.line:
            sys.exit("app_bench_anchors %s: no first line" % mode)

    def stop(self):
        self.p.stdin.close()
        try:
            self.p.wait(10)
        except subprocess.TimeoutExpired:
            self.p.kill()
            self.p.wait()


def service_ready_ms(rig):
    """tessardd-sim with the demo scenario: start to its ready line."""
    t0 = time.monotonic_ns()
    p = subprocess.Popen([rig.sim], env=rig.fresh_env(), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL)
    line = p.stdout.readline()
    ms = (time.monotonic_ns() - t0) / 1e6
    if not line.startswith(b"TESSARD_READY "):
        p.kill()
        sys.exit("tessardd-sim: bad ready line %r" % line)
    p.stdin.close()
    try:
        p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
    return ms


def table(title, head, rows):
    print("\n" + title)
    widths = [max(len(str(r[i])) for r in [head] + rows) for i in range(len(head))]
    for r in [head] + rows:
        print("  ".join(("%-*s" if i == 0 else "%*s") % (widths[i], r[i]) for i in range(len(head))))
    sys.stdout.flush()


# ---- 1. CPU ----

def part_cpu(rig, a, summary):
    states = ["home page, live telemetry", "window unmapped"]
    groups = ["UI thread", "Qt's thread pool", "X event reader", "grpc threads", "other threads"]
    res = {s: {k: [] for k in groups + ["app", "app utime+stime", "service", "X server", "hidden Qt window"]}
           for s in states}
    loads = [load()]
    for r in range(a.rounds):
        app = App(rig)
        app.wait_connected()
        service = app.service()
        wid = app.window()
        hidden = Anchor(rig, "hidden")
        time.sleep(3.0)  # the stream and the chart settle
        for state in states:
            if state == "window unmapped":
                rig.xdotool("windowunmap", "--sync", wid)
                if rig.map_state(wid) != "IsUnMapped":
                    sys.exit("the window did not unmap (map state %s)" % rig.map_state(wid))
                time.sleep(2.0)
            rt = RunTime([app.pid, service, rig.xvfb.pid, hidden.pid]).run(a.seconds)
            split = {g: 0.0 for g in groups}
            for tid, (name, pct) in rt.per_thread(app.pid).items():
                split[app_group(app.pid, tid, name)] += pct
            for g in groups:
                res[state][g].append(split[g])
            res[state]["app"].append(rt.total(app.pid))
            res[state]["app utime+stime"].append(rt.ticks(app.pid))
            res[state]["service"].append(rt.total(service))
            res[state]["X server"].append(rt.total(rig.xvfb.pid))
            res[state]["hidden Qt window"].append(rt.total(hidden.pid))
            print("cpu round %d, %s: app %.2f %%, load %s" % (r + 1, state, res[state]["app"][-1], load()), flush=True)
        hidden.stop()
        app.stop()
        loads.append(load())
    rows = []
    for key in ["app"] + groups + ["app utime+stime", "service", "X server", "hidden Qt window"]:
        label = key if key in ("app", "service", "X server", "hidden Qt window") else "  " + key
        if key == "hidden Qt window":
            label = "anchor: a hidden Qt window"
        rows.append([label] + ["%.2f" % median(res[s][key]) for s in states])
    table("1. CPU, %% of one core, %.0f s per state, median of %d rounds (a fresh start each); load average %s"
          % (a.seconds, a.rounds, " → ".join(loads)), ["figure"] + states, rows)
    print("run time from schedstat (ns); utime+stime counts 1/%d s, one count over %.0f s is %.3f %% of a core"
          % (TICKS, a.seconds, 100.0 / TICKS / a.seconds))
    live, off = res[states[0]], res[states[1]]
    summary["cpu_live"] = ("%.1f %% of a core (UI thread %.1f %%, Qt's thread pool %.1f %%, grpc %.1f %%)"
                           % (median(live["app"]), median(live["UI thread"]), median(live["Qt's thread pool"]),
                              median(live["grpc threads"])),
                           "service %.1f %%; X server %.1f %%" % (median(live["service"]), median(live["X server"])),
                           " → ".join(loads))
    summary["cpu_unmapped"] = ("%.2f %% (UI thread %.2f %%)" % (median(off["app"]), median(off["UI thread"])),
                               "a hidden Qt window %.3f %%; service %.1f %%"
                               % (median(off["hidden Qt window"]), median(off["service"])),
                               " → ".join(loads))


# ---- 2. start ----

def part_start(rig, a, summary):
    first, connected, spawn, hello, ready = [], [], [], [], []
    loads = [load()]
    for i in range(a.starts + 1):  # the first round warms the page cache
        app = App(rig)
        f = app.wait_connected()
        service = app.service()
        spawn_ms = (start_ticks(service) - start_ticks(app.pid)) * 1000.0 / TICKS
        app.stop()
        h = Anchor(rig, "hello")
        hello_ms = (int(h.line.split()[1]) - h.t0) / 1e6
        h.stop()
        ready_ms = service_ready_ms(rig)
        if i:
            first.append(f["first"])
            connected.append(f["connected"])
            spawn.append(spawn_ms)
            hello.append(hello_ms)
            ready.append(ready_ms)
    loads.append(load())
    rows = [
        ["start → first frame of the connected home page", "%.0f" % median(connected), "%.0f" % p90(connected)],
        ["start → first frame (the start screen)", "%.0f" % median(first), "%.0f" % p90(first)],
        ["start → service child started (10 ms steps)", "%.0f" % median(spawn), "%.0f" % p90(spawn)],
        ["anchor: Qt hello window, start → first frame", "%.0f" % median(hello), "%.0f" % p90(hello)],
        ["anchor: tessardd-sim (app_demo.json), start → ready line", "%.1f" % median(ready), "%.1f" % p90(ready)],
    ]
    table("2. start, ms, %d starts each in turn after one warm-up; load average %s" % (a.starts, " → ".join(loads)),
          ["figure", "median", "p90"], rows)
    summary["start"] = ("%.0f ms (its first frame, the start screen, %.0f ms; service started at %.0f ms)"
                        % (median(connected), median(first), median(spawn)),
                        "Qt hello window %.0f ms + service start to ready %.1f ms" % (median(hello), median(ready)),
                        " → ".join(loads))


# ---- 3. UI thread ----

def run_ui(rig, scale, rounds):
    env = rig.fresh_env(QT_SCALE_FACTOR=str(scale))
    before = load()
    p = subprocess.run([rig.ui, str(rounds)], env=env, stdin=subprocess.PIPE, capture_output=True, text=True,
                       timeout=1800)
    line = next((l for l in p.stdout.splitlines() if l.startswith("RESULT ")), None)
    if p.returncode != 0 or not line:
        sys.exit("app_ui_bench at scale %s failed (%d): %s" % (scale, p.returncode, p.stderr[-2000:]))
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


def part_ui(rig, a, summary):
    results = {s: run_ui(rig, s, a.ui_rounds) for s in (1, 2)}
    for s, r in results.items():
        if not r.get("drainPaints"):
            print("warning: at scale %s the repaint did not come with the posted events; times lack the paint" % s)
    scales = list(results)
    data = {s: samples(r) for s, r in results.items()}

    def stat(values, digits=1):
        return "%.*f / %.*f" % (digits, median(values), digits, p90(values))

    def row(label, key, page=None, digits=1, of=walls):
        return [label] + [stat(of(data[s][key], page) if page is not None else of(data[s][key]), digits)
                          for s in scales]

    def over16(s):
        frames = walls(data[s]["fadeWork"])
        return "%d / %d / %d" % (sum(1 for f in frames if f > 16), len(frames), results[s]["fades"])

    def rss(s):
        r = results[s]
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
        ["  frames over 16 ms / frames / fades"] + [over16(s) for s in scales],
        row("language switch, en <-> de (settings page)", "languageDe"),
        row("language switch, en <-> ja", "languageJa"),
        row("colour change: wheel drag step (LED 6)", "wheelStep"),
        row("colour change: R step (LED 6)", "channelStep"),
        row("  anchor: full repaint of the button box page", "pageRepaint", page=3),
        row("home chart repaint (%dx%d)" % tuple(results[1]["chartSize"]), "chartRepaint", digits=2),
        row("  anchor: the chart drawn from a cached image", "chartCached", digits=3),
        ["RSS after all pages / twice / at the end, MB"] + [rss(s) for s in scales],
    ]
    table("3. UI thread, ms, median / p90, %d rounds; the action and the events it posts, paint and flush included;"
          " load average: %s" % (a.ui_rounds, ", ".join("scale %s %s" % (s, results[s]["load"]) for s in scales)),
          ["figure"] + ["QT_SCALE_FACTOR=%s" % s for s in scales], rows)
    per_page = [[name] + ["%.1f / %.1f | %.1f | %.1f" % (
        median(walls(data[s]["pageSwitch"], i)), p90(walls(data[s]["pageSwitch"], i)),
        median(walls(data[s]["pageFirstShow"], i)), median(walls(data[s]["pageRepaint"], i))) for s in scales]
        for i, name in enumerate(PAGES)]
    table("   per page: switch median / p90 | first showing | full repaint, ms",
          ["page"] + ["QT_SCALE_FACTOR=%s" % s for s in scales], per_page)

    d1, d2 = data[1], data[2]
    m = lambda d, key, page=None: median(walls(d[key], page))  # noqa: E731
    lo = "scale 1 %s; scale 2 %s" % (results[1]["load"], results[2]["load"])
    summary["colour"] = ("wheel %.0f, R %.0f ms at scale 1; wheel %.0f, R %.0f ms at QT_SCALE_FACTOR=2"
                         % (m(d1, "wheelStep"), m(d1, "channelStep"), m(d2, "wheelStep"), m(d2, "channelStep")),
                         "full repaint of the page %.0f / %.0f ms" % (m(d1, "pageRepaint", 3), m(d2, "pageRepaint", 3)),
                         lo)
    fades = []
    for s in scales:
        frames = walls(data[s]["fadeWork"])
        fades.append("scale %s: click handler %.0f ms; %d of %d fade frames over 16 ms (median %.1f, p90 %.1f ms)"
                     % (s, m(data[s], "themeClick"), sum(1 for f in frames if f > 16), len(frames), median(frames),
                        p90(frames)))
    summary["theme"] = ("; ".join(fades), "—", lo)
    summary["language"] = ("%.0f ms (p90 %.0f; en <-> ja %.0f) at scale 1; %.0f ms at scale 2"
                           % (m(d1, "languageDe"), p90(walls(d1["languageDe"])), m(d1, "languageJa"),
                              m(d2, "languageDe")), "—", lo)
    summary["page"] = ("p90 %.1f ms (median %.1f) at scale 1, median %.1f ms (p90 %.1f) at scale 2"
                       % (p90(walls(d1["pageSwitch"])), m(d1, "pageSwitch"), m(d2, "pageSwitch"),
                          p90(walls(d2["pageSwitch"]))),
                       "full repaint of the page: median %.1f / %.1f ms" % (m(d1, "pageRepaint"), m(d2, "pageRepaint")),
                       lo)
    summary["chart"] = "home chart repaint %.2f ms; drawn from a cached image %.3f ms (scale 1)" % (
        m(d1, "chartRepaint"), m(d1, "chartCached"))
    summary["ui_rss"] = "the UI bench itself: %.1f MB after all pages, %.1f MB twice (scale 1)" % (
        results[1]["rssAfterAllPagesKib"] / 1024, results[1]["rssAfterAllPagesTwiceKib"] / 1024)
    return results


# ---- 4. RSS ----

def part_rss(rig, a, summary, centres):
    loads = [load()]
    rss = {"home only": [], "after all pages": [], "after all pages twice": []}
    hwm = []
    for r in range(a.rounds):
        app = App(rig)
        app.wait_connected()
        wid = app.window()
        geometry = rig.xdotool("getwindowgeometry", wid)
        x0, y0 = [int(v) for v in geometry.split("Position:")[1].split()[0].split(",")]
        time.sleep(2.0)
        rss["home only"].append(rss_kib(app.pid)["VmRSS"])
        for key in ("after all pages", "after all pages twice"):
            for i in [1, 2, 3, 4, 5, 6, 7, 0]:
                x, y = centres[i]
                rig.xdotool("mousemove", "--sync", str(x0 + x), str(y0 + y))
                rig.xdotool("click", "1")
                time.sleep(1.0)
            time.sleep(1.0)
            rss[key].append(rss_kib(app.pid)["VmRSS"])
        hwm.append(rss_kib(app.pid)["VmHWM"])
        app.stop()
        loads.append(load())
    rows = [[k, "%.1f" % (median(v) / 1024)] for k, v in rss.items()]
    rows.append(["VmHWM at the end", "%.1f" % (median(hwm) / 1024)])
    table("4. RSS of quendral_tessard (sidebar clicks, 1 s per page), MB, median of %d rounds; load average %s"
          % (a.rounds, " → ".join(loads)), ["figure", "VmRSS"], rows)
    summary["rss"] = ("%.1f MB after all pages, %.1f MB after them all again (home only %.1f MB)"
                      % (median(rss["after all pages"]) / 1024, median(rss["after all pages twice"]) / 1024,
                         median(rss["home only"]) / 1024), summary.get("ui_rss", "—"), " → ".join(loads))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", required=True, help="the build dir (configured with -DTESSARD_BUILD_BENCH=ON)")
    ap.add_argument("--seconds", type=float, default=60.0, help="CPU: seconds per state and round")
    ap.add_argument("--rounds", type=int, default=3, help="CPU and RSS: rounds, a fresh start each")
    ap.add_argument("--starts", type=int, default=10, help="start: starts of each program")
    ap.add_argument("--ui-rounds", type=int, default=5, help="UI thread: rounds of every action")
    ap.add_argument("--parts", default="cpu,start,ui,rss")
    a = ap.parse_args()
    parts = a.parts.split(",")
    rig = Rig(os.path.abspath(a.build))
    summary = {}
    print("%d cores; load average %s at the start; Xvfb %s, no window manager" % (os.cpu_count(), load(), SCREEN))
    try:
        if "cpu" in parts:
            part_cpu(rig, a, summary)
        if "start" in parts:
            part_start(rig, a, summary)
        centres = None
        if "ui" in parts:
            centres = part_ui(rig, a, summary)[1]["sidebar"]
        if "rss" in parts:
            if centres is None:
                centres = run_ui(rig, 1, 1)["sidebar"]
            part_rss(rig, a, summary, centres)
    finally:
        rig.close()
    rows = [
        ("CPU, home page with live telemetry (app_demo.json)", "cpu_live"),
        ("CPU, window unmapped (minimised)", "cpu_unmapped"),
        ("start → first frame of the connected home page", "start"),
        ("button box colour change (wheel drag, R/G/B step)", "colour"),
        ("theme toggle", "theme"),
        ("language switch", "language"),
        ("page switch", "page"),
        ("RSS after all pages", "rss"),
    ]
    print("\n| figure | today | anchor | load average |\n|---|---|---|---|")
    for name, key in rows:
        if key in summary:
            print("| %s | %s | %s | %s |" % ((name,) + summary[key]))
    if "chart" in summary:
        print("\n" + summary["chart"])


if __name__ == "__main__":
    main()
