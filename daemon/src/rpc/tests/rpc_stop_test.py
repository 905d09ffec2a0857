"""Graceful stop of the call layer: GOAWAY, running calls and finite streams finish however long
they take, never-ending streams end with status 0 after the grace, and nothing else holds the stop."""
import os
import socket
import sys
import time
import unittest

import grpc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from tessardd_harness import PREFIX, TOKEN, H2Client, Stub, field_bytes, frame, parse  # noqa: E402

AUTH = (("authorization", TOKEN),)


def ident(b):
    return b


def window_update(stream, n):
    return bytes([0, 0, 4, 8, 0]) + stream.to_bytes(4, "big") + n.to_bytes(4, "big")


def raw_frames(sock, deadline):
    """(type, stream, payload) of each frame as it comes, until the connection ends; read past
    h2's own state, which takes no frame after a GOAWAY."""
    buf = b""
    sock.settimeout(0.5)
    while True:
        assert time.monotonic() < deadline, "the connection never ended"
        try:
            data = sock.recv(1 << 16)
        except socket.timeout:
            continue
        if not data:
            return
        buf += data
        while len(buf) >= 9 and len(buf) >= 9 + int.from_bytes(buf[:3], "big"):
            n = int.from_bytes(buf[:3], "big")
            yield buf[3], int.from_bytes(buf[5:9], "big") & 0x7FFFFFFF, buf[9:9 + n]
            buf = buf[9 + n:]


