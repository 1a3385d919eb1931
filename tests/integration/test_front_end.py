"""The HTTPS front end of the real gateway over real TLS on loopback."""

import os
import socket
import ssl
import subprocess
import sys
import time
import unittest
import warnings

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))
from gateway import (GatewayTestCase, PORTS, Closed, Gateway, IsolatedEnvironment, decode_reply,  # noqa: E402
                     encode_parameter, form_body, post)

# A request that passes every check of the front end and reaches the session
# layer, which refuses it at once: it names no adapter location ("PathID" "1"
# is not in the path table and there is no "LibDir" or "ComName"), so no
# session is made and no library is loaded.
ECHO = {"Function": "KelvaneEcho", "PathID": "1"}
REJECTED = "61009"


class FrontEndTest(GatewayTestCase):
    def ask(self, body=None, headers=None, **kwargs):
        connection = self.gateway.connection()
        try:
            return post(connection, form_body(ECHO) if body is None else body, headers, **kwargs)
        finally:
            connection.close()

    def assertResult(self, expected, body=None, headers=None, **kwargs):
        response, raw = self.ask(body, headers, **kwargs)
        self.assertEqual(response.status, 200)
        self.assertEqual(decode_reply(raw), {"result": expected})
        return response, raw

    def assertClosed(self, body=None, headers=None, **kwargs):
        with self.assertRaises(Closed):
            self.ask(body, headers, **kwargs)

    def test_valid_request_reaches_dispatch_on_any_path(self):
        for path in ("/", "/anything/at/all?x=1"):
            with self.subTest(path=path):
                response, raw = self.assertResult(REJECTED, path=path)
                self.assertEqual(raw, b'{"result": "NjEwMDk="}')
                self.assertEqual(response.getheader("Access-Control-Allow-Origin"),
                                 "https://trade.example")
                self.assertEqual(response.getheader("X-XSS-Protection"), "1; mode=block")
                self.assertIsNone(response.getheader("Content-Type"))

    def test_multipart_form_is_decoded(self):
        boundary = "xYzBoundary"
        body = ("--%s\r\nContent-Disposition: form-data; name=\"Parameter\"\r\n\r\n%s\r\n--%s--\r\n"
                % (boundary, encode_parameter(ECHO), boundary))
        self.assertResult(REJECTED, body,
                          content_type='multipart/form-data; boundary="%s"' % boundary)

    def test_refused_content_types_close_without_reply(self):
        for content_type in ("application/json", "text/plain", "multipart/form-data",
                             "multipart/form-data; boundary=", None):
            with self.subTest(content_type=content_type):
                self.assertClosed(content_type=content_type)

    def test_host_rule(self):
        cases = [("localhost", "61904"), ("[::1]:56312", "61904"), ("evil.example:56312", "61904"),
                 ("localhost.evil.example:56312", "61904"), ("127.0.0.1:56312", REJECTED),
                 ("localhost:56312", REJECTED)]
        for host, expected in cases:
            with self.subTest(host=host):
                self.assertResult(expected, headers={"Host": host})

    def test_refused_request_leaves_nothing_for_the_next(self):
        self.assertResult("61904", headers={"Host": "evil.example:1"})
        self.assertResult(REJECTED)

    def test_parameter_field_rules(self):
        closed = {
            "field name in lower case": form_body(ECHO, field="parameter"),
            "no field": "Other=abc",
            "not base64": "Parameter=%%%%",
            "base64 of non-JSON": "Parameter=" + encode_parameter("hello"),
            "empty object": "Parameter=" + encode_parameter("{}"),
            "129 pairs": form_body({"k%d" % i: "v" for i in range(129)}),
            "truncated JSON": "Parameter=" + encode_parameter('{"Function": "Kel'),
        }
        for label, body in closed.items():
            with self.subTest(label):
                self.assertClosed(body)
        self.assertResult(REJECTED, form_body({"k%d" % i: "v" for i in range(128)}))

    def test_escaped_base64_alphabet_decodes_the_same(self):
        # A request whose Base64 holds "+", "/" and "=".
        request = {"Function": "KelvaneEcho", "Data": "~~~?>>"}
        encoded = encode_parameter(request)
        self.assertTrue(any(c in encoded for c in "+/="))
        escaped = encoded.replace("+", "%2B").replace("/", "%2F").replace("=", "%3D")
        # Sent once percent-encoded by the form, once with the service's own escapes.
        self.assertResult(REJECTED, "Parameter=" + escaped.replace("%", "%25"))
        self.assertResult(REJECTED, "Parameter=" + escaped)

    def test_origin_rules(self):
        cases = [
            ({"Origin": "null", "Referer": "https://page.example:8443/dir/page"}, REJECTED,
             "https://page.example:8443"),
            ({"Origin": None, "Referer": "http://page.example/"}, REJECTED, "http://page.example"),
            ({"Origin": "null", "Referer": "null"}, "61012", None),
            ({"Origin": None, "Referer": None}, "61012", None),
            ({"Origin": "null", "Referer": "no-slash-at-all"}, "61012", None),
            ({"Origin": "chrome-extension://abcdef"}, REJECTED, None),
        ]
        for headers, expected, allow_origin in cases:
            with self.subTest(headers=headers):
                response, _ = self.assertResult(expected, headers=headers)
                self.assertEqual(response.getheader("Access-Control-Allow-Origin"), allow_origin)

    def test_origin_comes_from_request_headers_only(self):
        # A page of another origin can put an allowed origin in the query,
        # a cookie or a trailer of its request; none of them is believed.
        trade = "https://trade.example"
        attempts = [
            ("/?origin=%s" % trade, {"Origin": None}),
            ("/?referer=%s/page&host=127.0.0.1:%d" % (trade, PORTS[0]), {"Origin": None}),
            ("/", {"Origin": None, "Cookie": "origin=%s; referer=%s/page" % (trade, trade)}),
        ]
        for path, headers in attempts:
            with self.subTest(path=path, headers=headers):
                response, _ = self.assertResult("61012", headers=headers, path=path)
                self.assertIsNone(response.getheader("Access-Control-Allow-Origin"))
        # With its own Origin header, the page is answered as itself.
        response, _ = self.assertResult(REJECTED, headers={"Origin": "https://evil.example"},
                                        path="/?origin=" + trade)
        self.assertEqual(response.getheader("Access-Control-Allow-Origin"), "https://evil.example")
        log = self.env.log_text()
        self.assertNotIn("Origin: https://trade.example\n", log.split("evil.example")[-1])

    def test_only_plain_origins_are_accepted(self):
        refused = [
            b"https://evil.example\r\n\tX: y",
            "https://evil.example\u202e".encode(),
            "https://xn--80ak6aa92e.com\u0430".encode(),
            b"https://user@trade.example",
            b"https://trade.example/",
            b"https://trade.example/dir?x=1",
            b"https://trade.example:0",
            b"https://trade.example:99999",
            b"https://trade example",
            b"https://",
            b"trade.example",
            b"https://" + b"a" * 300,
        ]
        for origin in refused:
            with self.subTest(origin=origin):
                status, headers, body = raw_post(self.gateway, form_body(ECHO).encode(),
                                                 {b"Origin": origin})
                self.assertEqual(status, 200)
                self.assertEqual(decode_reply(body), {"result": "61012"})
                self.assertNotIn(b"access-control-allow-origin", headers.lower())
        # What only differs in letter case or a default port is normalised.
        for origin in (b"HTTPS://Trade.Example", b"https://trade.example:443"):
            with self.subTest(origin=origin):
                status, headers, body = raw_post(self.gateway, form_body(ECHO).encode(),
                                                 {b"Origin": origin})
                self.assertEqual(decode_reply(body), {"result": REJECTED})
                self.assertIn(b"Access-Control-Allow-Origin: https://trade.example\r\n", headers)
        # The same rules hold for an origin taken from the Referer.
        for referer, expected in ((b"https://trade.example:8443/dir/page?q=1", REJECTED),
                                  (b"https://user:pw@trade.example/page", "61012"),
                                  ("https://trade.example/\u202epage".encode(), "61012")):
            with self.subTest(referer=referer):
                _, _, body = raw_post(self.gateway, form_body(ECHO).encode(),
                                      {b"Origin": b"null", b"Referer": referer})
                self.assertEqual(decode_reply(body), {"result": expected})
        log = self.env.log_text()
        self.assertNotIn("\u202e", log)
        self.assertNotIn("user@", log)

    def test_other_methods_close(self):
        for method in ("GET", "PUT", "post"):
            with self.subTest(method=method):
                connection = self.gateway.connection()
                with self.assertRaises((ConnectionError, OSError, Exception)):
                    connection.request(method, "/")
                    connection.getresponse().read()
                connection.close()

    def preflight(self, headers):
        connection = self.gateway.connection()
        try:
            connection.request("OPTIONS", "/", headers=headers)
            response = connection.getresponse()
            response.read()
            return response
        finally:
            connection.close()

    def test_preflight(self):
        asking = {"Origin": "https://trade.example", "Access-Control-Request-Method": "POST",
                  "Access-Control-Request-Private-Network": "true"}
        response = self.preflight(asking)
        self.assertEqual(response.status, 204)
        self.assertEqual(response.getheader("Access-Control-Allow-Origin"), "https://trade.example")
        self.assertEqual(response.getheader("Access-Control-Allow-Methods"), "POST")
        self.assertEqual(response.getheader("Access-Control-Allow-Private-Network"), "true")
        self.assertEqual(response.getheader("Access-Control-Max-Age"), "30")
        # A spoofed origin in the query is not echoed; nor is a malformed one.
        connection = self.gateway.connection()
        connection.request("OPTIONS", "/?origin=https://trade.example",
                           headers={k: v for k, v in asking.items() if k != "Origin"})
        response = connection.getresponse()
        response.read()
        connection.close()
        self.assertEqual(response.status, 204)
        self.assertIsNone(response.getheader("Access-Control-Allow-Origin"))
        response = self.preflight(dict(asking, Origin="https://user@trade.example"))
        self.assertIsNone(response.getheader("Access-Control-Allow-Origin"))
        for missing in ("Access-Control-Request-Private-Network", "Access-Control-Request-Method"):
            with self.subTest(without=missing):
                headers = {k: v for k, v in asking.items() if k != missing}
                with self.assertRaises(Exception):
                    self.preflight(headers)

    def test_keep_alive(self):
        connection = self.gateway.connection()
        try:
            response, _ = post(connection, form_body(ECHO), {"Connection": "Keep-Alive"})
            self.assertEqual(response.getheader("Keep-Alive"), "timeout=15, max=100")
            # The same connection serves the next request.
            response, raw = post(connection, form_body(ECHO), {"Connection": "keep-alive"})
            self.assertEqual(decode_reply(raw), {"result": REJECTED})
            response, _ = post(connection, form_body(ECHO), {"Connection": "close"})
            self.assertIsNone(response.getheader("Keep-Alive"))
        finally:
            connection.close()

    def test_tls_below_1_2_refused_same_client_reaches_1_2(self):
        warnings.filterwarnings("ignore", category=DeprecationWarning)

        def handshake(version):
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.load_verify_locations(self.env.authority_path())
            context.set_ciphers("DEFAULT@SECLEVEL=0")
            context.minimum_version = version
            context.maximum_version = version
            with socket.create_connection(("127.0.0.1", PORTS[0]), timeout=5) as raw:
                with context.wrap_socket(raw, server_hostname="localhost") as tls:
                    return tls.version()

        for version in (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1):
            with self.subTest(version=version):
                with self.assertRaises(ssl.SSLError):
                    handshake(version)
        self.assertEqual(handshake(ssl.TLSVersion.TLSv1_2), "TLSv1.2")
        self.assertEqual(handshake(ssl.TLSVersion.TLSv1_3), "TLSv1.3")

    def test_ipv6_listener_and_foreign_ipv4_peer(self):
        # ::1 serves like 127.0.0.1 (with a 127.0.0.1 Host, as a page would send).
        import http.client
        context = self.gateway.tls_context()
        context.check_hostname = False
        connection = http.client.HTTPSConnection("::1", PORTS[0], context=context, timeout=10)
        response, raw = post(connection, form_body(ECHO), {"Host": "127.0.0.1:%d" % PORTS[0]})
        self.assertEqual(decode_reply(raw), {"result": REJECTED})
        connection.close()
        # Any loopback address but 127.0.0.1 is another peer: refused at accept.
        with socket.socket() as s:
            s.bind(("127.0.0.2", 0))
            s.settimeout(5)
            s.connect(("127.0.0.1", PORTS[0]))
            context = self.gateway.tls_context()
            with self.assertRaises((ssl.SSLError, ConnectionError, OSError)):
                with context.wrap_socket(s, server_hostname="localhost") as tls:
                    tls.sendall(b"POST / HTTP/1.1\r\n\r\n")
                    if not tls.recv(1):
                        raise ConnectionError("closed")
        self.assertIn("Illegal connection ip: 127.0.0.2", self.env.log_text())


