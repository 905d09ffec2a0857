"""The call layer's limits over raw HTTP/2, on a stub server with short time-outs and small
budgets: which connections the handshake and authentication time-outs close and which they
leave, which connection makes room at the connection limit, and how the request budgets hold a
client back through its window and answer the newest stream with status 8 past them."""
import os
import select
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from tessardd_harness import PREFIX, TOKEN, H2Client, Stub, frame, varint  # noqa: E402

HANDSHAKE_S = 0.4
AUTH_S = 0.8
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
EMPTY_SETTINGS = b"\x00\x00\x00\x04\x00\x00\x00\x00\x00"
ENHANCE_YOUR_CALM = 11


def closed_within(sock, timeout):
    """The time at which the peer was seen to have closed `sock` (what it sends is read and
    dropped), or None when it is still open after `timeout` seconds."""
    end = time.monotonic() + timeout
    sock.setblocking(False)
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return None
        if select.select([sock], [], [], left)[0]:
            try:
                if not sock.recv(65536):
                    return time.monotonic()
            except BlockingIOError:
                continue
            except OSError:
                return time.monotonic()


def filler(n):
    """A GetInfoRequest of exactly n bytes (n >= 4): one unknown length-delimited field."""
    payload = n - 1 - len(varint(n))
    while 1 + len(varint(payload)) + payload != n:
        payload -= 1
    return varint(15 << 3 | 2) + varint(payload) + b"f" * payload


class Times(unittest.TestCase):
    def test_what_the_time_outs_close(self):
        with Stub("--handshake-ms", str(int(HANDSHAKE_S * 1000)), "--auth-ms", str(int(AUTH_S * 1000))) as stub:
            def raw(data):
                opened = time.monotonic()
                s = socket.create_connection(("127.0.0.1", stub.port))
                s.sendall(data)
                return s, opened

            def called(token, path=PREFIX + "GetInfo"):
                opened = time.monotonic()
                c = H2Client(stub.port)
                r = c.call(path, token=token)
                return c, opened, r

            authed, _, r = called(TOKEN)
            self.assertEqual(r.status, "0")
            refused, refused_at, r = called("wrong")
            self.assertEqual(r.status, "16")
            elsewhere, elsewhere_at, r = called(None, "/other.v1.Svc/Call")
            self.assertEqual(r.status, "12")
            cases = [
                ("nothing sent", *raw(b""), HANDSHAKE_S),
                ("half the preface", *raw(PREFACE[:10]), HANDSHAKE_S),
                ("preface without SETTINGS", *raw(PREFACE), HANDSHAKE_S),
                ("handshake, no call", *raw(PREFACE + EMPTY_SETTINGS), AUTH_S),
                ("only a refused call", refused.sock, refused_at, AUTH_S),
                ("only a call outside the service", elsewhere.sock, elsewhere_at, AUTH_S),
            ]
            for name, sock, opened, after in cases:
                with self.subTest(name):
                    closed = closed_within(sock, after + 10)
                    self.assertIsNotNone(closed, "still open")
                    # Not before its time: the server's clock starts after the connect.
                    self.assertGreaterEqual(closed - opened, after)
                    sock.close()
            # Every other connection has been closed meanwhile; the one that called stays.
            self.assertEqual(authed.call("GetInfo").status, "0")
            authed.close()
            self.assertEqual(stub.stop(), 0)


class ConnectionLimit(unittest.TestCase):
    def test_the_oldest_connection_without_an_authenticated_call_makes_room(self):
        with Stub("--max-connections", "3") as stub:
            old_authed = H2Client(stub.port)
            self.assertEqual(old_authed.call("GetInfo").status, "0")
            # Accepted in the order they connect.
            idle = [H2Client(stub.port), H2Client(stub.port)]
            newcomer = H2Client(stub.port)
            self.assertIsNotNone(closed_within(idle[0].sock, 10), "the oldest idle one stays")
            self.assertEqual(newcomer.call("GetInfo").status, "0")
            last = H2Client(stub.port)
            self.assertIsNotNone(closed_within(idle[1].sock, 10), "the other idle one stays")
            self.assertEqual(last.call("GetInfo").status, "0")
            # Three connections, all of which have called with the token: none is closed for a fourth.
            fourth = H2Client(stub.port)
            self.assertEqual(fourth.call("GetInfo").status, "0")
            for c in (old_authed, newcomer, last):
                self.assertEqual(c.call("GetInfo").status, "0")
            for c in (old_authed, newcomer, last, fourth, *idle):
                c.close()
            self.assertEqual(stub.stop(), 0)


CONNECTION_BUDGET = 2 << 20
BUDGET = 3 << 20
MESSAGE = 900 << 10


