"""What the install and package tests share: checks that are counted and
reported, commands that must exit as expected, and the firmware files that
both trees hold."""

import subprocess

FIRMWARE_FILES = ["htfabric.o", "htfabric-debug.o", "htfabric-family-from-device-id.o",
                  "htfabric-family-from-device-id-debug.o", "footprint.txt"]


class Checks:
    def __init__(self, name):
        self.name = name
        self.failures = []

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)
            print(f"FAIL: {message}")
        return condition

    def run(self, cmd, cwd=None, env=None, expect=0):
        proc = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True)
        if expect is not None and proc.returncode != expect:
            raise SystemExit(f"{self.name}: {' '.join(map(str, cmd))} exited {proc.returncode}, "
                             f"not {expect}:\n{proc.stdout}\n{proc.stderr}")
        return proc

    def result(self):
        """The exit status: 1 with the count of failures, else 0."""
        if self.failures:
            print(f"{self.name}: {len(self.failures)} failure(s)")
            return 1
        print(f"{self.name}: OK")
        return 0
