"""Helpers of every black-box test of the service and its call layer: the real tessardd and the
stub server as processes with their standard streams in hand, a small protobuf encoder/decoder, a
raw HTTP/2 client on h2 that shows every header, frame and trailer, and the device lab's pieces
(its control socket, signed images, a file server)."""
import base64
import http.server
import os
import re
import resource
import select
import socket
import subprocess
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions

PREFIX = "/tessard.v1.Tessard/"
TOKEN = "stubtokenstubtokenstubtoken12345"  # the stub server's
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


class Stub:
    def __init__(self, *args):
        exe = os.environ["TESSARD_RPC_STUB"]
        self.proc = subprocess.Popen([exe, "--token", TOKEN, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        assert line.startswith("TESSARD_READY port="), line
        fields = dict(kv.split("=", 1) for kv in line.split()[1:])
        self.port = int(fields["port"])
        assert fields["token"] == TOKEN

    def stop(self, timeout=10):
        """Closes standard input (the stop signal) and waits; gives the exit code."""
        if self.proc.stdin:
            self.proc.stdin.close()
            self.proc.stdin = None
        return self.proc.wait(timeout)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.proc.poll() is None:
            try:
                self.stop()
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()



# --- protobuf, just enough for the test messages -----------------------------------------------

def varint(n):
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def field_bytes(num, data):
    if isinstance(data, str):
        data = data.encode()
    return varint(num << 3 | 2) + varint(len(data)) + data


def field_varint(num, value):
    return varint(num << 3) + varint(value)


def parse(data):
    """Top-level fields as {number: [values]}; length-delimited values stay bytes."""
    out = {}
    i = 0
    while i < len(data):
        key, i = _read_varint(data, i)
        num, wt = key >> 3, key & 7
        if wt == 0:
            v, i = _read_varint(data, i)
        elif wt == 2:
            n, i = _read_varint(data, i)
            v, i = data[i:i + n], i + n
        elif wt == 1:
            v, i = data[i:i + 8], i + 8
        elif wt == 5:
            v, i = data[i:i + 4], i + 4
        else:
            raise ValueError("wire type %d" % wt)
        out.setdefault(num, []).append(v)
    return out


def _read_varint(data, i):
    shift = n = 0
    while True:
        b = data[i]
        i += 1
        n |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return n, i


def frame(message, flag=0):
    return bytes([flag]) + len(message).to_bytes(4, "big") + message


def unframe(body):
    """Splits a response body into its messages; asserts whole frames with flag 0."""
    msgs = []
    i = 0
    while i < len(body):
        assert body[i] == 0, "reply flag must be 0"
        n = int.from_bytes(body[i + 1:i + 5], "big")
        msgs.append(body[i + 5:i + 5 + n])
        assert len(msgs[-1]) == n, "cut reply frame"
        i += 5 + n
    return msgs


# --- raw HTTP/2 client -----------------------------------------------------------------------

class Response:
    def __init__(self):
        self.headers = None
        self.trailers = None
        self.data = b""
        self.data_frames = 0
        self.ended = False
        self.reset = None
        self.header_end_stream = False
        self.first_data_at = None
        self.headers_at = None

    @property
    def status(self):
        src = self.trailers if self.trailers is not None else self.headers
        return dict(src or []).get("grpc-status")

    @property
    def message(self):
        src = self.trailers if self.trailers is not None else self.headers
        return dict(src or []).get("grpc-message")

    @property
    def messages(self):
        return unframe(self.data)


class H2Client:
    """One cleartext HTTP/2 connection (prior knowledge). Header values go out as given, without
    h2's own checks, so malformed values reach the server."""

    def __init__(self, port, rcvbuf=None):
        """rcvbuf: a receive buffer of that size, set before connecting (a client that reads slowly)."""
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        if rcvbuf is not None:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
        # A server at its descriptor limit may leave the connect unanswered.
        self.sock.settimeout(5)
        self.sock.connect(("127.0.0.1", port))
        self.sock.settimeout(None)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        cfg = h2.config.H2Configuration(client_side=True, header_encoding="utf-8",
                                        validate_outbound_headers=False,
                                        normalize_outbound_headers=False,
                                        validate_inbound_headers=False)
        self.conn = h2.connection.H2Connection(config=cfg)
        self.conn.initiate_connection()
        self.conn.increment_flow_control_window(1 << 24)
        self.responses = {}
        self.goaway = None
        self.closed = False
        self.ping_acks = []
        self._flush()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass

    def _flush(self):
        data = self.conn.data_to_send()
        if data:
            self.sock.sendall(data)

    def headers_for(self, path, token=TOKEN, extra=(), method="POST"):
        h = [(":method", method), (":scheme", "http"), (":path", path), (":authority", "127.0.0.1"),
             ("content-type", "application/grpc"), ("te", "trailers")]
        if token is not None:
            h.append(("authorization", token))
        h.extend(extra)
        return h

    def start(self, op_or_path, token=TOKEN, extra=(), body=None, end=True, raw_headers=None):
        path = op_or_path if op_or_path.startswith("/") else PREFIX + op_or_path
        sid = self.conn.get_next_available_stream_id()
        headers = raw_headers if raw_headers is not None else self.headers_for(path, token, extra)
        self.responses[sid] = Response()
        if body is None:
            self.conn.send_headers(sid, headers, end_stream=end)
            self._flush()
        else:
            self.conn.send_headers(sid, headers, end_stream=False)
            self._flush()
            self.send_body(sid, body, end)
        return sid

    def send_body(self, sid, body, end=True):
        view = memoryview(body)
        while True:
            r = self.responses[sid]
            if r.ended or r.reset is not None:
                return  # answered already; the rest is not wanted
            window = min(self.conn.local_flow_control_window(sid), self.conn.max_outbound_frame_size)
            if len(view) == 0 or window > 0:
                chunk = view[:window]
                last = len(chunk) == len(view)
                self.conn.send_data(sid, bytes(chunk), end_stream=end and last)
                self._flush()
                view = view[len(chunk):]
                if last:
                    return
            else:
                self.pump(0.5)

    def ping(self, data):
        """Sends a PING (17 bytes on the wire) whose acknowledgement lands in ping_acks."""
        self.conn.ping(data)
        self._flush()

    def reset(self, sid):
        self.conn.reset_stream(sid)
        self._flush()

    def pump(self, timeout):
        """Reads once (up to timeout) and dispatches events; False on connection end."""
        self.sock.settimeout(timeout)
        try:
            data = self.sock.recv(1 << 20)
        except socket.timeout:
            return True
        except OSError:
            data = b""
        if not data:
            self.closed = True
            return False
        try:
            events = self.conn.receive_data(data)
        except h2.exceptions.ProtocolError:
            # h2 takes no frames after a GOAWAY; the server may still finish its streams.
            if self.goaway is not None:
                return True
            raise
        for ev in events:
            self._event(ev)
        try:
            self._flush()
        except OSError:
            pass  # the server has gone; what it sent is read all the same
        return True

    def _event(self, ev):
        now = time.monotonic()
        r = self.responses.get(getattr(ev, "stream_id", None))
        if isinstance(ev, h2.events.ResponseReceived):
            r.headers = list(ev.headers)
            r.headers_at = now
        elif isinstance(ev, h2.events.TrailersReceived):
            r.trailers = list(ev.headers)
        elif isinstance(ev, h2.events.DataReceived):
            r.data += ev.data
            r.data_frames += 1
            if r.first_data_at is None:
                r.first_data_at = now
            self.conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
        elif isinstance(ev, h2.events.StreamEnded):
            r.ended = True
        elif isinstance(ev, h2.events.StreamReset):
            if r is not None:
                r.reset = ev.error_code
        elif isinstance(ev, h2.events.PingAckReceived):
            self.ping_acks.append(ev.ping_data)
        elif isinstance(ev, h2.events.ConnectionTerminated):
            self.goaway = ev

    def wait(self, sid, timeout=10.0, until=None):
        """Pumps until the stream ended (or `until(response)` holds); gives the response."""
        r = self.responses[sid]
        deadline = time.monotonic() + timeout
        while not (until(r) if until else (r.ended or r.reset is not None)):
            if time.monotonic() > deadline:
                raise AssertionError("no answer on stream %d" % sid)
            if not self.pump(0.2):
                break
        return r

    def call(self, op_or_path, message=b"", token=TOKEN, extra=(), body=None, timeout=10.0):
        if body is None:
            body = frame(message)
        sid = self.start(op_or_path, token=token, extra=extra, body=body)
        return self.wait(sid, timeout)


def get_info(port, token):
    """GetInfo with the given token; the reply's fields or raises with the status."""
    c = H2Client(port)
    try:
        r = c.call("GetInfo", token=token)
        assert r.status == "0", (r.status, r.message)
        return parse(r.messages[0])
    finally:
        c.close()


# --- the device lab ----------------------------------------------------------------------------

def lab_control(path, line, timeout=None):
    """One line to the lab's control socket; its one-line answer."""
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall((line + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            answer += chunk
    return answer.decode().strip()


def sign_file(key, path):
    """The file's Ed25519 signature with the private key file, as a manifest carries it."""
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", path],
                         check=True, capture_output=True).stdout
    assert len(sig) == 64
    return base64.b64encode(sig).decode()


def file_server(directory):
    """An HTTP server on a free loopback port serving the folder, in a thread of its own."""
    class Files(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=directory, **kwargs)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Files)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server
