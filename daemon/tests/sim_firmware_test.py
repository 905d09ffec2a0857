"""The firmware update end to end through tessardd-sim: the manifest and a signed image served on
loopback, the device sent into update mode through the simulated HID bus, flashed through the
simulated bootloader, and back with its new version; a missing manifest and a stream dropped
after REBOOTING."""
import hashlib
import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sim_support import SimService, pb, wait_for  # noqa: E402
from tessardd_harness import file_server, sign_file  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
KEY = os.path.join(HERE, "data", "devlab", "devlab_test_signing_key.pem")
with open(os.path.join(HERE, "data", "devlab", "devlab_test_signing_key.pub")) as _f:
    PUBLIC_KEY = _f.read().strip()
MODEL = "pedals_basic"
NEW_VERSION = 0x0205
UPDATE_MODE = bytes([0x02, 0x5A, 0xA5])
P = pb.FirmwareProgress


class SimFirmwareTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        import tempfile
        cls.www = tempfile.mkdtemp(prefix="sim-fw-www-")
        image = os.urandom(2 * 1024 + 1)
        path = os.path.join(cls.www, "pedals.bin")
        with open(path, "wb") as f:
            f.write(image)
        cls.server = file_server(cls.www)
        cls.base = "http://127.0.0.1:%d/" % cls.server.server_address[1]
        with open(os.path.join(cls.www, "firmware.json"), "w") as f:
            json.dump({"firmware": {MODEL: {"version": "%04X" % NEW_VERSION, "url": cls.base + "pedals.bin",
                                            "sha256": hashlib.sha256(image).hexdigest(),
                                            "signature": sign_file(KEY, path)}}}, f)

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        import shutil
        shutil.rmtree(cls.www, ignore_errors=True)

    def sim(self, manifest="firmware.json"):
        scenario = {"devices": [{"model": MODEL, "release": "0x0100"}],
                    "firmware": {"release_public_key": PUBLIC_KEY, "return_release": {MODEL: "0x%04X" % NEW_VERSION}}}
        return SimService(scenario, env={"TESSARD_FIRMWARE_URL": self.base + manifest})

    def wait_connected(self, sim, version):
        sub = sim.subscribe()
        try:
            sub.wait_presence(MODEL, lambda p: p.connected and p.firmware_version == version, timeout=10)
        finally:
            sub.cancel()

    def update_mode_writes(self, sim):
        return [w for w in sim.writes(MODEL) if w[3][:3] == UPDATE_MODE]

    def test_update_streams_every_stage_and_the_device_returns_with_the_new_version(self):
        with self.sim() as sim:
            self.wait_connected(sim, 0x0100)
            status = sim.call("CheckDeviceFirmware", pb.FirmwareStatusRequest(), pb.FirmwareStatusReply, timeout=10)
            info = [d for d in status.devices if d.model_id == MODEL]
            self.assertEqual(len(info), 1, status)
            self.assertEqual((info[0].current_version, info[0].latest_version, info[0].update_available),
                             (0x0100, NEW_VERSION, True))

            items = list(sim.stream("StartDeviceFirmwareUpdate", pb.StartDeviceFirmwareUpdateRequest(model_id=MODEL),
                                    P, timeout=60))
            trace = "\n".join("%s %.2f %s" % (P.Stage.Name(i.stage), i.progress, i.message) for i in items)
            self.assertEqual(items[-1].stage, P.SUCCESS, trace + "\n" + sim.stderr())
            seen = []
            for i in items:
                if not seen or seen[-1] != i.stage:
                    seen.append(i.stage)
            self.assertEqual(seen, [P.CHECKING, P.DOWNLOADING, P.REBOOTING, P.WAITING, P.ERASING, P.FLASHING,
                                    P.VERIFYING, P.SUCCESS], trace)
            self.assertEqual(len(self.update_mode_writes(sim)), 1)
            self.wait_connected(sim, NEW_VERSION)

    def test_missing_manifest_is_one_error_item(self):
        with self.sim(manifest="missing.json") as sim:
            self.wait_connected(sim, 0x0100)
            items = list(sim.stream("StartDeviceFirmwareUpdate", pb.StartDeviceFirmwareUpdateRequest(model_id=MODEL),
                                    P, timeout=30))
            self.assertEqual([i.stage for i in items][-1], P.ERROR)
            self.assertEqual(sum(1 for i in items if i.stage == P.ERROR), 1)
            self.assertIn("404", items[-1].message)
            self.assertEqual(self.update_mode_writes(sim), [])

    def test_stream_dropped_after_rebooting_leaves_a_working_device(self):
        # Over gRPC the service pulls the item after REBOOTING as soon as REBOOTING is sent, so
        # the update-mode report may already be on its way when the client sees REBOOTING; what a
        # client can rely on is that work already started runs to its end and the device comes
        # back. (That nothing is sent when the stream is dropped before that pull is shown by the
        # in-process stream tests.)
        with self.sim() as sim:
            self.wait_connected(sim, 0x0100)
            call = sim.stream("StartDeviceFirmwareUpdate", pb.StartDeviceFirmwareUpdateRequest(model_id=MODEL),
                              P, timeout=60)
            for item in call:
                if item.stage == P.REBOOTING:
                    break
            call.cancel()
            sub = sim.subscribe()
            try:
                sub.wait_presence(MODEL, lambda p: p.connected and p.firmware_version in (0x0100, NEW_VERSION),
                                  timeout=20)
            finally:
                sub.cancel()
            self.assertLessEqual(len(self.update_mode_writes(sim)), 1)
            info = sim.call("GetInfo", pb.GetInfoRequest(), pb.GetInfoResponse)
            self.assertEqual(info.daemon_version, "3.1.4")

if __name__ == "__main__":
    unittest.main(verbosity=2)
