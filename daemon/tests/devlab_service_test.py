"""The production tessardd with real hidapi against simulated devices on a umockdev testbed.

tessard-devlab plays one device of every family; this test drives the service through gRPC
and checks what the devices received (the lab's report log), what the service shows
(GetConfig, Subscribe) and how it follows the devices on and off the bus (the lab's control
socket). Exit code 77 (skipped) only when umockdev cannot run here.
"""

import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import json
import struct

SKIP = 77

DEVLAB = os.environ.get("TESSARD_DEVLAB", "")
TESSARDD = os.environ.get("TESSARDD", "")
PROTO = os.environ.get("TESSARD_PROTO", "")


def skip(why):
    print("SKIPPED: " + why, flush=True)
    sys.exit(SKIP)


try:
    import grpc
except ImportError:  # Debian's python3-grpcio is part of the dev packages
    skip("python3-grpcio is not installed")

for path, what in ((DEVLAB, "tessard-devlab"), (TESSARDD, "tessardd")):
    if not path or not os.access(path, os.X_OK):
        print("FAILED: %s not built (%r)" % (what, path))
        sys.exit(1)

WORK = tempfile.mkdtemp(prefix="devlab-test-")
subprocess.run(["protoc", "-I", os.path.dirname(PROTO), "--python_out=" + WORK, PROTO], check=True)
sys.path.insert(0, WORK)
import tessard_pb2 as pb  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tessardd_harness import lab_control  # noqa: E402

SERVICE = "/tessard.v1.Tessard/"

# (name, model, extra) of every simulated device; names are the lab's, models the catalogue's.
DEVICES = [
    {"name": "pedals", "model": "pedals_dac", "layout": "separate", "release": "0x0123",
     "product": "Lab Pedals"},
    {"name": "handbrake", "model": "handbrake_basic", "layout": "shared_path"},
    {"name": "buttons", "model": "button_box_legacy"},
    {"name": "hub", "model": "wheel_hub_q3"},
    {"name": "shifter", "model": "shifter_h"},
    {"name": "haptics", "model": "immersion_box_vt4"},
    {"name": "leds", "model": "led_controller_mrp5"},
]
MODEL = {d["name"]: d["model"] for d in DEVICES}
CONFIGURABLE = ["pedals_dac", "handbrake_basic", "button_box_legacy", "wheel_hub_q3",
                "immersion_box_vt4", "led_controller_mrp5"]

RESCAN_WAIT = 6.0  # the supervisor rescans every 2 s; generous for a loaded machine


def report(length, *head):
    b = bytearray(length)
    b[:len(head)] = bytes(head)
    return bytes(b)


