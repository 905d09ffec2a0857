"""The launcher that runs tessardd under the device lab for the desktop program: started as the
program starts tessardd (an absolute path, no arguments, three pipes), it gives tessardd's ready
line and the lab's devices; the end of standard input and SIGTERM each end the service, and the
lab with it. Exit code 77 (skipped) when umockdev cannot run here."""
import os
import signal
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tessardd_harness import STOP_LINES, Daemon  # noqa: E402

SKIP = 77
LAUNCHER = os.environ.get("TESSARD_LAB_LAUNCHER", "")
DEVLAB = os.environ.get("TESSARD_DEVLAB", "")
STOP_WITHIN = 8.0
DEFAULT_MODELS = ["pedals_dac", "handbrake_dac", "button_box_legacy", "wheel_hub_q3", "shifter_h",
                  "immersion_box_vt4", "led_controller_mrp5"]


class Launcher(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        probe = subprocess.run([DEVLAB, "--default-scenario", "--", "true"], capture_output=True, text=True,
                               timeout=20)
        if probe.returncode == SKIP:
            print("SKIPPED: umockdev cannot run here: " + probe.stderr.strip())
            sys.exit(SKIP)
        work = tempfile.mkdtemp(prefix="devlab-launcher-")
        cls.env = {"HOME": work, "XDG_CONFIG_HOME": os.path.join(work, "config"),
                   "XDG_CACHE_HOME": os.path.join(work, "cache")}

    def test_ready_line_then_each_way_to_stop(self):
        for name, stop in [("end of input", lambda d: d.close_stdin()),
                           ("SIGTERM", lambda d: d.signal(signal.SIGTERM))]:
            with self.subTest(name), Daemon(program=os.path.abspath(LAUNCHER), env=self.env) as d:
                # Every device connected first: a stop while tessardd is still opening the nodes can
                # abort umockdev's ioctl worker in the lab (seen under load), a fault not of the launcher.
                for model in DEFAULT_MODELS:
                    self.assertTrue(d.wait_for_stderr("[device] connected: " + model, 15), d.stderr())
                stop(d)
                code = d.wait(STOP_WITHIN)
                self.assertEqual(code, 0, d.stderr())
                self.assertEqual(d.service_lines()[-2:], STOP_LINES)

    def test_a_scenario_file_picks_the_devices(self):
        path = os.path.join(self.env["HOME"], "one.json")
        with open(path, "w") as f:
            f.write('{"devices": [{"model": "shifter_h"}]}')
        with Daemon(program=os.path.abspath(LAUNCHER), env=dict(self.env, TESSARD_LAB_SCENARIO=path)) as d:
            self.assertTrue(d.wait_for_stderr("[device] connected: shifter_h", 10), d.stderr())
            self.assertNotIn("pedals_dac", d.stderr())
            d.close_stdin()
            self.assertEqual(d.wait(STOP_WITHIN), 0, d.stderr())


if __name__ == "__main__":
    for what, path in (("the launcher", LAUNCHER), ("tessard-devlab", DEVLAB), ("tessardd", os.environ.get("TESSARDD"))):
        if not path or not os.access(path, os.X_OK):
            print("FAILED: %s not found (%r)" % (what, path))
            sys.exit(1)
    unittest.main(verbosity=2)
