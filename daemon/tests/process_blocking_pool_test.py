"""tessardd's blocking pool under network calls that never end: with eight CheckForUpdate calls
held by a manifest server that accepts and never answers, the device operations that need the
pool (GetDeviceAccessStatus, CheckDeviceFirmware) still answer."""
import os
import socket
import sys
import threading
import time
import unittest

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("TESSARD_BUILD_DIR", ""), "python"))
from tessardd_harness import STOP_LINES, Daemon  # noqa: E402
import tessard_pb2 as pb  # noqa: E402

# At least as many as a pool of one thread per CPU would have.
HELD = max(8, os.cpu_count() or 1)


class Silent:
    """Accepts connections, reads nothing and answers nothing until closed."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            with self.lock:
                self.conns.append(c)

    def count(self):
        with self.lock:
            return len(self.conns)

    def close(self):
        self.sock.close()
        with self.lock:
            for c in self.conns:
                c.close()


def wait_until(cond, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


def dead_url():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return "http://127.0.0.1:%d/firmware.json" % s.getsockname()[1]


class BlockingPool(unittest.TestCase):
    def test_device_operations_answer_while_update_checks_hang(self):
        silent = Silent()
        env = {"TESSARD_UPDATE_URL": "http://127.0.0.1:%d/update.json" % silent.port,
               "TESSARD_FIRMWARE_URL": dead_url()}
        try:
            with Daemon(env=env) as d:
                auth = (("authorization", d.token),)
                ser = lambda m: m.SerializeToString()  # noqa: E731
                ch = grpc.insecure_channel("127.0.0.1:%d" % d.port)
                check = ch.unary_unary("/tessard.v1.Tessard/CheckForUpdate", request_serializer=ser,
                                       response_deserializer=pb.UpdateStatus.FromString)
                held = [check.future(pb.CheckForUpdateRequest(), metadata=auth) for _ in range(HELD)]
                self.assertTrue(wait_until(lambda: silent.count() >= HELD),
                                "every check reached the silent server (%d)" % silent.count())

                access = ch.unary_unary("/tessard.v1.Tessard/GetDeviceAccessStatus", request_serializer=ser,
                                        response_deserializer=pb.DeviceAccessStatus.FromString)
                firmware = ch.unary_unary("/tessard.v1.Tessard/CheckDeviceFirmware", request_serializer=ser,
                                          response_deserializer=pb.FirmwareStatusReply.FromString)
                for _ in range(3):
                    access(pb.DeviceAccessRequest(), metadata=auth, timeout=20)
                    reply = firmware(pb.FirmwareStatusRequest(), metadata=auth, timeout=20)
                    self.assertTrue(reply.error.startswith("firmware check failed: "), reply.error)
                self.assertFalse(any(f.done() for f in held), "the checks are still held")

                # The server gives up: every held check answers, and the service stops in order.
                silent.close()
                for f in held:
                    with self.assertRaises(grpc.RpcError) as caught:
                        f.result(timeout=30)
                    self.assertEqual(caught.exception.code(), grpc.StatusCode.UNAVAILABLE)
                ch.close()
                d.close_stdin()
                self.assertEqual(d.wait(30), 0, d.stderr())
                self.assertEqual(d.service_lines()[-2:], STOP_LINES)
        finally:
            silent.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
