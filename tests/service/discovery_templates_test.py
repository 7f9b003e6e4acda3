#!/usr/bin/env python3
"""The templates of a named device's Home Assistant configs, rendered by Jinja2
as Home Assistant renders them (a sandbox; value_json the payload's JSON),
against what rtl_433 itself reads from the captures: each entity shows its key
of the device's last reading, and nothing (which Home Assistant ignores) for a
reading without it.

    discovery_templates_test.py PATH/TO/discovery-configs

Captures from ONDREL_CAPTURES_DIR.
"""
import glob
import json
import os
import subprocess
import sys
import unittest

import jinja2.sandbox

CONFIGS = None
CAPTURES = os.environ.get("ONDREL_CAPTURES_DIR", "")
ENV = jinja2.sandbox.ImmutableSandboxedEnvironment()


def render(template, payload):
    """What Home Assistant makes of a payload with a value_template."""
    variables = {"value": payload}
    try:
        variables["value_json"] = json.loads(payload)
    except ValueError:
        pass
    return ENV.from_string(template).render(**variables)


def rtl433_readings(path):
    """The first reading of each device that rtl_433 finds in a capture."""
    # From the file's own folder: rtl_433 reads a sample rate out of any part
    # of its input's path that looks like one.
    folder, name = os.path.split(path)
    out = subprocess.run(["rtl_433", "-F", "json", "-M", "time:off", "-r", "./" + name],
                         cwd=folder, capture_output=True, text=True, timeout=60, check=True)
    readings = {}
    for line in out.stdout.splitlines():
        if line.startswith("{"):
            r = json.loads(line)
            readings.setdefault((r.get("model"), r.get("channel"), r.get("id")), r)
    return list(readings.values())


def configs(*devices):
    """discovery-configs' answer for each {"name", "reading", ...}."""
    out = subprocess.run([CONFIGS], input="".join(json.dumps(d) + "\n" for d in devices),
                         capture_output=True, text=True, timeout=60, check=True)
    return [json.loads(line) for line in out.stdout.splitlines()]


def by_object(answer):
    """component/object -> payload."""
    return {c["topic"].split("/")[1] + "/" + c["topic"].split("/")[3]: c["payload"]
            for c in answer["configs"]}


# What each binary_sensor means, by its key: on for a low battery, an open
# contact, an alarm.
def binary_expected(key, value):
    if key == "battery_ok":
        return "ON" if value < 0.5 else "OFF"
    if key == "closed":
        return "ON" if value == 0 else "OFF"
    return "ON" if value else "OFF"


BINARY_OBJECT = {"battery_ok": "battery_ok", "closed": "opening", "opened": "opening",
                 "contact_open": "contact_open", "reed_open": "reed_open", "alarm": "alarm",
                 "tamper": "tamper", "motion": "motion", "water": "leak",
                 "leak_detected": "leak"}


REMOTE = ("button", "cmd", "command", "state", "code")


class Templates(unittest.TestCase):
    def test_every_captured_device_shows_its_reading_and_nothing_for_another(self):
        files = sorted(glob.glob(os.path.join(CAPTURES, "devices", "*.ook")))
        self.assertEqual(len(files), 12, CAPTURES)
        devices = []
        for i, path in enumerate(files):
            for reading in rtl433_readings(path):
                devices.append({"name": "dev%d" % len(devices), "reading": reading})
        self.assertGreaterEqual(len(devices), 12)
        # A payload of another reading's keys, and one that is not JSON.
        others = [json.dumps({"time": "2026-12-18T10:00:00.000000Z", "event": "press",
                              "decoder": "rtl_433", "model": "Other"}), "not json", ""]
        checked = 0
        for device, answer in zip(devices, configs(*devices)):
            reading = device["reading"]
            state = json.dumps(answer["state"])
            self.assertTrue(answer["configs"], reading)
            entities = by_object(answer)
            for key in answer["keys"]:
                with self.subTest(reading["model"], key=key):
                    if key in BINARY_OBJECT:
                        config = entities["binary_sensor/%s-%s" % (device["name"], BINARY_OBJECT[key])]
                        self.assertEqual(render(config["value_template"], state),
                                         binary_expected(key, reading[key]))
                    else:
                        config = entities["sensor/%s-%s" % (device["name"], key)]
                        self.assertEqual(float(render(config["value_template"], state)),
                                         reading[key])
                    for other in others:
                        self.assertEqual(render(config["value_template"], other), "", other)
                    checked += 1
        self.assertGreater(checked, 2 * len(files))

    def test_a_remote_fires_its_trigger_on_a_press_and_its_event_carries_the_button(self):
        names = ("x10_01_record-x10-b1-on-001.ook", "chuango_01_gfile001.ook",
                 "generic_remote_01_gfile001.ook")
        readings = [rtl433_readings(os.path.join(CAPTURES, n))[0] for n in names]
        answers = configs(*({"name": "remote%d" % i, "reading": r} for i, r in enumerate(readings)))
        for i, (reading, answer) in enumerate(zip(readings, answers)):
            with self.subTest(reading["model"]):
                entities = by_object(answer)
                self.assertEqual(sorted(entities),
                                 ["device_automation/remote%d" % i, "event/remote%d" % i])
                trigger = entities["device_automation/remote%d" % i]
                event = entities["event/remote%d" % i]
                press = dict(answer["state"])
                release = dict(press, event="release", repeats=4, duration_ms=300)
                self.assertEqual(render(trigger["value_template"], json.dumps(press)),
                                 trigger["payload"])
                self.assertNotEqual(render(trigger["value_template"], json.dumps(release)),
                                    trigger["payload"])
                remote = {k: reading[k] for k in answer["keys"] if k in REMOTE}
                self.assertTrue(remote)
                for e, kind in ((press, "press"), (release, "release")):
                    shown = json.loads(render(event["value_template"], json.dumps(e)))
                    self.assertEqual(shown, dict(remote, event_type=kind))

    def test_battery_levels_and_contacts_that_say_either_way(self):
        cases = [
            ({"battery_ok": 0}, "battery_ok", "ON"),
            ({"battery_ok": 1}, "battery_ok", "OFF"),
            ({"battery_ok": 0.3}, "battery_ok", "ON"),   # a level from 0 to 1
            ({"battery_ok": 0.9}, "battery_ok", "OFF"),
            ({"battery_ok": "low"}, "battery_ok", ""),   # not a number: nothing
            ({"closed": 0}, "opening", "ON"),
            ({"closed": 1}, "opening", "OFF"),
            ({"opened": 1}, "opening", "ON"),
            ({"contact_open": 1, "reed_open": 0}, "contact_open", "ON"),
            ({"contact_open": 1, "reed_open": 0}, "reed_open", "OFF"),
            ({"water": 1}, "leak", "ON"),
        ]
        keys = ["battery_ok", "closed", "opened", "contact_open", "reed_open", "water"]
        answer = configs({"name": "door", "reading": {"model": "Kerui-Security", "id": 1},
                          "keys": keys})[0]
        entities = by_object(answer)
        for fields, obj, expected in cases:
            with self.subTest(fields=fields, entity=obj):
                payload = json.dumps(dict({"event": "press", "model": "Kerui-Security"}, **fields))
                self.assertEqual(render(entities["binary_sensor/door-" + obj]["value_template"],
                                        payload), expected)


if __name__ == "__main__":
    CONFIGS = sys.argv.pop(1)
    unittest.main(verbosity=2)
