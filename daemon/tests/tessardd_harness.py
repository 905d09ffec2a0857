"""Helpers of the tessardd process tests: starting the real program with its standard streams
in hand, and a small raw HTTP/2 client (Python h2) that shows every header, item and trailer."""
import os
import re
import resource
import select
import signal
import socket
import subprocess
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions

PREFIX = "/tessard.v1.Tessard/"
READY = re.compile(r"^TESSARD_READY port=([1-9][0-9]*) token=([A-Za-z0-9]{32})\n$")
STOP_LINES = ["[tessardd] parent gone / interrupt \u2014 shutting down", "[tessardd] stopped"]


# UndefinedBehaviorSanitizer's type check reads an object's vtable only after probing that memory
# through a pipe; with no descriptor free the probe fails and a valid object is reported as not of
# its type. The report then probes again, for its notes: "<memory cannot be printed>" when that
# fails too, else (a thread closed a descriptor meanwhile) the object's real vptr or dynamic type.
TYPE_CHECK_REPORT = re.compile(
    r"runtime error: [a-z ]+ address 0x[0-9a-f]+ which does not point to an object of type '")


def sanitizer_lacked_descriptor(err):
    """In a sanitizer build (./dev sanitize), for a run whose descriptor limit the process meets:
    the runtime reported a type check it could not make for want of a descriptor. The same checks
    run with descriptors to spare in every other service test, which a real type fault fails."""
    return bool(os.environ.get("TESSARD_SANITIZE")) and (
        "<memory cannot be printed>" in err or TYPE_CHECK_REPORT.search(err) is not None)


def exe():
    return os.environ["TESSARDD"]


class Daemon:
    """One tessardd process. stdin is a pipe unless `stdin` is given (e.g. DEVNULL); stderr is
    collected by a thread so the process never blocks on it."""

    def __init__(self, stdin=subprocess.PIPE, fd_limit=None, env=None, wait_ready=True, stdout=subprocess.PIPE,
                 preexec=None, program=None):
        def limit():
            if fd_limit is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (fd_limit, fd_limit))
            if preexec:
                preexec()

        self.config_home = None
        e = dict(os.environ)
        if env:
            e.update(env)
        self.started = time.monotonic()
        self.proc = subprocess.Popen([program or exe()], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                                     preexec_fn=limit, env=e)
        self._err = bytearray()
        self._err_lock = threading.Lock()
        self._err_thread = threading.Thread(target=self._drain_err, daemon=True)
        self._err_thread.start()
        self.ready_line = None
        self.port = None
        self.token = None
        if wait_ready and stdout == subprocess.PIPE:
            self.wait_ready()

    def wait_listening(self, timeout=10):
        """The port from the "listening on" log line, for a parent that does not read stdout."""
        assert self.wait_for_stderr("\n", timeout) and self.wait_for_stderr("listening on 127.0.0.1:", timeout), \
            self.stderr()
        m = re.search(r"listening on 127\.0\.0\.1:(\d+)\n", self.stderr())
        assert m, self.stderr()
        self.port = int(m.group(1))
        return self.port

    def _drain_err(self):
        while True:
            chunk = self.proc.stderr.read1(4096) if hasattr(self.proc.stderr, "read1") else self.proc.stderr.read(1)
            if not chunk:
                return
            with self._err_lock:
                self._err += chunk

    def wait_ready(self, timeout=10):
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        assert r, "no ready line within %ss; stderr: %r" % (timeout, self.stderr())
        line = self.proc.stdout.readline().decode()
        self.ready_line = line
        m = READY.match(line)
        assert m, "bad ready line %r; stderr: %r" % (line, self.stderr())
        self.port, self.token = int(m.group(1)), m.group(2)
        return line

    def stderr(self):
        with self._err_lock:
            return self._err.decode("utf-8", "replace")

    def stderr_lines(self):
        return [l for l in self.stderr().split("\n") if l]

    def service_lines(self):
        """The service's own "[tessardd]" lines. The device supervisor's thread is never joined,
        so its "[device]" lines may come after "[tessardd] stopped", or not at all."""
        return [l for l in self.stderr_lines() if l.startswith("[tessardd]")]

    def wait_for_stderr(self, text, timeout=5):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if text in self.stderr():
                return True
            time.sleep(0.01)
        return False

    def close_stdin(self):
        if self.proc.stdin:
            self.proc.stdin.close()
            self.proc.stdin = None

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=10):
        """Exit code; also drains standard output (must be empty after the ready line)."""
        code = self.proc.wait(timeout)
        self._err_thread.join(5)
        self.rest_of_stdout = self.proc.stdout.read() if self.proc.stdout else b""
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.kill()


