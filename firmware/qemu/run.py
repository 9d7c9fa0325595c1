#!/usr/bin/env python3
"""Boots the firmware object on a real x86 processor model and checks the run.

Links htfabric.o (made by firmware/build.py) with the boot test image of this
directory (start.S, boot.cpp, link.ld) into a multiboot ELF, boots it with
qemu-system-i386 -kernel under TCG, and asserts the serial output line by line
and that the image ended itself through the exit device.

The processor model is qemu64 with two cores (see CPU_MODEL):
  - RDMSR 0x1B (local APIC base): every TCG model has it, with the
    boot-processor flag set on CPU 0;
  - CPUID 0x80000008: qemu64 reports extended leaves up to 0x8000000A, so the
    leaf is real; with two cores its ECX[15:12] (the core-ID bits of the APIC
    ID) is 1, so ECX[19:12] != 0 and the module reads and writes MSR C001_001F
    around every configuration access: the extended access path runs on the
    processor too. TCG answers an RDMSR of C001_001F with 0 and drops the WRMSR
    without a fault;
  - the pc machine has no device at bus 0 device 24, so F3xFC of node 0
    reads all ones: family key 0x0FFF, neither family, and the run stops.
"""

import argparse
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent

CPU_MODEL = "qemu64"
SMP = "cores=2"
EXIT_PASS_STATUS = (0x10 << 1) | 1  # isa-debug-exit: (value << 1) | 1
TIMEOUT = 20  # seconds; TCG runs the image in well under one

EXPECTED = [
    "boot test: fabric_init on a real x86 processor model",
    "boot processor flag (MSR 0x1B bit 8): 1",
    "CPUID 0x80000008 ECX: 0x00001001 (MSR C001_001F set and restored around each configuration"
    " access)",
    "calling fabric_init",
    "fabric_init returned",
    "last configuration index: 0x8000C3FC (F3xFC of node 0)",
    "node 0 F3xFC: 0xFFFFFFFF, family key 0x0FFF",
    "node 0 is of neither family: run stopped",
    "events reported: 0",
    "boot test: PASS",
]

CXXFLAGS = [
    "-m32", "-std=c++20", "-ffreestanding", "-fno-exceptions", "-fno-rtti", "-fno-pic",
    "-fno-stack-protector", "-fno-asynchronous-unwind-tables", "-mgeneral-regs-only", "-Os",
    "-Wall", "-Wextra", "-Werror",
]


class Failure(Exception):
    pass


def run(cmd, **kwargs):
    proc = subprocess.run(cmd, capture_output=True, text=True, **kwargs)
    if proc.returncode != 0:
        raise Failure(f"{' '.join(map(str, cmd))} failed:\n{proc.stderr}")
    return proc


def build_image(firmware, out, cxx):
    out.mkdir(parents=True, exist_ok=True)
    start = out / "start.o"
    boot = out / "boot.o"
    image = out / "boot.elf"
    run([cxx, "-m32", "-c", str(HERE / "start.S"), "-o", str(start)])
    # The version header that htfabric.h includes is generated beside the object.
    run([cxx, *CXXFLAGS, f"-I{firmware.parent / 'include'}", f"-I{ROOT / 'include'}", "-c",
         str(HERE / "boot.cpp"), "-o", str(boot)])
    run(["ld", "-m", "elf_i386", "-T", str(HERE / "link.ld"), "-o", str(image), str(start),
         str(boot), str(firmware)])
    return image


def boot(qemu, image, serial, cpu):
    cmd = [qemu, "-machine", "pc", "-accel", "tcg", "-cpu", cpu, "-smp", SMP, "-m", "32",
           "-display", "none", "-monitor", "none", "-serial", f"file:{serial}", "-no-reboot",
           "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04", "-kernel", str(image)]
    try:
        return subprocess.run(cmd, capture_output=True, text=True, timeout=TIMEOUT)
    except FileNotFoundError:
        raise Failure(f"{qemu} not found: install qemu-system-x86 (make test does)")
    except subprocess.TimeoutExpired:
        return None  # run() has killed it


def check(proc, serial_text):
    lines = [line.rstrip("\r") for line in serial_text.splitlines()]
    problems = []
    if lines != EXPECTED:
        for i in range(max(len(lines), len(EXPECTED))):
            got = lines[i] if i < len(lines) else "<nothing>"
            want = EXPECTED[i] if i < len(EXPECTED) else "<nothing>"
            if got != want:
                problems.append(f"serial line {i + 1}: got '{got}', expected '{want}'")
                break
    if proc is None:
        problems.append(f"the image did not halt within {TIMEOUT} s")
    elif proc.returncode != EXIT_PASS_STATUS:
        problems.append(f"qemu ended with status {proc.returncode}, not {EXIT_PASS_STATUS} (the "
                        "image's pass exit); status 0 means it reset or stopped without the exit "
                        "device" + (f"; qemu said: {proc.stderr.strip()}" if proc.stderr else ""))
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--firmware", default=str(ROOT / "build-firmware" / "htfabric.o"),
                        help="the firmware object (default: build-firmware/htfabric.o)")
    parser.add_argument("--out", help="where the image and the serial log go "
                                      "(default: qemu/ beside the firmware object)")
    parser.add_argument("--qemu", default="qemu-system-i386")
    parser.add_argument("--cxx", default="g++")
    parser.add_argument("--cpu", default=CPU_MODEL, help=f"processor model (default {CPU_MODEL})")
    args = parser.parse_args()
    firmware = Path(args.firmware).resolve()
    out = Path(args.out).resolve() if args.out else firmware.parent / "qemu"
    try:
        if not firmware.exists():
            raise Failure(f"{firmware} does not exist: run firmware/build.py first")
        image = build_image(firmware, out, args.cxx)
        serial = out / "serial.log"
        serial.unlink(missing_ok=True)
        proc = boot(args.qemu, image, serial, args.cpu)
        text = serial.read_text(errors="replace") if serial.exists() else ""
        sys.stdout.write(text.replace("\r", ""))
        problems = check(proc, text)
        if args.cpu != CPU_MODEL:
            problems.append(f"run on -cpu {args.cpu}, not the model under test ({CPU_MODEL})")
    except Failure as error:
        print(f"qemu boot test: FAILED: {error}", file=sys.stderr)
        return 1
    if problems:
        for problem in problems:
            print(f"qemu boot test: FAILED: {problem}", file=sys.stderr)
        return 1
    print(f"qemu boot test: OK (-cpu {CPU_MODEL} -smp {SMP}, TCG; image {image})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
