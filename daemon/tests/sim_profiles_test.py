"""tessardd-sim end to end over gRPC: what a damaged profile folder costs the service. A 10 MB
file in a profile folder reads as absent without raising the service's memory; unreadable
profiles say why on standard error; files that once crashed the parser (keys and nesting
hundreds of thousands deep), duplicate keys, huge integers, a link to /dev/zero, a link loop and a
pipe are unreadable profiles when the pedals connect, at no memory cost; temporary files of saves cut off in an earlier run go at the
next start and the next save; a save held in its fsync does not hold up the Subscribe items on
its connection."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sim_support import SimService, pb, sanitizer, wait_for  # noqa: E402

HUB = "wheel_hub_q3"
HUB_PROFILE = 'group = "wheel_hub"\nmode = 1\nled_state = true\nled_brightness = 5\n'
MIB = 1024 * 1024


def profiles_root(sim):
    return os.path.join(sim.config_home, "quendral-tessard", "profiles")


def put(sim, model, file_name, content):
    folder = os.path.join(profiles_root(sim), model)
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, file_name)
    with open(path, "wb") as f:
        f.write(content if isinstance(content, bytes) else content.encode())
    return path


def peak_rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for %d" % pid)


def ended_pid():
    """The id of a process that has ended and been reaped."""
    p = subprocess.Popen(["true"])
    p.wait()
    return p.pid


def unreadable_lines(sim):
    return [line for line in sim.stderr().splitlines() if line.startswith("[tessardd] unreadable profile ")]


def load(sim, model, name):
    return sim.call("LoadProfile", pb.ProfileRef(model_id=model, name=name), pb.ConfigReply)


class DamagedFolder(unittest.TestCase):
    def test_a_huge_file_reads_as_absent_and_costs_no_memory(self):
        sim = SimService({"devices": []})
        # Valid text followed by a 10 MB comment: read whole, it would load.
        huge = put(sim, HUB, "huge.toml", HUB_PROFILE + "# " + "x" * (10 * MIB) + "\n")
        put(sim, HUB, "small.toml", HUB_PROFILE)
        with sim:
            pid = sim.proc.pid
            for _ in range(20):
                self.assertTrue(load(sim, HUB, "small").present)
                sim.call("ListProfiles", pb.DeviceRef(model_id=HUB), pb.ProfileList)
            before = peak_rss_kib(pid)
            for _ in range(20):
                r = load(sim, HUB, "huge")
                self.assertFalse(r.present)
                self.assertFalse(r.HasField("config"))
                self.assertEqual(r.active_profile, "")
                names = sim.call("ListProfiles", pb.DeviceRef(model_id=HUB), pb.ProfileList).names
                self.assertEqual(list(names), ["Default Profile", "huge", "small"])
            grown = peak_rss_kib(pid) - before
            # Reading the file once would take 10 MiB; parsing it, far more. A sanitizer's runtime
            # keeps freed memory back (its quarantine): the growth then measures the runtime.
            if not os.environ.get("TESSARD_SANITIZE"):
                self.assertLess(grown, 3 * 1024, "peak memory grew by %d KiB" % grown)
            lines = unreadable_lines(sim)
            self.assertEqual(len(lines), 20, lines[:3])
            size = os.path.getsize(huge)
            self.assertEqual(set(lines), {"[tessardd] unreadable profile %s: the profile file is larger than 1 MiB "
                                          "(%d bytes)" % (huge, size)})

    def test_an_unreadable_profile_says_why_on_standard_error(self):
        sim = SimService({"devices": []})
        cases = {
            "truncated": (HUB_PROFILE[:len(HUB_PROFILE) // 2], None),
            "binary": (b"\x7fELF\x02\x01\x01" + bytes(40) + b"\xff\xfe", "the profile file is not valid UTF-8 text"),
            "latin1": ('group = "wheel_hub" # caf\xe9\n'.encode("latin-1"), "the profile file is not valid UTF-8 text"),
        }
        paths = {name: put(sim, HUB, name + ".toml", content) for name, (content, _) in cases.items()}
        with sim:
            self.assertFalse(load(sim, HUB, "missing").present)
            self.assertEqual(unreadable_lines(sim), [], "a missing profile is no damage")
            for name, (_, reason) in cases.items():
                with self.subTest(name):
                    self.assertFalse(load(sim, HUB, name).present)
                    lines = unreadable_lines(sim)
                    prefix = "[tessardd] unreadable profile %s: " % paths[name]
                    mine = [line for line in lines if line.startswith(prefix)]
                    self.assertEqual(len(mine), 1, lines)
                    if reason:
                        self.assertEqual(mine[0], prefix + reason)
                    else:
                        self.assertGreater(len(mine[0]), len(prefix))

    def test_temporary_files_of_an_earlier_run_go_at_start_and_at_the_next_save(self):
        sim = SimService({"devices": []})
        gone = ended_pid()
        stale = [put(sim, "pedals_basic", ".profile-%d-0.tmp" % gone, "half a prof"),
                 put(sim, "pedals_basic", ".profile-%d-7.tmp" % gone, ""),
                 put(sim, HUB, ".profile-%d-2.tmp" % gone, "group = ")]
        # A running process's file (this test's own id), and names that only look alike.
        kept = [put(sim, HUB, ".profile-%d-1.tmp" % os.getpid(), "a save still running"),
                put(sim, HUB, "notes.tmp", "mine"),
                put(sim, HUB, ".profile-%d-2.tmp.bak" % gone, "mine"),
                put(sim, HUB, "small.toml", HUB_PROFILE)]
        with sim:
            wait_for(lambda: not any(os.path.exists(p) for p in stale), 10, what="the stale temporary files to go")
            for p in kept:
                self.assertTrue(os.path.exists(p), p)

            later = put(sim, HUB, ".profile-%d-9.tmp" % ended_pid(), "")
            r = sim.call("SaveProfile", pb.SaveProfileRequest(
                model_id=HUB, name="race", config=load(sim, HUB, "small").config), pb.CommandReply)
            self.assertTrue(r.ok, r.error)
            self.assertFalse(os.path.exists(later), "the save removes what an ended process left in its folder")
            for p in kept:
                self.assertTrue(os.path.exists(p), p)
            self.assertTrue(load(sim, HUB, "race").present)


class HostileFolder(unittest.TestCase):
    """Files a broken or hostile program may leave: each of the first four crashed the service at
    every start once the pedals connected (the parser recursed once per key part or level)."""
    PEDALS = "pedals_basic"
    TAG = 'group = "pedals"\n'
    FILES = {
        "deep header": (TAG + "[" + ".".join(["a"] * 200000) + "]\n", "a key has more than 64 parts (line 2)"),
        "deep key": (TAG + ".".join(["a"] * 300000) + " = 1\n", "a key has more than 64 parts (line 2)"),
        "deep arrays": (TAG + "x = " + "[" * 300000 + "\n", "values nest more than 64 levels deep (line 2)"),
        "deep inline tables": (TAG + "x = " + "{a=" * 200000 + "\n", "values nest more than 64 levels deep (line 2)"),
        "duplicate keys": (TAG + "k = 1\n" * 50000, None),
        "huge integer": (TAG + "k = " + "9" * 100 + "\n", None),
    }
    SPECIAL = {"zero": "the profile file is larger than 1 MiB", "loop a": "Too many levels of symbolic links",
               "loop b": "Too many levels of symbolic links", "pipe": "missing field `group`"}

    def run_sim(self, hostile, good_profile=None):
        """Starts the service over the folder; (the service, its profile folder)."""
        sim = SimService({"devices": [{"model": self.PEDALS}]})
        folder = os.path.join(profiles_root(sim), self.PEDALS)
        os.makedirs(folder)
        if good_profile is not None:
            put(sim, self.PEDALS, "zz good.toml", good_profile)
        if hostile:
            for name, (text, _) in self.FILES.items():
                put(sim, self.PEDALS, name + ".toml", text)
            os.symlink("/dev/zero", os.path.join(folder, "zero.toml"))
            os.symlink("loop b.toml", os.path.join(folder, "loop a.toml"))
            os.symlink("loop a.toml", os.path.join(folder, "loop b.toml"))
            os.mkfifo(os.path.join(folder, "pipe.toml"))
        sim.start()
        sub = sim.subscribe()
        try:
            sub.wait_presence(self.PEDALS, lambda p: p.connected, timeout=10)
        except AssertionError:
            sim.proc.poll()
            raise AssertionError("the pedals never showed connected; exit status %s; stderr:\n%s"
                                 % (sim.proc.returncode, sim.stderr()[-2000:]))
        finally:
            sub.cancel()
        return sim, folder

    def finish(self, sim):
        stderr = sim.stderr()
        code = sim.stop()
        shutil.rmtree(sim.dir, ignore_errors=True)
        self.assertEqual(code, 0, stderr)
        for mark in ("Segmentation", "Aborted", "terminate called", "AddressSanitizer", "runtime error"):
            self.assertNotIn(mark, stderr)

    def test_hostile_files_read_as_unreadable_profiles_without_costing_memory(self):
        # The device's current settings, saved as a profile.
        sim, folder = self.run_sim(hostile=False)
        try:
            current = sim.call("GetConfig", pb.DeviceRef(model_id=self.PEDALS), pb.ConfigReply)
            r = sim.call("SaveProfile", pb.SaveProfileRequest(model_id=self.PEDALS, name="zz good",
                                                              config=current.config), pb.CommandReply)
            self.assertTrue(r.ok, r.error)
            with open(os.path.join(folder, "zz good.toml")) as f:
                good = f.read()
        finally:
            self.finish(sim)
        # A clean start over that one profile: the service's peak memory once the pedals have
        # connected and their settings matched it.
        sim, folder = self.run_sim(hostile=False, good_profile=good)
        try:
            self.assertEqual(sim.call("GetConfig", pb.DeviceRef(model_id=self.PEDALS), pb.ConfigReply).active_profile,
                             "zz good")
            self.assertTrue(load(sim, self.PEDALS, "zz good").present)
            clean_peak = peak_rss_kib(sim.proc.pid)
        finally:
            self.finish(sim)

        sim, folder = self.run_sim(hostile=True, good_profile=good)
        try:
            paths = {name: os.path.join(folder, name + ".toml") for name in list(self.FILES) + list(self.SPECIAL)}
            # Matching the connected pedals read every file, and found the good one past them.
            wait_for(lambda: all(any(line.startswith("[tessardd] unreadable profile %s: " % p)
                                     for line in unreadable_lines(sim)) for p in paths.values()), 10,
                     what="an unreadable line for every hostile file")
            self.assertEqual(sim.call("GetConfig", pb.DeviceRef(model_id=self.PEDALS), pb.ConfigReply).active_profile,
                             "zz good")
            reasons = dict({name: reason for name, (_, reason) in self.FILES.items()}, **self.SPECIAL)
            for name, path in paths.items():
                with self.subTest(name):
                    before = len(unreadable_lines(sim))
                    reply = load(sim, self.PEDALS, name)
                    self.assertFalse(reply.present)
                    self.assertFalse(reply.HasField("config"))
                    lines = unreadable_lines(sim)[before:]
                    self.assertEqual(len(lines), 1, lines)
                    prefix = "[tessardd] unreadable profile %s: " % path
                    self.assertTrue(lines[0].startswith(prefix), lines[0])
                    if reasons[name]:
                        self.assertEqual(lines[0], prefix + reasons[name])
            names = sim.call("ListProfiles", pb.DeviceRef(model_id=self.PEDALS), pb.ProfileList).names
            self.assertEqual(list(names), ["Default Profile"] + sorted(paths) + ["zz good"])
            grown = peak_rss_kib(sim.proc.pid) - clean_peak
            # Each file is read at most to the 1 MiB limit, on the threads that load it.
            if not sanitizer(sim.proc.pid):
                self.assertLess(grown, 8 * 1024, "peak memory %d KiB above a clean start" % grown)
        finally:
            self.finish(sim)


class HeldSave(unittest.TestCase):
    def test_subscribe_items_go_on_while_a_save_on_the_same_connection_is_in_its_fsync(self):
        hold_dir = tempfile.mkdtemp(prefix="tessard-hold-")
        hold = os.path.join(hold_dir, "hold")
        sim = SimService({
            "profile_sync_hold": hold,
            # Input that changes every 8 ms: the service has an item for every 16 ms tick.
            "devices": [{"model": "pedals_basic", "script": {
                "steps": [{"at_ms": 0, "input": {"pedals": {"throttle": 100}}},
                          {"at_ms": 8, "input": {"pedals": {"throttle": 200}}}],
                "repeat_ms": 16}}],
        })
        try:
            with sim:
                sub = sim.subscribe("held")
                try:
                    wait_for(lambda: len(sub.snapshot()) >= 10, 10, what="Subscribe items")
                    config = sim.call("LoadProfile", pb.ProfileRef(model_id="pedals_basic", name="Default Profile"),
                                      pb.ConfigReply).config
                    open(hold, "w").close()
                    save = sim.channel.unary_unary(
                        "/tessard.v1.Tessard/SaveProfile", request_serializer=lambda m: m.SerializeToString(),
                        response_deserializer=pb.CommandReply.FromString)
                    pending = save.future(pb.SaveProfileRequest(model_id="pedals_basic", name="held", config=config),
                                          metadata=sim.metadata, timeout=30)
                    folder = os.path.join(profiles_root(sim), "pedals_basic")
                    temp = re.compile(r"\.profile-\d+-\d+\.tmp$")
                    # The save has written its temporary file: it is at its fsync, held there.
                    wait_for(lambda: os.path.isdir(folder) and any(temp.match(n) for n in os.listdir(folder)), 10,
                             what="the save's temporary file")
                    seen = len(sub.snapshot())
                    wait_for(lambda: len(sub.snapshot()) >= seen + 20, 5,
                             what="Subscribe items while the save is held (the connection is stalled)")
                    self.assertFalse(pending.done(), "the save was not held")
                    os.unlink(hold)
                    r = pending.result(timeout=20)
                    self.assertTrue(r.ok, r.error)
                    self.assertTrue(load(sim, "pedals_basic", "held").present)
                finally:
                    if os.path.exists(hold):
                        os.unlink(hold)  # a failed test must not leave the service held
                    sub.cancel()
        finally:
            shutil.rmtree(hold_dir, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
