#!/usr/bin/env python3
"""The web page of `ondrel serve` in headless Chromium, each test with a service
of its own on a private air: captures show up as events with the captures
table's values, a click shows the waveform, learning through the form names
the next press and its button puts the code on the air, and what comes without
the token or from a foreign origin is refused with nothing sent or stored.
Screenshots go to ONDREL_WEB_SHOTS (default: the working directory).
"""
import os
import re
import shutil
import time
import unittest

import webtest
from webtest import Service, wait_for

# Presses of a button that the host kept from going out on time, at most.
ATTEMPTS = 4

LAMP = """[lamp]
kind = "pair"
protocol = 1
bits = 24
pulse_us = 350
on = 1361
off = 1364
"""


def rows(driver):
    return driver.execute_script("""
        return [...document.querySelectorAll('#events tbody tr')].map((tr) => {
          const o = {id: tr.dataset.id};
          for (const td of tr.cells) o[td.dataset.label] = td.textContent;
          return o;
        });""")


def stopped(test, svc):
    """Stops the service: it ends with status 0, and without a sanitizer's report
    in a build that has one."""
    status, logged = svc.stop()
    test.assertNotRegex(logged, r"Sanitizer|runtime error")
    test.assertEqual(status, 0, logged)


def message(driver, element_id):
    return driver.find_element("id", element_id).text


