"""tessardd-sim against local programs that hold its connections and buffers: idle connections
from three processes and slowloris connections beyond its descriptor limit (lowered to 1,024
here), and streams that send all of a request message but its last byte. A client with the token
still gets through at once, the idle and half-open connections are closed after their (here
shortened) time-outs, memory stays within the request budgets, and the service ends cleanly.
The latency of other clients under these floods is measured in bench/service/flood_bench.py."""
import os
import resource
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from flood_support import Holders, half_sent_flood, open_descriptors, peak_rss, reset_peak_rss, rss  # noqa: E402
from sim_support import SimService, pb, sanitizer, wait_for  # noqa: E402
from tessardd_harness import H2Client  # noqa: E402

FD_LIMIT = 1024
HANDSHAKE_MS = 1000
AUTH_MS = 2000
MIB = 1 << 20
CRASH_MARKS = ("Sanitizer", "runtime error:", "Segmentation fault", "terminate called", "Aborted",
               "stack smashing", "double free", "corrupted")


def lowered_descriptor_limit():
    resource.setrlimit(resource.RLIMIT_NOFILE, (FD_LIMIT, FD_LIMIT))


class Limits(unittest.TestCase):
    def service(self, server=None):
        scenario = {"devices": [{"model": "pedals_basic"}]}
        if server:
            scenario["server"] = server
        return SimService(scenario, preexec=lowered_descriptor_limit)

    def assertEndsCleanly(self, sim):
        code = sim.stop()
        err = sim.stderr()
        self.assertEqual(code, 0, err)
        for mark in CRASH_MARKS:
            self.assertNotIn(mark, err)

    def timed_get_info(self, sim):
        """A GetInfo with the token on a connection of its own; the seconds from connect to reply."""
        t0 = time.monotonic()
        c = H2Client(sim.port)
        try:
            r = c.call("GetInfo", token=sim.token)
        finally:
            c.close()
        self.assertEqual(r.status, "0", (r.status, r.message))
        return time.monotonic() - t0

    def test_idle_and_slowloris_connections_beyond_the_descriptor_limit(self):
        with self.service({"handshake_timeout_ms": HANDSHAKE_MS, "auth_timeout_ms": AUTH_MS}) as sim:
            pid = sim.proc.pid
            # A sanitizer's build runs several times slower: its times are given that much more.
            slow = 10 if sanitizer(pid) else 1
            self.at_once = 1.0 * slow
            self.timed_get_info(sim)
            quiet_rss = rss(pid)
            loris = Holders(sim.port, 1, 500, slowloris=True)
            holders = Holders(sim.port, 3, 400)
            try:
                self.assertEqual(loris.wait_open(), 500)
                self.assertEqual(holders.wait_open(), 1200)
                self.assertLessEqual(open_descriptors(pid), FD_LIMIT)
                # 1,700 connections came for 1,024 descriptors: the token still gets in at once.
                self.assertLess(self.timed_get_info(sim), self.at_once)
                # Every one is closed: by its time-out, or earlier to make room.
                took, _ = holders.wait_closed(timeout=AUTH_MS / 1000 + 20)
                self.assertLess(took, AUTH_MS / 1000 + 15)
                took, sent = loris.wait_closed(timeout=HANDSHAKE_MS / 1000 + 20)
                # A byte a second: none has sent much more than its handshake time allows.
                self.assertLessEqual(sent, 500 * (HANDSHAKE_MS // 1000 + 2 * slow),
                                     "slowloris outlived the handshake time")
            finally:
                loris.stop()
                holders.stop()
            # Their memory goes back to the system (a batch of closed connections is trimmed).
            if not sanitizer(pid):
                wait_for(lambda: rss(pid) < quiet_rss + 12 * MIB, timeout=10,
                         what="RSS back near %d MiB (now %d MiB)" % (quiet_rss // MIB, rss(pid) // MIB))
            wait_for(lambda: open_descriptors(pid) < 100, timeout=10, what="the descriptors back")
            self.assertLess(self.timed_get_info(sim), self.at_once)
            self.assertEndsCleanly(sim)

    def test_connection_that_never_calls_with_the_token_is_closed(self):
        with self.service({"handshake_timeout_ms": HANDSHAKE_MS, "auth_timeout_ms": AUTH_MS}) as sim:
            refused = H2Client(sim.port)
            served = H2Client(sim.port)
            try:
                r = refused.call("GetInfo", token="wrong")
                self.assertEqual((r.status, r.message), ("16", "invalid or missing token"))
                self.assertEqual(served.call("GetInfo", token=sim.token).status, "0")
                t0 = time.monotonic()
                while refused.pump(1.0):
                    self.assertLess(time.monotonic() - t0, AUTH_MS / 1000 + 10, "the refused connection stays")
                # Opened at the same time, the one that called with the token is still served.
                self.assertEqual(served.call("GetInfo", token=sim.token).status, "0")
            finally:
                refused.close()
                served.close()
            self.assertEndsCleanly(sim)

    def test_half_sent_flood_stays_within_the_request_budgets(self):
        # Two connections, 256 streams each sending 4 MiB - 1 of a 4 MiB message: 2 GiB if nothing
        # stopped them. Each case: the scenario's budgets, what may be held in all, and the text
        # of the refusals that must come.
        cases = [
            ("connection budgets", None, 2 * 64 * MIB, "on this connection, the budget is 67108864 bytes"),
            ("service budget", {"request_budget": 96 * MIB}, 96 * MIB, "in the service, the budget is 100663296 bytes"),
        ]
        for name, server, held, text in cases:
            with self.subTest(name), self.service(server) as sim:
                pid = sim.proc.pid
                self.timed_get_info(sim)
                base = rss(pid)
                reset_peak_rss(pid)
                results = [None, None]
                errors = []

                def flood(i):
                    try:
                        results[i] = half_sent_flood(sim.port, sim.token)
                    except Exception as e:  # noqa: BLE001 - reported below
                        errors.append(e)

                threads = [threading.Thread(target=flood, args=(i,)) for i in range(2)]
                for t in threads:
                    t.start()
                # Another client is served all along.
                calls = 0
                while any(t.is_alive() for t in threads):
                    self.assertEqual(sim.call("GetInfo", pb.GetInfoRequest(), pb.GetInfoResponse).daemon_version, "3.1.4")
                    calls += 1
                for t in threads:
                    t.join()
                self.assertFalse(errors, errors)
                self.assertGreater(calls, 0)
                try:
                    refusals = [v for r in results for v in r.refusals.values()]
                    self.assertTrue(refusals)
                    for status, message, code in refusals:
                        self.assertEqual(status, "8", message)
                        self.assertTrue(message.startswith("Too much request data held: "), message)
                        self.assertEqual(code, 11)  # ENHANCE_YOUR_CALM
                    self.assertTrue(any(text in m for _, m, _ in refusals), [m for _, m, _ in refusals][:5])
                    # What was let through and kept is within the budget; so is the memory.
                    kept = sum(len(r.full) + len(r.waiting) for r in results)
                    self.assertLessEqual(sum(len(r.full) for r in results) * 4 * MIB, held)
                    self.assertGreater(kept, 0)
                    if not sanitizer(pid):
                        self.assertLess(peak_rss(pid) - base, held + 32 * MIB,
                                        "peak %d MiB over a base of %d MiB" % (peak_rss(pid) // MIB, base // MIB))
                    self.assertEqual(sim.call("GetInfo", pb.GetInfoRequest(), pb.GetInfoResponse).daemon_version, "3.1.4")
                finally:
                    for r in results:
                        if r:
                            r.sock.close()
                self.assertEndsCleanly(sim)


if __name__ == "__main__":
    unittest.main(verbosity=2)
