"""tessardd-sim's stranded devices: a device that starts in its bootloader, as after a broken
flash, is listed by the firmware check as in its bootloader and can be flashed back to a working
device; a stranded entry that names no flashable scenario device stops the start. The manifest
and the signed images come from the demo server's files, served on loopback."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, os.pardir, os.pardir, "tools"))
from sim_support import SimService, pb, program  # noqa: E402
from tessardd_harness import file_server  # noqa: E402
import demo_server  # noqa: E402

MODEL = "pedals_basic"
P = pb.FirmwareProgress


class SimStrandedTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.www = tempfile.mkdtemp(prefix="sim-stranded-www-")
        cls.server = file_server(cls.www)
        cls.base = "http://127.0.0.1:%d/" % cls.server.server_address[1]
        demo_server.write_site(cls.www, cls.base)

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()
        shutil.rmtree(cls.www, ignore_errors=True)

    def scenario(self, stranded):
        return {"devices": [{"model": MODEL, "release": "0x0100"}, {"model": "handbrake_basic"}],
                "firmware": demo_server.firmware_section(stranded)}

    def firmware(self, sim):
        status = sim.call("CheckDeviceFirmware", pb.FirmwareStatusRequest(), pb.FirmwareStatusReply, timeout=20)
        return {d.model_id: d for d in status.devices}

    def test_a_stranded_device_is_listed_in_its_bootloader_and_flashes_back(self):
        env = {"TESSARD_FIRMWARE_URL": self.base + "firmware.json"}
        with SimService(self.scenario([MODEL]), env=env) as sim:
            sub = sim.subscribe()
            try:
                sub.wait_presence("handbrake_basic", lambda p: p.connected, timeout=10)
                self.assertFalse(any(p.model_id == MODEL and p.connected for p in sub.latest().devices))
            finally:
                sub.cancel()
            info = self.firmware(sim)[MODEL]
            self.assertEqual((info.in_bootloader, info.current_version, info.latest_version, info.update_available),
                             (True, 0, demo_server.FIRMWARE_VERSION, True), info)

            items = list(sim.stream("StartDeviceFirmwareUpdate", pb.StartDeviceFirmwareUpdateRequest(model_id=MODEL),
                                    P, timeout=60))
            trace = "\n".join("%s %.2f %s" % (P.Stage.Name(i.stage), i.progress, i.message) for i in items)
            self.assertEqual(items[-1].stage, P.SUCCESS, trace + "\n" + sim.stderr())
            # Already in its bootloader: no update-mode report is sent.
            self.assertEqual([w for w in sim.writes(MODEL) if w[3][:3] == bytes([0x02, 0x5A, 0xA5])], [])

            sub = sim.subscribe()
            try:
                sub.wait_presence(MODEL, lambda p: p.connected and p.firmware_version == demo_server.FIRMWARE_VERSION,
                                  timeout=20)
            finally:
                sub.cancel()
            info = self.firmware(sim)[MODEL]
            self.assertEqual((info.in_bootloader, info.current_version, info.update_available),
                             (False, demo_server.FIRMWARE_VERSION, False), info)

    def test_without_stranded_devices_the_device_starts_normally(self):
        with SimService(self.scenario([]), env={"TESSARD_FIRMWARE_URL": self.base + "firmware.json"}) as sim:
            sub = sim.subscribe()
            try:
                sub.wait_presence(MODEL, lambda p: p.connected and p.firmware_version == 0x0100, timeout=10)
            finally:
                sub.cancel()
            self.assertFalse(self.firmware(sim)[MODEL].in_bootloader)

    def test_a_stranded_entry_without_its_device_stops_the_start(self):
        for stranded, model in ((["shifter_h"], "shifter_h"), (["pedals_dac"], "pedals_dac")):
            with self.subTest(stranded=stranded):
                sim = SimService(self.scenario(stranded))
                try:
                    env = dict(sim.env)
                    proc = subprocess.run([program()], stdin=subprocess.DEVNULL, capture_output=True, env=env,
                                          timeout=30)
                    self.assertEqual(proc.returncode, 1, proc.stderr)
                    self.assertIn(("firmware.stranded: %s is not a scenario device that can be flashed" % model).encode(),
                                  proc.stderr)
                finally:
                    shutil.rmtree(sim.dir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
