"""GetInfo under h2load against the real tessardd, a grpc++ synchronous server, a grpc++ callback
server (same schema, same answer, same token check) and nghttpd serving a small file (the HTTP/2
ceiling), at 1, 16 and 64 concurrent streams per connection over 4 connections. Every run writes
its own h2load log (h2load --log-file appends), the server order rotates between rounds, and the
table shows the median of three rounds and tessardd's ratios to each other server. Before its
load, each gRPC server answers one GetInfo through a gRPC client, so the counts are of answered
calls. The load comes from h2load, or where it is missing from the client given with --client
(h2_load beside this script, which takes the same options and prints the same lines). Without
nghttpd its rows are left out and the bench says so.
Usage: run_bench.py [--client H2_LOAD] TESSARDD SYNC_SERVER CALLBACK_SERVER [requests=200000] [rounds=3]."""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

TOKEN = "stubtokenstubtokenstubtoken12345"
STREAMS = (1, 16, 64)
CONNECTIONS = 4


def start(cmd, env=None):
    """Starts a server that prints "TESSARD_READY port=N token=T"; the process, port and token."""
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    line = p.stdout.readline().decode()
    m = re.search(r"port=(\d+) token=(\S+)", line)
    if not m:
        p.kill()
        sys.exit("%s: no ready line (%r)" % (cmd[0], line))
    return p, int(m.group(1)), m.group(2)


