"""The real desktop program under Xvfb: build/stage/app/quendral_tessard against tessardd-sim.
Its window appears at its size, within the screen at any scale, the screen shows it, its start
screen starts the service and connects to it, and SIGTERM ends it and its service child. Run by
Debian's python3 from CTest."""
import os
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

BUILD = os.environ["TESSARD_BUILD_DIR"]
SOURCE = os.environ["TESSARD_SOURCE_DIR"]
PROGRAM = os.path.join(BUILD, "stage", "app", "quendral_tessard")
SIM = os.path.join(BUILD, "daemon", "sim", "tessardd-sim")
SCENARIO = os.path.join(SOURCE, "daemon", "sim", "scenarios", "app_demo.json")
SHOTS = os.path.join(BUILD, "screenshots")
TIMEOUT = 30
BUS_CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir={dir}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default"><allow send_destination="*"/><allow receive_sender="*"/><allow own="*"/></policy>
</busconfig>
"""


def wait_for(what, probe, timeout=TIMEOUT):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = probe()
        if value:
            return value
        time.sleep(0.05)
    raise AssertionError(f"timed out waiting for {what}")


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def children(pid):
    out = subprocess.run(["ps", "-o", "pid=,args=", "--ppid", str(pid)], capture_output=True, text=True).stdout
    return [(int(l.split(None, 1)[0]), l.split(None, 1)[1] if " " in l.strip() else "") for l in out.splitlines()
            if l.strip()]


def start_xvfb(size):
    """An X server with one screen of this size ("2000x1200"), on a display it picks: (process, number)."""
    r, w = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", size + "x24", "-nolisten", "tcp"],
                            pass_fds=(w,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(w)
    with os.fdopen(r) as f:
        number = f.readline().strip()
    return xvfb, number


def window_geometry(text):
    """xdotool getwindowgeometry's position and size: (x, y, width, height), or None."""
    fields = {}
    for line in text.splitlines():
        key, _, value = line.strip().partition(": ")
        fields[key] = value.split(" ")[0]
    if "Position" not in fields or "Geometry" not in fields:
        return None
    x, y = (int(v) for v in fields["Position"].split(","))
    width, height = (int(v) for v in fields["Geometry"].split("x"))
    return x, y, width, height


class DesktopTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="tessard-desktop-")
        self.xvfb, number = start_xvfb("2000x1200")
        self.assertTrue(number, "Xvfb gave no display")
        self.env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        runtime = os.path.join(self.tmp, "runtime")
        os.mkdir(runtime, 0o700)
        self.env.update(DISPLAY=f":{number}", XDG_RUNTIME_DIR=runtime,
                        XDG_CONFIG_HOME=os.path.join(self.tmp, "config"),
                        XDG_DATA_HOME=os.path.join(self.tmp, "data"),
                        TESSARDD_PATH=SIM, TESSARD_SIM_SCENARIO=SCENARIO)
        self.app = None
        self.helpers = []

    def tearDown(self):
        if self.app and self.app.poll() is None:
            self.app.kill()
            self.app.wait()
        for p in reversed(self.helpers):
            if p.poll() is None:
                p.terminate()
                p.wait()
            for stream in (p.stdin, p.stdout):
                if stream:
                    stream.close()
        self.xvfb.terminate()
        self.xvfb.wait()
        shutil.rmtree(self.tmp, ignore_errors=True)

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], capture_output=True, text=True, env=self.env).stdout

    def app_log(self):
        with open(os.path.join(self.tmp, "app.log"), errors="replace") as f:
            return f.read()

    def start_app(self):
        with open(os.path.join(self.tmp, "app.log"), "w") as log:
            self.app = subprocess.Popen([PROGRAM], env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=log)
        return wait_for("the window", lambda: self.xdotool("search", "--onlyvisible", "--name",
                                                           "^Quendral Tessard$").split())[0]

    def test_window_shows_and_sigterm_ends_app_and_service(self):
        wid = self.start_app()
        geometry = {}
        def sized():
            text = self.xdotool("getwindowgeometry", wid)
            for line in text.splitlines():
                key, _, value = line.strip().partition(": ")
                geometry[key] = value
            return geometry.get("Geometry") == "1380x780"
        wait_for(f"the window at 1380x780 (last {geometry})", sized)
        # No window manager here: the window is centred on the 2000x1200 screen by the app itself.
        self.assertTrue(geometry["Position"].startswith("310,210"), geometry)

        os.makedirs(SHOTS, exist_ok=True)
        shot = os.path.join(SHOTS, "desktop_window.png")
        screen = os.path.join(self.tmp, "screen.png")
        def colours():
            subprocess.run(["import", "-window", "root", screen], env=self.env, check=True)
            subprocess.run(["convert", screen, "-crop", "1380x780+310+210", "+repage", shot], check=True)
            n = int(subprocess.run(["convert", shot, "-format", "%k", "info:"], capture_output=True,
                                   text=True, check=True).stdout)
            return n if n > 8 else None
        wait_for("a screen that is not blank", colours)

        # Page 0 is the start screen: it starts the service as the app's child and connects to it.
        # Once the hub has opened its live stream, the service logs the subscription on its
        # standard error, which the app copies to its own with the prefix.
        service = wait_for("the service child", lambda: [p for p, a in children(self.app.pid)
                                                         if "tessardd" in a])[0]
        try:
            wait_for("the app's subscription to the service",
                     lambda: "[tessardd] [tessardd] client subscribed (page = app)" in self.app_log())
        except AssertionError:
            raise AssertionError("the app did not connect to its service; its log:\n" + self.app_log())

        self.app.send_signal(signal.SIGTERM)
        self.assertEqual(self.app.wait(timeout=TIMEOUT), 0)
        wait_for("the service to end", lambda: not alive(service))

    def test_runner_window_scales_with_the_screen(self):
        # The runner's own window (a stand-in app that keeps its size): 1280 x 720 at (10, 10)
        # logical pixels, so 1920 x 1080 at (15, 15) on a screen scaled by 1.5 (144 dpi).
        probe = os.path.join(BUILD, "runner", "probe", "ok", "quendral_tessard")
        self.env.update(QT_QPA_PLATFORM="xcb", QT_SCALE_FACTOR="1.5")
        self.app = subprocess.Popen([probe], env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        wid = wait_for("the window", lambda: self.xdotool("search", "--onlyvisible", "--name",
                                                          "^quendral_tessard$").split())[0]
        text = self.xdotool("getwindowgeometry", wid)
        self.assertIn("Position: 15,15", text)
        self.assertIn("Geometry: 1920x1080", text)

    def test_window_opens_within_the_screen_at_every_scale(self):
        # A small and a large screen at scale 1, 1.5 and 2 (no window manager: the screen is the
        # available area). The window is 1380 x 780 logical pixels, shrunk to the screen where it is
        # larger (at 1.5 and 2 on the small one), and centred; its title bar is always in reach.
        self.env["TESSARDD_PATH"] = os.path.join(self.tmp, "no-service")  # the start screen's error
        for screen in ("1600x1000", "3840x2160"):
            xvfb, number = start_xvfb(screen)
            self.helpers.append(xvfb)
            self.assertTrue(number, "Xvfb gave no display")
            width, height = (int(v) for v in screen.split("x"))
            for scale in ("1", "1.5", "2"):
                with self.subTest(screen=screen, scale=scale):
                    env = dict(self.env, DISPLAY=f":{number}", QT_QPA_PLATFORM="xcb", QT_SCALE_FACTOR=scale)
                    app = subprocess.Popen([PROGRAM], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                           stderr=subprocess.DEVNULL)
                    try:
                        def xdotool(*args):
                            return subprocess.run(["xdotool", *args], capture_output=True, text=True, env=env).stdout
                        wid = wait_for("the window", lambda: xdotool("search", "--onlyvisible", "--name",
                                                                     "^Quendral Tessard$").split())[0]
                        wanted = (min(round(1380 * float(scale)), width), min(round(780 * float(scale)), height))
                        placed = []
                        def settled():
                            placed[:] = [window_geometry(xdotool("getwindowgeometry", wid))]
                            g = placed[0]
                            # Within a logical pixel of the wanted size (it is rounded to fit).
                            return g and all(w - 2 * float(scale) <= s <= w for s, w in zip(g[2:], wanted))
                        wait_for(f"the window at about {wanted} (last {placed})", settled)
                        x, y, w, h = placed[0]
                        self.assertGreaterEqual(x, 0, placed)
                        self.assertGreaterEqual(y, 0, placed)
                        self.assertLessEqual(x + w, width, placed)
                        self.assertLessEqual(y + h, height, placed)
                        # Centred, to a logical pixel.
                        near = 2 * float(scale) + 1
                        self.assertLessEqual(abs(2 * x + w - width), near, placed)
                        self.assertLessEqual(abs(2 * y + h - height), near, placed)
                    finally:
                        app.kill()
                        app.wait()

    def test_title_bar_close_button_ends_the_app(self):
        wid = self.start_app()
        wait_for("the window centred", lambda: "Position: 310,210" in self.xdotool("getwindowgeometry", wid))
        # The close button is the title bar's last 46 x 40 button, at the window's right end.
        self.xdotool("mousemove", "--sync", str(310 + 1380 - 23), str(210 + 20))
        self.xdotool("click", "1")
        self.assertEqual(self.app.wait(timeout=TIMEOUT), 0)

    def test_frame_follows_the_desktop_colour_scheme(self):
        if not shutil.which("xprop"):
            self.skipTest("xprop is not installed")
        # A private session bus with no service folders, and a portal stand-in on it.
        config = os.path.join(self.tmp, "bus.conf")
        with open(config, "w") as f:
            f.write(BUS_CONFIG.format(dir=self.tmp))
        bus = subprocess.Popen(["dbus-daemon", "--nofork", "--print-address", "--config-file", config],
                               stdout=subprocess.PIPE, text=True)
        self.helpers.append(bus)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
        portal = subprocess.Popen([os.environ["TESSARD_FAKE_PORTAL"], "1"], env=self.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, text=True)
        self.helpers.append(portal)
        self.assertEqual(portal.stdout.readline().strip(), "ready")

        wid = self.start_app()
        def variant():
            out = subprocess.run(["xprop", "-id", wid, "_GTK_THEME_VARIANT"], capture_output=True, text=True,
                                 env=self.env).stdout
            return out.split("=", 1)[1].strip().strip('"') if "=" in out else None
        wait_for("the dark frame", lambda: variant() == "dark")
        portal.stdin.write("2\n")
        portal.stdin.flush()
        wait_for("the light frame", lambda: variant() == "light")
        portal.stdin.write("1\n")
        portal.stdin.flush()
        wait_for("the dark frame again", lambda: variant() == "dark")


if __name__ == "__main__":
    unittest.main(verbosity=2)