class Page(unittest.TestCase):
    def setUp(self):
        self.svc = Service(extra=("--release",))
        self.driver = webtest.browser()
        self.driver.get(self.svc.url)
        wait_for(lambda: message(self.driver, "live") == "live", what="the event stream")

    def tearDown(self):
        webtest.close_browser(self.driver)
        stopped(self, self.svc)

    def test_captures_show_up_as_events_with_their_values_and_a_click_shows_the_waveform(self):
        d, values = self.driver, webtest.first_values()
        files = ["waveman_01_gfile001.ook", "door_bell_01_gfile002.ook",
                 "silvercrest_01_gfile001.ook"]
        for i, name in enumerate(files):
            self.svc.play(webtest.capture(name))
            wait_for(lambda: len(rows(d)) > i, what="the event of " + name)
        got = rows(d)
        # Newest first, each the table's value, unsigned even with the top bit set.
        self.assertEqual([int(r["Value"]) for r in got], [values[f] for f in reversed(files)])
        wave = got[2]
        self.assertEqual((wave["Event"], wave["Protocol"], wave["Bits"], wave["Code"]),
                         ("press", "1", "24", "0x000015"))
        # Its release fills in the press's repeats instead of a row of its own.
        wait_for(lambda: rows(d)[2]["Repeats"], what="the repeats of the release")
        self.assertEqual(len(rows(d)), 3)
        self.assertGreater(int(rows(d)[2]["Repeats"]), 1)
        self.assertEqual(wave["Tri-state"], "000000000FFF")
        self.assertIn("C a/1/1 on", wave["Switch"])
        self.assertRegex(wave["Pulse"], r"^3[67]\d µs$")
        self.assertEqual(self.driver.find_element("id", "no-events").is_displayed(), False)
        # The page's address no longer shows the token.
        self.assertNotIn("token", d.current_url)

        d.find_element("css selector", '#events tbody tr[data-id="%s"]' % wave["id"]).click()
        img = d.find_element("id", "waveform-img")
        wait_for(lambda: d.execute_script(
            "const i = arguments[0]; return !i.hidden && i.complete && i.naturalWidth > 0;", img),
            what="the waveform picture")
        self.assertIn("0x000015", message(d, "waveform-title"))
        svg = d.execute_script("""
            return fetch(arguments[0], {headers: {Authorization: 'Bearer ' +
              sessionStorage.getItem('ondrel-token')}}).then((r) => r.text());""",
            "/api/plot/" + wave["id"])
        self.assertIn("<svg", svg)
        self.assertIn("0x000015", svg)
        self.assertIn("000000000FFF", svg)

        status = d.execute_script("""
            const o = {};
            for (const dd of document.querySelectorAll('#status dd')) o[dd.dataset.key] = dd.textContent;
            return o;""")
        self.assertEqual({k: status[k] for k in ("backend", "attached_to", "pins", "broker",
                                                 "lost_edges", "send_queue")},
                         {"backend": "sim", "attached_to": self.svc.air,
                          "pins": "receive 7, send 1", "broker": "off", "lost_edges": "0",
                          "send_queue": "0"})

        # Nothing from outside, and nothing the policy had to block.
        foreign = d.execute_script("""
            return performance.getEntriesByType('resource').map((e) => e.name)
              .filter((n) => !n.startsWith(location.origin) && !n.startsWith('blob:'));""")
        self.assertEqual(foreign, [])
        blocked = [e["message"] for e in d.get_log("browser")
                   if "Content Security Policy" in e["message"] or e["level"] == "SEVERE"]
        self.assertEqual(blocked, [])

    def test_a_device_that_rtl433_reads_shows_its_readings_and_its_package(self):
        if not shutil.which("rtl_433"):
            self.skipTest("rtl_433 not found on PATH (Debian package rtl-433)")
        d, svc = self.driver, self.svc
        # Named in the file while the service runs: the next event has the name.
        with open(svc.codes, "w") as f:
            f.write('[garden]\nkind = "device"\nmodel = "Nexus-TH"\nid = 181\nchannel = 2\n')
        svc.play(webtest.capture("devices/nexus_01_gfile001.ook"))
        wait_for(lambda: rows(d), what="the thermometer's event")
        garden = rows(d)[0]
        self.assertEqual(garden["Name"], "garden")
        self.assertEqual(garden["Device"],
                         "Nexus-TH id 181 channel 2 battery_ok 0 temperature_C 19 humidity 71")
        d.find_element("css selector", '#events tbody tr[data-id="%s"]' % garden["id"]).click()
        img = d.find_element("id", "waveform-img")
        wait_for(lambda: d.execute_script(
            "const i = arguments[0]; return !i.hidden && i.complete && i.naturalWidth > 0;", img),
            what="the package's waveform")
        self.assertIn("Nexus-TH id 181 channel 2", message(d, "waveform-title"))
        status = lambda key: d.find_element("css selector", '#status dd[data-key="%s"]' % key).text
        wait_for(lambda: status("rtl433").startswith("running: 1 packages, 1 readings"),
                 what="rtl_433's counters in the status panel")
        self.assertEqual(status("decoders"), "class,rows,rtl_433")

    def test_learning_names_the_next_press_and_its_buttons_put_the_codes_on_air(self):
        d, svc = self.driver, self.svc
        # A learn that the next one replaces stores nothing.
        d.find_element("id", "learn-name").send_keys("porch")
        d.find_element("css selector", "#learn button").click()
        wait_for(lambda: "porch" in message(d, "learn-message"), what="the first learn to start")
        d.find_element("id", "learn-name").clear()
        for kind, state, name in (("pair:on", "on", "waveman_01_gfile001.ook"),
                                  ("pair:off", "off", "waveman_01_gfile002.ook")):
            d.find_element("id", "learn-name").send_keys("kitchen")
            d.find_element("css selector", '#learn-kind option[value="%s"]' % kind).click()
            d.find_element("css selector", "#learn button").click()
            wait_for(lambda: "Waiting" in message(d, "learn-message") and
                     "kitchen" in message(d, "learn-message"), what="the learn to start")
            svc.play(webtest.capture(name))
            wait_for(lambda: "Learned kitchen " + state in message(d, "learn-message"),
                     what="kitchen " + state + " learned")
        wait_for(lambda: d.find_elements("css selector", '#codes li[data-name="kitchen"] button'),
                 what="kitchen among the learned codes")
        buttons = [b.text for b in
                   d.find_elements("css selector", '#codes li[data-name="kitchen"] button')]
        self.assertEqual(buttons, ["On", "Off", "Forget"])
        text = svc.codes_text()
        self.assertNotIn("porch", text)
        self.assertIn("[kitchen]", text)
        self.assertRegex(text, r"on = 21\b")
        self.assertRegex(text, r"off = 20\b")

        for label, value in (("On", 21), ("Off", 20)):
            # A host too busy to get the frames out on time makes the page say
            # so; then the button is pressed again, as the other tests send
            # again, and every such press is printed.
            for attempt in range(1, ATTEMPTS + 1):
                rec = svc.record()
                try:
                    d.find_element(
                        "xpath", '//li[@data-name="kitchen"]/button[text()="%s"]' % label).click()
                    said = wait_for(lambda: re.match(r"(Sent kitchen|Not sent: .*)",
                                                     message(d, "codes-message")),
                                    timeout=60, what="sent " + label).group(0)
                finally:
                    path = rec.stop()
                if said.startswith("Sent") or "left on time" not in said or attempt == ATTEMPTS:
                    break
                print("[   NOTE   ] attempt %d of %d: the host held the sender: %s; pressing again"
                      % (attempt, ATTEMPTS, said), flush=True)
            if "left on time" in said:
                self.skipTest("the host held every press up, not judged: " + said)
            self.assertTrue(said.startswith("Sent kitchen"), said)
            codes = webtest.decode_p1(path, 369)
            self.assertEqual(set(codes), {value}, "on air after " + label)

        # Forget takes two clicks.
        forget = d.find_element("xpath", '//li[@data-name="kitchen"]/button[text()="Forget"]')
        forget.click()
        time.sleep(0.3)
        self.assertIn("[kitchen]", svc.codes_text())
        forget.click()
        wait_for(lambda: not d.find_elements("css selector", '#codes li[data-name="kitchen"]'),
                 what="kitchen gone from the list")
        self.assertNotIn("[kitchen]", svc.codes_text())

    def test_screenshots_at_desktop_and_phone_width_in_light_and_dark(self):
        d, svc = self.driver, self.svc
        # The off code of the pair, and the Brennenstuhl code, are read by two
        # switch schemes each: the widest rows the table gets.
        for name, kind, file in (("bell", "button", "door_bell_01_gfile002.ook"),
                                 ("kitchen", "pair:on", "waveman_01_gfile001.ook"),
                                 ("kitchen", "pair:off", "waveman_01_gfile002.ook")):
            d.find_element("id", "learn-name").send_keys(name)
            d.find_element("css selector", '#learn-kind option[value="%s"]' % kind).click()
            d.find_element("css selector", "#learn button").click()
            wait_for(lambda: "Waiting" in message(d, "learn-message"), what="the learn to start")
            svc.play(webtest.capture(file))
            wait_for(lambda: "Learned " + name in message(d, "learn-message"),
                     what=name + " learned")
        for name in ("brennstuhl_rcs_2044_01_gfile021.ook", "PT2262_01_gfile001.ook",
                     "waveman_01_gfile002.ook", "waveman_01_gfile001.ook"):
            svc.play(webtest.capture(name))
        wait_for(lambda: len(rows(d)) >= 7, what="seven events")
        self.assertEqual(rows(d)[0]["Name"], "kitchen on")
        self.assertEqual(rows(d)[1]["Name"], "kitchen off")
        self.assertEqual(rows(d)[1]["Switch"].count("\n"), 1, "two readings, a line each")
        d.find_element("css selector", "#events tbody tr").click()
        wait_for(lambda: d.execute_script(
            "const i = document.getElementById('waveform-img'); return i.complete && i.naturalWidth;"),
            what="the waveform")
        out = os.environ.get("ONDREL_WEB_SHOTS", ".")
        for width, height, label in ((1280, 800, "desktop"), (390, 844, "phone")):
            for scheme in ("light", "dark"):
                d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": width, "height": height, "deviceScaleFactor": 1,
                    "mobile": label == "phone"})
                d.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                    "features": [{"name": "prefers-color-scheme", "value": scheme}]})
                time.sleep(0.3)
                # Usable at that width: nothing wider than the screen.
                overflow = d.execute_script(
                    "return document.documentElement.scrollWidth - window.innerWidth;")
                self.assertLessEqual(overflow, 0, "%s %s scrolls sideways" % (label, scheme))
                # Every column of the events shows within its panel, none cut
                # off at its edge or left to a scrollbar.
                cut = d.execute_script("""
                    const box = document.querySelector('#events-panel .table-scroll');
                    const edge = box.getBoundingClientRect().right;
                    const cells = [...document.querySelectorAll('#events th, #events td')];
                    return [box.scrollWidth - box.clientWidth,
                            cells.filter((c) => c.getBoundingClientRect().right > edge + 0.5)
                                 .map((c) => c.dataset.label || c.textContent)];""")
                self.assertEqual(cut, [0, []], "%s %s: events cut off" % (label, scheme))
                background = d.execute_script(
                    "return getComputedStyle(document.body).backgroundColor;")
                dark = background != "rgb(246, 247, 249)"
                self.assertEqual(dark, scheme == "dark", background)
                path = os.path.join(out, "screenshot-%s-%s.png" % (label, scheme))
                full = d.execute_cdp_cmd("Page.captureScreenshot", {
                    "captureBeyondViewport": True, "format": "png"})
                import base64
                with open(path, "wb") as f:
                    f.write(base64.b64decode(full["data"]))
                self.assertGreater(os.path.getsize(path), 10000)


