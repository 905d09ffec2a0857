"""tessardd-sim end to end over gRPC against an update server on loopback that never stops
sending: an endless chunked body, a body announcing 1 GB and a slow endless body, as each of the
two manifests, as a firmware image and as an update package. Each call fails with its usual text
and reason, the transfer stops at the bound (also when the client has gone), no partial file is
left, nothing above the bound ever sits in the cache or the staging folder, and the service stays
small. A dropped download within the bound still runs to its end. The package bound is lowered
for this run by the scenario's "update_package_limit"; the manifest and image bounds are those
that ship."""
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
from sim_support import SimService, pb, program, sanitizer, wait_for  # noqa: E402
from tessardd_harness import sign_file  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = os.path.join(HERE, "data", "devlab", "devlab_test_signing_key.pem")
with open(os.path.join(HERE, "data", "devlab", "devlab_test_signing_key.pub")) as _f:
    PUBLIC_KEY = _f.read().strip()
MIB = 1 << 20
MODEL = "pedals_basic"
PACKAGE_LIMIT = 8 * MIB
IMAGE_LIMIT = 16 * MIB
KINDS = ("endless", "huge", "slow")
# No body without end runs longer or sends more than this, whatever the service does.
BODY_TIME_LIMIT = 60
BODY_BYTE_LIMIT = 512 << 20
P = pb.FirmwareProgress
U = pb.UpdateProgress
CRASH_MARKS = ("Segmentation", "Aborted", "terminate called", "AddressSanitizer", "runtime error", "core dumped")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self):
        super().__init__(("127.0.0.1", 0), Handler)
        self.lock = threading.Lock()
        self.open_bodies = 0
        self.mode = {"update": "ok", "firmware": "ok", "package": "endless", "image": "endless"}
        self.fits = b""  # the package that fits, sent slowly

    def handle_error(self, request, client_address):
        pass  # clients that hang up are what this server is for

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server_address[1], path)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_finite(self, body):
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_without_end(self, kind):
        """A hostile body, sent until the client goes (or the limits above)."""
        self.send_response(200)
        if kind == "huge":
            self.send_header("Content-Length", "1000000000")
        else:
            self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        block = bytes(128 << 10) if kind == "slow" else bytes(256 << 10)
        with self.server.lock:
            self.server.open_bodies += 1
        sent, started = 0, time.monotonic()
        try:
            while sent < BODY_BYTE_LIMIT and time.monotonic() - started < BODY_TIME_LIMIT:
                if kind == "huge":
                    if sent >= 1000000000:
                        break
                    self.wfile.write(block)
                else:
                    self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
                sent += len(block)
                if kind == "slow":
                    self.wfile.flush()
                    time.sleep(0.01)
        except OSError:
            pass
        finally:
            self.close_connection = True
            with self.server.lock:
                self.server.open_bodies -= 1

    def do_GET(self):
        s = self.server
        route = self.path.strip("/")
        if route in ("update.json", "firmware.json"):
            which = route.split(".")[0]
            mode = s.mode[which]
            if mode != "ok":
                return self.send_without_end(mode)
            if which == "update":
                artifact = {"url": s.url("/package.zip"), "sha256": hashlib.sha256(s.fits).hexdigest(),
                            "signature": sign(s.fits)}
                doc = {"version": "9.0.0", "changelog": ["Later"],
                       "artifacts": {k: artifact for k in ("linux-x86_64", "linux-aarch64", "windows-x86_64")}}
            else:
                doc = {"firmware": {MODEL: {"version": "0205", "url": s.url("/image.bin"), "sha256": "00" * 32,
                                            "signature": "AA=="}}}
            return self.send_finite(json.dumps(doc).encode())
        if route == "image.bin":
            return self.send_without_end(s.mode["image"])
        if route == "package.zip":
            if s.mode["package"] != "fits":
                return self.send_without_end(s.mode["package"])
            self.send_response(200)
            self.send_header("Content-Length", str(len(s.fits)))
            self.end_headers()
            for at in range(0, len(s.fits), 64 << 10):
                self.wfile.write(s.fits[at:at + (64 << 10)])
                self.wfile.flush()
                time.sleep(0.01)
            return
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()


def sign(data):
    with tempfile.NamedTemporaryFile() as f:
        f.write(data)
        f.flush()
        return sign_file(KEY, f.name)


def status_kib(pid, field):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no %s for %d" % (field, pid))


