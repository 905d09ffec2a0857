"""A firmware update through the real hidapi and libusb paths against the lab's bootloader.

tessard-devlab-dfu-probe sends the device into update mode over hidapi, flashes an image through
libusb (URBs on the bootloader's usbfs node) and waits for the device to return; the test reads
the bootloader model's flash through the lab's control socket. A probe killed while erasing or
writing leaves the bootloader as it was; the next probe, in the same lab, finishes the update.
Exit code 77 (skipped) only when umockdev cannot run here.
"""

import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

SKIP = 77
DEVLAB = os.environ.get("TESSARD_DEVLAB", "")
PROBE = os.environ.get("TESSARD_DFU_PROBE", "")
FLASH_BASE = 0x08002000
PAGE = 1024
KEEPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "devlab_keeper.py")

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tessardd_harness import lab_control  # noqa: E402


# Longest wait for a line that must come: a flash with its waits takes seconds, a lab that is
# stuck takes for ever and fails here with what it wrote to stderr.
LINE_WAIT = 60


class Lab:
    """tessard-devlab running COMMAND, in a session of its own so that whatever it started goes
    with it when a test gives up on it. Its standard output is read line by line with a bounded
    wait; its standard error goes to a file that a failure shows."""

    def __init__(self, work, scenario_path, command):
        self.work = work
        self.errors = open(os.path.join(work, "stderr.txt"), "w+")
        self.proc = subprocess.Popen([DEVLAB, "--scenario", scenario_path, "--"] + command,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.errors,
                                     start_new_session=True)
        self.lines = queue.Queue()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for l in self.proc.stdout:
            self.lines.put(l.decode().strip())
        self.lines.put(None)  # the lab has ended

    def stderr(self):
        self.errors.seek(0)
        return self.errors.read()

    def what_it_said(self):
        text = "\n--- lab stderr:\n" + self.stderr()
        log = os.path.join(self.work, "lab.log")
        if os.path.exists(log):
            with open(log) as f:
                text += "--- lab log (bus events):\n" + "".join(l for l in f if not l.startswith("rx "))
        return text

    def next_line(self, waiting_for):
        """The next line, or None once the lab has ended; fails when none comes in time."""
        try:
            return self.lines.get(timeout=LINE_WAIT)
        except queue.Empty:
            self.kill()
            raise AssertionError("no line from the lab in %d s while waiting for %s%s"
                                 % (LINE_WAIT, waiting_for, self.what_it_said())) from None

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def finish(self):
        """Closes the lab's input and returns its exit code; a lab that does not end is killed."""
        try:
            self.proc.stdin.close()
        except BrokenPipeError:
            pass
        try:
            code = self.proc.wait(timeout=LINE_WAIT)
        except subprocess.TimeoutExpired:
            self.kill()
            self.proc.wait()
            raise AssertionError("the lab did not end after its input closed" + self.what_it_said()) from None
        finally:
            self.reader.join(timeout=LINE_WAIT)
            self.proc.stdout.close()
        err = self.stderr()
        self.errors.close()
        return code, err


