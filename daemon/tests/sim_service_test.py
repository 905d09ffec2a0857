"""tessardd-sim end to end over gRPC: device presence in Subscribe, configuration reads and
writes reaching the simulated device, profiles on a temporary configuration folder, tests and
calibrations with their clamps, unplugging, and a failed HID start."""
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sim_support import SimService, config_dict, pb, wait_for  # noqa: E402

DEFAULT = "Default Profile"


def pedals_config(top_dz):
    """A complete pedal configuration with the throttle's top dead zone set."""
    curve = [0, 20, 40, 60, 80, 100]
    c = pb.DeviceConfig()
    for name in ("throttle", "brake", "clutch"):
        ch = getattr(c.pedals, name)
        ch.top_dz = 0 if name == "brake" else 5
        ch.bottom_dz = 5
        ch.filter_level = 20
        ch.output_curve.extend(curve)
    c.pedals.brake.max_force = 60
    c.pedals.throttle.top_dz = top_dz
    return c


def ref(model_id):
    return pb.DeviceRef(model_id=model_id)


class DevicesAndConfiguration(unittest.TestCase):
    """One service over pedals with a stored profile and a non-default configuration."""

    @classmethod
    def setUpClass(cls):
        stored = config_dict(pedals_config(9))
        cls.sim = SimService({
            "devices": [
                {"model": "pedals_basic", "release": "0x0105", "config": stored,
                 "input": {"pedals": {"throttle": 1234, "throttle_raw": 77}}},
                {"model": "immersion_box_vt4"},
                {"model": "led_controller_mrp5"},
                {"model": "handbrake_basic"},
                {"model": "pedals_legacy", "config": config_dict(pedals_config(9))},
            ],
            "profiles": [{"model": "pedals_basic", "name": "race", "config": config_dict(pedals_config(21))}],
        }).start()
        cls.sub = cls.sim.subscribe("devices")

    @classmethod
    def tearDownClass(cls):
        cls.sub.cancel()
        cls.sim.stop()
        cls.sim.__exit__(None, None, None)

    def test_present_device_appears_in_subscribe_within_two_seconds(self):
        p = self.sub.wait_presence("pedals_basic", lambda p: p.connected, timeout=5)
        first = next(t for t, item in self.sub.snapshot()
                     if any(d.model_id == "pedals_basic" and d.connected for d in item.devices))
        self.assertLess(first - self.sim.ready_at, 2.0)
        self.assertEqual(p.group, "pedals")
        self.assertEqual(p.firmware_version, 0x0105)
        self.assertTrue(p.capabilities.firmware_update)
        self.assertTrue(p.capabilities.calibration)
        p = self.sub.wait_presence("pedals_basic", lambda p: p.HasField("pedals"))
        self.assertEqual(p.pedals.throttle, 1234)
        self.assertEqual(p.pedals.throttle_raw, 77)
        self.assertIn("[tessardd] client subscribed (page = devices)", self.sim.stderr())

    def test_get_config_answers_the_device_configuration(self):
        # pedals_legacy is written by no other test here.
        self.sub.wait_presence("pedals_legacy", lambda p: p.connected)
        r = wait_for(lambda: (lambda r: r if r.present else None)(
            self.sim.call("GetConfig", ref("pedals_legacy"), pb.ConfigReply)), what="configuration read")
        self.assertEqual(r.config.pedals.throttle.top_dz, 9)
        self.assertEqual(config_dict(r.config), self.sim.device_state("pedals_legacy")["config"])
        r = self.sim.call("GetConfig", ref("shifter_h"), pb.ConfigReply)
        self.assertFalse(r.present)
        self.assertFalse(r.HasField("config"))

    def test_apply_without_save_reaches_the_device_without_commit(self):
        self.sub.wait_presence("pedals_basic", lambda p: p.connected)
        before = self.sim.device_state("pedals_basic")
        seen = self.sim.call("GetConfig", ref("pedals_basic"), pb.ConfigReply)
        r = self.sim.call("ApplyConfig", pb.ApplyConfigRequest(model_id="pedals_basic", config=pedals_config(33),
                                                               save=False), pb.CommandReply)
        self.assertTrue(r.ok, r.error)
        state = wait_for(lambda: (lambda s: s if s["config"]["pedals"]["throttle"]["top_dz"] == 33 else None)(
            self.sim.device_state("pedals_basic")), what="unsaved write on the device")
        self.assertEqual(state["commits"], before["commits"])
        self.assertEqual(state["saved_config"], before["saved_config"])
        # The service's table keeps what it had.
        after = self.sim.call("GetConfig", ref("pedals_basic"), pb.ConfigReply)
        self.assertEqual(after.SerializeToString(), seen.SerializeToString())

    def test_apply_with_save_commits_raises_generation_and_names_the_matching_profile(self):
        self.sub.wait_presence("pedals_basic", lambda p: p.connected)
        before = self.sim.device_state("pedals_basic")
        mark = len(self.sub.snapshot())
        r = self.sim.call("ApplyConfig", pb.ApplyConfigRequest(model_id="pedals_basic", config=pedals_config(21),
                                                               save=True), pb.CommandReply)
        self.assertTrue(r.ok, r.error)
        state = wait_for(lambda: (lambda s: s if s["commits"] > before["commits"] else None)(
            self.sim.device_state("pedals_basic")), what="commit")
        self.assertEqual(state["saved_config"]["pedals"]["throttle"]["top_dz"], 21)

        # A change of generation gives an item off the quiet 62-tick cadence.
        def changed_item():
            items = [i for _, i in self.sub.snapshot()]
            for prev, item in zip(items[max(mark - 1, 0):], items[mark:]):
                if item.tick != prev.tick + 62:
                    return item
            return None
        wait_for(changed_item, 3, what="an item after the saved apply")

        got = wait_for(lambda: (lambda r: r if r.active_profile == "race" else None)(
            self.sim.call("GetConfig", ref("pedals_basic"), pb.ConfigReply)), what="active profile")
        self.assertEqual(got.config.pedals.throttle.top_dz, 21)
        self.assertEqual(self.sim.call("ListProfiles", ref("pedals_basic"), pb.ProfileList).active, "race")

    def test_tests_and_calibrations_reach_the_device_with_clamps(self):
        for model in ("immersion_box_vt4", "led_controller_mrp5", "pedals_basic"):
            self.sub.wait_presence(model, lambda p: p.connected)
        r = self.sim.call("TestHaptics", pb.TestHapticsRequest(model_id="immersion_box_vt4", channel=300, frequency=7,
                                                               amplitude=300, duration_ms=70000), pb.CommandReply)
        self.assertTrue(r.ok, r.error)
        r = self.sim.call("TestLeds", pb.TestLedsRequest(model_id="led_controller_mrp5", port=256, pattern=2,
                                                         duration_ms=70000), pb.CommandReply)
        self.assertTrue(r.ok, r.error)
        haptics = wait_for(lambda: self.sim.device_state("immersion_box_vt4")["tests"], what="haptics test")
        data = bytes.fromhex(haptics[-1])
        # channel 255, frequency 7, amplitude 255 (the report caps it at 100), duration 65535
        self.assertEqual(data[:7], bytes([0x03, 0x06, 0xFF, 0x07, 0x64, 0xFF, 0xFF]))
        leds = wait_for(lambda: self.sim.device_state("led_controller_mrp5")["tests"], what="LED test")
        self.assertEqual(bytes.fromhex(leds[-1])[:6], bytes([0x03, 0x06, 0xFF, 0x02, 0xFF, 0xFF]))

        self.assertTrue(self.sim.call("StartCalibration", ref("pedals_basic"), pb.CommandReply).ok)
        wait_for(lambda: self.sim.device_state("pedals_basic")["calibrating"], what="calibration start")
        self.assertTrue(self.sim.call("StopCalibration", ref("pedals_basic"), pb.CommandReply).ok)
        state = wait_for(lambda: (lambda s: s if not s["calibrating"] else None)(
            self.sim.device_state("pedals_basic")), what="calibration stop")
        self.assertGreaterEqual(state["calibration_starts"], 1)
        self.assertGreaterEqual(state["calibration_stops"], 1)
        # Every device write is logged with its time.
        writes = self.sim.writes("immersion_box_vt4")
        self.assertTrue(any(w[3][:2] == b"\x03\x06" for w in writes))
        self.assertTrue(all(w[0] >= 0 for w in writes))

    def test_unknown_model_commands_are_queued(self):
        r = self.sim.call("StartCalibration", ref("no_such_model"), pb.CommandReply)
        self.assertTrue(r.ok)
        self.assertEqual(r.error, "")

    def test_unplug_shows_connected_false(self):
        self.sub.wait_presence("handbrake_basic", lambda p: p.connected)
        self.sim.control("unplug handbrake_basic")
        p = self.sub.wait_presence("handbrake_basic", lambda p: not p.connected, timeout=5)
        self.assertEqual(p.WhichOneof("input"), None)
        self.sim.control("plug handbrake_basic")
        self.sub.wait_presence("handbrake_basic", lambda p: p.connected, timeout=5)


    def test_every_subscriber_gets_its_own_stream(self):
        self.sub.wait_presence("pedals_basic", lambda p: p.connected)
        page = "second\n[tessardd] stopped"
        other = self.sim.subscribe(page)
        try:
            first = wait_for(lambda: other.snapshot(), what="the second stream's first item")[0][1]
            self.assertEqual(first.tick, 1)
            self.assertIn("pedals_basic", [p.model_id for p in first.devices])
            for p in first.devices:
                self.assertTrue(p.HasField("capabilities"))
        finally:
            other.cancel()
        # The page is logged on one line, its line feed escaped.
        lines = self.sim.stderr().splitlines()
        self.assertIn("[tessardd] client subscribed (page = second\\x0A[tessardd] stopped)", lines)
        self.assertEqual(sum(1 for l in lines if l == "[tessardd] stopped"), 0)

    def test_device_access_status_answers(self):
        s = self.sim.call("GetDeviceAccessStatus", pb.DeviceAccessRequest(), pb.DeviceAccessStatus)
        self.assertTrue(s.supported)
        self.assertIn("udevadm", s.manual_command)
        self.assertNotIn("0666", s.manual_command)


