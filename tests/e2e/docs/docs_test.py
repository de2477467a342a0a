#!/usr/bin/env python3
"""The manual pages and docs/ say what the programs do.

- Every key of docs/settings.md's table is a member in corvisk.json(5), and
  the other way round; the real quarantinectl takes each as a key (a wrong
  value gets a complaint about the value, not "unknown key").
- Every exit code that Elevon.exe can end with is in Elevon.exe(8).
- A fault in the settings file, as bus-host, quarantinectl and
  quarantine-web report it, names corvisk.json(5) and the installed
  settings.md, once.
"""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

ARGS = None


def read(*parts):
    with open(os.path.join(ARGS.source, *parts), encoding="utf-8") as f:
        return f.read()


def section(page, title):
    """The text of a manual page's section (scdoc's "# TITLE")."""
    match = re.search(r"^# " + re.escape(title) + r"\n(.*?)(?=^# |\Z)", page, re.M | re.S)
    if not match:
        raise AssertionError("no section " + title)
    return match.group(1)


def settings_table_keys():
    table = section(read("docs", "settings.md").replace("## ", "# "), "Keys")
    return set(re.findall(r"^\| `([A-Za-z.]+)` \|", table, re.M))


def nested(key, value):
    """{"a": {"b": value}} for the key "a.b"."""
    for part in reversed(key.split(".")):
        value = {part: value}
    return value


class TheReferencePages(unittest.TestCase):
    def test_corvisk_json_5_documents_every_settings_key_and_no_other(self):
        members = section(read("packaging", "man", "corvisk.json.5.scd"), "MEMBERS")
        # A member's heading line: "*key*" or "*key*, *key*, ...".
        documented = set()
        for line in members.splitlines():
            if line.startswith("*"):
                documented.update(re.findall(r"\*([A-Za-z.]+)\*", line))
        keys = settings_table_keys()
        self.assertIn("web.port", keys)
        self.assertEqual(sorted(keys - documented), [], "keys of docs/settings.md missing from corvisk.json(5)")
        self.assertEqual(sorted(documented - keys), [], "members of corvisk.json(5) missing from docs/settings.md")

    def test_every_documented_key_is_one_the_programs_take(self):
        with tempfile.TemporaryDirectory() as folder:
            settings = os.path.join(folder, "corvisk.json")
            for key in sorted(settings_table_keys()) + ["web.prot"]:
                with self.subTest(key=key):
                    with open(settings, "w", encoding="utf-8") as f:
                        # An object is the wrong value for every key.
                        json.dump(nested(key, {"wrong": True}), f)
                    run = subprocess.run([ARGS.quarantinectl, "--settings", settings, "count"],
                                         capture_output=True, text=True, timeout=30)
                    self.assertEqual(run.returncode, 2, run.stderr)
                    unknown = "unknown key" in run.stderr
                    self.assertEqual(unknown, key == "web.prot", run.stderr)

    def test_elevon_exe_8_lists_every_exit_code(self):
        codes = set(re.findall(r"^\s*Exit\w+ = (\d+),", read("tools", "elevon", "Elevon.h"), re.M))
        self.assertIn("7", codes)
        listed = set(re.findall(r"^\*(\d+)\*\t", section(read("packaging", "man", "Elevon.exe.8.scd"), "EXIT STATUS"),
                                re.M))
        self.assertEqual(sorted(codes - listed, key=int), [], "exit codes of Elevon.exe missing from Elevon.exe(8)")
        self.assertEqual(sorted(listed - codes, key=int), [], "exit codes in Elevon.exe(8) it never ends with")

    def test_a_settings_fault_names_the_installed_reference(self):
        installed = "/usr/share/doc/corvisk/settings.md"
        # The package installs docs/*.md there (its layout test checks that).
        self.assertTrue(os.path.isfile(os.path.join(ARGS.source, "docs", "settings.md")))
        with tempfile.TemporaryDirectory() as folder:
            settings = os.path.join(folder, "corvisk.json")
            socket = os.path.join(folder, "bus.sock")
            for content in ['{"web": {"prot": 1}}', '{"web": {"port": "8470"}}', '{"web": ']:
                with open(settings, "w", encoding="utf-8") as f:
                    f.write(content)
                for command in ([ARGS.quarantinectl, "--settings", settings, "count"],
                                [ARGS.bus_host, "--settings", settings, "--socket", socket],
                                [ARGS.quarantine_web, "--settings", settings, "--listen", "0"]):
                    with self.subTest(content=content, program=os.path.basename(command[0])):
                        run = subprocess.run(command, capture_output=True, text=True, timeout=30)
                        self.assertNotEqual(run.returncode, 0, run.stderr)
                        self.assertIn(settings, run.stderr)
                        self.assertIn("corvisk.json(5) and " + installed, run.stderr)
                        # One pointer, not one from the library and one from the program.
                        self.assertEqual(run.stderr.count("settings.md"), 1, run.stderr)
                        self.assertEqual(run.stderr.count("corvisk.json(5)"), 1, run.stderr)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--quarantinectl", required=True)
    parser.add_argument("--bus-host", required=True)
    parser.add_argument("--quarantine-web", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