def raw_post(gateway, body, extra_headers, timeout=10):
    """POSTs with header values exactly as given (bytes); returns (status,
    raw header block, body)."""
    context = gateway.tls_context()
    with socket.create_connection(("127.0.0.1", PORTS[0]), timeout=timeout) as plain:
        with context.wrap_socket(plain, server_hostname="localhost") as tls:
            head = b"POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % PORTS[0]
            head += b"Content-Type: application/x-www-form-urlencoded\r\n"
            head += b"Content-Length: %d\r\nConnection: close\r\n" % len(body)
            for name, value in extra_headers.items():
                head += name + b": " + value + b"\r\n"
            tls.sendall(head + b"\r\n" + body)
            received = b""
            while True:
                chunk = tls.recv(65536)
                if not chunk:
                    break
                received += chunk
    headers, _, content = received.partition(b"\r\n\r\n")
    return int(headers.split(b" ")[1]), headers + b"\r\n", content


class OtherAccountTest(unittest.TestCase):
    """Every local account can reach loopback; only the gateway's own user is served."""

    def test_connection_of_another_account_is_closed_before_tls(self):
        if os.geteuid() != 0:
            self.skipTest("switching to another account needs root (CI runs as root)")
        import pwd
        nobody = pwd.getpwnam("nobody")
        env = IsolatedEnvironment()
        env.enable_logging()
        os.chmod(env.root, 0o755)
        gateway = Gateway(env).start()
        try:
            client = (
                "import socket, ssl, sys\n"
                "s = socket.create_connection(('127.0.0.1', %d), timeout=10)\n"
                "c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT); c.check_hostname = False\n"
                "c.verify_mode = ssl.CERT_NONE\n"
                "try:\n"
                "    t = c.wrap_socket(s, server_hostname='localhost')\n"
                "    t.sendall(b'POST / HTTP/1.1\\r\\nHost: 127.0.0.1:%d\\r\\n\\r\\n')\n"
                "    print('served' if t.recv(100) else 'closed')\n"
                "except (OSError, ssl.SSLError) as e:\n"
                "    print('closed', type(e).__name__)\n" % (PORTS[0], PORTS[0]))

            def become_nobody():
                os.setgid(nobody.pw_gid)
                os.setuid(nobody.pw_uid)

            # The system's interpreter: another account may not read this one's.
            done = subprocess.run(["/usr/bin/python3", "-c", client], preexec_fn=become_nobody,
                                  capture_output=True, text=True, timeout=30, cwd="/")
            self.assertTrue(done.stdout.startswith("closed"), done.stdout + done.stderr)
            # The user's own connection is served as ever.
            connection = gateway.connection()
            _, raw = post(connection, form_body(ECHO))
            connection.close()
            self.assertEqual(decode_reply(raw), {"result": REJECTED})
        finally:
            gateway.stop()
        self.assertIn("Connection of another local account refused, uid: %d" % nobody.pw_uid,
                      env.log_text())
        env.cleanup()


