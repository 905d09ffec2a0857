"""The production tessardd killed (SIGKILL, as a crash or a power cut would) at each stage of a
device firmware update and started again under the same device lab, whose bootloader model keeps
whatever state the killed service left it in: the next update succeeds without a replug and the
device reports the new version. A kill after the flash (VERIFYING) needs no second update.

The lab's command is the keeper (devlab_keeper.py), which starts each tessardd on the lab's
devices; the test kills it by its pid and has the keeper start the next. The moment of each kill
is read from the update's own progress stream, never timed.

Images are signed with the lab's test key, so the service under test (TESSARDD) is
tessardd-labkey, the production tessardd with that key's public half as its release key, which
every build makes. Exit code 77 (skipped) only when umockdev cannot run here.
"""

import hashlib
import json
import os
import queue
import shutil
import signal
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
OLD_VERSION, NEW_VERSION = 0x0100, 0x0205
# Five pages; the bootloader asks for 200 ms between status polls, so a kill just after a
# progress item lands while the next erase or write is in flight, as it mostly would on a device.
IMAGE_SIZE = 5 * 1024 - 100
KEEPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "devlab_keeper.py")

try:
    import grpc
except ImportError:
    print("SKIPPED: python3-grpcio is not installed")
    sys.exit(SKIP)

WORK = tempfile.mkdtemp(prefix="devlab-fw-kill-")
subprocess.run(["protoc", "-I", os.path.dirname(PROTO), "--python_out=" + WORK, PROTO], check=True)
sys.path.insert(0, WORK)
import tessard_pb2 as pb  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tessardd_harness import file_server, lab_control, sign_file  # noqa: E402

P = pb.FirmwareProgress


def wait_for(probe, timeout, what):
    """The first true answer of probe(), polled until the deadline."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = probe()
        if got:
            return got
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def show(items):
    return "\n".join("%s %.2f %s" % (P.Stage.Name(i.stage), i.progress, i.message) for i in items)


class Lab:
    """tessard-devlab with the keeper as its command, in a folder of its own."""

    def __init__(self, case, firmware_url):
        self.dir = os.path.join(WORK, case)
        os.makedirs(self.dir)
        self.sock = os.path.join(self.dir, "lab.sock")
        scenario = {"devices": [{"name": "pedals", "model": MODEL, "release": "0x%04X" % OLD_VERSION}],
                    "control": self.sock, "log": os.path.join(self.dir, "lab.log"),
                    "timeline": [{"at_ms": 0, "do": "after_flash pedals 0x%04X" % NEW_VERSION},
                                 {"at_ms": 0, "do": "dfu_poll pedals 200"}]}
        path = os.path.join(self.dir, "scenario.json")
        with open(path, "w") as f:
            json.dump(scenario, f)
        env = dict(os.environ, TESSARD_FIRMWARE_URL=firmware_url)
        for var, sub in (("HOME", "home"), ("XDG_CONFIG_HOME", "config"), ("XDG_CACHE_HOME", "cache")):
            env[var] = os.path.join(self.dir, sub)
            os.makedirs(env[var], exist_ok=True)
        self.stderr = open(os.path.join(self.dir, "stderr.txt"), "w+")
        self.proc = subprocess.Popen([DEVLAB, "--scenario", path, "--", sys.executable, KEEPER],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.stderr, env=env)
        self.lines = queue.Queue()
        threading.Thread(target=lambda: [self.lines.put(l) for l in self.proc.stdout], daemon=True).start()
        self.channel = None

    def log(self):
        self.stderr.flush()
        with open(self.stderr.name) as f:
            return f.read()

    def start_service(self):
        """A new tessardd, ready; its pid. Exits with SKIP when the lab has no testbed here."""
        self.proc.stdin.write(("start %s\n" % TESSARDD).encode())
        self.proc.stdin.flush()
        pid = None
        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=0.2).decode()
            except queue.Empty:
                if self.proc.poll() is not None:
                    break
                continue
            if line.startswith("STARTED "):
                pid = int(line.split("=", 1)[1])
            elif line.startswith("TESSARD_READY ") and pid is not None:
                ready = dict(kv.split("=", 1) for kv in line.split()[1:])
                if self.channel is not None:
                    self.channel.close()
                self.channel = grpc.insecure_channel("127.0.0.1:" + ready["port"])
                self.meta = (("authorization", ready["token"]),)
                return pid
        if self.proc.wait(timeout=10) == SKIP:
            print("SKIPPED: umockdev cannot run here: " + self.log())
            sys.exit(SKIP)
        raise AssertionError("tessardd gave no ready line\n" + self.log())

    def pedals(self, pred, timeout):
        """The first pedals state of the live stream that satisfies pred, or None."""
        subscribe = self.channel.unary_stream(SERVICE + "Subscribe", pb.SubscribeRequest.SerializeToString,
                                              pb.DeviceUpdate.FromString)
        stream = subscribe(pb.SubscribeRequest(page="fw"), metadata=self.meta)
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

    def firmware(self):
        check = self.channel.unary_unary(SERVICE + "CheckDeviceFirmware", pb.FirmwareStatusRequest.SerializeToString,
                                         pb.FirmwareStatusReply.FromString)
        reply = check(pb.FirmwareStatusRequest(), metadata=self.meta, timeout=20)
        return {d.model_id: d for d in reply.devices}.get(MODEL)

    def update(self):
        start = self.channel.unary_stream(SERVICE + "StartDeviceFirmwareUpdate",
                                          pb.StartDeviceFirmwareUpdateRequest.SerializeToString,
                                          pb.FirmwareProgress.FromString)
        return start(pb.StartDeviceFirmwareUpdateRequest(model_id=MODEL), metadata=self.meta, timeout=60)

    def close(self):
        """Ends the keeper and its tessardd; the lab's exit code and its standard error."""
        if self.channel is not None:
            self.channel.close()
        self.proc.stdin.close()
        try:
            code = self.proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            code = None
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            log = self.log()
            self.stderr.close()
            self.proc.stdout.close()
        return code, log


