"""tessardd's accept loop against a local process that opens plain TCP connections until the
service runs out of descriptors: serving goes on, and the service's sockets never reach a program
it starts (close-on-exec). At start-up the soft descriptor limit is raised to the hard one."""
import os
import resource
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tessardd_harness import STOP_LINES, Daemon, H2Client, get_info  # noqa: E402

O_CLOEXEC = 0o2000000


def open_fds(pid):
    return os.listdir("/proc/%d/fd" % pid)


def socket_fds(pid):
    out = []
    for fd in open_fds(pid):
        try:
            if os.readlink("/proc/%d/fd/%s" % (pid, fd)).startswith("socket:"):
                out.append(fd)
        except OSError:
            pass
    return out


def fd_flags(pid, fd):
    with open("/proc/%d/fdinfo/%s" % (pid, fd)) as f:
        for line in f:
            if line.startswith("flags:"):
                return int(line.split()[1], 8)
    raise AssertionError("no flags for fd %s" % fd)


def wait_until(cond, timeout=10):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.02)
    return cond()


class Accept(unittest.TestCase):
    def test_descriptor_exhaustion_is_not_fatal(self):
        limit = 64
        with Daemon(fd_limit=limit) as d:
            pid = d.proc.pid
            idle = []
            try:
                # Plain TCP, no HTTP/2, no token: the kernel completes each connection and the
                # service accepts until it has no descriptor left.
                for _ in range(3 * limit):
                    s = socket.create_connection(("127.0.0.1", d.port), timeout=5)
                    idle.append(s)
                self.assertTrue(wait_until(lambda: len(open_fds(pid)) >= limit - 1),
                                "the service reached its descriptor limit (%d open)" % len(open_fds(pid)))
                # Give the accept loop a chance to meet the failure a few times over.
                self.assertTrue(wait_until(lambda: d.proc.poll() is None, 0.5))
                self.assertIsNone(d.proc.poll(), d.stderr())
            finally:
                for s in idle:
                    s.close()
            # Once the connections are gone the service serves again.
            info = None
            end = time.monotonic() + 15
            while info is None and time.monotonic() < end:
                try:
                    info = get_info(d.port, d.token)
                except (AssertionError, OSError):
                    time.sleep(0.05)
            self.assertIsNotNone(info, d.stderr())
            self.assertIsNone(d.proc.poll(), "the service has not exited")
            self.assertNotIn(STOP_LINES[1], d.stderr())
            d.close_stdin()
            self.assertEqual(d.wait(15), 0)
            self.assertEqual(d.service_lines()[-2:], STOP_LINES)

    def test_soft_descriptor_limit_is_raised_to_the_hard_one(self):
        _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        soft = min(256, hard)
        with Daemon(preexec=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))) as d:
            with open("/proc/%d/limits" % d.proc.pid) as f:
                row = [l for l in f if l.startswith("Max open files")][0].split()
            self.assertEqual((row[3], row[4]), (str(hard), str(hard)))

    def test_listening_and_accepted_sockets_are_closed_on_exec(self):
        with Daemon() as d:
            c = H2Client(d.port)
            try:
                r = c.call("GetInfo", token=d.token)
                self.assertEqual(r.status, "0")
                pid = d.proc.pid
                fds = socket_fds(pid)
                # The listener and the connection at least.
                self.assertGreaterEqual(len(fds), 2, fds)
                for fd in fds:
                    with self.subTest(fd=fd):
                        self.assertTrue(fd_flags(pid, fd) & O_CLOEXEC, "socket fd %s is inherited on exec" % fd)
            finally:
                c.close()


if __name__ == "__main__":
    unittest.main(verbosity=2)
