#!/usr/bin/python3
"""Loopback HTTP and HTTPS server for the update-code tests.

usage: net_test_server.py FILES_DIR CERT KEY
Prints "READY {http_port} {https_port}" once both listen on 127.0.0.1 and exits when its standard
input closes. Routes (same on both ports):
  /files/NAME            the file with its length          /nolength/NAME  the file, no length
  /cut/NAME              announces the length, sends half   /slow           head, then waits
  /status/CODE           that status                        /headers        the request head
  /redirect/N            N redirects, then "done"           /redirect-to?url=U  one redirect to U
  /count                 number of other requests so far
  /endless/TAG           a chunked body that never ends     /trickle/TAG   the same, 32 KiB every 5 ms
  /announce/N/TAG        announces N bytes, sends zeros without end
  /ended/TAG             bytes the body of TAG had sent when its client went (404 while it runs)
The bodies without end stop by themselves after 60 s or 256 MiB, far past every bound tested.
  absolute-form target   answered as a forward proxy: "proxied {target}"
"""
import http.server
import os
import ssl
import sys
import threading
import time
import urllib.parse

FILES = sys.argv[1]
requests = 0
lock = threading.Lock()
ended = {}  # tag -> bytes sent when the client went
ENDLESS_LIMIT_S = 60
ENDLESS_LIMIT_BYTES = 256 << 20


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, code, body, length=True, headers=()):
        self.send_response(code)
        for k, v in headers:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
            self.close_connection = True
        self.end_headers()
        self.wfile.write(body)

    def send_without_end(self, tag, chunked, block, pause):
        sent = 0
        started = time.monotonic()
        try:
            while sent < ENDLESS_LIMIT_BYTES and time.monotonic() - started < ENDLESS_LIMIT_S:
                if chunked:
                    self.wfile.write(b"%x\r\n" % len(block) + block + b"\r\n")
                else:
                    self.wfile.write(block)
                sent += len(block)
                if pause:
                    self.wfile.flush()
                    time.sleep(pause)
        except OSError:
            pass
        self.close_connection = True
        with lock:
            ended[tag] = sent

    def do_GET(self):
        global requests
        if self.path != "/count":
            with lock:
                requests += 1
        if self.path.startswith("http://") or self.path.startswith("https://"):
            return self.send_body(200, b"proxied " + self.path.encode())
        url = urllib.parse.urlsplit(self.path)
        parts = url.path.strip("/").split("/", 1)
        route, arg = parts[0], (parts[1] if len(parts) > 1 else "")
        query = urllib.parse.parse_qs(url.query)
        if route == "count":
            return self.send_body(200, str(requests).encode())
        if route == "headers":
            return self.send_body(200, (self.requestline + "\r\n" + str(self.headers)).encode())
        if route == "status":
            return self.send_body(int(arg), b"status body")
        if route == "redirect":
            n = int(arg)
            if n == 0:
                return self.send_body(200, b"done")
            return self.send_body(302, b"moved", headers=[("Location", f"/redirect/{n - 1}")])
        if route == "redirect-to":
            return self.send_body(302, b"moved", headers=[("Location", query["url"][0])])
        if route == "ended":
            with lock:
                got = ended.get(arg)
            return self.send_body(200, str(got).encode()) if got is not None else self.send_body(404, b"running")
        if route in ("endless", "trickle"):
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            trickle = route == "trickle"
            return self.send_without_end(arg, True, b"x" * ((32 if trickle else 64) << 10), 0.005 if trickle else 0)
        if route == "announce":
            length, tag = arg.split("/", 1)
            self.send_response(200)
            self.send_header("Content-Length", length)
            self.end_headers()
            return self.send_without_end(tag, False, bytes(64 << 10), 0)
        if route == "slow":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            time.sleep(60)
            return
        if route in ("files", "nolength", "cut"):
            path = os.path.join(FILES, os.path.basename(arg))
            if not os.path.isfile(path):
                return self.send_body(404, b"no such file")
            size = os.path.getsize(path)
            self.send_response(200)
            if route == "nolength":
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(size))
            self.end_headers()
            with open(path, "rb") as f:
                if route == "cut":
                    self.wfile.write(f.read(size // 2))
                    self.wfile.flush()
                    self.close_connection = True
                    return
                while True:
                    block = f.read(1 << 20)
                    if not block:
                        break
                    self.wfile.write(block)
            return
        return self.send_body(404, b"unknown route")


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 64

    def handle_error(self, request, client_address):
        pass  # clients that hang up early are part of the tests


def main():
    plain = Server(("127.0.0.1", 0), Handler)
    tls = Server(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[2], sys.argv[3])
    tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
    for s in (plain, tls):
        threading.Thread(target=s.serve_forever, daemon=True).start()
    print(f"READY {plain.server_address[1]} {tls.server_address[1]}", flush=True)
    sys.stdin.read()
    os._exit(0)


if __name__ == "__main__":
    main()