class StopTest(unittest.TestCase):
    def test_stop_without_clients(self):
        with Stub() as s:
            t0 = time.monotonic()
            self.assertEqual(s.stop(), 0)
            self.assertLess(time.monotonic() - t0, 2)

    def test_running_unary_completes_and_subscribe_ends_after_grace(self):
        with Stub("--grace-ms", "600") as s:
            ch = grpc.insecure_channel("127.0.0.1:%d" % s.port)
            sub = ch.unary_stream(PREFIX + "Subscribe", request_serializer=ident, response_deserializer=ident)(
                field_bytes(1, "forever;every=16"), metadata=AUTH)
            next(sub)
            slow = ch.unary_unary(PREFIX + "GetConfig", request_serializer=ident, response_deserializer=ident)
            fut = slow.future(field_bytes(1, "sleep=300"), metadata=AUTH)
            time.sleep(0.1)
            t0 = time.monotonic()
            s.proc.stdin.close()
            s.proc.stdin = None
            self.assertEqual(parse(fut.result(timeout=5))[3], [b"GetConfig:sleep=300"])
            items = sum(1 for _ in sub)  # ends normally, with status 0, after the grace
            elapsed = time.monotonic() - t0
            self.assertGreater(items, 10)
            self.assertEqual(sub.code(), grpc.StatusCode.OK)
            self.assertGreaterEqual(elapsed, 0.5)
            self.assertLess(elapsed, 3.0)
            self.assertEqual(s.proc.wait(5), 0)
            ch.close()

    def test_new_streams_refused_after_goaway_and_new_connections_refused(self):
        with Stub("--grace-ms", "2000") as s:
            c = H2Client(s.port)
            sub = c.start(PREFIX + "Subscribe", body=frame(field_bytes(1, "forever;every=16")))
            c.wait(sub, until=lambda r: len(r.messages) >= 1)
            s.proc.stdin.close()
            s.proc.stdin = None
            deadline = time.monotonic() + 5
            while c.goaway is None and time.monotonic() < deadline:
                c.pump(0.1)
            self.assertIsNotNone(c.goaway)
            # No new connection is accepted once the stop has begun.
            time.sleep(0.1)
            with self.assertRaises(OSError):
                probe = socket.create_connection(("127.0.0.1", s.port), timeout=1)
                probe.sendall(b"x")
                if not probe.recv(1):
                    raise ConnectionResetError
            c.close()
            self.assertEqual(s.proc.wait(5), 0)

    def test_calls_longer_than_the_grace_run_to_their_own_end(self):
        # A unary call and a finite stream both outlast the grace; neither is cut, the Subscribe
        # beside them ends at the grace, and the process ends only after the last of them.
        with Stub("--grace-ms", "300") as s:
            ch = grpc.insecure_channel("127.0.0.1:%d" % s.port)
            sub = ch.unary_stream(PREFIX + "Subscribe", request_serializer=ident, response_deserializer=ident)(
                field_bytes(1, "forever;every=16"), metadata=AUTH)
            next(sub)
            slow = ch.unary_unary(PREFIX + "GetConfig", request_serializer=ident, response_deserializer=ident)
            fut = slow.future(field_bytes(1, "sleep=2500"), metadata=AUTH)
            fw = ch.unary_stream(PREFIX + "StartDeviceFirmwareUpdate", request_serializer=ident,
                                 response_deserializer=ident)(field_bytes(1, "items=12;every=200"), metadata=AUTH)
            next(fw)
            s.proc.stdin.close()
            s.proc.stdin = None
            sum(1 for _ in sub)
            self.assertEqual(sub.code(), grpc.StatusCode.OK)
            self.assertIsNone(s.proc.poll(), "the stop waits for the running calls")
            self.assertEqual(parse(fut.result(timeout=10))[3], [b"GetConfig:sleep=2500"])
            self.assertEqual(1 + sum(1 for _ in fw), 12)
            self.assertEqual(fw.code(), grpc.StatusCode.OK)
            self.assertEqual(s.proc.wait(10), 0)
            ch.close()

    def test_request_never_finished_does_not_hold_the_stop(self):
        # A call whose request body never ends has no operation running: it is reset at the grace.
        with Stub("--grace-ms", "200") as s:
            c = H2Client(s.port)
            sid = c.start(PREFIX + "GetConfig", body=frame(field_bytes(1, "x"))[:3], end=False)
            c.pump(0.2)
            s.proc.stdin.close()
            s.proc.stdin = None
            self.assertEqual(s.proc.wait(10), 0)
            c.close()

    def test_client_that_never_reads_does_not_hold_the_stop(self):
        with Stub("--grace-ms", "200") as s:
            c = H2Client(s.port)
            sub = c.start(PREFIX + "Subscribe", body=frame(field_bytes(1, "forever;size=60000")))
            c.wait(sub, until=lambda r: r.headers is not None)
            # Stop reading entirely; the stream keeps producing into a full window.
            time.sleep(0.3)
            t0 = time.monotonic()
            s.proc.stdin.close()
            s.proc.stdin = None
            self.assertEqual(s.proc.wait(5), 0)
            self.assertLess(time.monotonic() - t0, 3.0)
            c.close()

    def test_last_frames_reach_a_client_that_still_sends(self):
        # The stop ends a stream while its client reads slowly and gives every DATA frame back as
        # it reads it. What it sent after the service's last read must not turn the end into a
        # reset, which drops the frames still queued: the trailers and the GOAWAY arrive, then an
        # orderly end.
        with Stub("--grace-ms", "200") as s:
            c = H2Client(s.port, rcvbuf=4096)
            sub = c.start(PREFIX + "Subscribe", body=frame(field_bytes(1, "forever;size=60000")))
            blocks, goaway, updates = [], False, 0
            try:
                for kind, sid, payload in raw_frames(c.sock, time.monotonic() + 10):
                    if kind == 0 and payload:
                        c.sock.sendall(window_update(sid, len(payload)) + window_update(0, len(payload)))
                        updates += 1
                        if updates == 1:
                            s.proc.stdin.close()
                            s.proc.stdin = None
                    elif kind == 1 and sid == sub:
                        blocks.append(dict(c.conn.decoder.decode(payload)))
                    elif kind == 7:
                        goaway = True
            except OSError as e:
                self.fail("the connection was reset after %d window updates: %r" % (updates, e))
            self.assertTrue(goaway)
            self.assertEqual(len(blocks), 2, "the stream's trailers never came")
            self.assertEqual(blocks[1].get("grpc-status"), "0")
            c.close()
            self.assertEqual(s.proc.wait(5), 0)

    def test_a_client_that_sends_on_after_the_end_is_cut_off(self):
        # After its last frames the service reads on only for what the client may still send: the
        # window it was given and some control frames, here 1 MiB and a little more.
        with Stub("--grace-ms", "100", "--connection-budget", str(1 << 20)) as s:
            c = H2Client(s.port)
            c.call("GetConfig", field_bytes(1, "x"))
            s.proc.stdin.close()
            s.proc.stdin = None
            for _ in raw_frames(c.sock, time.monotonic() + 10):
                pass  # the GOAWAY, then the end
            sent = 0
            with self.assertRaises(OSError):
                while sent < 32 << 20:
                    c.sock.sendall(bytes(1 << 16))
                    sent += 1 << 16
            self.assertEqual(s.proc.wait(5), 0)
            c.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