# The kill moments: the first progress item that satisfies the predicate ends the service.
KILLS = [
    ("rebooting", lambda i: i.stage == P.REBOOTING),
    ("waiting", lambda i: i.stage == P.WAITING),
    ("erasing", lambda i: i.stage == P.ERASING and 0.0 < i.progress < 1.0),
    ("flashing_40", lambda i: i.stage == P.FLASHING and i.progress >= 0.4),
    ("verifying", lambda i: i.stage == P.VERIFYING),
]


class DevlabFirmwareKillTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        www = os.path.join(WORK, "www")
        os.makedirs(www)
        cls.image = os.urandom(IMAGE_SIZE)
        path = os.path.join(www, "pedals.bin")
        with open(path, "wb") as f:
            f.write(cls.image)
        cls.server = file_server(www)
        base = "http://127.0.0.1:%d/" % cls.server.server_address[1]
        cls.firmware_url = base + "firmware.json"
        with open(os.path.join(www, "firmware.json"), "w") as f:
            json.dump({"firmware": {MODEL: {"version": "%04X" % NEW_VERSION, "url": base + "pedals.bin",
                                            "sha256": hashlib.sha256(cls.image).hexdigest(),
                                            "signature": sign_file(KEY, path)}}}, f)

    @classmethod
    def tearDownClass(cls):
        cls.server.shutdown()

    def kill_during(self, lab, moment):
        """Runs an update until `moment`, then SIGKILLs the service; the items it streamed."""
        pid = lab.start_service()
        self.assertIsNotNone(lab.pedals(lambda d: d.connected and d.firmware_version == OLD_VERSION, 10), lab.log())
        items = []
        call = lab.update()
        try:
            for item in call:
                items.append(item)
                if moment(item):
                    os.kill(pid, signal.SIGKILL)
                    break
        except grpc.RpcError:
            pass
        self.assertTrue(items and moment(items[-1]), "the update never reached the kill moment\n" + show(items)
                        + "\n" + lab.log())
        call.cancel()
        return items

    def test_the_next_update_after_a_kill_succeeds_without_a_replug(self):
        for name, moment in KILLS:
            with self.subTest(killed=name):
                lab = Lab(name, self.firmware_url)
                try:
                    self.kill_during(lab, moment)
                    lab.start_service()
                    if name == "verifying":
                        # Flashed and left DFU before the kill: the device comes back on its own.
                        self.assertIsNotNone(lab.pedals(lambda d: d.connected and d.firmware_version == NEW_VERSION,
                                                        20), lab.log())
                        info = lab.firmware()
                        self.assertEqual((info.current_version, info.update_available), (NEW_VERSION, False), info)
                    else:
                        # Back as a device or still in its bootloader, depending on the moment.
                        def seen_again():
                            info = lab.firmware()
                            return info if info and (info.in_bootloader or info.current_version) else None
                        info = wait_for(seen_again, 20, "the device to be seen again\n" + lab.log())
                        self.assertTrue(info.update_available, info)
                        items = list(lab.update())
                        self.assertEqual(items[-1].stage, P.SUCCESS, show(items) + "\n" + lab.log())
                        self.assertNotIn(P.ERROR, [i.stage for i in items])
                        self.assertIn(P.ERASING, [i.stage for i in items])
                        self.assertIsNotNone(
                            lab.pedals(lambda d: d.connected and d.firmware_version == NEW_VERSION, 10),
                            "the device did not show up with the new version\n" + lab.log())
                    answer = lab_control(lab.sock, "flash pedals 0x%08X %d" % (FLASH_BASE, len(self.image)))
                    self.assertEqual(bytes.fromhex(answer[3:]), self.image)
                    # No replug: the bootloader appeared once and went only when the flash left DFU.
                    with open(os.path.join(lab.dir, "lab.log")) as f:
                        events = [l.strip() for l in f if not l.startswith("rx ")]
                    self.assertEqual([e for e in events if e.startswith("bootloader")],
                                     ["bootloader pedals 0xf301", "bootloader_gone pedals"], events)
                    self.assertEqual(events[-1], "plug pedals", events)
                finally:
                    code, log = lab.close()
                self.assertEqual(code, 0, "the lab did not end in order\n" + log)


if __name__ == "__main__":
    for path, what in ((DEVLAB, "tessard-devlab"), (TESSARDD, "tessardd"), (KEY, "the test signing key")):
        if not path or not os.path.exists(path):
            print("FAILED: %s missing (%r)" % (what, path))
            sys.exit(1)
    try:
        unittest.main(verbosity=2)
    finally:
        shutil.rmtree(WORK, ignore_errors=True)
