"""CheckForUpdate through the real tessardd, with the update manifest served on loopback
(TESSARD_UPDATE_URL): a newer release, the same release, a missing manifest, a bad document and
an address nobody listens on."""
import http.server
import json
import os
import socket
import sys
import threading
import unittest

import grpc

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.environ.get("TESSARD_BUILD_DIR", ""), "python"))
from tessardd_harness import Daemon  # noqa: E402
import tessard_pb2 as pb  # noqa: E402

ROUTES = {}


class Manifests(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ROUTES.get(self.path)
        if body is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def manifest(version, changelog):
    artifact = {"url": "http://127.0.0.1:1/pkg.zip", "sha256": "00" * 32, "signature": "AA=="}
    return json.dumps({"version": version, "changelog": changelog,
                       "artifacts": {"windows-x86_64": artifact, "linux-x86_64": artifact}}).encode()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class CheckForUpdate(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        ROUTES["/newer.json"] = manifest("3.2.0", ["Faster pedals", "New colours"])
        ROUTES["/same.json"] = manifest("3.1.4", [])
        ROUTES["/broken.json"] = b"{\"version\": "
        cls.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Manifests)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        cls.base = "http://127.0.0.1:%d" % cls.server.server_address[1]

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()

    def check(self, url):
        d = Daemon(env={"TESSARD_UPDATE_URL": url})
        try:
            with grpc.insecure_channel("127.0.0.1:%d" % d.port) as channel:
                rpc = channel.unary_unary("/tessard.v1.Tessard/CheckForUpdate",
                                          request_serializer=lambda m: m.SerializeToString(),
                                          response_deserializer=pb.UpdateStatus.FromString)
                return rpc(pb.CheckForUpdateRequest(), metadata=(("authorization", d.token),), timeout=20)
        finally:
            d.close_stdin()
            d.wait()
            d.kill()

    def test_newer_release_is_available_with_its_changelog(self):
        st = self.check(self.base + "/newer.json")
        self.assertTrue(st.available)
        self.assertEqual((st.current_version, st.latest_version), ("3.1.4", "3.2.0"))
        self.assertEqual(list(st.changelog), ["Faster pedals", "New colours"])

    def test_same_release_is_not_available(self):
        st = self.check(self.base + "/same.json")
        self.assertFalse(st.available)
        self.assertEqual((st.current_version, st.latest_version), ("3.1.4", "3.1.4"))

    def test_failures_answer_unavailable_with_the_outermost_text(self):
        missing = self.base + "/missing.json"
        dead = "http://127.0.0.1:%d/update.json" % free_port()
        cases = [
            (missing, "update check failed: HTTP status client error (404 Not Found) for url (%s)" % missing),
            (self.base + "/broken.json", "update check failed: parse manifest"),
            (dead, "update check failed: fetch manifest " + dead),
        ]
        for url, text in cases:
            with self.subTest(url=url):
                with self.assertRaises(grpc.RpcError) as caught:
                    self.check(url)
                self.assertEqual(caught.exception.code(), grpc.StatusCode.UNAVAILABLE)
                self.assertEqual(caught.exception.details(), text)


if __name__ == "__main__":
    unittest.main(verbosity=2)
