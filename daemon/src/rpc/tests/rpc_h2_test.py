"""Raw HTTP/2 against the call layer: routing, token check, the failure table and the response
forms, with exact headers, texts and codes."""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from tessardd_harness import (PREFIX, TOKEN, H2Client, Stub, field_bytes, frame, parse, varint)  # noqa: E402

REPLY_HEADERS = [(":status", "200"), ("content-type", "application/grpc")]
UNIMPLEMENTED = [(":status", "200"), ("grpc-status", "12"), ("content-type", "application/grpc")]


def trailers_only(code, message=None, extra=()):
    h = [(":status", "200"), ("content-type", "application/grpc"), ("grpc-status", str(code))]
    if message is not None:
        h.append(("grpc-message", message))
    h.extend(extra)
    return h


class CallLayerTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stub = Stub()
        cls.port = cls.stub.port

    @classmethod
    def tearDownClass(cls):
        cls.stub.stop()

    def setUp(self):
        self.c = H2Client(self.port)

    def tearDown(self):
        self.c.close()

    def assertTrailersOnly(self, r, code, message=None, extra=()):
        self.assertEqual(r.headers, trailers_only(code, message, extra))
        self.assertIsNone(r.trailers)
        self.assertEqual(r.data, b"")
        self.assertTrue(r.ended)

    def assertReply(self, r):
        self.assertEqual(r.headers, REPLY_HEADERS)
        self.assertEqual(r.trailers, [("grpc-status", "0")])
        self.assertEqual(len(r.messages), 1)
        return parse(r.messages[0])

    # --- routing ----------------------------------------------------------------------------

    def test_get_info_reply_form(self):
        fields = self.assertReply(self.c.call("GetInfo"))
        self.assertEqual(fields, {1: [b"3.1.4"], 2: [10]})

    def test_routing_table(self):
        cases = [
            ("other letter case", PREFIX + "getinfo", TOKEN, UNIMPLEMENTED),
            ("trailing slash", PREFIX + "GetInfo/", TOKEN, UNIMPLEMENTED),
            ("unknown operation, right token", PREFIX + "Nope", TOKEN, UNIMPLEMENTED),
            ("unknown operation, wrong token", PREFIX + "Nope", "wrong",
             trailers_only(16, "invalid or missing token")),
            ("service name alone, no token", PREFIX, None, trailers_only(16, "invalid or missing token")),
            ("other service, right token", "/other.v1.Svc/GetInfo", TOKEN, UNIMPLEMENTED),
            ("other service, no token", "/other.v1.Svc/GetInfo", None, UNIMPLEMENTED),
            ("prefix without slash", "/tessard.v1.TessardGetInfo", None, UNIMPLEMENTED),
            ("root", "/", "wrong", UNIMPLEMENTED),
        ]
        for name, path, token, expected in cases:
            with self.subTest(name):
                r = self.c.call(path, token=token)
                self.assertEqual(r.headers, expected)
                self.assertEqual(r.data, b"")
                self.assertIsNone(r.trailers)

    def test_query_and_method_play_no_role(self):
        self.assertReply(self.c.call(PREFIX + "GetInfo?page=2"))
        sid = self.c.start(PREFIX + "GetInfo", raw_headers=[
            (":method", "GET"), (":scheme", "http"), (":path", PREFIX + "GetInfo"),
            (":authority", "x"), ("authorization", TOKEN)], body=frame(b""))
        self.assertReply(self.c.wait(sid))

    def test_same_request_type_told_apart_by_path(self):
        ref = field_bytes(1, "pedals-1")
        self.assertEqual(self.assertReply(self.c.call("GetConfig", ref))[3], [b"GetConfig:pedals-1"])
        self.assertEqual(self.assertReply(self.c.call("StartCalibration", ref))[2], [b"StartCalibration:pedals-1"])
        self.assertEqual(self.assertReply(self.c.call("StopCalibration", ref))[2], [b"StopCalibration:pedals-1"])

    def test_start_update_is_served(self):
        r = self.c.call("StartUpdate")
        self.assertEqual(r.headers, REPLY_HEADERS)
        self.assertEqual([parse(m)[3] for m in r.messages], [[b"StartUpdate"]] * 3)
        self.assertEqual(r.trailers, [("grpc-status", "0")])

    def test_every_operation_is_routed(self):
        for op in ["GetInfo", "GetConfig", "ApplyConfig", "ListProfiles", "LoadProfile", "SaveProfile",
                   "DeleteProfile", "TestHaptics", "TestLeds", "StartCalibration", "StopCalibration",
                   "CheckForUpdate", "ApplyUpdate", "CheckDeviceFirmware", "GetDeviceAccessStatus",
                   "EnableDeviceAccess"]:
            with self.subTest(op):
                self.assertReply(self.c.call(op))
        for op in ["Subscribe", "StartUpdate", "DownloadUpdate", "StartDeviceFirmwareUpdate"]:
            with self.subTest(op):
                r = self.c.call(op)
                self.assertEqual(r.headers, REPLY_HEADERS)
                self.assertEqual(r.trailers, [("grpc-status", "0")])

    # --- token --------------------------------------------------------------------------------

    def test_token_table(self):
        refused = trailers_only(16, "invalid or missing token")
        cases = [
            ("missing", [], refused),
            ("bearer", [("authorization", "Bearer " + TOKEN)], refused),
            ("trailing blank", [("authorization", TOKEN + " ")], refused),
            ("leading blank", [("authorization", " " + TOKEN)], refused),
            ("other case", [("authorization", TOKEN.upper())], refused),
            ("prefix", [("authorization", TOKEN[:-1])], refused),
            ("right then wrong", [("authorization", TOKEN), ("authorization", "x")], None),
            ("wrong then right", [("authorization", "x"), ("authorization", TOKEN)], refused),
        ]
        for name, auth, expected in cases:
            with self.subTest(name):
                r = self.c.call("GetInfo", token=None, extra=auth)
                if expected is None:
                    self.assertReply(r)
                else:
                    self.assertTrailersOnly(r, 16, "invalid or missing token")

    def test_subscribe_with_wrong_token_ends_at_once(self):
        r = self.c.call("Subscribe", field_bytes(1, "forever;every=16"), token="wrong")
        self.assertTrailersOnly(r, 16, "invalid or missing token")

    def test_refused_calls_leave_the_connection_usable(self):
        for _ in range(3):
            self.assertTrailersOnly(self.c.call("GetInfo", token="no"), 16, "invalid or missing token")
        self.assertReply(self.c.call("GetInfo"))

    # --- content coding and framing --------------------------------------------------------

    def test_identity_encoding_is_served(self):
        self.assertReply(self.c.call("GetInfo", extra=[("grpc-encoding", "identity")]))

    def test_compressed_request_refused(self):
        for value, shown in [("gzip", "gzip"), ("deflate", "deflate"), ("Identity", "Identity")]:
            with self.subTest(value):
                r = self.c.call("GetInfo", extra=[("grpc-encoding", value)])
                self.assertTrailersOnly(
                    r, 12, "Content is compressed with `%s` which isn't supported" % shown,
                    [("grpc-accept-encoding", "identity")])

    def test_compression_text_for_non_utf8_value(self):
        sid = self.c.start(PREFIX + "GetInfo", raw_headers=[
            (b":method", b"POST"), (b":scheme", b"http"), (b":path", (PREFIX + "GetInfo").encode()),
            (b":authority", b"x"), (b"authorization", TOKEN.encode()), (b"grpc-encoding", b"g\xffz")],
            body=frame(b""))
        r = self.c.wait(sid)
        self.assertEqual(dict(r.headers)["grpc-message"],
                         "Content is compressed with `[103, 255, 122]` which isn't supported")
        self.assertEqual(dict(r.headers)["grpc-status"], "12")

    def test_failure_table(self):
        big = 4194305
        cases = [
            ("empty body", b"", 13, "Missing request message."),
            ("cut inside prefix", b"\x00\x00\x00", 13, "Unexpected EOF decoding stream."),
            ("cut inside message", b"\x00\x00\x00\x00\x09" + b"abc", 13, "Unexpected EOF decoding stream."),
            ("second message cut", frame(b"") + b"\x00\x00", 13, "Unexpected EOF decoding stream."),
            ("compressed flag", frame(b"", flag=1), 13,
             "protocol error: received message with compressed-flag but no grpc-encoding was specified"),
            ("flag 2", frame(b"", flag=2), 13,
             "protocol error: received message with invalid compression flag: 2 (valid flags are 0 and 1), "
             "while sending request"),
            ("flag 255", frame(b"", flag=255), 13,
             "protocol error: received message with invalid compression flag: 255 (valid flags are 0 and 1), "
             "while sending request"),
            ("over the limit", b"\x00" + big.to_bytes(4, "big"), 11,
             "Error, decoded message length too large: found 4194305 bytes, the limit is: 4194304 bytes"),
        ]
        for name, body, code, text in cases:
            with self.subTest(name):
                r = self.c.call("GetConfig", body=body)
                self.assertTrailersOnly(r, code, self.encoded(text))

    def encoded(self, text):
        return "".join(c if 0x20 <= ord(c) <= 0x7E and c != "%" else "%%%02X" % ord(c) for c in text)

    def test_undecodable_request(self):
        # A field key whose varint never ends, and a length running past the message.
        for body in [b"\x80", b"\x0a\x05ab"]:
            with self.subTest(body):
                r = self.c.call("GetConfig", body)
                self.assertEqual(dict(r.headers)["grpc-status"], "13")
                self.assertTrue(dict(r.headers)["grpc-message"].startswith(
                    "failed to decode Protobuf message: "), r.headers)
                self.assertIsNone(r.trailers)

    def test_message_at_and_over_the_limit(self):
        # GetInfoRequest has no fields: an unknown field fills it to exactly the limit.
        payload_len = 4194304 - 1 - 4
        msg = varint(15 << 3 | 2) + varint(payload_len) + b"p" * payload_len
        self.assertEqual(len(msg), 4194304)
        self.assertReply(self.c.call("GetInfo", msg, timeout=30))
        r = self.c.call("GetInfo", msg + b"\x00", timeout=30)
        self.assertTrailersOnly(r, 11, "Error, decoded message length too large: found 4194305 bytes, "
                                       "the limit is: 4194304 bytes")

    def test_oversized_message_refused_on_its_prefix(self):
        # Only the prefix is sent, the body stays open: the answer cannot depend on the bytes.
        sid = self.c.start(PREFIX + "GetInfo", body=b"\x00\xff\xff\xff\xff", end=False)
        r = self.c.wait(sid, until=lambda r: r.headers is not None)
        self.assertEqual(dict(r.headers)["grpc-status"], "11")
        self.assertIn("found 4294967295 bytes", dict(r.headers)["grpc-message"])

    def test_two_messages_in_a_unary_body(self):
        body = frame(field_bytes(1, "first")) + frame(field_bytes(1, "second"))
        self.assertEqual(self.assertReply(self.c.call("GetConfig", body=body))[3], [b"GetConfig:first"])
        body = frame(field_bytes(1, "first")) + frame(b"\x80")
        r = self.c.call("GetConfig", body=body)
        self.assertEqual(dict(r.headers)["grpc-status"], "13")
        self.assertTrue(dict(r.headers)["grpc-message"].startswith("failed to decode Protobuf message: "))

    def test_zero_length_message_is_a_default_request(self):
        self.assertReply(self.c.call("GetConfig", b""))

    def test_request_trailers_are_accepted(self):
        sid = self.c.start(PREFIX + "GetInfo", body=frame(b""), end=False)
        self.c.conn.send_headers(sid, [("x-trailer", "1")], end_stream=True)
        self.c._flush()
        self.assertReply(self.c.wait(sid))

    def test_body_in_many_small_frames(self):
        body = frame(field_bytes(1, "pieces"))
        sid = self.c.start(PREFIX + "GetConfig", body=b"", end=False)
        for i in range(len(body)):
            self.c.conn.send_data(sid, body[i:i + 1], end_stream=i == len(body) - 1)
            self.c._flush()
        self.assertEqual(self.assertReply(self.c.wait(sid))[3], [b"GetConfig:pieces"])

    # --- operation statuses and streams -----------------------------------------------------

    def test_operation_status_is_trailers_only_with_percent_encoding(self):
        r = self.c.call("GetConfig", field_bytes(1, "status=14:update check failed: 100% \u2014 gone"))
        self.assertTrailersOnly(r, 14, "update check failed: 100%25 %E2%80%94 gone")

    def test_stream_two_items_then_status(self):
        r = self.c.call("Subscribe", field_bytes(1, "items=2;every=5;then=9:device is not connected"))
        self.assertEqual(r.headers, REPLY_HEADERS)
        self.assertEqual([parse(m).get(1, [0])[0] for m in r.messages], [0, 1])
        self.assertEqual(r.trailers, [("grpc-status", "9"), ("grpc-message", "device is not connected")])

    def test_stream_refused_before_items(self):
        r = self.c.call("StartDeviceFirmwareUpdate", field_bytes(1, "status=5:unknown model 'x'"))
        self.assertTrailersOnly(r, 5, "unknown model 'x'")

    def test_stream_headers_before_first_item(self):
        sid = self.c.start(PREFIX + "Subscribe", body=frame(field_bytes(1, "forever;every=300")))
        r = self.c.wait(sid, until=lambda r: r.headers is not None)
        self.assertEqual(r.headers, REPLY_HEADERS)
        r = self.c.wait(sid, until=lambda r: len(r.messages) >= 2, timeout=5)
        self.assertFalse(r.ended)
        self.c.reset(sid)

    def test_single_items_handed_over_one_by_one_bursts_together(self):
        r = self.c.call("Subscribe", field_bytes(1, "items=4;every=40"))
        self.assertEqual(len(r.messages), 4)
        # One frame per item; a heavily loaded machine may rarely merge two.
        self.assertGreaterEqual(r.data_frames, 3)
        r = self.c.call("Subscribe", field_bytes(1, "items=200"))
        self.assertEqual(len(r.messages), 200)
        self.assertLess(r.data_frames, 10)
        # A burst over 32 KiB goes out in several hand-overs, each frame bounded by HTTP/2.
        r = self.c.call("Subscribe", field_bytes(1, "items=40;size=4000"))
        self.assertEqual(len(r.messages), 40)
        self.assertGreater(r.data_frames, 4)

    def test_client_reset_drops_the_stream(self):
        sid = self.c.start(PREFIX + "Subscribe", body=frame(field_bytes(1, "forever;every=16")))
        self.c.wait(sid, until=lambda r: len(r.messages) >= 3)
        self.c.reset(sid)
        self.assertEqual(self.stream_counters()["streams_alive"], "0")

    # Small client frames (a PING, a reset: below the size of any request) on a connection whose
    # endless stream is delivering items, and once it has gone quiet.
    def test_small_frames_while_a_stream_delivers(self):
        sid = self.c.start(PREFIX + "Subscribe", body=frame(field_bytes(1, "forever;every=16")))
        self.c.wait(sid, until=lambda r: len(r.messages) >= 3)
        for n in range(3):
            data = b"ping%04d" % n
            self.c.ping(data)
            self.c.wait(sid, until=lambda r: data in self.c.ping_acks)
            self.assertIn(data, self.c.ping_acks)
        self.assertReply(self.c.call("GetInfo"))
        self.c.reset(sid)
        self.assertEqual(self.stream_counters()["streams_alive"], "0")

    def test_frames_right_behind_a_stream_start_keep_their_order(self):
        # The stream's first item goes out while the request's read is handled, and the socket is
        # then read below the mark: bytes read before must not be overtaken by bytes read after.
        # One PING per write right behind the request, on many connections: each is answered once,
        # in the order sent, and nothing ends the connection.
        sent = [b"%08d" % n for n in range(40)]
        for n in range(300):
            with self.subTest(connection=n):
                c = H2Client(self.port)
                try:
                    c.start(PREFIX + "Subscribe", body=frame(field_bytes(1, "forever;every=1")))
                    for data in sent:
                        c.ping(data)
                    deadline = time.monotonic() + 10
                    while len(c.ping_acks) < len(sent) and c.goaway is None and not c.closed \
                            and time.monotonic() < deadline:
                        c.pump(0.05)
                    self.assertIsNone(c.goaway)
                    self.assertEqual(c.ping_acks, sent)
                finally:
                    c.close()

    def test_small_frames_once_a_stream_has_gone_quiet(self):
        sid = self.c.start(PREFIX + "Subscribe", body=frame(field_bytes(1, "items=5;every=16;hold")))
        self.c.wait(sid, until=lambda r: len(r.messages) >= 5)
        self.c.ping(b"quiet001")
        self.c.wait(sid, until=lambda r: b"quiet001" in self.c.ping_acks)
        self.assertIn(b"quiet001", self.c.ping_acks)
        self.c.reset(sid)
        self.assertEqual(self.stream_counters()["streams_alive"], "0")
        self.assertFalse(self.c.responses[sid].ended)

    def test_connection_close_drops_calls(self):
        other = H2Client(self.port)
        sid = other.start(PREFIX + "Subscribe", body=frame(field_bytes(1, "forever;every=16")))
        other.wait(sid, until=lambda r: len(r.messages) >= 1)
        other.start(PREFIX + "GetConfig", body=frame(field_bytes(1, "sleep=5000")))
        time.sleep(0.1)
        other.close()
        counters = self.stream_counters()
        self.assertEqual(counters["streams_alive"], "0")
        self.assertEqual(counters["operations_running"], "0")

    def stream_counters(self):
        deadline = time.monotonic() + 5
        while True:
            r = self.c.call("CheckDeviceFirmware")
            text = parse(r.messages[0])[2][0].decode()
            counters = dict(kv.split("=") for kv in text.split(";"))
            if (counters["streams_alive"] == "0" and counters["operations_running"] == "0") \
                    or time.monotonic() > deadline:
                return counters
            time.sleep(0.02)

    # --- deadline -------------------------------------------------------------------------------

    def test_deadline_shorter_than_operation(self):
        t0 = time.monotonic()
        r = self.c.call("GetConfig", field_bytes(1, "sleep=3000"), extra=[("grpc-timeout", "100m")])
        self.assertTrailersOnly(r, 1, "Timeout expired")
        self.assertLess(time.monotonic() - t0, 2.0)
        self.assertEqual(self.stream_counters()["operations_running"], "0")

    def test_deadline_runs_while_the_body_is_read(self):
        sid = self.c.start(PREFIX + "GetInfo", extra=[("grpc-timeout", "50m")], body=b"\x00", end=False)
        self.assertTrailersOnly(self.c.wait(sid, timeout=3), 1, "Timeout expired")

    def test_unparsable_timeout_sets_no_deadline(self):
        for value in ["abc", "1.5S", "123456789m", "10"]:
            with self.subTest(value):
                r = self.c.call("GetConfig", field_bytes(1, "sleep=150"), extra=[("grpc-timeout", value)])
                self.assertReply(r)

    def test_deadline_longer_than_operation(self):
        self.assertReply(self.c.call("GetConfig", field_bytes(1, "sleep=20"), extra=[("grpc-timeout", "5S")]))

    def test_stream_not_bound_by_deadline_after_headers(self):
        sid = self.c.start(PREFIX + "Subscribe", extra=[("grpc-timeout", "100m")],
                           body=frame(field_bytes(1, "forever;every=16")))
        r = self.c.wait(sid, until=lambda r: r.headers is not None and r.headers_at is not None)
        start = r.headers_at
        r = self.c.wait(sid, until=lambda r: time.monotonic() - start > 0.4, timeout=5)
        self.assertFalse(r.ended)
        self.assertIsNone(r.reset)
        self.assertGreater(len(r.messages), 5)
        self.c.reset(sid)

    def test_stream_operation_slower_than_deadline(self):
        r = self.c.call("Subscribe", field_bytes(1, "sleep=2000;forever;every=16"),
                        extra=[("grpc-timeout", "80m")])
        self.assertTrailersOnly(r, 1, "Timeout expired")

    # --- connection level -----------------------------------------------------------------

    def test_http1_gets_no_http1_answer(self):
        s = socket.create_connection(("127.0.0.1", self.port))
        s.sendall(b"GET /tessard.v1.Tessard/GetInfo HTTP/1.1\r\nHost: x\r\n\r\n")
        s.settimeout(5)
        data = b""
        try:
            while True:
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
        except (socket.timeout, ConnectionResetError):
            pass
        s.close()
        self.assertFalse(data.startswith(b"HTTP/1"), data)

    def test_concurrent_stream_limit_is_announced(self):
        # The server's SETTINGS reach the client with the first exchange.
        self.c.call("GetInfo")
        limit = self.c.conn.remote_settings.max_concurrent_streams
        self.assertGreater(limit, 16)
        self.assertLess(limit, 1 << 20)

    def test_many_streams_on_one_connection(self):
        sids = {}
        for i in range(100):
            sids[self.c.start(PREFIX + "GetConfig", body=frame(field_bytes(1, "m%d;sleep=%d" % (i, i % 7))))] = i
        for sid, i in sids.items():
            r = self.c.wait(sid)
            self.assertEqual(self.assertReply(r)[3], [("GetConfig:m%d;sleep=%d" % (i, i % 7)).encode()])


if __name__ == "__main__":
    unittest.main(verbosity=2)
