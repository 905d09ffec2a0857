"""The orderly stop of tessardd with calls in flight: a CheckForUpdate held by a slow manifest
server and a DownloadUpdate against a slow package server both run to their own end after the
stop, a Subscribe beside them ends at the grace, and the process exits only after the last."""
import hashlib
import http.server
import json
import os
import shutil
import sys
import tempfile
import threading
import time
import unittest

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("TESSARD_BUILD_DIR", ""), "python"))
from tessardd_harness import STOP_LINES, Daemon, exe  # noqa: E402
import tessard_pb2 as pb  # noqa: E402

PACKAGE = bytes(range(256)) * 64  # 16 KiB
HALF = len(PACKAGE) // 2


class Gates:
    def __init__(self):
        self.manifest = threading.Event()
        self.package = threading.Event()
        self.manifest_requests = 0
        self.package_half_sent = threading.Event()
        self.lock = threading.Lock()


GATES = Gates()


class Slow(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        if self.path == "/update.json":
            with GATES.lock:
                GATES.manifest_requests += 1
            GATES.manifest.wait(60)
            artifact = {"url": "http://127.0.0.1:%d/pkg.zip" % self.server.server_address[1],
                        "sha256": hashlib.sha256(PACKAGE).hexdigest(), "signature": "AA=="}
            body = json.dumps({"version": "9.0.0", "changelog": ["Later"],
                               "artifacts": {"linux-x86_64": artifact, "windows-x86_64": artifact}}).encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif self.path == "/pkg.zip":
            self.send_response(200)
            self.send_header("Content-Length", str(len(PACKAGE)))
            self.end_headers()
            self.wfile.write(PACKAGE[:HALF])
            self.wfile.flush()
            GATES.package_half_sent.set()
            GATES.package.wait(60)
            self.wfile.write(PACKAGE[HALF:])
        else:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()

    def log_message(self, *args):
        pass


def wait_until(cond, timeout=30):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


class StopWithCallsInFlight(unittest.TestCase):
    def setUp(self):
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        # The package is staged beside the program's folder: run a copy in a folder of its own.
        self.root = tempfile.mkdtemp(prefix="tessard-stop-")
        os.mkdir(os.path.join(self.root, "bin"))
        self.program = os.path.join(self.root, "bin", "tessardd")
        shutil.copy2(exe(), self.program)

    def tearDown(self):
        GATES.manifest.set()
        GATES.package.set()
        self.server.shutdown()
        shutil.rmtree(self.root, ignore_errors=True)

    def test_running_calls_finish_after_the_stop_and_subscribe_ends_at_the_grace(self):
        url = "http://127.0.0.1:%d/update.json" % self.server.server_address[1]
        d = Daemon(env={"TESSARD_UPDATE_URL": url}, program=self.program)
        with d:
            auth = (("authorization", d.token),)
            ch = grpc.insecure_channel("127.0.0.1:%d" % d.port)
            ser = lambda m: m.SerializeToString()  # noqa: E731
            sub = ch.unary_stream("/tessard.v1.Tessard/Subscribe", request_serializer=ser,
                                  response_deserializer=pb.DeviceUpdate.FromString)(
                pb.SubscribeRequest(page="home"), metadata=auth)
            next(sub)
            check = ch.unary_unary("/tessard.v1.Tessard/CheckForUpdate", request_serializer=ser,
                                   response_deserializer=pb.UpdateStatus.FromString).future(
                pb.CheckForUpdateRequest(), metadata=auth)
            download = ch.unary_stream("/tessard.v1.Tessard/DownloadUpdate", request_serializer=ser,
                                       response_deserializer=pb.UpdateProgress.FromString)(
                pb.StartUpdateRequest(), metadata=auth)
            items = [next(download)]  # CHECKING
            self.assertEqual(items[0].stage, pb.UpdateProgress.CHECKING)
            self.assertTrue(wait_until(lambda: GATES.manifest_requests >= 2), "both calls wait for the manifest")

            d.close_stdin()
            self.assertTrue(d.wait_for_stderr(STOP_LINES[0]))
            # Subscribe ends by itself at the grace, with status 0.
            sum(1 for _ in sub)
            self.assertEqual(sub.code(), grpc.StatusCode.OK)
            self.assertIsNone(d.proc.poll(), "the stop waits for the running calls")
            self.assertFalse(check.done())

            # The held unary call answers normally.
            GATES.manifest.set()
            status = check.result(timeout=30)
            self.assertTrue(status.available)
            self.assertEqual(status.latest_version, "9.0.0")

            # The download streams on past the grace and ends with its own last item.
            self.assertTrue(GATES.package_half_sent.wait(30))
            while True:
                item = next(download)
                items.append(item)
                if item.stage == pb.UpdateProgress.DOWNLOADING and item.progress >= 0.5:
                    break
            self.assertIsNone(d.proc.poll())
            GATES.package.set()
            items += list(download)
            self.assertEqual(download.code(), grpc.StatusCode.OK)
            self.assertEqual(items[-1].stage, pb.UpdateProgress.ERROR, items[-1])
            self.assertTrue(items[-1].message.startswith("Download/verify failed: "), items[-1].message)
            self.assertEqual([i.stage for i in items[1:-1]], [pb.UpdateProgress.DOWNLOADING] * (len(items) - 2))
            ch.close()

            self.assertEqual(d.wait(30), 0, d.stderr())
            self.assertEqual(d.service_lines()[-2:], STOP_LINES)


if __name__ == "__main__":
    unittest.main(verbosity=2)
