#!/usr/bin/env python3
"""The web page's server over plain HTTP, on the stand-in backend (web-double):
what it refuses (no token, a foreign Origin or Host, oversized input) lets
nothing through to the backend; what it accepts reaches it once.

    http_test.py PATH/TO/web-double
"""
import http.client
import json
import os
import re
import select
import subprocess
import sys
import tempfile
import time
import unittest

DOUBLE = None


class Service:
    """One web-double on a free loopback port, with its own token file and log."""

    def __init__(self, *extra):
        self.dir = tempfile.TemporaryDirectory(prefix="ondrel-web-http-")
        self.log = os.path.join(self.dir.name, "calls.log")
        self.token_file = os.path.join(self.dir.name, "token")
        self.proc = subprocess.Popen(
            [DOUBLE, "--http", "127.0.0.1:0", "--token-file", self.token_file, "--log", self.log,
             *extra],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        line = self.proc.stdout.readline().strip()
        m = re.fullmatch(r"http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64})", line)
        if not m:
            self.stop()
            raise AssertionError("no address printed: %r %s" % (line, self.proc.stderr.read()))
        self.port = int(m.group(1))
        self.token = m.group(2)
        self.host = "127.0.0.1:%d" % self.port

    def publish(self, event, durations=None):
        line = {"event": event}
        if durations is not None:
            line["durations"] = durations
        self.proc.stdin.write(json.dumps(line) + "\n")
        self.proc.stdin.flush()

    def request(self, method, path, body=None, token=True, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=20)
        h = {"Host": self.host}
        if token:
            h["Authorization"] = "Bearer " + (self.token if token is True else token)
        if body is not None:
            h["Content-Type"] = "application/json"
            if not isinstance(body, (bytes, str)):
                body = json.dumps(body)
        h.update(headers or {})
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for k, v in h.items():
            conn.putheader(k, v)
        if body is not None:
            data = body.encode() if isinstance(body, str) else body
            conn.putheader("Content-Length", str(len(data)))
            conn.endheaders(data)
        else:
            conn.endheaders()
        res = conn.getresponse()
        data = res.read()
        conn.close()
        return res, data

    def calls(self):
        try:
            with open(self.log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def stop(self):
        """Ends the service; its exit status and standard error (where a sanitizer
        reports) must be clean."""
        errors = ""
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                errors = self.proc.stderr.read()
                self.proc.wait(timeout=20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        for f in (self.proc.stdout, self.proc.stderr):
            f.close()
        self.dir.cleanup()
        return self.proc.returncode, errors


class Guards(unittest.TestCase):
    def setUp(self):
        self.svc = Service("--allow-origin", "https://ondrel.example.net")

    def tearDown(self):
        self.assertEqual(self.svc.stop(), (0, ""))

    def test_refused_requests_get_403_and_reach_nothing(self):
        svc = self.svc
        foreign = {"Origin": "https://evil.example"}
        rebound = {"Host": "evil.example:%d" % svc.port}
        cases = [
            ("no token", dict(token=False)),
            ("wrong token", dict(token="0" * 64)),
            ("token one short", dict(token=svc.token[:-1])),
            ("foreign Origin", dict(headers=foreign)),
            ("null Origin", dict(headers={"Origin": "null"})),
            ("rebound Host", dict(headers=rebound)),
        ]
        requests = [
            ("POST", "/api/send", {"value": 21, "id": "x"}),
            ("POST", "/api/send", {"name": "lamp", "state": "on"}),
            ("POST", "/api/learn", {"name": "porch", "kind": "button"}),
            ("POST", "/api/forget", {"name": "lamp"}),
            ("GET", "/api/codes", None),
            ("GET", "/api/status", None),
            ("GET", "/api/events", None),
        ]
        for label, kw in cases:
            for method, path, body in requests:
                with self.subTest(label, path=path, body=body):
                    res, data = svc.request(method, path, body, **kw)
                    self.assertEqual(res.status, 403, data)
                    self.assertIn("error", json.loads(data))
        self.assertEqual(svc.calls(), [], "nothing sent, learned or forgotten")
        res, data = svc.request("GET", "/api/codes")
        self.assertEqual([c["name"] for c in json.loads(data)["codes"]], ["lamp", "bell"])

    def test_the_page_itself_needs_no_token_but_its_own_host(self):
        res, data = self.svc.request("GET", "/", token=False)
        self.assertEqual(res.status, 200)
        self.assertIn(b"<title>Ondrel</title>", data)
        res, _ = self.svc.request("GET", "/", token=False,
                                  headers={"Host": "evil.example:%d" % self.svc.port})
        self.assertEqual(res.status, 403)

    def test_every_response_carries_a_policy_of_own_script_and_style_only(self):
        for path in ("/", "/app.js", "/app.css", "/api/status", "/nothing-here"):
            with self.subTest(path):
                res, _ = self.svc.request("GET", path)
                csp = res.getheader("Content-Security-Policy")
                self.assertIn("default-src 'none'", csp)
                self.assertIn("script-src 'self';", csp)
                self.assertIn("style-src 'self';", csp)
                self.assertNotIn("unsafe", csp)
                self.assertEqual(res.getheader("X-Content-Type-Options"), "nosniff")
        # The policy leaves no inline script or style to allow.
        _, page = self.svc.request("GET", "/")
        self.assertNotRegex(page, rb"<script(?![^>]*\bsrc=)[^>]*>")
        self.assertNotRegex(page, rb"<style|\sstyle=|\son[a-z]+=")
        self.assertNotRegex(page, rb"https?://")

    def test_a_proxy_origin_given_at_start_is_accepted(self):
        svc = self.svc
        res, data = svc.request("POST", "/api/send", {"value": 21},
                                headers={"Origin": "https://ondrel.example.net",
                                         "Host": "ondrel.example.net"})
        self.assertEqual(res.status, 200, data)
        self.assertEqual(svc.calls(), ['send {"value": 21}'])

    def test_oversized_input_is_refused_unread(self):
        svc = self.svc
        res, _ = svc.request("POST", "/api/send", '{"value": 21, "x": "' + "a" * 70000 + '"}')
        self.assertEqual(res.status, 413)
        res, data = svc.request("POST", "/api/learn", {"name": "n" * 65, "kind": "button"})
        self.assertEqual(res.status, 400)
        self.assertIn("longer than 64", json.loads(data)["error"])
        res, _ = svc.request("GET", "/api/status", headers={"X-Pad": "p" * 9000})
        self.assertGreaterEqual(res.status, 400)
        self.assertEqual(svc.calls(), [])


class Start(unittest.TestCase):
    def test_a_port_in_use_or_a_bad_address_is_one_clear_line_and_status_1(self):
        svc = Service()
        try:
            for listen, says in (("127.0.0.1:%d" % svc.port, "--http: cannot listen on 127.0.0.1:%d" % svc.port),
                               ("example.net:80", "--http: 'example.net' is not a numeric IPv4"),
                               ("127.0.0.1:0 --allow-origin ftp://x", "--http-allow-origin: 'ftp://x'")):
                with self.subTest(listen):
                    args = listen.split()
                    out = subprocess.run([DOUBLE, "--http", args[0], *args[1:], "--token-file",
                                          svc.token_file, "--log", svc.log],
                                         capture_output=True, text=True, timeout=20)
                    self.assertEqual(out.returncode, 1)
                    self.assertEqual(out.stdout, "")
                    self.assertTrue(out.stderr.startswith("web-double: " + says), out.stderr)
                    self.assertEqual(out.stderr.count("\n"), 1)
        finally:
            self.assertEqual(svc.stop(), (0, ""))


class Api(unittest.TestCase):
    def setUp(self):
        self.svc = Service()

    def tearDown(self):
        if self.svc:
            self.assertEqual(self.svc.stop(), (0, ""))

    def test_a_command_reaches_the_backend_once_and_its_id_comes_back(self):
        res, data = self.svc.request("POST", "/api/send", '{"value": 21, "id": 7}\n')
        self.assertEqual(res.status, 200)
        self.assertEqual(json.loads(data), {"id": 7, "result": "ok"})
        res, data = self.svc.request("POST", "/api/send", "{not json")
        self.assertEqual(res.status, 400)
        self.assertEqual(json.loads(data), {"error": "not JSON"})
        res, data = self.svc.request("POST", "/api/send", '{"value":\n21}')
        self.assertEqual(res.status, 400)
        self.assertEqual(self.svc.calls(), ['send {"value": 21, "id": 7}', "send {not json"])

    def test_a_body_that_is_not_utf8_gets_a_400_that_quotes_it_and_the_server_goes_on(self):
        for path in ("/api/send", "/api/learn", "/api/forget"):
            with self.subTest(path):
                res, data = self.svc.request("POST", path, b'{"name": "\xff"}')
                self.assertEqual(res.status, 400)
                self.assertEqual(res.getheader("Content-Type"), "application/json")
                self.assertIsNone(res.getheader("EXCEPTION_WHAT"))
                self.assertIn("\\xff", json.loads(data)["error"])
        self.assertEqual(self.svc.calls(), [])
        res, _ = self.svc.request("GET", "/api/status")
        self.assertEqual(res.status, 200)

    def test_stopping_answers_a_command_still_waiting_for_its_sender(self):
        import threading
        got = {}

        def send():
            got["res"] = self.svc.request("POST", "/api/send", {"value": 1, "hold": True})

        t = threading.Thread(target=send)
        t.start()
        wait = time.time() + 10
        while not self.svc.calls() and time.time() < wait:
            time.sleep(0.05)
        self.assertEqual(self.svc.stop(), (0, ""))
        t.join(20)
        res, data = got["res"]
        self.assertEqual((res.status, json.loads(data)["error"]), (503, "the service is stopping"))
        self.svc = None

    def test_learn_and_forget_check_their_fields(self):
        svc = self.svc
        bad = [
            ({"kind": "button"}, "name is missing"),
            ({"name": 5}, "name must be a string"),
            ({"name": "x", "state": "dim"}, "state must be on or off"),
            ({"name": "x", "kind": "pair"}, "give state on or off"),
            ({"name": "x", "state": "on", "kind": "button"}, "give state on or off"),
            ({"name": "x", "kind": "lamp"}, "kind must be"),
            ([1, 2], "one JSON object"),
        ]
        for body, says in bad:
            with self.subTest(body=body):
                res, data = svc.request("POST", "/api/learn", body)
                self.assertEqual(res.status, 400)
                self.assertIn(says, json.loads(data)["error"])
        res, data = svc.request("POST", "/api/learn", {"name": "porch", "state": "on"})
        self.assertEqual(res.status, 202)
        self.assertEqual(json.loads(data)["kind"], "pair")
        # Refused at once: the answer says so, instead of "pending".
        res, data = svc.request("POST", "/api/learn", {"name": "bad-name"})
        self.assertEqual(res.status, 400)
        self.assertEqual(json.loads(data)["error"], "a name the backend refuses")
        res, data = svc.request("POST", "/api/forget", {"name": "nothing"})
        self.assertEqual(res.status, 400)
        self.assertIn("no code named nothing", json.loads(data)["error"])
        res, data = svc.request("POST", "/api/forget", {"name": "bell"})
        self.assertEqual(res.status, 200)
        self.assertEqual(svc.calls(), ["learn porch on pair", "learn bad-name  button",
                                       "forget nothing", "forget bell"])

    def events(self, svc, count, last_id=None):
        """The first `count` events of a new stream: (id, event) pairs."""
        conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=20)
        headers = {"Authorization": "Bearer " + svc.token}
        if last_id:
            headers["Last-Event-ID"] = last_id
        conn.request("GET", "/api/events", headers=headers)
        res = conn.getresponse()
        self.assertEqual(res.status, 200)
        self.assertTrue(res.getheader("Content-Type").startswith("text/event-stream"))
        seen, buf = [], b""
        deadline = time.time() + 15
        while len(seen) < count and time.time() < deadline:
            buf += res.fp.read1(65536)
            while b"\n\n" in buf:
                block, buf = buf.split(b"\n\n", 1)
                fields = dict(l.split(": ", 1) for l in block.decode().split("\n")
                              if l and not l.startswith(":") and ": " in l)
                if "data" in fields:
                    seen.append((fields.get("id"), json.loads(fields["data"])))
        conn.close()
        return seen

    def test_open_streams_are_capped_by_ending_the_oldest_so_a_reloaded_page_gets_in(self):
        svc = self.svc

        def open_stream():
            conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=20)
            conn.request("GET", "/api/events", headers={"Authorization": "Bearer " + svc.token})
            res = conn.getresponse()
            self.assertEqual(res.status, 200)
            self.assertIn(b"retry:", res.fp.read1(65536))  # the stream's opening lines
            return conn, res

        # More reloads than the cap, each page gone before the next: a page that
        # went away is only noticed at the stream's next write.
        for _ in range(20):
            conn, _ = open_stream()
            conn.close()
        streams = [open_stream() for _ in range(13)]
        # Twelve stay open; the oldest was ended to make room.
        self.assertTrue(streams[0][1].fp.read1(65536).endswith(b"0\r\n\r\n"), "its last chunk")
        svc.publish({"event": "press", "value": 5})
        for conn, res in streams[1:]:
            self.assertIn(b'"value":5', res.fp.read1(65536))
            conn.close()
        res, _ = svc.request("GET", "/api/status")
        self.assertEqual(res.status, 200, "other requests still find a worker")
        streams[0][0].close()

    def test_events_stream_with_their_ids_and_the_last_ones_are_replayed(self):
        svc = self.svc
        first = {"time": "2026-12-18T10:00:00.000001Z", "event": "press", "value": 21}
        second = {"time": "2026-12-18T10:00:01.000001Z", "event": "press", "value": 20}
        svc.publish(first, [10000, 369, 1107])
        svc.publish(second)
        seen = self.events(svc, 2)
        self.assertEqual([e for _, e in seen], [first, second])
        (id1, _), (id2, _) = seen
        run, n = id1.split("-")
        self.assertEqual(id2, "%s-%d" % (run, int(n) + 1))
        self.assertEqual(self.events(svc, 1, last_id=id1), [(id2, second)])

        res, data = svc.request("GET", "/api/plot/" + id1)
        self.assertEqual(res.status, 200)
        self.assertEqual(res.getheader("Content-Type"), "image/svg+xml")
        self.assertIn(b"<svg", data)
        for missing in (id2, "%s-99" % run, "0badf00d-1"):
            with self.subTest(missing):
                res, data = svc.request("GET", "/api/plot/" + missing)
                self.assertEqual(res.status, 404, "no frame kept, or no such event")

        # A page that saw the last run reconnects to a new one: it gets the new
        # run's events, though their numbers start again.
        self.assertEqual(svc.stop(), (0, ""))
        self.svc = svc = Service()
        svc.publish(first)
        got = self.events(svc, 1, last_id=id2)
        self.assertEqual([e for _, e in got], [first])
        self.assertNotIn(got[0][0], (id1, id2))


def main():
    global DOUBLE
    DOUBLE = sys.argv.pop(1)
    unittest.main(verbosity=2)


if __name__ == "__main__":
    main()
