"""tessard-devlab as a program: the testbed its command sees, exit codes and scenario errors.

Exit code 77 (skipped) only when umockdev cannot run here.
"""

import json
import socket
import time
import os
import subprocess
import sys
import tempfile
import unittest

SKIP = 77
DEVLAB = os.environ.get("TESSARD_DEVLAB", "")


def lab(args, command, timeout=20):
    return subprocess.run([DEVLAB] + args + ["--"] + command, capture_output=True, text=True, timeout=timeout)


class DevlabProgramTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        probe = lab(["--default-scenario"], ["true"])
        if probe.returncode == SKIP:
            print("SKIPPED: umockdev cannot run here: " + probe.stderr.strip())
            sys.exit(SKIP)
        cls.work = tempfile.mkdtemp(prefix="devlab-lab-")

    def scenario(self, doc):
        path = os.path.join(self.work, "s%d.json" % id(doc))
        with open(path, "w") as f:
            f.write(doc if isinstance(doc, str) else json.dumps(doc))
        return path

    def test_the_command_sees_the_devices_of_the_scenario(self):
        path = self.scenario({"devices": [
            {"name": "hb", "model": "handbrake_basic", "release": "0x0123", "product": "Lab HB"},
            {"model": "led_controller_mrp5"},
            {"model": "shifter_h", "plugged": False}]})
        r = lab(["--scenario", path], ["sh", "-c", 'echo "$UMOCKDEV_DIR"; echo "$LD_PRELOAD"; ls /sys/class/hidraw; '
                                                   'cat /sys/class/hidraw/*/device/uevent; '
                                                   'for f in /sys/bus/usb/devices/*/bcdDevice /sys/bus/usb/devices/*/product; do cat "$f"; echo; done'])
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.splitlines()
        self.assertTrue(lines[0].startswith("/"), lines[0])
        self.assertIn("libumockdev-preload.so.0", lines[1])
        # The handbrake: a generic and a vendor interface; the LED controller: one vendor one.
        self.assertEqual(sorted(l for l in lines if l.startswith("hidraw")), ["hidraw0", "hidraw1", "hidraw2"])
        self.assertEqual(lines.count("HID_ID=0003:00005479:00005402"), 2)
        self.assertEqual(lines.count("HID_ID=0003:00005479:00005423"), 1)
        self.assertNotIn("HID_ID=0003:00005487:00005404", lines)  # the shifter is not plugged in
        self.assertIn("0123", lines)
        self.assertIn("Lab HB", lines)
        self.assertIn("Quendral LED Controller MRP5", lines)

    def test_exit_codes(self):
        cases = [
            (["--default-scenario"], ["sh", "-c", "exit 3"], 3, ""),
            (["--default-scenario"], ["sh", "-c", "kill -TERM $$"], 128 + 15, ""),
            (["--default-scenario"], [os.path.join(self.work, "missing")], 127, "cannot run"),
            ([], [], 2, "no command given"),
            (["--scenario", "/nonexistent/s.json"], ["true"], 2, "cannot read"),
            (["--bogus"], ["true"], 2, "unknown option --bogus"),
            (["--scenario", "x", "--default-scenario"], ["true"], 2, "exclude each other"),
        ]
        for args, command, code, message in cases:
            with self.subTest(args=args, command=command):
                r = lab(args, command) if command else subprocess.run([DEVLAB] + args, capture_output=True,
                                                                      text=True, timeout=20)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertIn(message, r.stderr)

    def test_control_socket_outlives_a_client_that_hangs_up_without_reading(self):
        sock = os.path.join(self.work, "ctl.sock")
        path = self.scenario({"devices": [{"name": "p", "model": "pedals_basic"}], "control": sock})
        proc = subprocess.Popen([DEVLAB, "--scenario", path, "--", "sleep", "3"], stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 2
            while not os.path.exists(sock) and time.monotonic() < deadline:
                time.sleep(0.02)
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(sock)
                s.sendall(b"plug p\n" * 5000)  # each answered "error: p is already plugged in"
            time.sleep(0.3)
            state = os.path.join(self.work, "state.json")
            with socket.socket(socket.AF_UNIX) as s:
                s.connect(sock)
                s.sendall(("unplug p\nstate %s\n" % state).encode())
                answer = b""
                while answer.count(b"\n") < 2:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    answer += chunk
            self.assertEqual(answer.decode().splitlines(), ["ok", "ok"])
            with open(state) as f:
                p = json.load(f)[0]
            self.assertEqual((p["name"], p["plugged"], p["release"], p["commits"], p["in_update_mode"], p["bootloader"]),
                             ("p", False, 0x0100, 0, False, False))
            self.assertEqual(proc.wait(timeout=10), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stderr.close()

    def test_scenario_errors_are_reported_before_anything_runs(self):
        marker = os.path.join(self.work, "ran")
        for doc, message in [('{"devices": [{"model": "warp_drive"}]}', 'no catalogue model "warp_drive"'),
                             ('{"devices": [', "not valid JSON"),
                             ('{"devices": [{"model": "shifter_h", "layout": "diagonal"}]}', "unknown layout")]:
            with self.subTest(doc=doc):
                r = lab(["--scenario", self.scenario(doc)], ["touch", marker])
                self.assertEqual(r.returncode, 2)
                self.assertIn(message, r.stderr)
                self.assertFalse(os.path.exists(marker))


if __name__ == "__main__":
    if not DEVLAB or not os.access(DEVLAB, os.X_OK):
        print("FAILED: tessard-devlab not built (%r)" % DEVLAB)
        sys.exit(1)
    unittest.main(verbosity=2)
