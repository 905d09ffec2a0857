"""Shared helpers of the call-layer black-box tests: the stub server process, a small protobuf
encoder/decoder and a raw HTTP/2 client on h2 that shows every header, frame and trailer."""
import os
import socket
import subprocess
import time

import h2.config
import h2.connection
import h2.events

PREFIX = "/tessard.v1.Tessard/"
TOKEN = "stubtokenstubtokenstubtoken12345"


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


# --- protobuf, just enough for the test messages --------------------------------------------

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
        return dict(src).get("grpc-status")

    @property
    def message(self):
        src = self.trailers if self.trailers is not None else self.headers
        return dict(src).get("grpc-message")

    @property
    def messages(self):
        return unframe(self.data)


class H2Client:
    def __init__(self, port, rcvbuf=None):
        """rcvbuf: a receive buffer of that size, set before connecting (a client that reads slowly)."""
        if rcvbuf is None:
            self.sock = socket.create_connection(("127.0.0.1", port))
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
            self.sock.connect(("127.0.0.1", port))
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

    def start(self, path, token=TOKEN, extra=(), body=None, end=True, raw_headers=None):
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
        for ev in self.conn.receive_data(data):
            self._event(ev)
        self._flush()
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
        path = op_or_path if op_or_path.startswith("/") else PREFIX + op_or_path
        if body is None:
            body = frame(message)
        sid = self.start(path, token=token, extra=extra, body=body)
        return self.wait(sid, timeout)