class Watch:
    """Samples the largest file in some folders and the service's memory until stopped."""

    def __init__(self, pid, folders):
        self.pid, self.folders = pid, folders
        self.largest = (0, None)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stopping.wait(0.005):
            for folder in self.folders:
                try:
                    names = os.listdir(folder)
                except OSError:
                    continue
                for name in names:
                    try:
                        size = os.path.getsize(os.path.join(folder, name))
                    except OSError:
                        continue
                    if size > self.largest[0]:
                        self.largest = (size, name)

    def stop(self):
        self.stopping.set()
        self.thread.join(5)


class DownloadBounds(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.server.fits = os.urandom(MIB + 12345)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        # The package is staged beside the program's folder: run a copy in a folder of its own.
        cls.root = tempfile.mkdtemp(prefix="tessard-bounds-")
        os.mkdir(os.path.join(cls.root, "bin"))
        cls.program = os.path.join(cls.root, "bin", "tessardd-sim")
        shutil.copy2(program(), cls.program)
        cls.staging = os.path.join(cls.root, ".quendral-update")

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        shutil.rmtree(cls.root, ignore_errors=True)

    def setUp(self):
        scenario = {"devices": [{"model": MODEL, "release": "0x0100"}],
                    "firmware": {"release_public_key": PUBLIC_KEY},
                    "update_package_limit": PACKAGE_LIMIT}
        self.sim = SimService(scenario, program=self.program,
                              env={"TESSARD_UPDATE_URL": self.server.url("/update.json"),
                                   "TESSARD_FIRMWARE_URL": self.server.url("/firmware.json")})
        self.sim.start()
        self.cache = os.path.join(self.sim.dir, "cache", "quendral-tessard", "firmware")
        sub = self.sim.subscribe()
        try:
            sub.wait_presence(MODEL, lambda p: p.connected and p.firmware_version == 0x0100, timeout=10)
        finally:
            sub.cancel()
        self.watch = Watch(self.sim.proc.pid, [self.cache, self.staging])

    def tearDown(self):
        self.watch.stop()
        code = self.sim.stop()
        stderr = self.sim.stderr()
        shutil.rmtree(self.sim.dir, ignore_errors=True)
        shutil.rmtree(self.staging, ignore_errors=True)
        self.assertEqual(code, 0, stderr)
        for mark in CRASH_MARKS:
            self.assertNotIn(mark, stderr)

    # ---- helpers ---------------------------------------------------------------------------

    def items(self, op, item_class, timeout=60):
        request = pb.StartDeviceFirmwareUpdateRequest(model_id=MODEL) if item_class is P else pb.StartUpdateRequest()
        return list(self.sim.stream(op, request, item_class, timeout=timeout))

    def transfers_end(self):
        wait_for(lambda: self.server.open_bodies == 0, 30, what="the service to stop reading the body")

    def assert_one_error_at_end(self, items, text, stage):
        self.assertTrue(items, "no items")
        self.assertEqual(items[-1].stage, stage, items)
        self.assertEqual(items[-1].message, text)
        self.assertEqual(items[-1].progress, 0.0)
        self.assertNotIn(stage, [i.stage for i in items[:-1]])

    def leftovers(self, folder):
        try:
            return sorted(os.listdir(folder))
        except FileNotFoundError:
            return []

    def assert_small(self):
        if sanitizer(self.sim.proc.pid):
            return
        peak = status_kib(self.sim.proc.pid, "VmHWM")
        self.assertLess(peak, 100 * 1024, "peak resident size %d KiB" % peak)

    # ---- the cases -----------------------------------------------------------------------------

    def test_manifests_past_the_bound_fail_as_unreadable_and_their_transfers_stop(self):
        for kind in KINDS:
            with self.subTest(kind):
                self.server.mode.update(update=kind, firmware=kind)
                with self.assertRaises(grpc.RpcError) as raised:
                    self.sim.call("CheckForUpdate", pb.CheckForUpdateRequest(), pb.UpdateStatus, timeout=60)
                self.assertEqual(raised.exception.code(), grpc.StatusCode.UNAVAILABLE)
                self.assertEqual(raised.exception.details(), "update check failed: parse manifest")
                for op in ("DownloadUpdate", "StartUpdate"):
                    items = self.items(op, U)
                    self.assertEqual(len(items), 2, items)
                    self.assert_one_error_at_end(items, "Check failed: parse manifest", U.ERROR)
                reply = self.sim.call("CheckDeviceFirmware", pb.FirmwareStatusRequest(), pb.FirmwareStatusReply,
                                      timeout=60)
                self.assertEqual(reply.error, "firmware check failed: parse firmware manifest")
                items = self.items("StartDeviceFirmwareUpdate", P)
                self.assertEqual(len(items), 2, items)
                self.assert_one_error_at_end(items, "Firmware check failed: parse firmware manifest", P.ERROR)
                self.transfers_end()
        # A client that gives up first: the fetch it left goes on only to the bound.
        self.server.mode.update(update="slow", firmware="slow")
        for op, request, reply in (("CheckForUpdate", pb.CheckForUpdateRequest(), pb.UpdateStatus),
                                   ("CheckDeviceFirmware", pb.FirmwareStatusRequest(), pb.FirmwareStatusReply)):
            with self.assertRaises(grpc.RpcError) as raised:
                self.sim.call(op, request, reply, timeout=0.1)
            # The client's own timer or the service's "Timeout expired" answer, whichever comes first.
            self.assertIn(raised.exception.code(), (grpc.StatusCode.DEADLINE_EXCEEDED, grpc.StatusCode.CANCELLED))
        self.transfers_end()
        self.assert_small()

    def test_an_image_past_the_bound_fails_and_leaves_nothing_in_the_cache(self):
        self.server.mode["firmware"] = "ok"
        for kind in KINDS:
            with self.subTest(kind):
                self.server.mode["image"] = kind
                items = self.items("StartDeviceFirmwareUpdate", P)
                self.assert_one_error_at_end(items, "Download failed: download larger than 16 MiB", P.ERROR)
                self.assertEqual([i.stage for i in items[:2]], [P.CHECKING, P.DOWNLOADING])
                self.transfers_end()
                self.assertEqual(self.leftovers(self.cache), [])
        # Dropped by its client: the download it left goes on only to the bound, and its file goes.
        self.server.mode["image"] = "slow"
        stream = self.sim.stream("StartDeviceFirmwareUpdate", pb.StartDeviceFirmwareUpdateRequest(model_id=MODEL),
                                 P)
        self.assertEqual([next(stream).stage, next(stream).stage], [P.CHECKING, P.DOWNLOADING])
        stream.cancel()
        wait_for(lambda: self.leftovers(self.cache), 10, what="the partial image")
        self.transfers_end()
        wait_for(lambda: not self.leftovers(self.cache), 10, what="the partial image to go")
        self.watch.stop()
        self.assertLessEqual(self.watch.largest[0], IMAGE_LIMIT, self.watch.largest)
        self.assertGreater(self.watch.largest[0], 0)
        self.assert_small()

    def test_a_package_past_the_bound_fails_and_leaves_nothing_staged(self):
        self.server.mode["update"] = "ok"
        text = "Download/verify failed: download larger than 8 MiB"
        for kind in KINDS:
            with self.subTest(kind):
                self.server.mode["package"] = kind
                for op in ("DownloadUpdate", "StartUpdate"):
                    items = self.items(op, U)
                    self.assert_one_error_at_end(items, text, U.ERROR)
                    self.assertEqual([i.stage for i in items[:2]], [U.CHECKING, U.DOWNLOADING])
                    self.transfers_end()
                    self.assertEqual(self.leftovers(self.staging), [])
        # Dropped by its client: the download it left goes on only to the bound, and its file goes.
        self.server.mode["package"] = "slow"
        stream = self.sim.stream("DownloadUpdate", pb.StartUpdateRequest(), U)
        self.assertEqual([next(stream).stage, next(stream).stage], [U.CHECKING, U.DOWNLOADING])
        stream.cancel()
        wait_for(lambda: self.leftovers(self.staging), 10, what="the partial package")
        self.transfers_end()
        wait_for(lambda: not self.leftovers(self.staging), 10, what="the partial package to go")
        # Within the bound, a dropped download still runs to its end.
        self.server.mode["package"] = "fits"
        stream = self.sim.stream("DownloadUpdate", pb.StartUpdateRequest(), U)
        self.assertEqual([next(stream).stage, next(stream).stage], [U.CHECKING, U.DOWNLOADING])
        stream.cancel()
        zip_path = os.path.join(self.staging, "download.zip")
        wait_for(lambda: os.path.exists(zip_path) and os.path.getsize(zip_path) == len(self.server.fits), 30,
                 what="the dropped download to end")
        self.watch.stop()
        self.assertLessEqual(self.watch.largest[0], PACKAGE_LIMIT, self.watch.largest)
        self.assert_small()


if __name__ == "__main__":
    unittest.main(verbosity=2)
