"""Hostile local clients of the service, for the tests and benchmarks of its connection and
request limits:

- Holders: child processes that each open many connections and either send the HTTP/2 preface
  and an empty SETTINGS frame and then sit idle, or (slowloris) send the preface one byte a
  second and never finish it, until the service closes them;
- half_sent_flood: one connection with the token whose streams each announce a message of the
  receive limit and send all of it but the last byte, for as long as the service's windows let
  it (every stream ends up fully sent or reset by the service);
- rss / peak_rss (reset_peak_rss) / open_descriptors of a process, from /proc.

Run as a program it is one holder, `flood_support.py idle|slowloris PORT COUNT`: it prints
"open N" once its connections are open and "closed N SECONDS BYTES" once the service has closed
all of them (the seconds from its first connect to its last close, the bytes it sent). Or it is
one half-sent flood, `flood_support.py flood PORT TOKEN`, which prints "flooded SENT REFUSED
FULL WAITING" when it is through and holds its connection. Either ends when its standard input does.
"""
import os
import select
import socket
import subprocess
import sys
import time

import h2.config
import h2.connection
import h2.events
import h2.exceptions

PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
RECEIVE_LIMIT = 4194304


def status_kb(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


def rss(pid):
    """Resident memory in bytes."""
    return status_kb(pid, "VmRSS") * 1024


def peak_rss(pid):
    """The highest resident memory the process has had (since reset_peak_rss), in bytes."""
    return status_kb(pid, "VmHWM") * 1024


def reset_peak_rss(pid):
    """Starts peak_rss afresh from the current RSS."""
    with open("/proc/%d/clear_refs" % pid, "w") as f:
        f.write("5")


def open_descriptors(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


# --- connection holders ----------------------------------------------------------------------

def _hold(port, count, slowloris):
    socks = []
    sent = 0
    started = time.monotonic()
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=10)
        s.setblocking(False)
        socks.append(s)
    print("open %d" % len(socks), flush=True)
    live = set(socks)
    at = {s: 0 for s in socks}  # how much of the preface each has sent

    def send(s):
        nonlocal sent
        data = PREFACE[at[s]:at[s] + 1] if slowloris else PREFACE + EMPTY_SETTINGS
        if slowloris and not data:
            return
        try:
            sent += s.send(data)
            at[s] += len(data)
        except OSError:
            pass  # closed by the service: seen on the read side

    for s in socks:
        send(s)
    next_byte = time.monotonic() + 1
    while live:
        timeout = max(0, next_byte - time.monotonic()) if slowloris else None
        ready, _, _ = select.select(list(live) + [sys.stdin], [], [], timeout)
        for s in ready:
            if s is sys.stdin:
                if not os.read(sys.stdin.fileno(), 64):
                    return
                continue
            try:
                data = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                data = b""
            if not data:
                live.discard(s)
                s.close()
        if slowloris and time.monotonic() >= next_byte:
            for s in live:
                send(s)
            next_byte += 1
    print("closed %d %.3f %d" % (len(socks), time.monotonic() - started, sent), flush=True)
    # Stay until told, so the parent reads the line before the pipe goes.
    os.read(sys.stdin.fileno(), 64)


class Holders:
    """`procs` processes holding `count` connections each to `port`: idle, or slowloris."""

    def __init__(self, port, procs, count, slowloris=False):
        mode = "slowloris" if slowloris else "idle"
        self.procs = [subprocess.Popen([sys.executable, os.path.abspath(__file__), mode, str(port), str(count)],
                                       stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                      for _ in range(procs)]
        self._pending = {p: b"" for p in self.procs}  # what came from each and is not read yet

    def _line(self, proc, word, deadline):
        # Unbuffered: a line that came together with an earlier one must not wait in a buffer
        # that select() does not see.
        while True:
            while b"\n" in self._pending[proc]:
                line, self._pending[proc] = self._pending[proc].split(b"\n", 1)
                if line.startswith(word.encode()):
                    return line.decode().split()
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([proc.stdout], [], [], left)[0]:
                raise AssertionError("a holder did not report '%s' in time" % word)
            data = os.read(proc.stdout.fileno(), 4096)
            if not data:
                raise AssertionError("a holder ended before '%s'" % word)
            self._pending[proc] += data

    def wait_open(self, timeout=30):
        deadline = time.monotonic() + timeout
        return sum(int(self._line(p, "open", deadline)[1]) for p in self.procs)

    def wait_closed(self, timeout):
        """Waits until the service has closed every connection. The longest any holder took from
        its first connect to its last close, and the bytes they sent in all."""
        deadline = time.monotonic() + timeout
        lines = [self._line(p, "closed", deadline) for p in self.procs]
        return max(float(l[2]) for l in lines), sum(int(l[3]) for l in lines)

    def stop(self):
        for p in self.procs:
            if p.poll() is None:
                try:
                    p.stdin.close()
                except OSError:
                    pass
        for p in self.procs:
            try:
                p.wait(10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


# --- the half-sent flood ---------------------------------------------------------------------

class FloodResult:
    def __init__(self):
        self.sent = 0       # request body bytes the service's windows let through
        self.full = []      # streams whose every byte but the last went out, unanswered
        self.waiting = []   # streams held back by a window the service keeps shut
        self.refusals = {}  # stream -> (grpc-status, grpc-message, reset code or None)
        self.sock = None    # the connection, still open: the service holds what came


def half_sent_flood(port, token, streams=255, length=RECEIVE_LIMIT, timeout=60.0):
    """Opens one connection and `streams` GetInfo calls with the token, each announcing a message of
    `length` bytes and sending length - 1 of them, lowest stream first, as far as the windows let
    it. Returns once every stream has been fully sent, answered by the service, or held back by a
    window the service keeps shut. That the service has taken in everything sent so far shows
    by its answer to a probe sent after it (a GetInfo without a body, on the one stream left
    under the limit of 256); a window or an answer it gives comes before that. Fails when the
    service answers nothing for `timeout` seconds."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    cfg = h2.config.H2Configuration(client_side=True, header_encoding="utf-8")
    conn = h2.connection.H2Connection(config=cfg)
    conn.initiate_connection()
    headers = [(":method", "POST"), (":scheme", "http"), (":path", "/tessard.v1.Tessard/GetInfo"),
               (":authority", "127.0.0.1"), ("content-type", "application/grpc"), ("te", "trailers"),
               ("authorization", token)]
    ids = []
    for _ in range(streams):
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, headers, end_stream=False)
        ids.append(sid)
    sock.sendall(conn.data_to_send())
    prefix = b"\x00" + length.to_bytes(4, "big")
    left = {sid: 5 + length - 1 for sid in ids}
    answered = {}
    probes = set()
    out = FloodResult()
    zeros = bytes(1 << 16)

    def pending():
        return [sid for sid in ids if left[sid] > 0 and sid not in answered]

    def read(wait):
        if not select.select([sock], [], [], wait)[0]:
            if wait:
                raise AssertionError("the service answered nothing for %ss (%d streams waiting, %d bytes sent)"
                                     % (wait, len(pending()), out.sent))
            return False
        data = sock.recv(1 << 20)
        if not data:
            raise AssertionError("the service closed the flood connection")
        for ev in conn.receive_data(data):
            sid = getattr(ev, "stream_id", None)
            if isinstance(ev, h2.events.ResponseReceived):
                h = dict(ev.headers)
                answered[sid] = [h.get("grpc-status"), h.get("grpc-message"), None]
            elif isinstance(ev, h2.events.StreamReset) and sid in answered:
                answered[sid][2] = ev.error_code
            elif isinstance(ev, h2.events.StreamReset):
                answered[sid] = [None, None, ev.error_code]
        sock.sendall(conn.data_to_send())
        return True

    def probe():
        """Sends a probe and reads until the service has answered it."""
        sid = conn.get_next_available_stream_id()
        conn.send_headers(sid, headers, end_stream=True)
        sock.sendall(conn.data_to_send())
        probes.add(sid)
        while sid not in answered:
            read(timeout)

    def send_one():
        for sid in pending():
            window = min(conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
            if window <= 0:
                continue
            done = 5 + length - 1 - left[sid]
            n = min(window, left[sid])
            chunk = (prefix[done:] + zeros)[:n] if done < 5 else zeros[:n]
            try:
                conn.send_data(sid, chunk)
            except h2.exceptions.StreamClosedError:
                answered.setdefault(sid, [None, None, None])
                continue
            left[sid] -= n
            out.sent += n
            sock.sendall(conn.data_to_send())
            return True
        return False

    while pending():
        if send_one():
            while read(0):
                pass
            continue
        # Nothing can go: wait until the service has taken in all of it, then look again.
        probe()
        if not any(conn.local_flow_control_window(sid) > 0 for sid in pending()):
            break
    # Two probes: the answers to the last bytes come before the first one's answer, the resets
    # that follow those answers before the second one's.
    probe()
    probe()
    out.waiting = pending()
    out.full = [sid for sid in ids if left[sid] == 0 and sid not in answered]
    out.refusals = {sid: tuple(v) for sid, v in answered.items() if sid not in probes}
    out.sock = sock
    return out


def _flood(port, token):
    r = half_sent_flood(port, token)
    print("flooded %d %d %d %d" % (r.sent, len(r.refusals), len(r.full), len(r.waiting)), flush=True)
    while os.read(sys.stdin.fileno(), 64):
        pass


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] in ("idle", "slowloris"):
        _hold(int(sys.argv[2]), int(sys.argv[3]), sys.argv[1] == "slowloris")
    elif len(sys.argv) == 4 and sys.argv[1] == "flood":
        _flood(int(sys.argv[2]), sys.argv[3])
    else:
        sys.exit("usage: flood_support.py idle|slowloris PORT COUNT | flood PORT TOKEN")
