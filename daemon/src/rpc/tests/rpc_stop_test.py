"""Graceful stop of the call layer: GOAWAY, running calls and finite streams finish however long
they take, never-ending streams end with status 0 after the grace, and nothing else holds the stop."""
import os
import socket
import sys
import time
import unittest

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from rpc_test_util import PREFIX, TOKEN, H2Client, Stub, field_bytes, frame, parse  # noqa: E402

AUTH = (("authorization", TOKEN),)


def ident(b):
    return b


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


if __name__ == "__main__":
    unittest.main(verbosity=2)
