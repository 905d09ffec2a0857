"""The session token check of the real tessardd: every refused form gets status 16 with the same
text, the connection stays usable, and only the exact token as the first entry passes."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tessardd_harness import Daemon, H2Client, field_bytes, frame, parse  # noqa: E402

REFUSED = ("16", "invalid or missing token")


class TokenCheck(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.d = Daemon()

    @classmethod
    def tearDownClass(cls):
        cls.d.close_stdin()
        cls.d.wait()
        cls.d.kill()

    def setUp(self):
        self.c = H2Client(self.d.port)

    def tearDown(self):
        self.c.close()

    def test_token_table(self):
        t = self.d.token
        other_case = t.swapcase() if t.swapcase() != t else t.lower()
        cases = [
            ("missing", []),
            ("empty", [("authorization", "")]),
            ("bearer scheme", [("authorization", "Bearer " + t)]),
            ("trailing space", [("authorization", t + " ")]),
            ("leading space", [("authorization", " " + t)]),
            ("other letter case", [("authorization", other_case)]),
            ("prefix", [("authorization", t[:-1])]),
            ("longer", [("authorization", t + "A")]),
            ("not visible text", [("authorization", t[:-1].encode() + b"\x80")]),
            ("right token second", [("authorization", "nope"), ("authorization", t)]),
            ("another header", [("x-authorization", t)]),
        ]
        # One connection for the whole table: a refusal leaves it open for the next call.
        for name, metadata in cases:
            with self.subTest(name):
                r = self.c.call("GetInfo", token=None, extra=metadata)
                self.assertTrue(r.ended, name)
                self.assertEqual((r.status, r.message), REFUSED, name)
                self.assertEqual(r.messages, [], name)
        r = self.c.call("GetInfo", token=t)
        self.assertEqual(r.status, "0")
        self.assertEqual(parse(r.messages[0])[1], [b"3.1.4"])

    def test_right_token_first_of_two_entries_passes(self):
        r = self.c.call("GetInfo", token=None, extra=[("authorization", self.d.token), ("authorization", "nope")])
        self.assertEqual(r.status, "0")

    def test_line_feed_after_the_token_never_reaches_the_operation(self):
        # A line feed is no valid header byte: the server either refuses the call with 16 or
        # resets the stream; it never answers it.
        r = self.c.call("GetInfo", token=self.d.token + "\n")
        self.assertTrue(r.reset is not None or (r.status, r.message) == REFUSED, (r.status, r.reset))
        self.assertEqual(r.messages, [])

    def test_subscribe_streams_with_the_token_and_ends_at_once_without(self):
        req = field_bytes(1, "devices")
        bad = self.c.call("Subscribe", req, token="nope")
        self.assertEqual((bad.status, bad.message), REFUSED)
        self.assertEqual(bad.messages, [])
        sid = self.c.start("Subscribe", token=self.d.token, body=frame(req))
        r = self.c.wait(sid, timeout=5, until=lambda r: len(r.messages) >= 1)
        self.assertGreaterEqual(len(r.messages), 1, "no Subscribe item with the right token")
        self.assertFalse(r.ended)


if __name__ == "__main__":
    unittest.main(verbosity=2)
