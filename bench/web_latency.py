#!/usr/bin/env python3
"""The web page's figures: the time from the deciding frame's last edge to the
event drawn on the page, over 50 presses, measured in headless Chromium; the
page's size in bytes; and how long GET / takes, alone, while 60 clients each
send one header line every 2 s and 300 more hold idle connections, and while
700 idle connections, more than the server holds, are opened again as fast as
it closes them.

    ONDREL_BIN_DIR=build/<dir>/bin ONDREL_CAPTURES_DIR=../shared/captures \\
        /usr/bin/python3 bench/web_latency.py [PRESSES [REQUESTS]]

An event's time is taken in the receiver's edge handler at the edge that
completed the deciding frame; the page notes when it drew the event's row (the
animation frame after it was added), on the same machine's clock. A GET is
timed from before its connection opens to the last byte of its answer.
"""
import os
import statistics
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "web"))
import webtest  # noqa: E402
from webtest import Service, wait_for  # noqa: E402


def page_size(svc):
    sizes = {}
    for path in ("/", "/app.js", "/app.css"):
        with urllib.request.urlopen(svc.address.rstrip("/") + path, timeout=10) as res:
            sizes[path] = len(res.read())
    return sizes


def percentile(sorted_values, p):
    return sorted_values[min(len(sorted_values) - 1, int(p * len(sorted_values)))]


def cpu_ticks(pid):
    fields = open("/proc/%d/stat" % pid).read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])  # utime + stime


def memory(pid):
    status = dict(l.split(":", 1) for l in open("/proc/%d/status" % pid))
    return "RSS %s, peak %s" % (status["VmRSS"].strip(), status["VmHWM"].strip())


class Usage:
    """The service's CPU time over a phase, as a share of one core."""

    def __init__(self, pid):
        self.pid, self.ticks, self.start = pid, cpu_ticks(pid), time.monotonic()

    def __str__(self):
        seconds = (cpu_ticks(self.pid) - self.ticks) / os.sysconf("SC_CLK_TCK")
        return "serve used %.1f %% of a core, %s" % (
            100 * seconds / (time.monotonic() - self.start), memory(self.pid))


def get_latencies(svc, requests):
    """Seconds each GET / took, each on a connection of its own, 20 a second."""
    took = []
    for _ in range(requests):
        status, seconds = webtest.timed_get(svc.address, "/", timeout=30)
        if status != 200:
            raise AssertionError("GET / answered %s after %.1f s" % (status, seconds))
        took.append(seconds)
        time.sleep(0.05)
    return took


def print_gets(label, took):
    ms = sorted(t * 1000 for t in took)
    print("  %-38s p50 %6.2f ms   p99 %7.2f ms   max %7.2f ms   (%d requests)" % (
        label, statistics.median(ms), percentile(ms, 0.99), ms[-1], len(ms)))


def slow_clients(requests):
    svc = Service()
    pid = svc.proc.pid
    try:
        usage = Usage(pid)
        alone = get_latencies(svc, requests)
        alone_usage = str(usage)
        with webtest.SlowClients(svc.port, trickle=60, idle=300, every=2.0) as load:
            wait_for(lambda: load.opened >= 360, timeout=60, what="the slow connections")
            usage = Usage(pid)
            loaded = get_latencies(svc, requests)
            loaded_usage = str(usage)
            opened, cut = load.opened, dict(load.cut)
        # More than the server holds: each new one closes the oldest idle one,
        # and the client opens it again at once.
        with webtest.SlowClients(svc.port, trickle=0, idle=700) as flood:
            wait_for(lambda: flood.opened >= 700, timeout=60, what="the idle connections")
            before = flood.opened
            usage = Usage(pid)
            flooded = get_latencies(svc, requests)
            flooded_usage = str(usage)
            churn = flood.opened - before
    finally:
        svc.stop()
    print("GET / of the web page, on a connection of its own each:")
    print_gets("alone", alone)
    print("    " + alone_usage)
    print_gets("with 60 trickling, 300 idle clients", loaded)
    print("    %s; the slow clients opened %d connections, the server closed %d trickling "
          "and %d idle ones" % (loaded_usage, opened, cut["trickle"], cut["idle"]))
    print_gets("with 700 idle clients, over the cap", flooded)
    print("    %s; they opened %d connections meanwhile, each closed by a newer one"
          % (flooded_usage, churn))


def main():
    presses = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    requests = int(sys.argv[2]) if len(sys.argv) > 2 else 200
    svc = Service()
    driver = webtest.browser()
    try:
        sizes = page_size(svc)
        driver.get(svc.url)
        wait_for(lambda: driver.find_element("id", "live").text == "live", what="the stream")
        # Two codes in turn, so that every play is a press of its own.
        files = [webtest.capture("waveman_01_gfile001.ook"), webtest.capture("waveman_01_gfile002.ook")]
        for i in range(presses):
            svc.play(files[i % 2])
            time.sleep(0.2)
        wait_for(lambda: driver.execute_script(
            "return document.querySelectorAll('#events tbody tr[data-drawn]').length") >= presses,
            timeout=60, what="every press drawn")
        pairs = driver.execute_script("""
            return [...document.querySelectorAll('#events tbody tr[data-drawn]')]
              .map((tr) => [tr.ondrelEvent.time, Number(tr.dataset.drawn)]);""")
    finally:
        webtest.close_browser(driver)
        svc.stop()

    def epoch_ms(iso):
        # 2026-12-18T10:15:02.123456Z, to ms since the epoch with its microseconds.
        from datetime import datetime, timezone
        whole, frac = iso.rstrip("Z").split(".")
        t = datetime.strptime(whole, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=timezone.utc)
        return t.timestamp() * 1000 + int(frac) / 1000

    lat = sorted(drawn - epoch_ms(t) for t, drawn in pairs)
    print("web page: last edge of the deciding frame -> event drawn, %d presses" % len(lat))
    print("  p50 %.2f ms   p90 %.2f ms   min %.2f ms   max %.2f ms" % (
        statistics.median(lat), lat[int(0.9 * (len(lat) - 1))], lat[0], lat[-1]))
    total = sum(sizes.values())
    print("web page size: %d bytes (%s)" % (
        total, ", ".join("%s %d" % (p, n) for p, n in sizes.items())))
    slow_clients(requests)


if __name__ == "__main__":
    main()
