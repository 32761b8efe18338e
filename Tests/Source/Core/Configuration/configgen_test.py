#!/usr/bin/env python3
"""Tests of the configuration generator: the programs chosen for a set of receivers, the chain it
writes, and the refusals of source and deployment files that it cannot turn into a valid blob."""

import copy
import os
import struct
import sys
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "Tools", "ConfigGen"))
import configgen  # noqa: E402

ZERO = os.path.join(ROOT, "Source", "Core", "Configuration", "Zero")
SCHEMA = configgen.eventschema.load(os.path.join(ROOT, "Source", "Events", "Schema", "EventSchema.json"))
CONFIG = configgen.load_toml(os.path.join(ZERO, "Zero.toml"))
DEPLOYMENT = configgen.load_toml(os.path.join(ZERO, "Deployment.toml"))
PROGRAMS = CONFIG["programs"]["queued_slots"]


def build(change_config=None, change_deployment=None):
    cfg = copy.deepcopy(CONFIG)
    dep = copy.deepcopy(DEPLOYMENT)
    if change_config:
        change_config(cfg)
    if change_deployment:
        change_deployment(dep)
    return configgen.build(cfg, dep, SCHEMA)[0]


def route(receiver, events):
    return lambda cfg: cfg["route"].append({"receiver": receiver, "events": events})


class ChooseProgramsTest(unittest.TestCase):
    def test_fewest_programs_that_reach_exactly_the_receivers(self):
        cases = [
            ({4, 5}, [4]),      # bus bridge and update actor share program 4
            ({4}, [5]),         # the bridge alone
            ({2}, [2]),
            ({2, 4}, [2, 5]),
            ({2, 4, 5}, [2, 4]),
            ({0, 13}, [0, 13]),
        ]
        for receivers, expected in cases:
            self.assertEqual(configgen.choose_programs(receivers, PROGRAMS, 0), expected, receivers)

    def test_a_set_no_programs_reach_is_refused(self):
        with self.assertRaisesRegex(configgen.ConfigError, "no set of programs"):
            configgen.choose_programs({5}, PROGRAMS, 0x10800000)


class BlobTest(unittest.TestCase):
    def test_chain_visits_every_link_in_ascending_order_and_ends(self):
        data = build()
        self.assertEqual(data[:4], b"\xDE\xAD\xBE\xEF")
        self.assertEqual(struct.unpack_from("<I", data, 20)[0], len(data))
        at, links = 26, 0
        while True:
            target, distance = struct.unpack_from("<Ii", data, at)
            self.assertLess(target, len(data))
            links += 1
            if distance == 0:
                break
            self.assertGreaterEqual(distance, 8)
            at += distance
            self.assertLessEqual(at + 8, len(data))
        self.assertGreater(links, 2 * len(SCHEMA.classes))  # at least the routes and the event entries

    def test_output_is_deterministic(self):
        self.assertEqual(build(), build())

    def test_deployment_values_land_in_the_blob(self):
        def other(dep):
            dep["cloud"]["host"] = "cloud.example"
        data = build(change_deployment=other)
        self.assertIn("cloud.example".encode("utf-16-le"), data)
        self.assertNotIn("cloud.example".encode("utf-16-le"), build())


class RefusalTest(unittest.TestCase):
    def test_refuses_sources_it_cannot_build(self):
        def dup_class(cfg):
            cfg["module"][0]["classes"].append(cfg["module"][0]["classes"][0])

        def bad_service(cfg):
            cfg["source"][2]["services"] = [1]

        def bad_slot(cfg):
            cfg["programs"]["queued_slots"][0] = [14]

        def bad_record(cfg):
            cfg["singleton"][1]["record"] = "nothing"

        def bad_digest(dep):
            dep["pin"][0]["sha256"] = "00"

        cases = [
            ("unknown event", route("file_info", ["NoSuchFamily"]), None, "NoSuchFamily"),
            ("unknown receiver", route("nobody", ["FileInfo"]), None, "unknown receiver"),
            ("receivers no program reaches", route("update", ["BusInitialization"]), None, "no set of programs"),
            ("class listed twice", dup_class, None, "twice"),
            ("bus service out of range", bad_service, None, "bus service index"),
            ("slot out of range", bad_slot, None, "slot 14"),
            ("unknown record", bad_record, None, "unknown record"),
            ("short digest", None, bad_digest, "32 bytes"),
        ]
        for what, change_config, change_deployment, message in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(configgen.ConfigError, message):
                    build(change_config, change_deployment)


if __name__ == "__main__":
    unittest.main()
