"""A firmware update through the real hidapi and libusb paths against the lab's bootloader.

tessard-devlab-dfu-probe sends the device into update mode over hidapi, flashes an image through
libusb (URBs on the bootloader's usbfs node) and waits for the device to return; the test reads
the bootloader model's flash through the lab's control socket. Exit code 77 (skipped) only when
umockdev cannot run here.
"""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import unittest

SKIP = 77
DEVLAB = os.environ.get("TESSARD_DEVLAB", "")
PROBE = os.environ.get("TESSARD_DFU_PROBE", "")
FLASH_BASE = 0x08002000
PAGE = 1024


def control(path, line):
    with socket.socket(socket.AF_UNIX) as s:
        s.connect(path)
        s.sendall((line + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            answer += chunk
    return answer.decode().strip()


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
        proc = subprocess.Popen([DEVLAB, "--scenario", scenario_path, "--", PROBE, model, image_path],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = proc.stdout.readline().decode().strip()
        flash = None
        if line.startswith("PROBE_RETURNED"):
            answer = control(sock, "flash dev 0x%08X %d" % (FLASH_BASE, len(image) + PAGE))
            self.assertTrue(answer.startswith("ok "), answer)
            flash = bytes.fromhex(answer[3:])
        proc.stdin.close()
        code = proc.wait(timeout=30)
        err = proc.stderr.read().decode()
        proc.stdout.close()
        proc.stderr.close()
        if code == SKIP and not line:
            print("SKIPPED: umockdev cannot run here: " + err.strip())
            sys.exit(SKIP)
        with open(log) as f:
            events = [l.split()[0] + " " + l.split()[1] for l in f if not l.startswith("rx ")]
        shutil.rmtree(work, ignore_errors=True)
        return line, code, flash, events, err

    def test_flash_reaches_the_bootloader_and_the_device_returns_with_its_new_release(self):
        cases = [
            ("pedals_basic", 0xF301, 5000, "0x0205"),
            ("wheel_hub_q3", 0xF601, 2 * PAGE, "0x0310"),  # whole pages, the wheel hub's own report id
        ]
        for model, sentinel, size, release in cases:
            with self.subTest(model=model):
                image = os.urandom(size)
                line, code, flash, events, err = self.run_update(model, image, release)
                self.assertEqual(line, "PROBE_RETURNED 0x%04X" % int(release, 16), err)
                self.assertEqual(code, 0, err)
                self.assertEqual(flash[:size], image)
                erased_end = -(-size // PAGE) * PAGE
                self.assertEqual(flash[size:erased_end], b"\xff" * (erased_end - size))
                self.assertEqual(events, ["plug dev", "update_mode dev", "unplug dev", "bootloader dev",
                                          "bootloader_gone dev", "plug dev"])


if __name__ == "__main__":
    for path, what in ((DEVLAB, "tessard-devlab"), (PROBE, "tessard-devlab-dfu-probe")):
        if not path or not os.access(path, os.X_OK):
            print("FAILED: %s not built (%r)" % (what, path))
            sys.exit(1)
    unittest.main(verbosity=2)