def peak_rss_kib(gateway):
    with open("/proc/%d/status" % gateway.process.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


class LoadTest(unittest.TestCase):
    """A local program that floods the gateway with idle connections and
    unfinished uploads does not keep an approved page from being answered."""

    # Peak resident memory of the gateway under the flood below. The bound
    # is the buffered-request budget (160 MiB) plus the gateway itself and
    # its connections' buffers.
    PEAK_RSS_LIMIT_KIB = 320 * 1024

    def setUp(self):
        import resource
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, 8192)), hard))
        self.gateway = Gateway().start()
        self.sockets = []

    def tearDown(self):
        for s in self.sockets:
            s.close()
        self.gateway.stop()

    def page_answered(self, timeout=10):
        connection = self.gateway.connection(timeout=timeout)
        try:
            _, raw = post(connection, form_body(ECHO))
            return decode_reply(raw) == {"result": REJECTED}
        except (Closed, OSError) as error:
            return repr(error)
        finally:
            connection.close()

    def unfinished_upload(self, size):
        """Sends all but the last byte of a `size`-byte form body."""
        try:
            plain = socket.create_connection(("127.0.0.1", PORTS[0]), timeout=30)
            tls = self.gateway.tls_context().wrap_socket(plain, server_hostname="localhost")
            self.sockets.append(tls)
            tls.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: https://trade.example\r\n"
                        b"Content-Type: application/x-www-form-urlencoded\r\n"
                        b"Content-Length: %d\r\n\r\nParameter=" % (PORTS[0], size))
            chunk = b"QUFB" * (256 * 1024)
            sent = len(b"Parameter=")
            while sent + len(chunk) < size:
                tls.sendall(chunk)
                sent += len(chunk)
            return "held"
        except (OSError, ssl.SSLError):
            return "closed"

    def test_idle_connections_and_unfinished_uploads(self):
        import threading
        started = time.time()
        for _ in range(2000):
            try:
                self.sockets.append(socket.create_connection(("127.0.0.1", PORTS[0]), timeout=5))
            except OSError:
                pass
        self.assertTrue(self.page_answered(), "no answer with 2000 idle connections")

        outcomes = []
        uploads = [threading.Thread(target=lambda: outcomes.append(
            self.unfinished_upload(60 * 1024 * 1024))) for _ in range(20)]
        for upload in uploads:
            upload.start()
        answers = []
        while any(upload.is_alive() for upload in uploads):
            answers.append(self.page_answered())
            time.sleep(0.2)
        for upload in uploads:
            upload.join()
        answers.append(self.page_answered())
        self.assertTrue(all(answer is True for answer in answers), answers)
        # The budget of buffered bytes holds only a few of the uploads; the
        # others were closed.
        self.assertGreater(outcomes.count("closed"), 0, outcomes)
        peak = peak_rss_kib(self.gateway)
        print("\npeak RSS %d KiB with 2000 idle connections and 20 unfinished 60 MiB uploads, "
              "%.1f s" % (peak, time.time() - started))
        self.assertLess(peak, self.PEAK_RSS_LIMIT_KIB)

    def test_connection_without_a_complete_request_is_closed_in_time(self):
        context = self.gateway.tls_context()
        slow = context.wrap_socket(socket.create_connection(("127.0.0.1", PORTS[0]), timeout=40),
                                   server_hostname="localhost")
        self.sockets.append(slow)
        started = time.time()
        # A byte every second keeps an idle timer alive, not the time limit.
        try:
            slow.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % PORTS[0])
            while time.time() - started < 40:
                slow.sendall(b"X")
                time.sleep(1)
        except (OSError, ssl.SSLError):
            pass
        self.assertLess(time.time() - started, 25)
        self.assertTrue(self.page_answered())