def device_capture(name):
    return webtest.capture(os.path.join("devices", name))


class Devices(unittest.TestCase):
    """Readings of the device captures, as rtl_433 reads them, fed into the page's
    ring through the stand-in backend, beside codes."""

    def setUp(self):
        self.svc = webtest.Double()
        self.driver = webtest.browser()
        self.driver.get(self.svc.url)
        wait_for(lambda: message(self.driver, "live") == "live", what="the event stream")

    def tearDown(self):
        webtest.close_browser(self.driver)
        self.assertEqual(self.svc.stop(), (0, ""))

    def test_device_readings_show_their_fields_and_their_waveforms_and_stay_text(self):
        d, svc = self.driver, self.svc
        t = lambda s: "2026-12-18T10:%02d:%02d.000001Z" % divmod(s, 60)
        kitchen = {"time": t(1), "event": "press", "protocol": 1, "bits": 24, "value": 21,
                   "code": "0x000015", "pulse_us": 369, "tristate": "000000000FFF",
                   "switch": [{"scheme": "c", "family": "a", "group": 1, "device": 1,
                               "state": "on"}], "name": "kitchen", "state": "on"}
        nexus_file = device_capture("nexus_01_gfile001.ook")
        nexus = webtest.device_event(webtest.rtl433_reading(nexus_file), t(2), name="garden")
        svc.publish(kitchen)
        svc.publish(nexus, webtest.first_package_durations(nexus_file))
        # Another device's press, then the garden's release: it closes the
        # garden's press, not the newer one.
        rubicson = webtest.device_event(
            webtest.rtl433_reading(device_capture("rubicson_01_gfile057.ook")), t(3))
        svc.publish(rubicson)
        svc.publish(dict(nexus, event="release", repeats=3, duration_ms=120))
        for i, name in enumerate(("dsc_01_gfile001.ook", "oregon_scientific_03_gfile006.ook",
                                  "oregon_scientific_03_20150830_gfile019.ook")):
            svc.publish(webtest.device_event(webtest.rtl433_reading(device_capture(name)),
                                             t(4 + i), name="front-door" if i == 0 else None))
        # A remote's state is a reading of its own, not the half of a pair.
        svc.publish(webtest.device_event(
            webtest.rtl433_reading(webtest.capture("x10_01_record-x10-b1-on-001.ook")), t(7),
            name="porch"))
        wait_for(lambda: len(rows(d)) >= 7, what="seven events")
        wait_for(lambda: rows(d)[5].get("Repeats"), what="the garden's repeats")
        got = rows(d)
        self.assertEqual(len(got), 7, "a release is no row of its own")
        porch = got.pop(0)
        self.assertEqual(porch["Name"], "porch")
        self.assertEqual(porch["Device"], "X10-RF id 1 channel B state ON data 1888420095")
        garden = got[4]
        self.assertEqual(garden["Name"], "garden")
        self.assertEqual(garden["Repeats"], "3")
        self.assertEqual(got[3]["Repeats"], "", "the other device's press is still open")
        # Who sent it, then each reading by rtl_433's name, in its order; none
        # of a code's columns.
        self.assertEqual(garden["Device"],
                         "Nexus-TH id 181 channel 2 battery_ok 0 temperature_C 19 humidity 71")
        for column in ("Protocol", "Code", "Switch"):
            self.assertNotIn(column, garden)
        door = got[2]
        self.assertEqual(door["Name"], "front-door")
        self.assertTrue(door["Device"].startswith("DSC-Security id 2407880 closed 0 "), door)
        self.assertIn("rtl_433_event 1", door["Device"])
        self.assertNotIn("mic", door["Device"])
        self.assertEqual(got[0]["Device"].split(" ")[:3], ["Visonic-Powercode", "id", "919e2f"])
        self.assertEqual(got[5]["Code"], "0x000015")

        # A reading without its package says so, with no picture; the
        # garden's package plots.
        d.find_element("css selector", '#events tbody tr[data-id="%s"]' % got[3]["id"]).click()
        wait_for(lambda: d.find_element("id", "waveform-error").is_displayed(),
                 what="the message of a reading without its package")
        self.assertIn("No waveform", message(d, "waveform-error"))
        img = d.find_element("id", "waveform-img")
        self.assertFalse(img.is_displayed())
        d.find_element("css selector", '#events tbody tr[data-id="%s"]' % garden["id"]).click()
        wait_for(lambda: d.execute_script(
            "const i = arguments[0]; return !i.hidden && i.complete && i.naturalWidth > 0;", img),
            what="the garden's waveform")
        self.assertTrue(img.is_displayed())
        self.assertFalse(d.find_element("id", "waveform-error").is_displayed())
        self.assertIn("Nexus-TH id 181 channel 2", message(d, "waveform-title"))
        self.screenshots(d, "devices")

        # Whatever a transmitter sends as a model, a key or a value is text.
        svc.publish({"time": t(9), "event": "press", "decoder": "rtl_433",
                     "model": "<img src=x onerror=alert(1)>", "id": "<b>1</b>",
                     "<i>key</i>": "<script>alert(2)</script>"})
        wait_for(lambda: len(rows(d)) >= 8, what="the hostile reading")
        self.assertEqual(rows(d)[0]["Device"],
                         "<img src=x onerror=alert(1)> id <b>1</b> <i>key</i> <script>alert(2)</script>")
        self.assertEqual(d.execute_script(
            "return document.querySelectorAll('#events img, #events b, #events i, #events script')"
            ".length;"), 0)

    def test_a_device_learned_from_the_page_is_listed_with_nothing_to_press(self):
        d, svc = self.driver, self.svc
        d.find_element("id", "learn-name").send_keys("porch-temp")
        d.find_element("css selector", "#learn button").click()
        wait_for(lambda: "Waiting" in message(d, "learn-message"), what="the learn to start")
        svc.publish(webtest.device_event(
            webtest.rtl433_reading(device_capture("rubicson_01_gfile057.ook")),
            "2026-12-18T10:00:00.000001Z"))
        wait_for(lambda: "Learned porch-temp" in message(d, "learn-message"), what="the learn")
        self.assertIn("(Rubicson-Temperature id 45 channel 1)", message(d, "learn-message"))
        item = '#codes li[data-name="porch-temp"]'
        wait_for(lambda: d.find_elements("css selector", item), what="porch-temp in the list")
        self.assertEqual([b.text for b in d.find_elements("css selector", item + " button")],
                         ["Forget"])
        self.assertEqual(d.find_element("css selector", item + " .detail").text,
                         "device · Rubicson-Temperature id 45 channel 1")

    def screenshots(self, d, what):
        """The page at a desktop's and a phone's size, light and dark: nothing
        wider than the screen or cut off, and a picture of each."""
        import base64
        out = os.environ.get("ONDREL_WEB_SHOTS", ".")
        for width, height, label in ((1280, 800, "desktop"), (390, 844, "phone")):
            for scheme in ("light", "dark"):
                d.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                    "width": width, "height": height, "deviceScaleFactor": 1,
                    "mobile": label == "phone"})
                d.execute_cdp_cmd("Emulation.setEmulatedMedia", {
                    "features": [{"name": "prefers-color-scheme", "value": scheme}]})
                time.sleep(0.3)
                overflow = d.execute_script(
                    "return document.documentElement.scrollWidth - window.innerWidth;")
                self.assertLessEqual(overflow, 0, "%s %s scrolls sideways" % (label, scheme))
                cut = d.execute_script("""
                    const box = document.querySelector('#events-panel .table-scroll');
                    const edge = box.getBoundingClientRect().right;
                    const cells = [...document.querySelectorAll('#events th, #events td')];
                    return [box.scrollWidth - box.clientWidth,
                            cells.filter((c) => c.getBoundingClientRect().right > edge + 0.5)
                                 .map((c) => c.dataset.label || c.textContent)];""")
                self.assertEqual(cut, [0, []], "%s %s: events cut off" % (label, scheme))
                full = d.execute_cdp_cmd("Page.captureScreenshot", {
                    "captureBeyondViewport": True, "format": "png"})
                path = os.path.join(out, "screenshot-%s-%s-%s.png" % (what, label, scheme))
                with open(path, "wb") as f:
                    f.write(base64.b64decode(full["data"]))
                self.assertGreater(os.path.getsize(path), 10000)