class Profiles(unittest.TestCase):
    def test_profile_operations_on_a_temporary_configuration_folder(self):
        with SimService({"devices": []}) as sim:
            self.assertEqual(list(sim.call("ListProfiles", ref("pedals_basic"), pb.ProfileList).names), [DEFAULT])
            for name in ("2-drift", "10-race"):
                r = sim.call("SaveProfile", pb.SaveProfileRequest(model_id="pedals_basic", name=name,
                                                                  config=pedals_config(len(name))), pb.CommandReply)
                self.assertTrue(r.ok, r.error)
            files = sim.profile_files()
            self.assertEqual(len(files), 2, files)
            self.assertTrue(all(f.endswith(".toml") and "pedals_basic" in f for f in files), files)
            self.assertEqual(list(sim.call("ListProfiles", ref("pedals_basic"), pb.ProfileList).names),
                             [DEFAULT, "10-race", "2-drift"])
            r = sim.call("LoadProfile", pb.ProfileRef(model_id="pedals_basic", name="10-race"), pb.ConfigReply)
            self.assertTrue(r.present)
            self.assertEqual(r.active_profile, "10-race")
            self.assertEqual(r.config.pedals.throttle.top_dz, 7)
            r = sim.call("LoadProfile", pb.ProfileRef(model_id="pedals_basic", name=DEFAULT), pb.ConfigReply)
            self.assertTrue(r.present)
            self.assertEqual(r.active_profile, DEFAULT)
            r = sim.call("SaveProfile", pb.SaveProfileRequest(model_id="pedals_basic", name=DEFAULT,
                                                              config=pedals_config(1)), pb.CommandReply)
            self.assertEqual((r.ok, r.error), (False, '"Default Profile" is reserved'))
            r = sim.call("DeleteProfile", pb.ProfileRef(model_id="pedals_basic", name="2-drift"), pb.CommandReply)
            self.assertTrue(r.ok, r.error)
            self.assertEqual(list(sim.call("ListProfiles", ref("pedals_basic"), pb.ProfileList).names),
                             [DEFAULT, "10-race"])
            self.assertEqual(len(sim.profile_files()), 1)


class FailedHidStart(unittest.TestCase):
    def test_commands_answer_closed_channel(self):
        with SimService({"fail_init": "sim: no HID library", "devices": [{"model": "pedals_basic"}]}) as sim:
            def reply():
                r = sim.call("StartCalibration", ref("pedals_basic"), pb.CommandReply)
                return r if not r.ok else None
            r = wait_for(reply, 5, what="the supervisor to end")
            self.assertEqual(r.error, "sending on a closed channel")
            r = sim.call("ApplyConfig", pb.ApplyConfigRequest(model_id="pedals_basic", config=pedals_config(3),
                                                              save=True), pb.CommandReply)
            self.assertEqual((r.ok, r.error), (False, "sending on a closed channel"))
            # Reads and profile files still answer.
            self.assertEqual(sim.call("GetInfo", pb.GetInfoRequest(), pb.GetInfoResponse).daemon_version, "3.1.4")
            self.assertEqual(list(sim.call("ListProfiles", ref("pedals_basic"), pb.ProfileList).names), [DEFAULT])


if __name__ == "__main__":
    unittest.main(verbosity=2)
