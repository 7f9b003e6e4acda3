#!/usr/bin/env python3
"""The web page of `ondrel serve` under clients that hold connections without
ever finishing a request, all from 127.0.0.1 as an attacker behind the same
reverse proxy would be: the page and its API keep answering, an open page's
event stream lives through it, and a request that trickles in is cut off.

Latencies are printed, not judged: a request fails only when it gets no
answer within 20 s, which tells a blocked server from a slow machine.
"""
import http.client
import json
import socket
import statistics
import time
import unittest

import webtest
from webtest import Service, SlowClients, timed_get, wait_for

BOUND = 20  # seconds: blocked, not slow
LOAD_SECONDS = 30


def open_stream(svc):
    conn = http.client.HTTPConnection("127.0.0.1", svc.port, timeout=BOUND)
    conn.request("GET", "/api/events", headers={"Authorization": "Bearer " + svc.token})
    res = conn.getresponse()
    if res.status != 200:
        raise AssertionError("the event stream: %d" % res.status)
    return conn, res


def next_event(res, deadline):
    """The next event object on a stream, skipping comments and notices."""
    buf = b""
    while time.monotonic() < deadline:
        buf += res.fp.read1(65536)
        while b"\n\n" in buf:
            block, buf = buf.split(b"\n\n", 1)
            lines = block.decode().split("\n")
            if any(l.startswith("event:") for l in lines):
                continue
            data = [l[len("data: "):] for l in lines if l.startswith("data: ")]
            if data:
                return json.loads("\n".join(data))
    raise AssertionError("no event on the stream")


def summary(seconds):
    ms = sorted(s * 1000 for s in seconds)
    return "%d requests, p50 %.1f ms, max %.1f ms" % (len(ms), statistics.median(ms), ms[-1])


class SlowClientsTest(unittest.TestCase):
    def setUp(self):
        self.svc = Service()

    def tearDown(self):
        # A sanitizer's report, in a build that has one, fails the test.
        status, logged = self.svc.stop()
        self.assertNotRegex(logged, r"Sanitizer|runtime error")
        self.assertEqual(status, 0, logged)

    def test_the_page_answers_while_60_trickle_headers_and_300_sit_idle(self):
        svc = self.svc
        conn, stream = open_stream(svc)
        try:
            with SlowClients(svc.port, trickle=60, idle=300, every=2.0) as load:
                wait_for(lambda: load.opened >= 360, timeout=60, what="the 360 slow connections")
                seen = {"/": [], "/api/status": []}
                end = time.monotonic() + LOAD_SECONDS
                while time.monotonic() < end:
                    for path in seen:
                        status, took = timed_get(svc.address, path, svc.token, timeout=BOUND)
                        self.assertEqual(status, 200, "GET %s under load (after %.1f s)"
                                         % (path, took))
                        seen[path].append(took)
                    time.sleep(0.25)
                # The page that was open all along still hears events.
                svc.play(webtest.capture("waveman_01_gfile001.ook"))
                event = next_event(stream, time.monotonic() + BOUND)
                self.assertEqual((event["event"], event["value"]), ("press", 21))
                for path, took in seen.items():
                    print("[ LATENCY  ] GET %-11s under load: %s" % (path, summary(took)),
                          flush=True)
                print("[  LOAD    ] %d connections opened; the server closed %d trickling "
                      "and %d idle ones; %d connects failed"
                      % (load.opened, load.cut["trickle"], load.cut["idle"], load.failed),
                      flush=True)
        finally:
            conn.close()

    def test_a_request_whose_headers_never_end_is_cut_off(self):
        s = socket.create_connection(("127.0.0.1", self.svc.port), timeout=5)
        try:
            s.sendall(b"GET / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n" % self.svc.port)
            s.settimeout(1)
            start = time.monotonic()
            closed = False
            while not closed and time.monotonic() - start < 120:
                try:
                    s.sendall(b"X-Slow: 1\r\n")
                    closed = s.recv(65536) == b""
                except socket.timeout:
                    pass
                except OSError:
                    closed = True
            self.assertTrue(closed, "a header line every second kept the connection for 120 s")
            print("[  CUT     ] closed after %.1f s of one header line a second"
                  % (time.monotonic() - start), flush=True)
        finally:
            s.close()
        status, _ = timed_get(self.svc.address, "/", timeout=BOUND)
        self.assertEqual(status, 200)


if __name__ == "__main__":
    unittest.main(verbosity=2)
