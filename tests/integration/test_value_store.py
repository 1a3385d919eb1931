"""The value store of the real gateway over HTTPS: one page leaves a value,
pages of the origins its domain list names read it back, others read
nothing, a time-out runs out (the gateway's clock moved by libfaketime), and
the value is never written to any file of the gateway's environment."""

import base64
import os
import secrets
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import Gateway, IsolatedEnvironment, call, session_request  # noqa: E402

TRADE = "https://trade.example"
OTHER = "https://other.example"
THIRD = "https://third.example"
FAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class Page:
    """A page of one origin with a session of its own."""

    def __init__(self, gateway, origin):
        self.connection = gateway.connection()
        self.origin = origin
        reply = call(self.connection, session_request("KelvaneEcho"), origin)
        if reply.get("result") != "0":
            raise AssertionError("echo failed: %r" % reply)
        self.session_id = reply["SessionID"]

    def ask(self, function, **keys):
        request = {"SessionId": self.session_id, "FunctionName": function}
        request.update(keys)
        return call(self.connection, request, self.origin)

    def set_value(self, channel, value, domain_list, timeout="0"):
        return self.ask("setKelvaneValue", channel=channel, domain_list=domain_list,
                        timeout=timeout, value=value)

    def get_value(self, channel):
        return self.ask("getKelvaneValue", channel=channel)

    def close(self):
        try:
            self.ask("KelvaneForceRelease")
        finally:
            self.connection.close()


class ValueStoreTest(unittest.TestCase):
    """One gateway for the class; with libfaketime when it is installed, so
    that the tests can move its clock by rewriting the offset file."""

    @classmethod
    def setUpClass(cls):
        cls.env = IsolatedEnvironment()
        cls.env.allow_origins(THIRD)
        cls.env.enable_logging(5)
        cls.clock_file = os.path.join(cls.env.root, "faketime")
        cls.faked = os.path.exists(FAKETIME)
        if cls.faked:
            cls.move_clock(0)
            # Only the wall clock moves: timers on the monotonic clock keep
            # running as they do.
            cls.env.env.update(LD_PRELOAD=FAKETIME, FAKETIME_TIMESTAMP_FILE=cls.clock_file,
                               FAKETIME_NO_CACHE="1", FAKETIME_DONT_FAKE_MONOTONIC="1")
        cls.gateway = Gateway(cls.env).start()

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()
        cls.env.cleanup()

    @classmethod
    def move_clock(cls, seconds):
        """Sets the gateway's wall clock `seconds` ahead of the real one."""
        with open(cls.clock_file + ".new", "w") as f:
            f.write("+%d\n" % seconds)
        os.replace(cls.clock_file + ".new", cls.clock_file)

    def setUp(self):
        self.pages = []

    def tearDown(self):
        for page in self.pages:
            page.close()
        if self.faked:
            self.move_clock(0)

    def page(self, origin):
        page = Page(self.gateway, origin)
        self.pages.append(page)
        return page

    def test_value_is_read_by_the_origins_of_its_domain_list_only(self):
        trade, other, third = self.page(TRADE), self.page(OTHER), self.page(THIRD)
        value = "vs-" + secrets.token_hex(12)
        self.assertEqual(trade.set_value("Quote", value, " other.example ; intranet"),
                         {"result": "0"})
        self.assertEqual(other.get_value("quote"), {"result": value})
        self.assertEqual(third.get_value("quote"), {"result": ""})
        # The page that stored it is not in the list either.
        self.assertEqual(trade.get_value("quote"), {"result": ""})
        self.assertEqual(other.get_value("unknown"), {"result": ""})

        # Storing again under another spelling replaces the value for all.
        self.assertEqual(trade.set_value("QUOTE", "second", ".example"), {"result": "0"})
        for page in (trade, other, third):
            self.assertEqual(page.get_value("Quote"), {"result": "second"})

    def test_missing_keys_and_a_negative_time_out_are_refused(self):
        trade = self.page(TRADE)
        self.assertEqual(trade.ask("setKelvaneValue", channel="c", domain_list="x"),
                         {"result": "61005"})
        self.assertEqual(trade.set_value("c", "v", "x", timeout="-1"), {"result": "61005"})
        self.assertEqual(trade.ask("getKelvaneValue"), {"result": "61005"})

    def test_time_out_slides_with_each_read_and_then_runs_out(self):
        if not self.faked:
            self.skipTest("libfaketime is not installed: the unit tests cover expiry")
        trade, other = self.page(TRADE), self.page(OTHER)
        value = "vs-" + secrets.token_hex(12)
        self.assertEqual(trade.set_value("slide", value, "other.example", timeout="1"),
                         {"result": "0"})
        self.move_clock(30)
        self.assertEqual(other.get_value("slide"), {"result": value})
        # 80 s after storing: only readable because the read at 30 s slid
        # the expiry.
        self.move_clock(80)
        self.assertEqual(other.get_value("slide"), {"result": value})
        self.move_clock(150)
        self.assertEqual(other.get_value("slide"), {"result": ""})
        self.assertEqual(other.get_value("slide"), {"result": ""})
        self.assertIn("KelvaneValue: Timeout", self.env.log_text())


class ValueStoreTraceTest(unittest.TestCase):
    """With logging at level 5, nothing of a stored value reaches a file."""

    def test_value_reaches_no_file(self):
        env = IsolatedEnvironment()
        self.addCleanup(env.cleanup)
        env.enable_logging(5)
        gateway = Gateway(env).start()
        value = "vs-" + secrets.token_hex(16)
        try:
            trade, other = Page(gateway, TRADE), Page(gateway, OTHER)
            self.assertEqual(trade.set_value("trace", value, "other.example", timeout="5"),
                             {"result": "0"})
            self.assertEqual(other.get_value("trace"), {"result": value})
            trade.close()
            other.close()
        finally:
            gateway.stop()

        log = env.log_text()
        self.assertIn("KelvaneValue update expired_time: ", log)
        self.assertIn("value: ******** (%d bytes)" % len(value), log)
        # The value as stored and as it travels in a reply.
        needles = [value.encode(), base64.b64encode(value.encode())]
        searched = 0
        for folder, _, files in os.walk(env.root):
            for name in files:
                path = os.path.join(folder, name)
                if os.path.islink(path) or not os.path.isfile(path):
                    continue
                with open(path, "rb") as f:
                    content = f.read()
                searched += 1
                for needle in needles:
                    self.assertNotIn(needle, content, path)
        self.assertGreater(searched, 0)


if __name__ == "__main__":
    unittest.main()