# --- protobuf, just enough for the test messages: the call-layer tests' own helpers ----------

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "src", "rpc", "tests"))
from rpc_test_util import field_bytes, frame, parse  # noqa: E402,F401


def unframe(body):
    msgs = []
    i = 0
    while i + 5 <= len(body):
        n = int.from_bytes(body[i + 1:i + 5], "big")
        msgs.append(body[i + 5:i + 5 + n])
        i += 5 + n
    return msgs


# --- raw HTTP/2 client -----------------------------------------------------------------------

class Response:
    def __init__(self):
        self.headers = None
        self.trailers = None
        self.data = b""
        self.ended = False
        self.reset = None

    @property
    def status(self):
        src = self.trailers if self.trailers is not None else self.headers
        return dict(src or []).get("grpc-status")

    @property
    def message(self):
        src = self.trailers if self.trailers is not None else self.headers
        return dict(src or []).get("grpc-message")

    @property
    def items(self):
        return unframe(self.data)


class H2Client:
    """One cleartext HTTP/2 connection (prior knowledge). Header values go out as given, without
    h2's own checks, so malformed authorization values reach the server."""

    def __init__(self, port):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        cfg = h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                        validate_outbound_headers=False, normalize_outbound_headers=False,
                                        validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=cfg)
        self.conn.initiate_connection()
        self.sock.sendall(self.conn.data_to_send())
        self.responses = {}
        self.goaway = False
        self.closed = False

    def start(self, method, message=b"", metadata=(), end=True):
        sid = self.conn.get_next_available_stream_id()
        headers = [(":method", "POST"), (":scheme", "http"), (":path", PREFIX + method if not method.startswith("/") else method),
                   (":authority", "127.0.0.1"), ("content-type", "application/grpc"), ("te", "trailers")]
        headers += list(metadata)
        self.conn.send_headers(sid, [(k.encode() if isinstance(k, str) else k, v.encode() if isinstance(v, str) else v)
                                     for k, v in headers])
        self.conn.send_data(sid, frame(message), end_stream=end)
        self.sock.sendall(self.conn.data_to_send())
        self.responses[sid] = Response()
        return sid

    def pump(self, timeout=0.2):
        """Reads what arrives within `timeout`; False once the connection is closed."""
        if self.closed:
            return False
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(65536)
        except socket.timeout:
            return True
        except OSError:
            self.closed = True
            return False
        if not data:
            self.closed = True
            return False
        try:
            events = self.conn.receive_data(data)
        except h2.exceptions.ProtocolError:
            # h2 takes no frames after a GOAWAY; the server may still finish its streams.
            if self.goaway:
                return True
            raise
        for ev in events:
            r = self.responses.get(getattr(ev, "stream_id", None))
            if isinstance(ev, h2.events.ResponseReceived):
                r.headers = [(k.decode() if isinstance(k, bytes) else k, v.decode() if isinstance(v, bytes) else v)
                             for k, v in ev.headers]
            elif isinstance(ev, h2.events.TrailersReceived):
                r.trailers = [(k.decode() if isinstance(k, bytes) else k, v.decode() if isinstance(v, bytes) else v)
                              for k, v in ev.headers]
            elif isinstance(ev, h2.events.DataReceived):
                r.data += ev.data
                self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            elif isinstance(ev, h2.events.StreamEnded):
                r.ended = True
            elif isinstance(ev, h2.events.StreamReset):
                r.reset = ev.error_code
                r.ended = True
            elif isinstance(ev, h2.events.ConnectionTerminated):
                self.goaway = True
        out = self.conn.data_to_send()
        if out:
            try:
                self.sock.sendall(out)
            except OSError:
                pass
        return True

    def wait(self, sid, timeout=5, until=None):
        end = time.monotonic() + timeout
        r = self.responses[sid]
        while time.monotonic() < end:
            if (until(r) if until else r.ended):
                return r
            if not self.pump():
                break
        return r

    def call(self, method, message=b"", metadata=(), timeout=5):
        return self.wait(self.start(method, message, metadata), timeout)

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


def get_info(port, token):
    """GetInfo with the given token; the reply's fields or raises with the status."""
    c = H2Client(port)
    try:
        r = c.call("GetInfo", b"", [("authorization", token)])
        assert r.status == "0", (r.status, r.message)
        return parse(r.items[0])
    finally:
        c.close()