def stop(p):
    p.stdin.close()
    try:
        p.wait(30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_nghttpd(docroot):
    port = free_port()
    p = subprocess.Popen(["nghttpd", "--no-tls", "-d", docroot, "-n", "4", str(port)],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    import socket
    import time
    deadline = time.monotonic() + 10
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return p, port
        except OSError:
            if time.monotonic() > deadline or p.poll() is not None:
                p.kill()
                sys.exit("nghttpd did not start")
            time.sleep(0.02)


def check_get_info(port, token):
    """One GetInfo through a real gRPC client: h2load counts every HTTP 200 as a success, also a
    call that the server refused with a gRPC status (a wrong token, a missing route)."""
    import grpc
    with grpc.insecure_channel("127.0.0.1:%d" % port) as channel:
        call = channel.unary_unary("/tessard.v1.Tessard/GetInfo")
        try:
            reply = call(b"", metadata=[("authorization", token)], timeout=10)
        except grpc.RpcError as e:
            sys.exit("GetInfo on port %d failed: %s %s" % (port, e.code(), e.details()))
    if not reply:
        sys.exit("GetInfo on port %d gave an empty reply" % port)


LOAD = ["h2load"]


def h2load(url, headers, streams, requests, body, log):
    """One h2load run with a log of its own; req/s, p50 and p99 in ms, and the succeeded count."""
    if os.path.exists(log):
        os.remove(log)
    cmd = LOAD + ["-c", str(CONNECTIONS), "-t", str(CONNECTIONS), "-m", str(streams), "-n", str(requests),
           "--log-file", log]
    if body:
        cmd += ["-d", body]
    for h in headers:
        cmd += ["-H", h]
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    rps = float(re.search(r"finished in [^,]+, ([\d.]+) req/s", out).group(1))
    ok = int(re.search(r"(\d+) succeeded", out).group(1))
    lat = []
    with open(log) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 3:
                lat.append(int(parts[2]))  # microseconds from request to the end of the response
    if len(lat) != requests:
        print("warning: %s has %d lines for %d requests" % (os.path.basename(log), len(lat), requests), flush=True)
    lat.sort()
    p50 = lat[len(lat) // 2] / 1000.0
    p99 = lat[min(len(lat) - 1, int(len(lat) * 0.99))] / 1000.0
    return rps, p50, p99, ok


def main():
    args = sys.argv[1:]
    client = None
    if args[:1] == ["--client"]:
        client, args = args[1], args[2:]
    if not shutil.which("h2load"):
        if not client:
            sys.exit("h2load not found (Debian nghttp2-client) and no --client given")
        LOAD[:] = [client]
    servers = ["tessardd", "grpc++ sync", "grpc++ callback", "nghttpd"]
    if not shutil.which("nghttpd"):
        servers.remove("nghttpd")
    tessardd, sync_server, callback_server = args[0:3]
    requests = int(args[3]) if len(args) > 3 else 200000
    rounds = int(args[4]) if len(args) > 4 else 3
    tmp = tempfile.mkdtemp(prefix="bench-grpc-")
    body = os.path.join(tmp, "getinfo.bin")
    with open(body, "wb") as f:
        f.write(b"\x00\x00\x00\x00\x00")  # one empty GetInfoRequest
    docroot = os.path.join(tmp, "www")
    os.makedirs(docroot)
    with open(os.path.join(docroot, "info"), "wb") as f:
        f.write(b"\x00\x00\x00\x00\x09\x0a\x053.1.4\x10\x0a")  # the size of a GetInfo reply frame
    # tessardd gets a home of its own: it must not touch the user's settings or profiles.
    home = os.path.join(tmp, "home")
    os.makedirs(home)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_DATA_HOME=os.path.join(home, "data"))

    grpc_headers = ["content-type: application/grpc", "te: trailers"]

    def run(name, streams, run_no):
        if name == "nghttpd":
            p, port = start_nghttpd(docroot)
            url, headers, data, stopper = "http://127.0.0.1:%d/info" % port, [], None, lambda: (p.terminate(), p.wait())
        else:
            cmd = {"tessardd": [tessardd], "grpc++ sync": [sync_server, TOKEN],
                   "grpc++ callback": [callback_server, TOKEN]}[name]
            p, port, token = start(cmd, env if name == "tessardd" else None)
            try:
                check_get_info(port, token)
            except SystemExit:
                stop(p)
                raise
            url = "http://127.0.0.1:%d/tessard.v1.Tessard/GetInfo" % port
            headers, data, stopper = grpc_headers + ["authorization: " + token], body, lambda: stop(p)
        try:
            tag = "%s-%d-%d" % (name.replace(" ", "_").replace("+", "p"), streams, run_no)
            h2load(url, headers, streams, min(requests, 20000), data, os.path.join(tmp, tag + "-warm.log"))
            return h2load(url, headers, streams, requests, data, os.path.join(tmp, tag + ".log"))
        finally:
            stopper()

    results = {}  # (server, streams) -> list of (rps, p50, p99, ok)
    for r in range(rounds):
        order = servers[r % len(servers):] + servers[:r % len(servers)]
        for streams in STREAMS:
            for name in order:
                results.setdefault((name, streams), []).append(run(name, streams, r))
        print("round %d of %d done (order: %s), load average %.1f" % (r + 1, rounds, ", ".join(order), os.getloadavg()[0]),
              flush=True)

    med = {k: tuple(statistics.median(x[i] for x in v) for i in range(3)) + (min(x[3] for x in v),)
           for k, v in results.items()}
    print("\nmedians of %d rounds, %d requests per run, %d connections, load from %s, load average %.1f %.1f %.1f"
          % ((rounds, requests, CONNECTIONS, os.path.basename(LOAD[0])) + os.getloadavg()))
    if "nghttpd" not in servers:
        print("nghttpd not found (Debian nghttp2-server): the HTTP/2 ceiling is not measured")
    print("%-8s %-16s %12s %9s %9s %9s" % ("streams", "server", "req/s", "p50 ms", "p99 ms", "min ok"))
    for streams in STREAMS:
        for name in servers:
            rps, p50, p99, ok = med[(name, streams)]
            print("%-8d %-16s %12.0f %9.3f %9.3f %9d" % (streams, name, rps, p50, p99, ok))
        t = med[("tessardd", streams)]
        for name in servers[1:]:
            o = med[(name, streams)]
            print("%-8d tessardd/%-8s rps %.2fx  p50 %.2fx  p99 %.2fx"
                  % (streams, name.replace("grpc++ ", ""), t[0] / o[0], t[1] / o[1], t[2] / o[2]))
    shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
