"""A full device firmware update in the production tessardd against the lab's devices.

The firmware manifest and a signed image are served on loopback (TESSARD_FIRMWARE_URL);
StartDeviceFirmwareUpdate must stream every stage to SUCCESS through real hidapi (update-mode
report) and real libusb (the bootloader's usbfs node); afterwards the bootloader model holds the
image at the flash base and the device is back with the new version.

Images are signed with the lab's test key (tests/data/devlab), so the service under test
(TESSARDD) is tessardd-labkey, the production tessardd with that key's public half as its release
key, which every build makes. Exit code 77 (skipped) only when umockdev cannot run here.
"""

import hashlib
import json
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

SKIP = 77
DEVLAB = os.environ.get("TESSARD_DEVLAB", "")
TESSARDD = os.environ.get("TESSARDD", "")
PROTO = os.environ.get("TESSARD_PROTO", "")
KEY = os.environ.get("TESSARD_DEVLAB_SIGNING_KEY", "")
SERVICE = "/tessard.v1.Tessard/"
MODEL = "pedals_basic"
FLASH_BASE = 0x08002000
NEW_VERSION = 0x0205

try:
    import grpc
except ImportError:
    print("SKIPPED: python3-grpcio is not installed")
    sys.exit(SKIP)

WORK = tempfile.mkdtemp(prefix="devlab-fw-")
subprocess.run(["protoc", "-I", os.path.dirname(PROTO), "--python_out=" + WORK, PROTO], check=True)
sys.path.insert(0, WORK)
import tessard_pb2 as pb  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tessardd_harness import file_server, lab_control, sign_file  # noqa: E402


class DevlabFirmwareTest(unittest.TestCase):
    def test_update_streams_every_stage_and_the_device_returns_with_the_new_version(self):
        www = os.path.join(WORK, "www")
        os.makedirs(www)
        image = os.urandom(3 * 1024 + 100)
        image_path = os.path.join(www, "pedals.bin")
        with open(image_path, "wb") as f:
            f.write(image)
        server = file_server(www)
        base = "http://127.0.0.1:%d/" % server.server_address[1]
        with open(os.path.join(www, "firmware.json"), "w") as f:
            json.dump({"firmware": {MODEL: {"version": "%04X" % NEW_VERSION, "url": base + "pedals.bin",
                                            "sha256": hashlib.sha256(image).hexdigest(),
                                            "signature": sign_file(KEY, image_path)}}}, f)

        sock = os.path.join(WORK, "lab.sock")
        scenario = {"devices": [{"name": "pedals", "model": MODEL, "release": "0x0100"}], "control": sock,
                    "log": os.path.join(WORK, "lab.log"),
                    "timeline": [{"at_ms": 0, "do": "after_flash pedals 0x%04X" % NEW_VERSION}]}
        scenario_path = os.path.join(WORK, "scenario.json")
        with open(scenario_path, "w") as f:
            json.dump(scenario, f)
        env = dict(os.environ, TESSARD_FIRMWARE_URL=base + "firmware.json")
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
            env[var] = os.path.join(WORK, sub)
            os.makedirs(env[var], exist_ok=True)
        stderr = open(os.path.join(WORK, "stderr.txt"), "w+")
        proc = subprocess.Popen([DEVLAB, "--scenario", scenario_path, "--", TESSARDD], stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=stderr, env=env)

        def service_log():
            stderr.flush()
            with open(stderr.name) as f:
                return f.read()
        try:
            lines = queue.Queue()
            threading.Thread(target=lambda: [lines.put(l) for l in proc.stdout], daemon=True).start()
            ready = None
            deadline = time.monotonic() + 15
            while ready is None and time.monotonic() < deadline:
                try:
                    line = lines.get(timeout=0.2).decode()
                except queue.Empty:
                    if proc.poll() is not None:
                        break
                    continue
                if line.startswith("TESSARD_READY "):
                    ready = dict(kv.split("=", 1) for kv in line.split()[1:])
            if ready is None:
                if proc.wait(timeout=10) == SKIP:
                    print("SKIPPED: umockdev cannot run here: " + service_log())
                    sys.exit(SKIP)
                self.fail("no ready line: " + service_log())
            channel = grpc.insecure_channel("127.0.0.1:" + ready["port"])
            meta = (("authorization", ready["token"]),)
            subscribe = channel.unary_stream(SERVICE + "Subscribe", pb.SubscribeRequest.SerializeToString,
                                             pb.DeviceUpdate.FromString)

            def pedals_state(pred, timeout):
                stream = subscribe(pb.SubscribeRequest(page="fw"), metadata=meta)
                end = time.monotonic() + timeout
                try:
                    for update in stream:
                        for d in update.devices:
                            if d.model_id == MODEL and pred(d):
                                return d
                        if time.monotonic() > end:
                            return None
                finally:
                    stream.cancel()
            self.assertIsNotNone(pedals_state(lambda d: d.connected and d.firmware_version == 0x0100, 10),
                                 service_log())

            start = channel.unary_stream(SERVICE + "StartDeviceFirmwareUpdate",
                                         pb.StartDeviceFirmwareUpdateRequest.SerializeToString,
                                         pb.FirmwareProgress.FromString)
            items = list(start(pb.StartDeviceFirmwareUpdateRequest(model_id=MODEL), metadata=meta, timeout=60))
            stages = [i.stage for i in items]
            self.assertEqual(stages[-1], pb.FirmwareProgress.SUCCESS, "\n".join(
                "%s %.2f %s" % (pb.FirmwareProgress.Stage.Name(i.stage), i.progress, i.message) for i in items)
                + "\n" + service_log())
            seen = []
            for s in stages:
                if not seen or seen[-1] != s:
                    seen.append(s)
            P = pb.FirmwareProgress
            self.assertEqual(seen, [P.CHECKING, P.DOWNLOADING, P.REBOOTING, P.WAITING, P.ERASING, P.FLASHING,
                                    P.VERIFYING, P.SUCCESS])
            self.assertNotIn(P.ERROR, stages)

            answer = lab_control(sock, "flash pedals 0x%08X %d" % (FLASH_BASE, len(image)))
            self.assertEqual(bytes.fromhex(answer[3:]), image)
            self.assertIsNotNone(pedals_state(lambda d: d.connected and d.firmware_version == NEW_VERSION, 10),
                                 "the device did not show up with the new version\n" + service_log())
            self.assertIn("[firmware] cleared", service_log())
            channel.close()
        finally:
            server.shutdown()
            proc.stdin.close()
            try:
                self.assertEqual(proc.wait(timeout=15), 0)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                stderr.close()


if __name__ == "__main__":
    for path, what in ((DEVLAB, "tessard-devlab"), (TESSARDD, "tessardd"), (KEY, "the test signing key")):
        if not path or not os.path.exists(path):
            print("FAILED: %s missing (%r)" % (what, path))
            sys.exit(1)
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