class Budgets(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stub = Stub("--connection-budget", str(CONNECTION_BUDGET), "--budget", str(BUDGET))

    @classmethod
    def tearDownClass(cls):
        assert cls.stub.stop() == 0, "the stub server did not end cleanly"

    def send_all_but_last(self, c, count):
        """`count` GetInfo calls of MESSAGE bytes, lowest stream first, each sent but its last byte
        (or until the server answers it). Gives the streams and their bodies."""
        bodies = []
        for _ in range(count):
            body = frame(filler(MESSAGE))
            sid = c.start(PREFIX + "GetInfo", end=False)
            bodies.append((sid, body))
        for sid, body in bodies:
            self.send_while_served(c, sid, body[:-1])
        # What the server answered meanwhile is in before the answer to a call made after it.
        self.assertEqual(c.call("GetInfo").status, "0")
        return bodies

    def send_while_served(self, c, sid, data):
        view = memoryview(data)
        deadline = time.monotonic() + 10
        while view:
            r = c.responses[sid]
            if r.ended or r.reset is not None:
                return
            window = min(c.conn.local_flow_control_window(sid), c.conn.max_outbound_frame_size)
            if window <= 0:
                # The server gives the window back or answers a stream: never neither.
                self.assertLess(time.monotonic(), deadline, "held back without an answer")
                c.pump(0.2)
                continue
            c.conn.send_data(sid, bytes(view[:window]))
            c._flush()
            view = view[window:]

    def finish(self, c, sid, body):
        c.conn.send_data(sid, body[-1:], end_stream=True)
        c._flush()
        return c.wait(sid, 10)

    def assertRefused(self, r, where, budget):
        self.assertEqual(r.status, "8")
        self.assertRegex(r.message, r"^Too much request data held: \d+ bytes in unfinished requests %s, "
                                    r"the budget is %d bytes$" % (where, budget))
        self.assertEqual(r.reset, ENHANCE_YOUR_CALM)
        self.assertIsNone(r.trailers)

    def test_a_connection_past_its_budget_loses_its_newest_stream(self):
        c = H2Client(self.stub.port)
        try:
            (s1, b1), (s3, b3) = self.send_all_but_last(c, 2)
            # What the client may still send never takes the connection past its budget (the
            # prefixes and the call that follows them hold nothing: their 15 bytes go back).
            self.assertLessEqual(c.conn.outbound_flow_control_window, CONNECTION_BUDGET - 2 * MESSAGE + 15)
            ((s5, b5),) = self.send_all_but_last(c, 1)
            # Two messages fit the 2 MiB; the third ran the window out and is answered.
            r5 = c.wait(s5, 10, until=lambda r: r.reset is not None)
            self.assertRefused(r5, "on this connection", CONNECTION_BUDGET)
            self.assertFalse(c.responses[s1].ended or c.responses[s3].ended)
            # The older ones go on and are served.
            self.assertEqual(self.finish(c, s1, b1).status, "0")
            self.assertEqual(self.finish(c, s3, b3).status, "0")
            # With the budget free again, a message of the same size passes whole.
            self.assertEqual(c.call("GetInfo", filler(MESSAGE)).status, "0")
        finally:
            c.close()

    def test_the_service_budget_holds_across_connections(self):
        a, b, other = H2Client(self.stub.port), H2Client(self.stub.port), H2Client(self.stub.port)
        try:
            held = self.send_all_but_last(a, 2)  # 1.8 MiB of the 3 MiB
            for sid, _ in held:
                self.assertFalse(a.responses[sid].ended)
            (s1, b1), (s3, _) = self.send_all_but_last(b, 2)  # 1.8 MiB more: past the 3 MiB
            self.assertRefused(b.wait(s3, 10, until=lambda r: r.reset is not None), "in the service", BUDGET)
            self.assertFalse(b.responses[s1].ended)
            # A call whose request comes whole holds nothing: served while the budget is spent.
            self.assertEqual(other.call("GetInfo").status, "0")
            for sid, body in held:
                self.assertEqual(self.finish(a, sid, body).status, "0")
            self.assertEqual(self.finish(b, s1, b1).status, "0")
        finally:
            for c in (a, b, other):
                c.close()

    def test_a_client_that_resets_or_leaves_gives_its_bytes_back(self):
        for leave in ("reset", "close"):
            with self.subTest(leave):
                a = H2Client(self.stub.port)
                held = self.send_all_but_last(a, 2)
                self.assertFalse(any(a.responses[sid].ended for sid, _ in held))
                if leave == "reset":
                    for sid, _ in held:
                        a.reset(sid)
                    # Taken in order: the resets before this call.
                    self.assertEqual(a.call("GetInfo").status, "0")
                else:
                    a.close()
                # Another 1.8 MiB is held without a refusal only once nothing of the first is
                # left (3.6 MiB would be past the 3 MiB). A close is taken in on the server's
                # own time: tried until then.
                deadline = time.monotonic() + 10
                while True:
                    b = H2Client(self.stub.port)
                    try:
                        again = self.send_all_but_last(b, 2)
                        if not any(b.responses[sid].ended for sid, _ in again):
                            for sid, body in again:
                                self.assertEqual(self.finish(b, sid, body).status, "0")
                            break
                    finally:
                        b.close()
                    self.assertEqual(leave, "close", "the reset streams' bytes were not given back")
                    self.assertLess(time.monotonic(), deadline, "the closed connection's bytes were not given back")
                a.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