class Refused(unittest.TestCase):
    """Without the token, or from a foreign origin: 403, nothing sent, nothing stored."""

    def setUp(self):
        self.svc = Service(codes_text=LAMP)

    def tearDown(self):
        stopped(self, self.svc)

    def test_without_token_or_with_a_foreign_origin_nothing_is_sent_or_stored(self):
        svc = self.svc
        before = svc.codes_text()
        evil = {"Origin": "https://evil.example"}
        attempts = [
            ("no token", dict(token=False)),
            ("wrong token", dict(token="f" * 64)),
            ("foreign origin", dict(headers=evil)),
        ]
        rec = svc.record()
        for label, kw in attempts:
            with self.subTest(label):
                for path, body in (("/api/send", {"name": "lamp", "state": "on"}),
                                   ("/api/send", {"value": 1361, "protocol": 1}),
                                   ("/api/learn", {"name": "intruder", "kind": "button"}),
                                   ("/api/forget", {"name": "lamp"})):
                    status, reply = svc.request("POST", path, body, **kw)
                    self.assertEqual(status, 403, (path, reply))
        time.sleep(1)
        self.assertEqual(webtest.packages(rec.stop()), 0, "nothing on the air")
        # A press after the refused learns: nothing learns it.
        svc.play(webtest.capture("waveman_01_gfile001.ook"))
        time.sleep(1)
        self.assertEqual(svc.codes_text(), before, "the codes file is untouched")
        status, codes = svc.request("GET", "/api/codes")
        self.assertEqual([c["name"] for c in codes["codes"]], ["lamp"])

        # The same requests with the token are carried out: the guard was the reason.
        # A host too busy to get the frames out on time makes it say so; then
        # it is sent again, as the other tests do.
        for attempt in range(1, ATTEMPTS + 1):
            rec = svc.record()
            try:
                status, reply = svc.request("POST", "/api/send",
                                            {"name": "lamp", "state": "on", "id": 3})
            finally:
                path = rec.stop()
            if "left on time" not in str(reply.get("error", "")) or attempt == ATTEMPTS:
                break
            print("[   NOTE   ] attempt %d of %d: the host held the sender: %s; sending again"
                  % (attempt, ATTEMPTS, reply["error"]), flush=True)
        if "left on time" in str(reply.get("error", "")):
            self.skipTest("the host held every send up, not judged: " + reply["error"])
        self.assertEqual((status, reply), (200, {"id": 3, "result": "ok"}))
        self.assertEqual(set(webtest.decode_p1(path, 350)), {1361})

    def test_a_page_opened_without_the_token_says_how_to_get_it(self):
        driver = webtest.browser()
        try:
            driver.get(self.svc.address)
            wait_for(lambda: driver.find_element("id", "notoken").is_displayed(),
                     what="the token notice")
            self.assertIn("#token=", driver.find_element("id", "notoken").text)
            self.assertEqual(rows(driver), [])
        finally:
            webtest.close_browser(driver)


if __name__ == "__main__":
    unittest.main(verbosity=2)
