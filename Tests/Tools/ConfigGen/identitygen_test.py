#!/usr/bin/env python3
"""Tests of the identity generator: the deployment's customer id and connect opaque value, zero when
absent, and the refusal of values that are not what they claim to be."""

import os
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "Tools", "ConfigGen"))
import configgen  # noqa: E402
import identitygen  # noqa: E402


class IdentityTest(unittest.TestCase):
    def test_absent_values_are_zero(self):
        for deployment in ({}, {"identity": {}}, {"cloud": {"host": "h", "port": 1}}):
            self.assertEqual(identitygen.identity(deployment), (bytes(16), 0), deployment)

    def test_values_in_canonical_order(self):
        customer, opaque = identitygen.identity(
            {"identity": {"customer_id": "00112233-4455-6677-8899-AaBbCcDdEeFf", "connect_opaque_value": 42}})
        self.assertEqual(customer, bytes.fromhex("00112233445566778899aabbccddeeff"))
        self.assertEqual(opaque, 42)

    def test_opaque_value_over_the_signed_range_as_hex_text(self):
        _, opaque = identitygen.identity({"identity": {"connect_opaque_value": "0xFFFFFFFFFFFFFFFF"}})
        self.assertEqual(opaque, (1 << 64) - 1)

    def test_refusals(self):
        cases = [
            {"customer_id": "00112233-4455-6677-8899-aabbccddeef"},
            {"customer_id": "{00112233-4455-6677-8899-aabbccddeeff}"},
            {"customer_id": 5},
            {"connect_opaque_value": -1},
            {"connect_opaque_value": "0x1FFFFFFFFFFFFFFFF"},
            {"connect_opaque_value": "12"},
            {"connect_opaque_value": True},
            {"customer": "typo"},
        ]
        for table in cases:
            with self.assertRaises(configgen.ConfigError, msg=table):
                identitygen.identity({"identity": table})

    def test_the_repository_deployment_is_accepted(self):
        deployment = configgen.load_toml(os.path.join(ROOT, "Source", "Core", "Configuration", "Zero", "Deployment.toml"))
        customer, _ = identitygen.identity(deployment)
        self.assertEqual(len(customer), 16)

    def test_generated_source(self):
        with tempfile.TemporaryDirectory() as folder:
            deployment = os.path.join(folder, "deployment.toml")
            with open(deployment, "w") as fh:
                fh.write('[identity]\ncustomer_id = "01020304-0506-0708-090a-0b0c0d0e0f10"\nconnect_opaque_value = 7\n')
            out = os.path.join(folder, "out.cpp")
            sys.argv = ["identitygen.py", "--deployment", deployment, "--out-cpp", out]
            self.assertEqual(identitygen.main(), 0)
            with open(out) as fh:
                text = fh.read()
            self.assertIn("return {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, "
                          "0x0E, 0x0F, 0x10};", text)
            self.assertIn("return 0x0000000000000007ULL;", text)


if __name__ == "__main__":
    unittest.main()
