"""A real gRPC client (grpcio) against the call layer over the stub service: replies, streams,
cancellation, deadlines and many concurrent calls on one and on many connections."""
import concurrent.futures
import os
import sys
import threading
import time
import unittest

import grpc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
from tessardd_harness import PREFIX, TOKEN, Stub, field_bytes, parse  # noqa: E402

AUTH = (("authorization", TOKEN),)


def ident(b):
    return b


class GrpcioTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.stub = Stub("--threads", "4")
        cls.target = "127.0.0.1:%d" % cls.stub.port
        cls.channel = grpc.insecure_channel(cls.target)

    @classmethod
    def tearDownClass(cls):
        cls.channel.close()
        cls.stub.stop()

    def unary(self, op, channel=None):
        return (channel or self.channel).unary_unary(PREFIX + op, request_serializer=ident,
                                                     response_deserializer=ident)

    def stream(self, op, channel=None):
        return (channel or self.channel).unary_stream(PREFIX + op, request_serializer=ident,
                                                      response_deserializer=ident)

    def counters(self):
        deadline = time.monotonic() + 5
        while True:
            text = parse(self.unary("CheckDeviceFirmware")(b"", metadata=AUTH))[2][0].decode()
            c = dict(kv.split("=") for kv in text.split(";"))
            if (c["streams_alive"] == "0" and c["operations_running"] == "0") or time.monotonic() > deadline:
                return c
            time.sleep(0.02)

    def test_unary_replies(self):
        self.assertEqual(parse(self.unary("GetInfo")(b"", metadata=AUTH)), {1: [b"3.1.4"], 2: [10]})
        reply = parse(self.unary("ListProfiles")(field_bytes(1, "pedals"), metadata=AUTH))
        self.assertEqual(reply[1], [b"Default Profile", b"pedals"])
        reply = parse(self.unary("DeleteProfile")(field_bytes(1, "hb") + field_bytes(2, "x"), metadata=AUTH))
        self.assertEqual(reply, {1: [1], 2: [b"DeleteProfile:hb"]})

    def test_wrong_token(self):
        with self.assertRaises(grpc.RpcError) as e:
            self.unary("GetInfo")(b"", metadata=(("authorization", "nope"),))
        self.assertEqual(e.exception.code(), grpc.StatusCode.UNAUTHENTICATED)
        self.assertEqual(e.exception.details(), "invalid or missing token")
        with self.assertRaises(grpc.RpcError) as e:
            list(self.stream("Subscribe")(field_bytes(1, "forever;every=16")))
        self.assertEqual(e.exception.code(), grpc.StatusCode.UNAUTHENTICATED)

    def test_unknown_operation_and_service(self):
        for path in ["Nope", "getinfo"]:
            with self.assertRaises(grpc.RpcError) as e:
                self.unary(path)(b"", metadata=AUTH)
            self.assertEqual(e.exception.code(), grpc.StatusCode.UNIMPLEMENTED)
        call = self.channel.unary_unary("/other.Svc/X", request_serializer=ident, response_deserializer=ident)
        with self.assertRaises(grpc.RpcError) as e:
            call(b"")
        self.assertEqual(e.exception.code(), grpc.StatusCode.UNIMPLEMENTED)

    def test_operation_status(self):
        with self.assertRaises(grpc.RpcError) as e:
            self.unary("GetConfig")(field_bytes(1, "status=14:update check failed: \u2014 50%"), metadata=AUTH)
        self.assertEqual(e.exception.code(), grpc.StatusCode.UNAVAILABLE)
        self.assertEqual(e.exception.details(), "update check failed: \u2014 50%")

    def test_stream_two_items_then_status(self):
        it = self.stream("StartDeviceFirmwareUpdate")(field_bytes(1, "items=2;every=10;then=9:this device has no "
                                                                     "firmware update"), metadata=AUTH)
        items = []
        with self.assertRaises(grpc.RpcError) as e:
            for item in it:
                items.append(parse(item))
        self.assertEqual(len(items), 2)
        self.assertEqual(e.exception.code(), grpc.StatusCode.FAILED_PRECONDITION)
        self.assertEqual(e.exception.details(), "this device has no firmware update")

    def test_stream_to_its_end(self):
        items = [parse(m) for m in self.stream("DownloadUpdate")(b"", metadata=AUTH)]
        self.assertEqual([i[3] for i in items], [[b"DownloadUpdate"]] * 3)

    def test_subscribe_like_stream_cancelled_by_client(self):
        call = self.stream("Subscribe")(field_bytes(1, "forever;every=16"), metadata=AUTH)
        ticks = []
        for item in call:
            ticks.append(parse(item).get(1, [0])[0])
            if len(ticks) == 5:
                break
        self.assertEqual(ticks, [0, 1, 2, 3, 4])
        call.cancel()
        self.assertEqual(self.counters()["streams_alive"], "0")

    def test_long_stream_with_calls_beside_it(self):
        # The client acknowledges every item; far more bytes than any flow-control window pass,
        # while unary calls on the same connection are answered.
        channel = grpc.insecure_channel(self.target, options=[("grpc.use_local_subchannel_pool", 1)])
        call = self.stream("Subscribe", channel)(field_bytes(1, "forever;every=2;size=8000"), metadata=AUTH)
        replies, errors = [], []

        def calls():
            try:
                for i in range(40):
                    key = "beside%d" % i
                    replies.append(parse(self.unary("TestLeds", channel)(field_bytes(1, key), metadata=AUTH))[2][0])
            except Exception as e:  # noqa: BLE001
                errors.append(e)
        worker = threading.Thread(target=calls)
        worker.start()
        ticks = []
        for item in call:
            ticks.append(parse(item).get(1, [0])[0])
            if len(ticks) == 300:
                break
        worker.join()
        call.cancel()
        channel.close()
        self.assertEqual(errors, [])
        self.assertEqual(replies, [("TestLeds:beside%d" % i).encode() for i in range(40)])
        self.assertEqual(ticks, list(range(300)))
        self.assertEqual(self.counters()["streams_alive"], "0")

    def test_deadline_shorter_than_operation(self):
        t0 = time.monotonic()
        with self.assertRaises(grpc.RpcError) as e:
            self.unary("GetConfig")(field_bytes(1, "sleep=3000"), metadata=AUTH, timeout=0.2)
        # The client's own deadline and the server's status 1 race; either way the call ends
        # promptly and the server has dropped the operation.
        self.assertIn(e.exception.code(), (grpc.StatusCode.CANCELLED, grpc.StatusCode.DEADLINE_EXCEEDED))
        self.assertLess(time.monotonic() - t0, 2.0)
        c = self.counters()
        self.assertEqual(c["operations_running"], "0")

    def test_stream_within_deadline(self):
        items = list(self.stream("Subscribe")(field_bytes(1, "items=3;every=30"), metadata=AUTH, timeout=5))
        self.assertEqual(len(items), 3)

    def test_many_concurrent_calls_one_connection(self):
        ops = ["GetConfig", "StartCalibration", "TestLeds", "ApplyConfig"]
        def one(i):
            op = ops[i % len(ops)]
            key = "k%d;sleep=%d" % (i, i % 5)
            reply = parse(self.unary(op)(field_bytes(1, key), metadata=AUTH))
            text = reply[3][0] if op == "GetConfig" else reply[2][0]
            return text.decode() == "%s:%s" % (op, key)
        with concurrent.futures.ThreadPoolExecutor(32) as pool:
            results = list(pool.map(one, range(400)))
        self.assertTrue(all(results))

    def test_many_connections_with_streams(self):
        channels = [grpc.insecure_channel(self.target, options=[("grpc.use_local_subchannel_pool", 1)])
                    for _ in range(8)]
        errors = []
        def worker(n, ch):
            try:
                for i in range(20):
                    key = "c%d-%d;items=5" % (n, i)
                    items = [parse(m) for m in self.stream("Subscribe", ch)(field_bytes(1, key), metadata=AUTH)]
                    assert [it.get(1, [0])[0] for it in items] == [0, 1, 2, 3, 4], items
                    assert all(parse(it[2][0])[1][0].decode() == key for it in items)
                    reply = parse(self.unary("TestHaptics", ch)(field_bytes(1, key), metadata=AUTH))
                    assert reply[2][0].decode() == "TestHaptics:" + key
            except Exception as e:  # noqa: BLE001
                errors.append(e)
        threads = [threading.Thread(target=worker, args=(n, ch)) for n, ch in enumerate(channels)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        for ch in channels:
            ch.close()
        self.assertEqual(errors, [])

    def test_large_reply_and_request(self):
        key = "size=3000000"
        reply = parse(self.unary("SaveProfile")(field_bytes(1, key), metadata=AUTH))
        self.assertEqual(len(reply[2][0]), 3000000)
        big = "x" * 4000000
        reply = parse(self.unary("StopCalibration")(field_bytes(1, big), metadata=AUTH))
        self.assertEqual(len(reply[2][0]), len("StopCalibration:") + len(big))


if __name__ == "__main__":
    unittest.main(verbosity=2)
