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


def read_link(data, at):
    """The target offset of the link at `at` (0 = null)."""
    return struct.unpack_from("<I", data, at)[0]


def root_of(data):
    return read_link(data, 26)


class WrittenRecordsTest(unittest.TestCase):
    """Receiver records written item by item, slots with parameters and programs run in order."""

    @staticmethod
    def config():
        cfg = copy.deepcopy(CONFIG)
        cfg["receiver"].append({"name": "written", "class": 0x080003EA, "record": "outer"})
        cfg["records"] = {
            "outer": [["u16", 1], ["u8", 2], ["u32", 3], ["u64", 4], ["wide", "ab"], ["ref", "inner"],
                      ["ref", [["u16", 5]]], ["null"], ["bytes", "0a0b"]],
            "inner": [["u32", 6]],
        }
        cfg["slot"] = [{"receiver": r["name"]} for r in cfg["receiver"]]
        cfg["slot"].append({"name": "keyed", "receiver": "written", "parameter": 0x100001})
        cfg["programs"]["immediate_slots"] = [[14, 15]]
        cfg["route"] += [{"receiver": "written", "events": ["BusInitialization"]},
                         {"slot": "keyed", "events": ["BusInitialization"]}]
        return cfg

    def test_a_record_is_packed_item_by_item_and_its_blocks_lie_after_it(self):
        data = configgen.build(self.config(), DEPLOYMENT, SCHEMA)[0]
        root = root_of(data)
        receivers = read_link(data, root + 54)
        entry = receivers + 26 * 14
        self.assertEqual(struct.unpack_from("<I", data, entry)[0], 0x080003EA)
        size = struct.unpack_from("<H", data, entry + 16)[0]
        record = read_link(data, entry + 18)
        self.assertEqual(size, 2 + 1 + 4 + 8 + 10 + 8 + 8 + 8 + 2)
        self.assertEqual(struct.unpack_from("<HBIQH", data, record), (1, 2, 3, 4, 4))
        text = read_link(data, record + 17)
        self.assertEqual(data[text:text + 4], "ab".encode("utf-16-le"))
        inner, own, null = (read_link(data, record + at) for at in (25, 33, 41))
        self.assertEqual(struct.unpack_from("<I", data, inner)[0], 6)
        self.assertEqual(struct.unpack_from("<H", data, own)[0], 5)
        self.assertEqual(null, 0)
        self.assertEqual(data[record + 49:record + 51], b"\x0a\x0b")
        for target in (text, inner, own):
            self.assertGreater(target, record + size)

    def test_slots_carry_their_parameters_and_immediate_programs_follow_the_queued(self):
        data = configgen.build(self.config(), DEPLOYMENT, SCHEMA)[0]
        root = root_of(data)
        self.assertEqual(struct.unpack_from("<H", data, root + 72)[0], 16)
        slots = read_link(data, root + 74)
        self.assertEqual(struct.unpack_from("<H", data, slots + 10 * 15)[0], 14)
        self.assertEqual(read_link(data, slots + 10 * 14 + 2), 0)
        parameter = read_link(data, slots + 10 * 15 + 2)
        self.assertEqual(struct.unpack_from("<Q", data, parameter)[0], 0x100001)
        programs = read_link(data, root + 84)
        self.assertEqual(struct.unpack_from("<H", data, root + 82)[0], len(PROGRAMS) + 1)
        last = programs + 26 * len(PROGRAMS)
        instructions = read_link(data, last + 6)
        self.assertEqual(struct.unpack_from("<II", data, instructions), (1 | 14 << 16, 1 | 15 << 16))

    def test_refuses_records_and_slots_it_cannot_write(self):
        def change(edit):
            def apply(cfg):
                fresh = self.config()
                cfg.clear()
                cfg.update(fresh)
                edit(cfg)
            return apply

        cases = [
            ("unknown item", lambda cfg: cfg["records"]["inner"].append(["u24", 1]), "unknown item"),
            ("number too wide", lambda cfg: cfg["records"]["inner"].append(["u8", 256]), "8-bit"),
            ("unknown named record", lambda cfg: cfg["records"]["inner"].append(["ref", "nothing"]),
             "unknown record"),
            ("record named like a generated one", lambda cfg: cfg["records"].update(communication=[]),
             "written by the generator"),
            ("slot of an unknown receiver", lambda cfg: cfg["slot"].append({"receiver": "nobody"}), "unknown receiver"),
            ("parameter too wide", lambda cfg: cfg["slot"][-1].update(parameter=1 << 64), "64-bit"),
        ]
        for what, edit, message in cases:
            with self.subTest(what):
                with self.assertRaisesRegex(configgen.ConfigError, message):
                    build(change(edit))


class DeploymentTest(unittest.TestCase):
    def test_default_deployment_pins_the_test_pki_leaf(self):
        pins = {}
        with open(os.path.join(ROOT, "Tests", "Fixtures", "Pki", "pins.txt"), encoding="utf-8") as fh:
            for line in fh:
                if line.strip() and not line.startswith("#"):
                    name, length, digest, _ = line.split()
                    pins[name] = (int(length), digest)
        self.assertEqual(DEPLOYMENT["cloud"]["host"], "localhost")
        self.assertEqual([(p["certificate_length"], p["sha256"]) for p in DEPLOYMENT["pin"]],
                         [pins["server-localhost"]])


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