class DevlabDfuTest(unittest.TestCase):
    def run_update(self, model, image, after_flash):
        work = tempfile.mkdtemp(prefix="devlab-dfu-")
        sock, log = os.path.join(work, "lab.sock"), os.path.join(work, "lab.log")
        image_path = os.path.join(work, "image.bin")
        with open(image_path, "wb") as f:
            f.write(image)
        scenario = {"devices": [{"name": "dev", "model": model}], "control": sock, "log": log,
                    "timeline": [{"at_ms": 0, "do": "after_flash dev " + after_flash}]}
        scenario_path = os.path.join(work, "scenario.json")
        with open(scenario_path, "w") as f:
            json.dump(scenario, f)
        lab = Lab(work, scenario_path, [PROBE, model, image_path])
        progress = []
        try:
            line = lab.next_line("the probe's first line") or ""
            while line.startswith("PROBE_PROGRESS "):
                stage, fraction = line.split()[1:]
                progress.append((int(stage), float(fraction)))
                line = lab.next_line("the probe's line after %s" % (progress[-1],)) or ""
            flash = None
            if line.startswith("PROBE_RETURNED"):
                answer = lab_control(sock, "flash dev 0x%08X %d" % (FLASH_BASE, len(image) + PAGE), LINE_WAIT)
                self.assertTrue(answer.startswith("ok "), answer)
                flash = bytes.fromhex(answer[3:])
        except BaseException:
            lab.kill()
            lab.finish()
            raise
        code, err = lab.finish()
        if code == SKIP and not line:
            print("SKIPPED: umockdev cannot run here: " + err.strip())
            sys.exit(SKIP)
        with open(log) as f:
            events = [l.split()[0] + " " + l.split()[1] for l in f if not l.startswith("rx ")]
        shutil.rmtree(work, ignore_errors=True)
        return line, code, flash, events, err, progress

    def test_flash_reaches_the_bootloader_and_the_device_returns_with_its_new_release(self):
        cases = [
            ("pedals_basic", 0xF301, 5000, "0x0205"),
            ("wheel_hub_q3", 0xF601, 2 * PAGE, "0x0310"),  # whole pages, the wheel hub's own report id
        ]
        for model, sentinel, size, release in cases:
            with self.subTest(model=model):
                image = os.urandom(size)
                line, code, flash, events, err, progress = self.run_update(model, image, release)
                self.assertEqual(line, "PROBE_RETURNED 0x%04X" % int(release, 16), err)
                self.assertEqual(progress, sorted(progress), "stages and fractions never go back")
                self.assertEqual([progress[0], progress[-1]], [(3, 0.0), (5, 1.0)])
                self.assertEqual(code, 0, err)
                self.assertEqual(flash[:size], image)
                erased_end = -(-size // PAGE) * PAGE
                self.assertEqual(flash[size:erased_end], b"\xff" * (erased_end - size))
                self.assertEqual(events, ["plug dev", "update_mode dev", "unplug dev", "bootloader dev",
                                          "bootloader_gone dev", "plug dev"])

    def test_a_flash_cut_off_by_a_kill_is_finished_by_the_next_run_without_a_replug(self):
        # The bootloader asks for 200 ms between status polls, so a kill just after a progress
        # report lands while the next command is in flight, as it mostly would on a device.
        first, second = os.urandom(5 * PAGE - 100), os.urandom(5 * PAGE - 100)
        moments = [("erasing", lambda stage, f: stage == 4 and 0.0 < f < 1.0),
                   ("writing_40", lambda stage, f: stage == 5 and 0.4 <= f < 1.0)]
        for name, moment in moments:
            with self.subTest(killed=name):
                work = tempfile.mkdtemp(prefix="devlab-dfu-kill-")
                sock, log = os.path.join(work, "lab.sock"), os.path.join(work, "lab.log")
                images = []
                for i, data in enumerate((first, second)):
                    images.append(os.path.join(work, "image%d.bin" % i))
                    with open(images[-1], "wb") as f:
                        f.write(data)
                scenario = {"devices": [{"name": "dev", "model": "pedals_basic"}], "control": sock, "log": log,
                            "timeline": [{"at_ms": 0, "do": "after_flash dev 0x0205"},
                                         {"at_ms": 0, "do": "dfu_poll dev 200"}]}
                scenario_path = os.path.join(work, "scenario.json")
                with open(scenario_path, "w") as f:
                    json.dump(scenario, f)
                lab = Lab(work, scenario_path, [sys.executable, KEEPER])

                def next_line(waiting_for):
                    line = lab.next_line(waiting_for)
                    if line is None:
                        if lab.proc.wait(timeout=LINE_WAIT) == SKIP:
                            print("SKIPPED: umockdev cannot run here: " + lab.stderr())
                            sys.exit(SKIP)
                        raise AssertionError("the lab ended early while waiting for %s%s"
                                             % (waiting_for, lab.what_it_said()))
                    return line

                def start(image):
                    lab.proc.stdin.write(("start %s pedals_basic %s\n" % (PROBE, image)).encode())
                    lab.proc.stdin.flush()
                    line = next_line("STARTED")
                    self.assertTrue(line.startswith("STARTED pid="), line)
                    return int(line.split("=", 1)[1])

                try:
                    pid = start(images[0])
                    seen = []
                    while not seen or not moment(*seen[-1]):
                        line = next_line("the first probe's progress after %s" % seen[-1:])
                        self.assertTrue(line.startswith("PROBE_PROGRESS "), "%s after %s" % (line, seen))
                        stage, fraction = line.split()[1:]
                        seen.append((int(stage), float(fraction)))
                    os.kill(pid, signal.SIGKILL)

                    start(images[1])
                    line = next_line("the second probe's first line")
                    while line.startswith("PROBE_PROGRESS "):
                        line = next_line("the second probe's line after " + line)
                    self.assertEqual(line, "PROBE_RETURNED 0x0205", lab.what_it_said())
                    answer = lab_control(sock, "flash dev 0x%08X %d" % (FLASH_BASE, len(second)), LINE_WAIT)
                    self.assertEqual(bytes.fromhex(answer[3:]), second)
                except BaseException:
                    lab.kill()
                    raise
                finally:
                    code, err = lab.finish()
                self.assertEqual(code, 0, err)
                with open(log) as f:
                    events = [l.split()[0] + " " + l.split()[1] for l in f if not l.startswith("rx ")]
                shutil.rmtree(work, ignore_errors=True)
                # One trip into the bootloader: nothing replugged the device in between.
                self.assertEqual(events, ["plug dev", "update_mode dev", "unplug dev", "bootloader dev",
                                          "bootloader_gone dev", "plug dev"])


if __name__ == "__main__":
    for path, what in ((DEVLAB, "tessard-devlab"), (PROBE, "tessard-devlab-dfu-probe")):
        if not path or not os.access(path, os.X_OK):
            print("FAILED: %s not built (%r)" % (what, path))
            sys.exit(1)
    unittest.main(verbosity=2)
