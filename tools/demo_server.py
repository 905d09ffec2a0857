#!/usr/bin/env python3
"""A loopback stand-in for the release server, for running the app on tessardd-sim and for the
end-to-end tests: an update manifest offering 3.1.5 with a signed package and a firmware manifest
offering pedals firmware 0205 with signed images, all signed with the lab's test key.

    demo_server.py --dir DIR [--port N] [--scenario BASE.json] [--stranded MODEL ...]

Writes into DIR the served files (update.json, firmware.json, the package and the images) and,
with --scenario, DIR/scenario.json: BASE with the firmware section that makes tessardd-sim trust
the test key and bring flashed pedals back as 0205. Serves DIR on 127.0.0.1 (a free port unless
--port), then prints "DEMO_SERVER port={port}" on standard output and writes the port to
DIR/port. Any other path answers 404. Ends when its standard input ends, so a parent that keeps
the pipe ends it by ending itself.

The helpers (sign, make_package, write_site) are also used by the tests. Python standard library
and the openssl command only.
"""
import argparse
import base64
import hashlib
import http.server
import io
import json
import os
import subprocess
import sys
import threading
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
KEY_DIR = os.path.join(HERE, os.pardir, "daemon", "tests", "data", "devlab")
SIGNING_KEY = os.path.join(KEY_DIR, "devlab_test_signing_key.pem")
PUBLIC_KEY_FILE = os.path.join(KEY_DIR, "devlab_test_signing_key.pub")

UPDATE_VERSION = "3.1.5"
CHANGELOG = [
    "Pedal curves can be copied between profiles",
    "The firmware panel tells a device waiting in its bootloader",
    "Faster start when many devices are plugged in",
]
PLATFORM = "linux-x86_64"
PACKAGE = "tessard-%s-%s.zip" % (UPDATE_VERSION, PLATFORM)
FIRMWARE_VERSION = 0x0205
FIRMWARE_MODELS = ("pedals_basic", "pedals_dac")


def public_key():
    with open(PUBLIC_KEY_FILE) as f:
        return f.read().strip()


def sign(path, key=SIGNING_KEY):
    """The base64 Ed25519 signature of the file's bytes."""
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", key, "-rawin", "-in", path],
                         check=True, capture_output=True).stdout
    return base64.b64encode(sig).decode()


def sha256_file(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def make_package(path):
    """A release package shaped like the installed app folder."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("quendral_tessard", "#!/bin/sh\necho demo release %s\n" % UPDATE_VERSION)
        z.writestr("tessardd", "#!/bin/sh\nexit 0\n")
        z.writestr("data/VERSION", UPDATE_VERSION + "\n")
    with open(path, "wb") as f:
        f.write(buf.getvalue())


def make_image(path, model_id):
    # Deterministic, not a multiple of a flash page, so the last page is a partial one.
    seed = hashlib.sha256(("%s-%04X" % (model_id, FIRMWARE_VERSION)).encode()).digest()
    data = (seed * (3 * 1024 // len(seed) + 1))[: 3 * 1024 + 17]
    with open(path, "wb") as f:
        f.write(data)


def artifact(directory, base_url, name):
    path = os.path.join(directory, name)
    return {"url": base_url + name, "sha256": sha256_file(path), "signature": sign(path)}


def write_site(directory, base_url):
    """The served files in `directory`; `base_url` ends with "/"."""
    os.makedirs(directory, exist_ok=True)
    make_package(os.path.join(directory, PACKAGE))
    update = {"version": UPDATE_VERSION, "changelog": CHANGELOG,
              "artifacts": {PLATFORM: artifact(directory, base_url, PACKAGE)}}
    firmware = {}
    for model in FIRMWARE_MODELS:
        name = "%s-%04X.bin" % (model, FIRMWARE_VERSION)
        make_image(os.path.join(directory, name), model)
        firmware[model] = dict(artifact(directory, base_url, name), version="%04X" % FIRMWARE_VERSION)
    with open(os.path.join(directory, "update.json"), "w") as f:
        json.dump(update, f, indent=2)
    with open(os.path.join(directory, "firmware.json"), "w") as f:
        json.dump({"firmware": firmware}, f, indent=2)


def firmware_section(stranded=()):
    """The scenario's firmware section for these manifests."""
    section = {"release_public_key": public_key(),
               "return_release": {m: "0x%04X" % FIRMWARE_VERSION for m in FIRMWARE_MODELS}}
    if stranded:
        section["stranded"] = list(stranded)
    return section


def write_scenario(base_file, out_file, stranded=()):
    with open(base_file) as f:
        scenario = json.load(f)
    scenario["firmware"] = firmware_section(stranded)
    devices = scenario.setdefault("devices", [])
    for model in stranded:
        if not any(d.get("model") == model for d in devices):
            devices.append({"model": model})
    with open(out_file, "w") as f:
        json.dump(scenario, f, indent=2)


class Handler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--scenario", help="the scenario to extend with the firmware section")
    parser.add_argument("--stranded", nargs="*", default=[], help="models that start in their bootloader")
    args = parser.parse_args()

    directory = os.path.abspath(args.dir)
    os.makedirs(directory, exist_ok=True)
    server = http.server.ThreadingHTTPServer(
        ("127.0.0.1", args.port), lambda *a, **k: Handler(*a, directory=directory, **k))
    port = server.server_address[1]
    write_site(directory, "http://127.0.0.1:%d/" % port)
    if args.scenario:
        write_scenario(args.scenario, os.path.join(directory, "scenario.json"), args.stranded)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    with open(os.path.join(directory, "port.tmp"), "w") as f:
        f.write("%d\n" % port)
    os.replace(os.path.join(directory, "port.tmp"), os.path.join(directory, "port"))
    sys.stdout.write("DEMO_SERVER port=%d\n" % port)
    sys.stdout.flush()
    try:
        while sys.stdin.buffer.read(4096):
            pass
    except KeyboardInterrupt:
        pass
    server.shutdown()
    server.server_close()


if __name__ == "__main__":
    main()
