#!/usr/bin/env python3
"""The web page's figures: the time from the deciding frame's last edge to the
event drawn on the page, over 50 presses, measured in headless Chromium; and
the page's size in bytes.

    ONDREL_BIN_DIR=build/<dir>/bin ONDREL_CAPTURES_DIR=../shared/captures \\
        /usr/bin/python3 bench/web_latency.py [PRESSES]

An event's time is taken in the receiver's edge handler at the edge that
completed the deciding frame; the page notes when it drew the event's row (the
animation frame after it was added), on the same machine's clock.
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


def main():
    presses = int(sys.argv[1]) if len(sys.argv) > 1 else 50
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


if __name__ == "__main__":
    main()
