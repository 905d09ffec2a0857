"""How tessardd stops: end of input, a closed standard input from the start, SIGINT and SIGTERM
each give the two stop lines and status 0 within a few seconds, also with a Subscribe open."""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tessardd_harness import STOP_LINES, Daemon, H2Client, field_bytes, frame  # noqa: E402

# The server lets an open stream run for its grace (3 s) before it ends it; this leaves margin.
STOP_WITHIN = 8.0


def close_stdin(d):
    d.close_stdin()


def sigint(d):
    d.signal(signal.SIGINT)


def sigterm(d):
    d.signal(signal.SIGTERM)


WAYS = [("end of input", close_stdin), ("SIGINT", sigint), ("SIGTERM", sigterm)]


class Shutdown(unittest.TestCase):
    def assert_orderly_stop(self, d, code, elapsed):
        self.assertEqual(code, 0, d.stderr())
        self.assertLess(elapsed, STOP_WITHIN)
        self.assertEqual(d.rest_of_stdout, b"")
        lines = d.service_lines()
        self.assertEqual(lines[-2:], STOP_LINES, d.stderr())
        self.assertEqual(lines.count(STOP_LINES[0]), 1)
        self.assertEqual(lines[:2], ["[tessardd] device subsystem started",
                                     "[tessardd] listening on 127.0.0.1:%d" % d.port])

    def test_each_way_to_stop_without_a_client(self):
        for name, stop in WAYS:
            with self.subTest(name), Daemon() as d:
                # Serving has begun; the stop comes before any client connected.
                time.sleep(0.1)
                t0 = time.monotonic()
                stop(d)
                code = d.wait(STOP_WITHIN + 2)
                self.assert_orderly_stop(d, code, time.monotonic() - t0)

    def test_closed_standard_input_from_the_start_still_prints_the_ready_line(self):
        for name, stdin in (("/dev/null", subprocess.DEVNULL), ("closed pipe", "closed")):
            with self.subTest(name):
                if stdin == "closed":
                    r, w = os.pipe()
                    os.close(w)
                    d = Daemon(stdin=r)
                    os.close(r)
                else:
                    d = Daemon(stdin=stdin)
                with d:
                    code = d.wait(STOP_WITHIN)
                    self.assert_orderly_stop(d, code, time.monotonic() - d.started)

    def test_each_way_to_stop_with_a_subscribe_stream_open(self):
        for name, stop in WAYS:
            with self.subTest(name), Daemon() as d:
                c = H2Client(d.port)
                try:
                    sid = c.start("Subscribe", token=d.token, body=frame(field_bytes(1, "home")))
                    r = c.wait(sid, timeout=5, until=lambda r: len(r.messages) >= 1)
                    self.assertGreaterEqual(len(r.messages), 1)
                    t0 = time.monotonic()
                    stop(d)
                    # The client keeps reading (and keeps its stream open) until the process ends.
                    while d.proc.poll() is None and time.monotonic() - t0 < STOP_WITHIN + 2:
                        c.pump(0.05)
                    code = d.wait(1)
                    self.assert_orderly_stop(d, code, time.monotonic() - t0)
                    while c.pump(0.05):
                        pass
                    self.assertTrue(c.goaway, "the open connection was asked to go away")
                finally:
                    c.close()

    def test_signal_right_after_the_ready_line_is_not_lost(self):
        # The parent may ask for the stop the moment it has read the ready line.
        for sig in (signal.SIGTERM, signal.SIGINT) * 3:
            with self.subTest(sig), Daemon() as d:
                d.signal(sig)
                code = d.wait(STOP_WITHIN)
                self.assert_orderly_stop(d, code, time.monotonic() - d.started)

    def test_second_signal_during_the_stop_changes_nothing(self):
        with Daemon() as d:
            c = H2Client(d.port)
            try:
                sid = c.start("Subscribe", token=d.token, body=frame(field_bytes(1, "home")))
                c.wait(sid, timeout=5, until=lambda r: len(r.messages) >= 1)
                t0 = time.monotonic()
                d.signal(signal.SIGTERM)
                self.assertTrue(d.wait_for_stderr(STOP_LINES[0]))
                d.signal(signal.SIGINT)
                d.signal(signal.SIGTERM)
                d.close_stdin()
                while d.proc.poll() is None and time.monotonic() - t0 < STOP_WITHIN + 2:
                    c.pump(0.05)
                code = d.wait(1)
                self.assert_orderly_stop(d, code, time.monotonic() - t0)
            finally:
                c.close()

    def test_stop_lines_use_the_em_dash(self):
        with Daemon(stdin=subprocess.DEVNULL) as d:
            d.wait(STOP_WITHIN)
            raw = d.stderr().encode()
            self.assertIn(b"interrupt \xe2\x80\x94 shutting down\n", raw)


if __name__ == "__main__":
    unittest.main(verbosity=2)
