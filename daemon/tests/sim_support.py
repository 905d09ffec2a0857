"""Running tessardd-sim for black-box tests: a scenario in a temporary folder, the ready line, a
gRPC channel with the session token, the control pipe, the device state dump and the write log.

    with SimService({"devices": [{"model": "pedals_basic"}]}) as sim:
        info = sim.call("GetInfo", pb.GetInfoRequest(), pb.GetInfoResponse)
        sim.control("unplug pedals_basic")
        state = sim.state()          # list of dicts, one per scenario device

Environment: TESSARDD_SIM (the program), TESSARD_PYTHON_PROTO (folder of tessard_pb2.py).
"""
import json
import os
import select
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import grpc

sys.path.insert(0, os.environ.get("TESSARD_PYTHON_PROTO", ""))
import tessard_pb2 as pb  # noqa: E402,F401
from google.protobuf import json_format  # noqa: E402

PREFIX = "/tessard.v1.Tessard/"
READY_TIMEOUT = 10.0


def program():
    path = os.environ.get("TESSARDD_SIM")
    if not path or not os.path.exists(path):
        raise unittest_skip("TESSARDD_SIM is not set to a built tessardd-sim")
    return path


def unittest_skip(reason):
    import unittest
    return unittest.SkipTest(reason)


def wait_for(predicate, timeout=5.0, interval=0.02, what="condition"):
    """Polls `predicate` until it gives a true value; that value, or AssertionError on time-out."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError("timed out waiting for " + what)
        time.sleep(interval)


def sanitizer(pid):
    """The sanitizer the process runs with, "address" or "thread", or None. Their allocators keep
    freed memory (quarantine, shadow): its memory figures say nothing then; and it runs several
    times slower."""
    with open("/proc/%d/maps" % pid) as f:
        maps = f.read()
    for name, runtime in (("address", "libasan"), ("thread", "libtsan")):
        if runtime in maps:
            return name
    return None


def config_dict(message):
    return json_format.MessageToDict(message, preserving_proto_field_name=True,
                                     including_default_value_fields=True)


class Subscription:
    """A Subscribe call read on its own thread; every item kept with its arrival time."""

    def __init__(self, sim, page="test"):
        self.items = []
        self.lock = threading.Lock()
        self.started = time.monotonic()
        self.call = sim.stream("Subscribe", pb.SubscribeRequest(page=page), pb.DeviceUpdate)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        try:
            for item in self.call:
                with self.lock:
                    self.items.append((time.monotonic(), item))
        except grpc.RpcError:
            pass

    def snapshot(self):
        with self.lock:
            return list(self.items)

    def latest(self):
        items = self.snapshot()
        return items[-1][1] if items else None

    def presence(self, model_id, item=None):
        item = item or self.latest()
        if item is None:
            return None
        for p in item.devices:
            if p.model_id == model_id:
                return p
        return None

    def wait_presence(self, model_id, predicate=lambda p: True, timeout=5.0):
        def find():
            for _, item in reversed(self.snapshot()):
                p = self.presence(model_id, item)
                if p is not None and predicate(p):
                    return p
            return None
        return wait_for(find, timeout, what="presence of " + model_id)

    def cancel(self):
        self.call.cancel()
        self.thread.join(5)


class SimService:
    def __init__(self, scenario, env=None, control=True, write_log=True, program=None, preexec=None):
        self.dir = tempfile.mkdtemp(prefix="tessardd-sim-")
        self.scenario = dict(scenario)
        if control:
            self.scenario.setdefault("control", os.path.join(self.dir, "control"))
        if write_log:
            self.scenario.setdefault("log", os.path.join(self.dir, "writes.log"))
        self.scenario_file = os.path.join(self.dir, "scenario.json")
        with open(self.scenario_file, "w") as f:
            json.dump(self.scenario, f)
        self.config_home = os.path.join(self.dir, "config")
        os.makedirs(self.config_home)
        self.env = dict(os.environ)
        self.env.update({"TESSARD_SIM_SCENARIO": self.scenario_file, "XDG_CONFIG_HOME": self.config_home,
                         "XDG_CACHE_HOME": os.path.join(self.dir, "cache"), "HOME": self.dir})
        self.env.update(env or {})
        self.program = program  # default: TESSARDD_SIM
        self.preexec = preexec  # run in the child before the program (a lowered descriptor limit)
        self.proc = None
        self.channel = None
        self.stderr_path = os.path.join(self.dir, "stderr.log")

    # ---- life cycle ------------------------------------------------------------------------

    def start(self):
        self._stderr = open(self.stderr_path, "wb")
        self.started = time.monotonic()
        self.proc = subprocess.Popen([self.program or program()], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._stderr, env=self.env, preexec_fn=self.preexec)
        line = b""
        deadline = time.monotonic() + READY_TIMEOUT
        while not line.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([self.proc.stdout], [], [], left)[0]:
                raise AssertionError("no ready line; stderr:\n" + self.stderr())
            chunk = os.read(self.proc.stdout.fileno(), 1)
            if not chunk:
                raise AssertionError("tessardd-sim ended before its ready line; stderr:\n" + self.stderr())
            line += chunk
        self.ready_line = line.decode()
        # When the service was up (its device subsystem starts before the ready line): what
        # comes after is the service's own time, the loading of the program is not.
        self.ready_at = time.monotonic()
        parts = dict(kv.split("=", 1) for kv in line.decode().split()[1:])
        self.port = int(parts["port"])
        self.token = parts["token"]
        self.metadata = (("authorization", self.token),)
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % self.port)
        return self

    def stop(self, timeout=10):
        if self.channel:
            self.channel.close()
            self.channel = None
        code = None
        if self.proc:
            try:
                self.proc.stdin.close()
            except OSError:
                pass
            try:
                code = self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
                raise AssertionError("tessardd-sim did not stop; stderr:\n" + self.stderr())
            self.proc.stdout.close()
            self.proc = None
            self._stderr.close()
        return code

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        try:
            self.stop()
        finally:
            if not os.environ.get("TESSARD_KEEP_TEMP"):
                shutil.rmtree(self.dir, ignore_errors=True)

    def stderr(self):
        try:
            with open(self.stderr_path, "rb") as f:
                return f.read().decode(errors="replace")
        except OSError:
            return ""

    # ---- gRPC ------------------------------------------------------------------------------

    def call(self, op, request, reply_class, timeout=5):
        rpc = self.channel.unary_unary(PREFIX + op, request_serializer=lambda m: m.SerializeToString(),
                                       response_deserializer=reply_class.FromString)
        return rpc(request, metadata=self.metadata, timeout=timeout)

    def stream(self, op, request, item_class, timeout=None):
        rpc = self.channel.unary_stream(PREFIX + op, request_serializer=lambda m: m.SerializeToString(),
                                        response_deserializer=item_class.FromString)
        return rpc(request, metadata=self.metadata, timeout=timeout)

    def subscribe(self, page="test"):
        return Subscription(self, page)

    # ---- the simulated world -----------------------------------------------------------------

    def control(self, line):
        fd = os.open(self.scenario["control"], os.O_WRONLY)
        try:
            os.write(fd, (line + "\n").encode())
        finally:
            os.close(fd)

    def state(self):
        """The devices' state, one dict per scenario device."""
        path = os.path.join(self.dir, "state-%f.json" % time.monotonic())
        self.control("state " + path)
        wait_for(lambda: os.path.exists(path), 5, what="the state dump")
        with open(path) as f:
            return json.load(f)

    def device_state(self, model_id):
        for d in self.state():
            if d["model"] == model_id:
                return d
        raise KeyError(model_id)

    def writes(self, model_id=None):
        """The write log as (seconds, model, path, bytes) tuples."""
        out = []
        with open(self.scenario["log"]) as f:
            for line in f:
                words = line.split()
                if len(words) < 3:
                    continue
                # A write that failed, or that the device took for malformed, ends with a mark.
                marked = words[-1] in ("FAILED", "MALFORMED")
                data = bytes(int(w, 16) for w in (words[3:-1] if marked else words[3:]))
                if model_id is None or words[1] == model_id:
                    out.append((float(words[0]), words[1], words[2], data))
        return out

    def profile_files(self):
        found = []
        for root, _, files in os.walk(self.config_home):
            for name in files:
                found.append(os.path.relpath(os.path.join(root, name), self.config_home))
        return sorted(found)
