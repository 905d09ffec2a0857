"""GetInfo under h2load against the call layer (tessard-rpc-stub) and the grpc++ reference server,
at 1, 16 and 64 concurrent streams per connection over 4 connections. Prints requests per
second, p50/p99 latency and the ratios. Usage: run_bench.py STUB REFERENCE [requests]."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

TOKEN = "stubtokenstubtokenstubtoken12345"


def start(cmd):
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    line = p.stdout.readline().decode()
    port = int(re.search(r"port=(\d+)", line).group(1))
    return p, port


def h2load(port, streams, requests, body, log):
    cmd = ["h2load", "-c", "4", "-t", "4", "-m", str(streams), "-n", str(requests), "-d", body,
           "--log-file", log,
           "-H", "content-type: application/grpc", "-H", "te: trailers", "-H", "authorization: " + TOKEN,
           "http://127.0.0.1:%d/tessard.v1.Tessard/GetInfo" % port]
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"finished in [^,]+, ([\d.]+) req/s", out).group(1))
    ok = int(re.search(r"(\d+) succeeded", out).group(1))
    lat = []
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3:
                lat.append(int(parts[2]))
    lat.sort()
    p50 = lat[len(lat) // 2] / 1000.0
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] / 1000.0
    return rps, p50, p99, ok


def main():
    if not shutil.which("h2load"):
        sys.exit("h2load not found: apt-get install nghttp2-client")
    stub, ref = sys.argv[1], sys.argv[2]
    requests = int(sys.argv[3]) if len(sys.argv) > 3 else 200000
    threads = str(max(2, (os.cpu_count() or 2) // 2))
    tmp = tempfile.mkdtemp()
    body = os.path.join(tmp, "getinfo.bin")
    with open(body, "wb") as f:
        f.write(b"\x00\x00\x00\x00\x00")  # one empty GetInfoRequest
    servers = {"tessard": [stub, "--token", TOKEN, "--threads", threads], "grpc++": [ref, TOKEN]}
    results = {}
    for streams in (1, 16, 64):
        for name, cmd in servers.items():
            p, port = start(cmd)
            h2load(port, streams, min(requests, 20000), body, os.path.join(tmp, "warm.log"))
            results[(name, streams)] = h2load(port, streams, requests, body, os.path.join(tmp, "log"))
            p.stdin.close()
            p.wait(30)
    print("%-8s %-8s %12s %9s %9s %9s" % ("streams", "server", "req/s", "p50 ms", "p99 ms", "ok"))
    for streams in (1, 16, 64):
        for name in servers:
            rps, p50, p99, ok = results[(name, streams)]
            print("%-8d %-8s %12.0f %9.3f %9.3f %9d" % (streams, name, rps, p50, p99, ok))
        t, g = results[("tessard", streams)], results[("grpc++", streams)]
        print("%-8d ratio    rps %.2fx   p99 %.2fx (tessard/grpc++)" % (streams, t[0] / g[0], t[2] / g[2]))
    shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