class Lab:
    """tessard-devlab running tessardd, with the gRPC channel, a Subscribe follower, the
    report log and the control socket."""

    def __init__(self):
        self.log_path = os.path.join(WORK, "lab.log")
        self.control_path = os.path.join(WORK, "lab.sock")
        scenario = {"devices": DEVICES, "log": self.log_path, "control": self.control_path}
        path = os.path.join(WORK, "devlab_scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        env = dict(os.environ)
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
            env[var] = os.path.join(WORK, sub)
            os.makedirs(env[var], exist_ok=True)
        self.stderr = open(os.path.join(WORK, "stderr.txt"), "w+")
        self.proc = subprocess.Popen([DEVLAB, "--scenario", path, "--", TESSARDD], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        lines = queue.Queue()
        threading.Thread(target=lambda: [lines.put(l) for l in self.proc.stdout], daemon=True).start()
        deadline = time.monotonic() + 15
        ready = None
        while time.monotonic() < deadline and ready is None:
            try:
                line = lines.get(timeout=0.2).decode()
            except queue.Empty:
                if self.proc.poll() is not None:
                    break
                continue
            if line.startswith("TESSARD_READY "):
                ready = dict(kv.split("=", 1) for kv in line.split()[1:])
        if ready is None:
            code = self.proc.wait(timeout=10)
            if code == SKIP:
                skip("umockdev cannot run here: " + self.stderr_text().strip())
            raise RuntimeError("no ready line (exit %r): %s" % (code, self.stderr_text()))
        self.token = ready["token"]
        self.channel = grpc.insecure_channel("127.0.0.1:" + ready["port"])
        self.meta = (("authorization", self.token),)
        self.latest = None
        self.cond = threading.Condition()
        self.stream = self.channel.unary_stream(SERVICE + "Subscribe", pb.SubscribeRequest.SerializeToString,
                                                pb.DeviceUpdate.FromString)(pb.SubscribeRequest(page="devlab"),
                                                                            metadata=self.meta)
        threading.Thread(target=self._follow, daemon=True).start()

    def _follow(self):
        try:
            for update in self.stream:
                with self.cond:
                    self.latest = {d.model_id: d for d in update.devices}
                    self.cond.notify_all()
        except grpc.RpcError:
            pass

    def stderr_text(self):
        self.stderr.flush()
        with open(self.stderr.name) as f:
            return f.read()

    def call(self, method, request, reply_type):
        fn = self.channel.unary_unary(SERVICE + method, type(request).SerializeToString, reply_type.FromString)
        return fn(request, metadata=self.meta, timeout=10)

    def control(self, line):
        return lab_control(self.control_path, line)

    def state(self):
        """The devices' state by name, from the lab's state dump."""
        path = os.path.join(WORK, "state.json")
        answer = self.control("state " + path)
        if answer != "ok":
            raise RuntimeError("state: " + answer)
        with open(path) as f:
            return {d["name"]: d for d in json.load(f)}

    def wait_devices(self, predicate, timeout=RESCAN_WAIT):
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                if self.latest is not None and predicate(self.latest):
                    return self.latest
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.cond.wait(left)

    def received(self, name):
        """Reports the device `name` received so far, as bytes, in order."""
        out = []
        with open(self.log_path) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 4 and parts[0] == "rx" and parts[1] == name:
                    out.append(bytes.fromhex(parts[3]))
        return out

    def wait_received(self, name, since, count, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = self.received(name)[since:]
            if len(got) >= count:
                time.sleep(0.3)  # anything more that follows belongs to the same operation
                return self.received(name)[since:]
            time.sleep(0.02)
        return self.received(name)[since:]

    def close(self):
        code = None
        try:
            self.stream.cancel()
            self.channel.close()
            self.proc.stdin.close()
            code = self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return code


class DevlabServiceTest(unittest.TestCase):
    lab = None

    @classmethod
    def setUpClass(cls):
        cls.lab = Lab()
        everyone = cls.lab.wait_devices(lambda d: all(m in d and d[m].connected for m in MODEL.values()),
                                        timeout=15)
        if everyone is None:
            raise AssertionError("not every device connected; service said:\n" + cls.lab.stderr_text())

    @classmethod
    def tearDownClass(cls):
        code = cls.lab.close()
        shutil.rmtree(WORK, ignore_errors=True)
        if code != 0:
            raise AssertionError("lab ended with %r" % code)

    def get_config(self, model):
        return self.lab.call("GetConfig", pb.DeviceRef(model_id=model), pb.ConfigReply)

    def apply(self, model, config, save):
        reply = self.lab.call("ApplyConfig", pb.ApplyConfigRequest(model_id=model, config=config, save=save),
                              pb.CommandReply)
        self.assertTrue(reply.ok, reply.error)

    # ---- Connection --------------------------------------------------------------------

    def test_01_every_family_found_with_identity_from_the_bus(self):
        d = self.lab.latest
        groups = {d[m].group for m in MODEL.values()}
        self.assertEqual(groups, {"pedals", "handbrake", "button_box", "wheel_hub", "shifter", "haptics",
                                  "led_controller"})
        # Product string and release number come from the USB device.
        self.assertEqual(d["pedals_dac"].display_name, "Lab Pedals")
        self.assertEqual(d["pedals_dac"].firmware_version, 0x0123)
        self.assertEqual(d["handbrake_basic"].display_name, "Quendral Handbrake")
        self.assertEqual(d["handbrake_basic"].firmware_version, 0x0100)
        stderr = self.lab.stderr_text()
        self.assertIn("[device] connected: shifter_h (read-only)", stderr)
        self.assertNotIn("control collection open failed", stderr)
        self.assertNotIn("read_config failed", stderr)

    def test_02_configuration_of_every_configurable_family(self):
        for model in CONFIGURABLE:
            with self.subTest(model=model):
                self.assertTrue(self.get_config(model).present)
        self.assertFalse(self.get_config("shifter_h").present)
        self.assertEqual(self.get_config("pedals_dac").config.WhichOneof("kind"), "pedals")
        self.assertEqual(len(self.get_config("pedals_dac").config.pedals.dac), 3)
        self.assertEqual(self.get_config("led_controller_mrp5").config.WhichOneof("kind"), "led_controller")

    def test_03_button_box_gets_the_default_colours_without_commit(self):
        got = self.lab.received("buttons")
        self.assertEqual(got[0][:3], bytes([0x03, 0x01, 0x52]))  # the button box's configuration request
        colour_reports = [r for r in got if r[:2] in (b"\x03\x03", b"\x03\x04", b"\x03\x05") and len(r) == 64]
        self.assertEqual([r[1] for r in colour_reports[-3:]], [0x03, 0x04, 0x05])
        self.assertFalse([r for r in got if r[:3] == bytes([0x03, 0x02, 0x53])], "no slot commit at connection")
        cfg = self.get_config("button_box_legacy")
        self.assertTrue(cfg.present)
        self.assertEqual(cfg.config.WhichOneof("kind"), "button_box")

    def test_04_button_box_keeps_its_slot_when_the_colours_are_pushed_again(self):
        cfg = self.get_config("button_box_legacy").config
        pushed = list(cfg.button_box.colors)
        brightness = cfg.button_box.brightness
        cfg.button_box.slot_index = 3
        mark = len(self.lab.received("buttons"))
        self.apply("button_box_legacy", cfg, save=True)
        got = self.lab.wait_received("buttons", mark, 4)
        self.assertEqual([r[1] for r in got], [0x03, 0x04, 0x05, 0x02])
        self.assertEqual(got[-1], report(64, 0x03, 0x02, 0x53, 3))  # the slot commit comes last

        mark = len(self.lab.received("buttons"))
        self.replug("buttons", "button_box_legacy")
        after = self.get_config("button_box_legacy").config.button_box
        self.assertEqual(after.slot_index, 3)
        self.assertEqual(list(after.colors), pushed)
        got = self.lab.wait_received("buttons", mark, 4)
        self.assertEqual(got[0][:3], bytes([0x03, 0x01, 0x52]))
        self.assertEqual(got[1:], self.colour_reports(pushed, brightness))  # no commit at connection

    @staticmethod
    def colour_reports(colors, brightness):
        f32 = lambda x: struct.unpack("f", struct.pack("f", x))[0]
        factor = f32(f32(min(brightness, 100)) / f32(100.0))
        scaled = lambda c: max(0, min(255, int(f32(c * factor))))
        out = []
        for k, (first, count) in enumerate([(0, 10), (10, 10), (20, 9)]):
            r = bytearray(64)
            r[0:2] = bytes([0x03, 0x03 + k])
            for j in range(count):
                v = colors[first + j] if first + j < len(colors) else 0
                r[2 + 3 * j:5 + 3 * j] = bytes([scaled(v >> 16 & 255), scaled(v >> 8 & 255), scaled(v & 255)])
            out.append(bytes(r))
        return out

    # ---- Configuration writes ------------------------------------------------------------

    LED_PORTS = [(True, 10, False, 200), (False, 20, True, 100), (True, 30, True, 50), (True, 100, False, 255)]

    def led_config(self, ports):
        c = pb.DeviceConfig()
        for en, count, rev, bright in ports:
            c.led_controller.ports.add(enabled=en, led_count=count, reversed=rev, brightness=bright)
        return c

    def led_reports(self, ports):
        return [report(64, 0x03, 0x01, k, int(en), count, int(rev), bright)
                for k, (en, count, rev, bright) in enumerate(ports)]

    def test_10_unsaved_apply_reaches_the_device_and_is_lost_on_power_off(self):
        before = self.get_config("led_controller_mrp5").config
        mark = len(self.lab.received("leds"))
        self.apply("led_controller_mrp5", self.led_config(self.LED_PORTS), save=False)
        got = self.lab.wait_received("leds", mark, 4)
        self.assertEqual(got, self.led_reports(self.LED_PORTS))  # byte-exact, no commit
        # Off the bus and back: the device lost what was not saved.
        self.replug("leds", "led_controller_mrp5")
        self.assertEqual(self.get_config("led_controller_mrp5").config, before)

    def test_11_saved_apply_commits_last_and_survives_power_off(self):
        ports = [(True, 5, True, 7), (True, 6, False, 8), (False, 0, False, 0), (True, 99, True, 254)]
        mark = len(self.lab.received("leds"))
        self.apply("led_controller_mrp5", self.led_config(ports), save=True)
        got = self.lab.wait_received("leds", mark, 5)
        self.assertEqual(got, self.led_reports(ports) + [report(53, 0x03, 0x05)])
        self.assertEqual(self.get_config("led_controller_mrp5").config, self.led_config(ports))
        self.replug("leds", "led_controller_mrp5")
        self.assertEqual(self.get_config("led_controller_mrp5").config, self.led_config(ports))

    def test_12_haptics_configuration_bytes(self):
        c = pb.DeviceConfig()
        chans = [(10, 0, 0, 0), (20, 1, 1, 0), (30, 2, 0, 0), (40, 3, 1, 1), (50, 1, 0, 0), (60, 2, 1, 0)]
        for amp, act, inten, fan in chans:
            c.haptics.channels.add(amplitude=amp, actuator=act, intensity=inten, fan=fan)
        expected = bytearray(54)
        expected[0:2] = b"\x03\x02"
        for i, (amp, act, inten, fan) in enumerate(chans):
            expected[3 + 2 * i] = amp
            expected[14 + i] = act
            expected[20 + i] = inten
            expected[26 + i] = fan
        mark = len(self.lab.received("haptics"))
        self.apply("immersion_box_vt4", c, save=True)
        got = self.lab.wait_received("haptics", mark, 2)
        self.assertEqual(got, [bytes(expected), report(53, 0x03, 0x05)])

    def test_13_pedals_write_every_axis_and_analogue_output_then_commit(self):
        cfg = self.get_config("pedals_dac").config
        cfg.pedals.throttle.bottom_dz = 7
        cfg.pedals.clutch.top_dz = 9
        mark = len(self.lab.received("pedals"))
        self.apply("pedals_dac", cfg, save=True)
        got = self.lab.wait_received("pedals", mark, 7)
        self.assertEqual([(r[0], r[1], len(r)) for r in got],
                         [(3, 1, 53), (3, 2, 53), (3, 3, 53), (3, 6, 53), (3, 6, 53), (3, 6, 53), (3, 5, 53)])
        self.assertEqual([r[2] for r in got[3:6]], [0, 1, 2])  # analogue outputs in order
        self.assertEqual(got[0][3], 7)  # throttle: top, bottom dead zone
        self.assertEqual(got[2][2], 9)  # clutch top dead zone
        self.assertEqual(got[-1], report(53, 0x03, 0x05))

    def test_14_handbrake_on_a_shared_interface(self):
        cfg = self.get_config("handbrake_basic").config
        cfg.handbrake.button_trigger = 61
        cfg.handbrake.max_force = 42
        mark = len(self.lab.received("handbrake"))
        self.apply("handbrake_basic", cfg, save=False)
        got = self.lab.wait_received("handbrake", mark, 1)
        self.assertEqual(len(got), 1)
        self.assertEqual((got[0][:3], got[0][11], len(got[0])), (bytes([3, 2, 61]), 42, 53))

    # ---- Commands -------------------------------------------------------------------------

    def test_20_tests_and_calibration_reports(self):
        cases = [
            ("haptics", "TestHaptics", pb.TestHapticsRequest(model_id="immersion_box_vt4", channel=2, frequency=80,
                                                            amplitude=150, duration_ms=0x1234),
             report(54, 0x03, 0x06, 2, 80, 100, 0x34, 0x12)),
            ("leds", "TestLeds", pb.TestLedsRequest(model_id="led_controller_mrp5", port=3, pattern=5,
                                                   duration_ms=0x0201),
             report(64, 0x03, 0x06, 3, 5, 0x01, 0x02)),
            ("pedals", "StartCalibration", pb.DeviceRef(model_id="pedals_dac"), report(64, 0x03, 0x07, 0x07)),
            ("pedals", "StopCalibration", pb.DeviceRef(model_id="pedals_dac"), report(64, 0x03, 0x05)),
        ]
        for name, method, request, expected in cases:
            with self.subTest(method=method):
                mark = len(self.lab.received(name))
                reply = self.lab.call(method, request, pb.CommandReply)
                self.assertTrue(reply.ok, reply.error)
                self.assertEqual(self.lab.wait_received(name, mark, 1), [expected])

    # ---- Input ----------------------------------------------------------------------------

    def test_30_input_from_the_devices_reaches_subscribe(self):
        cases = [
            ("pedals", "pedals_dac", "pedals",
             dict(throttle=1234, brake=567, clutch=89, throttle_raw=2000, brake_raw=3000, clutch_raw=10)),
            ("handbrake", "handbrake_basic", "handbrake", dict(button=True, value=777, value_raw=888)),
            ("buttons", "button_box_legacy", "button_box", dict(buttons=0x80000005)),
            ("shifter", "shifter_h", "shifter", dict(gear=3, button_a=False, button_b=True)),
            ("hub", "wheel_hub_q3", "wheel_hub",
             dict(buttons_low=0x100000001, buttons_high=6, mode=4, led_state=True, led_brightness=3)),
        ]
        for name, model, kind, expected in cases:
            with self.subTest(model=model):
                self.assertEqual(self.lab.control("input %s %s" % (name, json.dumps({kind: expected}))), "ok")

                def shows(d, model=model, kind=kind, expected=expected):
                    p = d.get(model)
                    if p is None or p.WhichOneof("input") != kind:
                        return False
                    value = getattr(p, kind)
                    return all(getattr(value, k) == v for k, v in expected.items())
                self.assertIsNotNone(self.lab.wait_devices(shows, timeout=3.0),
                                     "%s input not seen: %s" % (model, self.lab.latest.get(model)))

    # ---- Hot-plug -------------------------------------------------------------------------

    def replug(self, name, model, release=None):
        self.assertEqual(self.lab.control("unplug " + name), "ok")
        self.assertIsNotNone(self.lab.wait_devices(lambda d: not d[model].connected),
                             model + " still connected after unplug")
        if release is not None:
            self.assertEqual(self.lab.control("release %s 0x%04X" % (name, release)), "ok")
        self.assertEqual(self.lab.control("plug " + name), "ok")
        self.assertIsNotNone(self.lab.wait_devices(lambda d: d[model].connected), model + " did not come back")
        # Wait for the configuration read of the new connection.
        deadline = time.monotonic() + 3
        while not self.get_config(model).present and time.monotonic() < deadline:
            time.sleep(0.05)

    def test_40_unplug_and_replug_with_a_new_release_number(self):
        self.replug("hub", "wheel_hub_q3", release=0x0207)
        d = self.lab.latest["wheel_hub_q3"]
        self.assertTrue(d.connected)
        self.assertEqual(d.firmware_version, 0x0207)
        hub = self.lab.state()["hub"]
        self.assertTrue(hub["plugged"])
        self.assertEqual(hub["release"], 0x0207)
        # Whichever the service noticed first: the failed read or the rescan.
        log = self.lab.stderr_text()
        self.assertTrue("[device] disconnected: wheel_hub_q3" in log or
                        "[device] wheel_hub_q3 handle went dead \u2014 will reconnect" in log, log)
        self.assertNotIn("read_config failed", log)  # never reconnected to a device that had gone

    def test_41_control_channel_refuses_bad_commands(self):
        for line, answer in [("unplug nobody", 'error: no device named "nobody"'),
                             ("fly hub", 'error: unknown command "fly"'),
                             ('input leds {"pedals": {"throttle": 1}}', "error: this device sends no input"),
                             ('input pedals {"pedals": {"wings": 2}}', 'error: input.pedals: unknown input field "wings"'),
                             ("release hub 0x10000", 'error: bad release number "0x10000"')]:
            with self.subTest(line=line):
                self.assertEqual(self.lab.control(line), answer)


if __name__ == "__main__":
    unittest.main(verbosity=2)
