"""tessardd start-up as its parent sees it: the ready line as the only output on standard output,
the start-up log lines in order, a fresh port and token per start, stdin data ignored, routing
outside the service, and a listener that cannot be set up."""
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tessardd_harness import STOP_LINES, Daemon, H2Client, get_info, sanitizer_lacked_descriptor  # noqa: E402


class StartUp(unittest.TestCase):
    def test_ready_line_is_the_only_output_and_log_lines_come_in_order(self):
        with Daemon() as d:
            info = get_info(d.port, d.token)
            self.assertEqual(info[1], [b"3.1.4"])
            d.close_stdin()
            self.assertEqual(d.wait(), 0)
            self.assertEqual(d.rest_of_stdout, b"", "nothing after the ready line on standard output")
            self.assertEqual(d.service_lines(), [
                "[tessardd] device subsystem started",
                "[tessardd] listening on 127.0.0.1:%d" % d.port,
            ] + STOP_LINES)
            # The token is written once, in the ready line, and never logged.
            self.assertNotIn(d.token, d.stderr())

    def test_two_instances_side_by_side_get_their_own_port_and_token(self):
        with Daemon() as a, Daemon() as b:
            self.assertNotEqual(a.port, b.port)
            self.assertNotEqual(a.token, b.token)
            # Each listens on the port it announced and knows only its own token.
            self.assertEqual(get_info(a.port, a.token)[1], [b"3.1.4"])
            self.assertEqual(get_info(b.port, b.token)[1], [b"3.1.4"])
            c = H2Client(a.port)
            try:
                r = c.call("GetInfo", token=b.token)
                self.assertEqual((r.status, r.message), ("16", "invalid or missing token"))
            finally:
                c.close()
        tokens = set()
        for _ in range(3):
            with Daemon(stdin=subprocess.DEVNULL) as d:
                tokens.add(d.token)
                d.wait()
        self.assertEqual(len(tokens), 3)

    def test_data_on_standard_input_changes_nothing(self):
        with Daemon() as d:
            d.proc.stdin.write(b"hello\n" + bytes(range(256)) * 40 + b"\nquit\n\x04\x03")
            d.proc.stdin.flush()
            time.sleep(0.3)
            self.assertIsNone(d.proc.poll(), "still running after data on stdin")
            self.assertEqual(get_info(d.port, d.token)[1], [b"3.1.4"])
            self.assertNotIn(STOP_LINES[0], d.stderr())
            d.close_stdin()
            self.assertEqual(d.wait(), 0)
            self.assertEqual(d.service_lines()[-2:], STOP_LINES)

    def test_standard_output_that_cannot_be_written_or_is_closed_changes_nothing_else(self):
        # SIGPIPE is ignored: a parent that stopped reading does not kill the service with the ready
        # line, and a closed descriptor is not mistaken for a socket or event descriptor.
        def reader_gone():
            r, w = os.pipe()
            os.close(r)
            return {"stdout": w}

        def closed():
            return {"stdout": None, "preexec": lambda: os.close(1)}

        for name, make in (("reader gone", reader_gone), ("closed", closed)):
            with self.subTest(name):
                kw = make()
                w = kw["stdout"]
                with Daemon(**kw) as d:
                    if w is not None:
                        os.close(w)
                    port = d.wait_listening()
                    socket.create_connection(("127.0.0.1", port), timeout=3).close()
                    time.sleep(0.2)
                    self.assertIsNone(d.proc.poll(), d.stderr())
                    d.close_stdin()
                    self.assertEqual(d.wait(), 0, d.stderr())
                    self.assertEqual(d.service_lines()[-2:], STOP_LINES)

    def test_closed_standard_input_descriptor_reads_as_end_of_input(self):
        with Daemon(stdin=None, preexec=lambda: os.close(0)) as d:
            self.assertEqual(d.wait(), 0, d.stderr())
            self.assertEqual(d.rest_of_stdout, b"")
            self.assertEqual(d.service_lines(), [
                "[tessardd] device subsystem started",
                "[tessardd] listening on 127.0.0.1:%d" % d.port,
            ] + STOP_LINES)

    def test_paths_outside_the_service_get_12_without_a_token_check(self):
        with Daemon() as d:
            c = H2Client(d.port)
            try:
                for auth in ([], [("authorization", "wrong")], [("authorization", d.token)]):
                    r = c.call("/other.v1.Thing/GetInfo", token=None, extra=auth)
                    self.assertEqual(r.status, "12", auth)
                # Under the prefix the check comes first: 16 without the token, 12 with it.
                r = c.call("NoSuchMethod", token=None)
                self.assertEqual((r.status, r.message), ("16", "invalid or missing token"))
                r = c.call("NoSuchMethod", token=d.token)
                self.assertEqual(r.status, "12")
            finally:
                c.close()

    def test_http1_request_gets_no_http1_answer(self):
        with Daemon() as d:
            s = socket.create_connection(("127.0.0.1", d.port), timeout=3)
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            got = b""
            try:
                while len(got) < 64:
                    chunk = s.recv(64)
                    if not chunk:
                        break
                    got += chunk
            except (socket.timeout, ConnectionResetError):
                pass
            s.close()
            self.assertFalse(got.startswith(b"HTTP/1"), got)
            self.assertEqual(get_info(d.port, d.token)[1], [b"3.1.4"])

    def test_listener_that_cannot_be_set_up_ends_with_error_and_status_1(self):
        # The descriptor limit forces the failure: at the lowest limit at which start-up gets past
        # the supervisor, no descriptor is left for the listening socket. Below it the runtime
        # cannot be built; above it the service starts. No limit may crash the program.
        found = None
        starved = False  # a sanitizer's runtime lacked a descriptor at some limit
        for limit in range(4, 48):
            d = Daemon(stdin=subprocess.PIPE, fd_limit=limit, wait_ready=False)
            try:
                end = time.monotonic() + 10
                while d.proc.poll() is None and "listening on" not in d.stderr() and time.monotonic() < end:
                    time.sleep(0.01)
                if d.proc.poll() is None:
                    d.wait_ready()
                    d.close_stdin()
                    code = d.wait()
                    if sanitizer_lacked_descriptor(d.stderr()):
                        starved = True
                        continue
                    self.assertEqual(code, 0, (limit, d.stderr()))
                    break
                code = d.wait(10)
                err = d.stderr()
                if "error while loading shared libraries" in err:
                    continue  # the loader itself had no descriptor
                if sanitizer_lacked_descriptor(err):
                    starved = True
                    continue
                self.assertGreaterEqual(code, 0, "killed by a signal at limit %d: %r" % (limit, err))
                if "[tessardd] device subsystem started" not in err:
                    self.assertEqual(code, 1, err)
                    self.assertTrue(err.startswith("Failed building the Runtime: "), err)
                    continue
                if found is None:
                    found = (limit, code, d.ready_line, d.rest_of_stdout, err)
                else:
                    # Higher limits may fail later (a listener without a stop watcher ends in order).
                    self.assertIn(code, (0, 1), err)
            finally:
                d.kill()
        if found is None and starved:
            self.skipTest("the sanitizer's runtime ran out of descriptors before the listener did")
        self.assertIsNotNone(found, "no limit reached the listener")
        limit, code, ready, out, err = found
        self.assertEqual(code, 1, err)
        self.assertIsNone(ready)
        self.assertEqual(out, b"", "no ready line when the listener failed")
        # The supervisor's own "[device]" lines may still come while the process ends.
        lines = [l for l in err.strip("\n").split("\n") if not l.startswith("[device]")]
        self.assertEqual(lines, ["[tessardd] device subsystem started", "Error: Too many open files"], err)
        self.assertNotIn("[tessardd] stopped", err)
        self.assertNotIn("listening on", err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
