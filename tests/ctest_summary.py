#!/usr/bin/env python3
"""Runs ctest in a build directory with its output into a log, and prints one
line per test program ("htfabric_tests: 940 passed, 0 failed"), the output of
every test that did not pass, and ctest's closing lines ("100% tests passed, 0
tests failed out of N", the total time). A test's program is its LABELS (the
CMake files label each), else the program it runs. Exits with ctest's status.

usage: ctest_summary.py --dir BUILD --log LOG -- ctest ARGS...
"""

import argparse
import collections
import json
import os
import re
import subprocess
import sys

# "  12/960 Test  #12: Suite.Name ............   Passed    0.01 sec"
RESULT = re.compile(r"^\s*\d+/\d+ Test\s+#\d+: (?P<name>.+?) \.+\s*(?P<status>.+?)\s+[\d.]+ sec$")
START = re.compile(r"^\s+Start\s+\d+: ")  # ctest -j: a test started meanwhile
CLOSING = re.compile(r"^\d+% tests passed")


def programs(directory, ctest):
    """Each test's program, from ctest's own listing of the tests."""
    listing = subprocess.run([ctest, "--show-only=json-v1"], cwd=directory, capture_output=True,
                             text=True, check=False)
    if listing.returncode != 0:
        return {}
    names = {}
    for test in json.loads(listing.stdout).get("tests", []):
        labels = [p["value"] for p in test.get("properties", []) if p.get("name") == "LABELS"]
        command = test.get("command") or [test["name"]]
        names[test["name"]] = labels[0][0] if labels and labels[0] else os.path.basename(command[0])
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--dir", required=True, help="the build directory")
    parser.add_argument("--log", required=True, help="where ctest's whole output goes")
    parser.add_argument("ctest", nargs=argparse.REMAINDER, help="-- ctest and its arguments")
    args = parser.parse_args()
    command = args.ctest[1:] if args.ctest[:1] == ["--"] else args.ctest
    if not command:
        parser.error("no ctest command given")

    program_of = programs(args.dir, command[0])
    with open(args.log, "w", encoding="utf-8") as log:
        status = subprocess.run(command, cwd=args.dir, stdout=log, stderr=subprocess.STDOUT,
                                check=False).returncode
    with open(args.log, encoding="utf-8", errors="replace") as log:
        lines = log.read().splitlines()

    counts = collections.OrderedDict()
    failed_output = []  # (name, status, lines of its output)
    current = None
    end = next((i for i, line in enumerate(lines) if CLOSING.match(line)), len(lines))
    for line in lines[:end]:
        match = RESULT.match(line)
        if not match:
            if current is not None and not START.match(line):
                current[2].append(line)  # --output-on-failure: the failed test's output
            continue
        name, result = match["name"], match["status"].strip()
        tally = counts.setdefault(program_of.get(name, name), collections.Counter())
        current = None
        if result == "Passed":
            tally["passed"] += 1
        elif "Skipped" in result or "Disabled" in result:
            tally["skipped"] += 1
        else:
            tally["failed"] += 1
            current = (name, result, [])
            failed_output.append(current)
    # ctest's closing lines, without its time summary per label.
    closing, in_labels = [], False
    for line in lines[end:]:
        in_labels = (in_labels and line.strip() != "") or line.startswith("Label Time Summary")
        if not in_labels and line.strip():
            closing.append(line)

    for program, tally in sorted(counts.items()):
        extra = f", {tally['skipped']} skipped" if tally["skipped"] else ""
        print(f"{program}: {tally['passed']} passed, {tally['failed']} failed{extra}")
    for name, result, output in failed_output:
        print(f"\n---- {name}: {result}")
        print("\n".join(output).rstrip())
    if not counts:
        # ctest ran no test at all (or could not start): its whole output says why.
        print("\n".join(lines))
    elif closing:
        print()
        print("\n".join(closing))
    if status != 0:
        print(f"ctest failed (status {status}); its whole output: {args.log}")
    return status


if __name__ == "__main__":
    sys.exit(main())