class BadInputTest(unittest.TestCase):
    """Nothing a page sends may crash the gateway, grow it or leave state behind."""

    @classmethod
    def setUpClass(cls):
        cls.gateway = Gateway().start()

    @classmethod
    def tearDownClass(cls):
        cls.gateway.stop()

    def valid_request_answers(self):
        connection = self.gateway.connection()
        try:
            _, raw = post(connection, form_body(ECHO))
            return decode_reply(raw) == {"result": REJECTED}
        finally:
            connection.close()

    def test_hostile_inputs_then_still_serving(self):
        bodies = [
            "Parameter=" + "A" * (8 * 1024 * 1024),  # a huge field that decodes to garbage
            "Parameter=" + encode_parameter("[" * 5000),
            "Parameter=" + encode_parameter('{"a":' * 300 + "1" + "}" * 300),
            "Parameter=" + encode_parameter('{"a": "\\u000f\\\\\\"", "b": [1, {"c": 2}]}'),
            "Parameter=" + encode_parameter(b'{"\xff\xfe": "\x00"}'),
            "Parameter=%ZZ&Parameter=%%",
            "&&&===",
        ]
        for body in bodies:
            connection = self.gateway.connection(timeout=60)
            try:
                post(connection, body)
            except Closed:
                pass
            finally:
                connection.close()
        self.assertTrue(self.valid_request_answers())

    def test_oversized_parameter_is_closed(self):
        connection = self.gateway.connection(timeout=120)
        try:
            with self.assertRaises(Closed):
                post(connection, "Parameter=" + "QUFB" * (17 * 1024 * 1024))
        finally:
            connection.close()
        self.assertTrue(self.valid_request_answers())

    def test_truncated_handshakes_and_silent_sockets(self):
        sockets = []
        for _ in range(20):
            s = socket.create_connection(("127.0.0.1", PORTS[0]))
            s.sendall(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")  # half a ClientHello
            sockets.append(s)
        for _ in range(20):
            sockets.append(socket.create_connection(("127.0.0.1", PORTS[0])))  # says nothing
        self.assertTrue(self.valid_request_answers())
        for s in sockets:
            s.close()
        self.assertTrue(self.valid_request_answers())

    def test_slow_client_does_not_hold_up_others(self):
        body = form_body(ECHO).encode()
        context = self.gateway.tls_context()
        raw = socket.create_connection(("127.0.0.1", PORTS[0]), timeout=30)
        slow = context.wrap_socket(raw, server_hostname="localhost")
        slow.sendall(b"POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: https://slow.example\r\n"
                     b"Content-Type: application/x-www-form-urlencoded\r\n"
                     b"Content-Length: %d\r\n\r\n" % (PORTS[0], len(body)) + body[:5])
        try:
            started = time.time()
            self.assertTrue(self.valid_request_answers())
            self.assertLess(time.time() - started, 5)
            slow.sendall(body[5:])
            reply = slow.recv(65536)
            self.assertIn(b"200", reply.split(b"\r\n")[0])
        finally:
            slow.close()

    def test_memory_stays_flat_across_requests(self):
        connection = self.gateway.connection()
        body = form_body({"Function": "KelvaneEcho", "Data": "x" * 20000, "pin": "1234"})
        try:
            for _ in range(100):
                post(connection, body)
            before = self.gateway.rss_kib()
            for _ in range(1500):
                post(connection, body)
            after = self.gateway.rss_kib()
        finally:
            connection.close()
        self.assertLess(after - before, 2048, "RSS grew from %d to %d KiB" % (before, after))


def occupy(port, family):
    s = socket.socket(family, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("127.0.0.1" if family == socket.AF_INET else "::1", port))
    s.listen()
    return s


class StartUpTest(unittest.TestCase):
    def setUp(self):
        self.env = IsolatedEnvironment()
        self.env.enable_logging()
        self.env.install_identity()
        self.held = []

    def tearDown(self):
        for s in self.held:
            s.close()
        self.env.cleanup()

    def test_taken_port_is_skipped(self):
        self.held = [occupy(PORTS[0], socket.AF_INET), occupy(PORTS[0], socket.AF_INET6)]
        gateway = Gateway(self.env)
        # Listeners start one after another: wait for the one the test uses.
        gateway.start(wait_port=PORTS[2], ports_taken_on_purpose=True)
        try:
            connection = gateway.connection(port=PORTS[2])
            _, raw = post(connection, form_body(ECHO))
            self.assertEqual(decode_reply(raw), {"result": REJECTED})
            connection.close()
        finally:
            gateway.stop()
        log = self.env.log_text()
        self.assertEqual(log.count("Detect port 56312 state: In use, try next port"), 2)
        self.assertEqual(log.count("launch state: Success"), 4)
        self.assertIn("MZTKelvane initialization: Success", log)

    def test_all_ports_taken_ends_with_code_5(self):
        for port in PORTS:
            self.held += [occupy(port, socket.AF_INET), occupy(port, socket.AF_INET6)]
        gateway = Gateway(self.env).start(wait_port=None, ports_taken_on_purpose=True)
        self.assertEqual(gateway.process.wait(30), 5)
        self.assertIn(b"all ports 56312 56322 56342 are taken", gateway.stop())
        log = self.env.log_text()
        self.assertIn("[Warning] MZTKelvane initialization: Fail", log)
        self.assertEqual(log.count("In use, try next port"), 6)

    def test_crash_argument_and_ordinary_start(self):
        for argument, crashed in (("0", False), ("1", True)):
            with self.subTest(argument=argument):
                gateway = Gateway(self.env).start(args=[argument])
                gateway.stop()
                log = self.env.log_text()
                self.assertEqual("Detected Kelvane crash" in log, crashed)
                self.assertIn("Kelvane Version: 1.0.23.0510", log)
                self.assertIn("Support port: 56312 56322 56342", log)
                self.assertIn("[Error] Kelvane debugStatusUpdateEvent init failed. 2", log)

    def test_debug_event_toggles_logging(self):
        os.makedirs(self.env.runtime_folder, mode=0o700, exist_ok=True)
        event = os.path.join(self.env.runtime_folder, "MZTKelvane_DEBUG_MODE.event")
        open(event, "w").close()

        def pulse_and_wait_for(done):
            with open(event, "w") as f:
                f.write("1")
            # The gateway's watcher may be slow to run on a busy machine.
            deadline = time.monotonic() + 10
            while not done() and time.monotonic() < deadline:
                time.sleep(0.1)
            # The watcher pauses before it waits again; a pulse in that
            # pause would go unseen.
            time.sleep(0.5)

        def request_logged():
            before = len(self.env.log_text())
            connection = gateway.connection()
            post(connection, form_body(ECHO))
            connection.close()
            return len(self.env.log_text()) > before

        gateway = Gateway(self.env).start()
        try:
            # The gateway answers before its start is complete, and a pulse
            # only reaches a watcher that is already waiting.
            deadline = time.monotonic() + 10
            while ("initialization: Success" not in self.env.log_text()
                   and time.monotonic() < deadline):
                time.sleep(0.1)
            self.assertTrue(request_logged())
            pulse_and_wait_for(lambda: "Log state: Disable" in self.env.log_text())
            self.assertIn("Log state: Disable", self.env.log_text())
            self.assertFalse(request_logged())
            pulse_and_wait_for(lambda: self.env.log_text().count("Log state: Enable") == 2)
            self.assertEqual(self.env.log_text().count("Log state: Enable"), 2)
            self.assertTrue(request_logged())
        finally:
            gateway.stop()
        self.assertNotIn("debugStatusUpdateEvent init failed", self.env.log_text())

    def test_server_certificate_near_expiry_is_renewed(self):
        folder = os.path.join(self.env.data_folder, "https")
        cert = os.path.join(folder, "server-ecdsa.pem")
        subprocess.run(["openssl", "req", "-x509", "-new", "-key", os.path.join(folder, "server-ecdsa.key"),
                        "-CA", os.path.join(folder, "authority.pem"),
                        "-CAkey", os.path.join(folder, "authority.key"), "-days", "10",
                        "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                        "-out", cert], check=True, capture_output=True)
        gateway = Gateway(self.env).start()
        try:
            with gateway.tls_context().wrap_socket(socket.create_connection(("127.0.0.1", PORTS[0])),
                                                   server_hostname="localhost") as tls:
                served = ssl.DER_cert_to_PEM_cert(tls.getpeercert(binary_form=True))
        finally:
            gateway.stop()
        end = subprocess.run(["openssl", "x509", "-noout", "-checkend", str(300 * 86400)],
                             input=served, text=True, capture_output=True)
        self.assertEqual(end.returncode, 0, "the served certificate was not renewed")
        with open(cert) as f:
            self.assertEqual(f.read().strip(), served.strip())

    def test_identity_made_at_first_start(self):
        env = IsolatedEnvironment()
        try:
            gateway = Gateway(env, install_identity=False).start(timeout=120)
            gateway.stop()
            folder = os.path.join(env.data_folder, "https")
            self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)
            for name in ("authority.key", "server-ecdsa.key", "server-rsa.key"):
                self.assertEqual(os.stat(os.path.join(folder, name)).st_mode & 0o777, 0o600)
            text = subprocess.run(["openssl", "x509", "-in", os.path.join(folder, "authority.pem"),
                                   "-noout", "-text"], capture_output=True, text=True).stdout
            self.assertIn("X509v3 Name Constraints: critical", text)
            self.assertIn("DNS:localhost", text)
            for cert, key_text in (("server-ecdsa.pem", "384 bit"), ("server-rsa.pem", "4096 bit")):
                path = os.path.join(folder, cert)
                verify = subprocess.run(["openssl", "verify", "-CAfile",
                                         os.path.join(folder, "authority.pem"), path],
                                        capture_output=True, text=True)
                self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)
                text = subprocess.run(["openssl", "x509", "-in", path, "-noout", "-text"],
                                      capture_output=True, text=True).stdout
                self.assertIn(key_text, text)
                self.assertIn("DNS:localhost, IP Address:127.0.0.1", text)
        finally:
            env.cleanup()


if __name__ == "__main__":
    unittest.main()
