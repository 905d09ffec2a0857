"""quendral_tessard with stand-in app libraries: what it hands the app, when it shows the window,
how it ends. Run by Debian's python3 from CTest."""
import json
import os
import signal
import subprocess
import time
import unittest

PROBE = os.environ["TESSARD_RUNNER_PROBE_DIR"]
TIMEOUT = 30


def program(kind):
    return os.path.join(PROBE, kind, "quendral_tessard")


def env(**extra):
    e = dict(os.environ)
    e.pop("DISPLAY", None)
    e.pop("WAYLAND_DISPLAY", None)
    e["QT_QPA_PLATFORM"] = "offscreen"
    e.update(extra)
    return e


class Probe:
    """The program with the probe library; reads its JSON lines."""

    def __init__(self, args=(), **extra):
        self.proc = subprocess.Popen([program("ok").encode()] + list(args), stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env(**extra), cwd="/")
        self.events = []

    def until(self, name):
        deadline = time.monotonic() + TIMEOUT
        while time.monotonic() < deadline:
            line = self.proc.stdout.readline()
            if not line:
                break
            ev = json.loads(line)
            self.events.append(ev)
            if ev["event"] == name:
                return ev
        raise AssertionError(f"no {name!r} event; got {self.events}")

    def finish(self):
        out, _ = self.proc.communicate(timeout=TIMEOUT)
        self.events += [json.loads(l) for l in out.splitlines() if l.strip()]
        return self.proc.returncode

    def names(self):
        return [e["event"] for e in self.events]

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.proc.stdout.close()


class RunnerTest(unittest.TestCase):
    def test_services_in_registration_order(self):
        p = Probe()
        try:
            ev = p.until("entry")
            self.assertEqual(ev["services"], ["screen_info", "url_opener", "window_manager"])
        finally:
            p.kill()

    def test_arguments_reach_the_app(self):
        cases = [
            ([b"a", b"b"], ["a", "b"]),
            ([], []),
            ([b"\xff", b"x"], ["", "x"]),
            ([b"-platform", b"offscreen", b"z"], ["-platform", "offscreen", "z"]),
            ([b"--reverse", b"-style", b"fusion"], ["--reverse", "-style", "fusion"]),
        ]
        for given, expected in cases:
            with self.subTest(given=given):
                p = Probe(given)
                try:
                    self.assertEqual(p.until("entry")["args"], expected)
                finally:
                    p.kill()

    def test_the_entry_comes_after_the_library_load_with_nothing_for_a_child_to_keep(self):
        # The entry starts the service: the library's loader thread is gone by then, and no
        # descriptor is open that the child would keep (the session bus's launcher pipe was one).
        p = Probe()
        try:
            ev = p.until("entry")
            self.assertNotIn("app loader", ev["threads"])
            self.assertEqual(ev["inheritable"], [])
        finally:
            p.kill()

    def test_large_fills_run_on_the_painting_thread(self):
        # The probe paints a fill Qt would hand out to its thread pool before the entry's report.
        p = Probe()
        try:
            self.assertNotIn("Thread (pooled)", p.until("entry")["threads"])
        finally:
            p.kill()

    def test_window_hidden_until_the_root_is_rendered(self):
        p = Probe()
        try:
            self.assertFalse(p.until("entry")["visible"])
            self.assertFalse(p.until("before-root")["visible"])
            painted = p.until("painted")
            self.assertFalse(painted["visible"], "painted on screen before the first frame was ready")
            shown = p.until("shown")
            self.assertTrue(shown["painted"])
            self.assertEqual(shown["title"], "quendral_tessard")
            self.assertEqual((shown["width"], shown["height"]), (1280, 720))
        finally:
            p.kill()

    def test_signals_raise_one_close_sequence(self):
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            with self.subTest(signal=sig.name):
                p = Probe()
                try:
                    p.until("shown")
                    p.proc.send_signal(sig)
                    p.until("closing")
                    p.proc.send_signal(sig)  # a second close while the first runs
                    self.assertEqual(p.finish(), 0)
                    names = p.names()
                    self.assertEqual(names.count("closing"), 1, names)
                    self.assertEqual(names.count("hook"), 1, names)
                    self.assertEqual(names[names.index("closing"):], ["closing", "hook", "destroy"])
                finally:
                    p.kill()

    def test_without_close_prevention_a_signal_closes_with_zero(self):
        p = Probe(PROBE_NO_CLOSE_PREVENTION="1")
        try:
            p.until("shown")
            p.proc.send_signal(signal.SIGTERM)
            self.assertEqual(p.finish(), 0)
        finally:
            p.kill()

    def test_exit_one_when_the_app_or_the_display_is_missing(self):
        cases = [
            ("missing library", "missing", env()),
            ("missing entry", "nosym", env()),
            ("missing platform plugin", "ok", env(QT_QPA_PLATFORM="no-such-platform")),
            ("no display", "ok", env(QT_QPA_PLATFORM="xcb")),
        ]
        for name, kind, e in cases:
            with self.subTest(name):
                r = subprocess.run([program(kind)], env=e, capture_output=True, timeout=TIMEOUT, cwd="/")
                self.assertEqual(r.returncode, 1, r.stderr.decode(errors="replace"))

    def test_library_is_never_taken_from_the_working_directory(self):
        # Started from a folder that holds data/app.so, the program beside no library still fails.
        r = subprocess.run([program("missing")], env=env(), capture_output=True, timeout=TIMEOUT,
                           cwd=os.path.join(PROBE, "ok"))
        self.assertEqual(r.returncode, 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
