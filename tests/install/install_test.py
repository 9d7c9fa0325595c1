#!/usr/bin/env python3
"""Installs the build into a scratch tree as make install does (DESTDIR and a
prefix), and uses it as a user and an integrator would, from outside the
source tree:

  - the installed tool runs a description on both engines; the image engine
    finds the installed firmware object by itself, and names the place it
    looked when the object is not there; the tool of the build directory
    runs that build's object, a copy of it elsewhere only an object beside it;
  - a C program built through pkg-config and another through
    find_package(htfabric) link the installed object (i386) and print the
    header's version, which is the tool's --version; a Debug consumer links
    the debug object;
  - man -l opens the page of the tool and of every command its help lists;
  - the bash completion offers every option and value the help lists.
"""

import argparse
import os
import re
import shutil
import sys
import tempfile
from pathlib import Path

from checks import FIRMWARE_FILES, Checks

PREFIX = "/usr/local"

CONSUMER = r"""
#include <stdio.h>
#include <string.h>
#include "htfabric/htfabric.h"

#define TEXT(x) #x
#define NUMBER(x) TEXT(x)

/* Prints the header's version as htfabric-sim --version does. fabric_init is
   linked (the call is there) but never run: it programs the hardware. */
int main(int argc, char **argv) {
    (void)argv;
    if (strcmp(HTFABRIC_VERSION, NUMBER(HTFABRIC_VERSION_MAJOR) "." NUMBER(HTFABRIC_VERSION_MINOR)
               "." NUMBER(HTFABRIC_VERSION_PATCH)) != 0) {
        return 1;
    }
    if (argc > 1000) {
        HostParams params;
        memset(&params, 0, sizeof params);
        fabric_init(&params);
    }
    printf("htfabric-sim %s\n", HTFABRIC_VERSION);
    return 0;
}
"""

CONSUMER_CMAKE = """cmake_minimum_required(VERSION 3.20)
project(consumer C)
find_package(htfabric {version} REQUIRED)
add_executable(consumer main.c)
target_link_libraries(consumer PRIVATE htfabric::htfabric)
"""

CHECKS = Checks("install test")
check = CHECKS.check
run = CHECKS.run


def installed_files(prefix, commands):
    files = ["bin/htfabric-sim", "include/htfabric/htfabric.h", "include/htfabric/version.h",
             "share/pkgconfig/htfabric.pc", "share/cmake/htfabric/htfabricConfig.cmake",
             "share/cmake/htfabric/htfabricConfigVersion.cmake",
             "share/bash-completion/completions/htfabric-sim", "share/man/man1/htfabric-sim.1",
             "share/doc/htfabric-sim/README.md", "share/doc/htfabric-sim/docs/machine-format.md",
             "share/doc/libhtfabric-dev/integration-guide.md"]
    files += [f"share/htfabric/schemas/{s}.schema.json" for s in ("report", "trace", "diff")]
    files += [f"lib/htfabric/{f}" for f in FIRMWARE_FILES]
    files += [f"share/man/man1/htfabric-sim-{c}.1" for c in commands]
    for f in files:
        check((prefix / f).is_file(), f"not installed: {f}")


def help_commands(tool, cwd):
    """The commands the tool's help lists."""
    text = run([tool, "--help"], cwd).stdout
    section = text.split("\nCommands:\n", 1)[1].split("\n\n", 1)[0]
    return re.findall(r"^  (\S+)", section, re.MULTILINE)


def help_options(tool, command, cwd):
    """The options that `command --help` lists: {flag: set of fixed values}
    (empty for an option that takes a file or none)."""
    text = run([tool, command, "--help"], cwd).stdout
    options = {}
    for flag, value in re.findall(r"^  (--[a-z-]+|-h, --help)(?: (\S+))?", text, re.MULTILINE):
        flag = flag.split(", ")[-1]
        values = options.setdefault(flag, set())
        if value and value == value.lower():  # text, 256|4096; not FILE, OBJECT
            values.update(value.split("|"))
    return options


def engines(tool, work, prefix):
    """The host and image engines on a description, and the image engine's
    default object."""
    board = work / "board.yaml"
    board.write_text(run([tool, "example"], work).stdout)
    host = run([tool, "run", str(board)], work).stdout
    image = run([tool, "run", str(board), "--engine", "image"], work).stdout
    obj = prefix / "lib/htfabric/htfabric.o"
    engine_line = re.search(r"^engine: image (\S+) ", image, re.MULTILINE)
    check(engine_line and Path(engine_line.group(1)) == obj,
          f"--engine image does not run the installed {obj}: "
          f"{engine_line.group(0) if engine_line else image[:400]}")
    # The two differ only in the lines that name the engine and the object.
    strip = lambda text: [l for l in text.splitlines() if not l.startswith(("engine:", "object:"))]
    check(strip(host) == strip(image), "the image engine's report differs from the host's")

    # Without the installed object: exit 2, naming where it looked.
    moved = obj.with_name("htfabric.o.moved")
    obj.rename(moved)
    try:
        missing = run([tool, "run", str(board), "--engine", "image"], work, expect=2)
        check(f"'{obj}'" in missing.stderr and missing.stdout == "",
              f"without the object, the message does not name {obj}: {missing.stderr}")
    finally:
        moved.rename(obj)


def build_tree_tool(build, work):
    """The tool in its build directory runs the object of that build; a copy of
    it elsewhere looks only where an installed tool's object would be."""
    ran = run([str(build / "htfabric-sim"), "run", "--engine", "image"], work).stdout
    engine_line = re.search(r"^engine: image (\S+) ", ran, re.MULTILINE)
    check(engine_line and Path(engine_line.group(1)).is_file() and
          Path(engine_line.group(1)).name in ("htfabric.o", "htfabric-family-from-device-id.o"),
          f"the build directory's tool does not run its build's object: {ran[:300]}")
    copy = work / "elsewhere" / "bin"
    copy.mkdir(parents=True)
    shutil.copy(build / "htfabric-sim", copy)
    refused = run([str(copy / "htfabric-sim"), "run", "--engine", "image"], work, expect=2)
    looked = re.search(r"no firmware object yet at (.*?): run ", refused.stderr)
    check(looked and re.fullmatch(f"'{re.escape(str(work / 'elsewhere/lib/htfabric'))}/[^']+'",
                                  looked.group(1)),
          f"a copied tool does not look beside itself only: {refused.stderr}")


def consumers(tool, work, prefix, cc, cmake):
    version = run([tool, "--version"], work).stdout
    major_minor = re.match(r"htfabric-sim (\d+\.\d+)\.\d+\n$", version)
    check(major_minor, f"--version: {version!r}")
    src = work / "consumer"
    src.mkdir()
    (src / "main.c").write_text(CONSUMER)
    env = dict(os.environ, PKG_CONFIG_PATH=str(prefix / "share/pkgconfig"))

    # pkg-config
    flags = run(["pkg-config", "--cflags", "--libs", "htfabric"], work, env).stdout.split()
    check(str(prefix / "lib/htfabric/htfabric.o") in [str(Path(f).resolve()) for f in flags],
          f"pkg-config --libs does not name the installed object: {flags}")
    modversion = run(["pkg-config", "--modversion", "htfabric"], work, env).stdout
    check(f"htfabric-sim {modversion}" == version,
          f"pkg-config --modversion {modversion!r} is not --version {version!r}")
    run([cc, "-m32", "-std=c99", "-Wall", "-Werror", str(src / "main.c"), *flags, "-o",
         str(work / "pc-consumer")], work)

    # find_package, Release and Debug
    (src / "CMakeLists.txt").write_text(CONSUMER_CMAKE.format(version=major_minor.group(1)))
    for build_type, linked in (("Release", "htfabric.o"), ("Debug", "htfabric-debug.o")):
        out = work / f"cmake-consumer-{build_type}"
        run([cmake, "-S", str(src), "-B", str(out), f"-DCMAKE_BUILD_TYPE={build_type}",
             f"-DCMAKE_PREFIX_PATH={prefix}", "-DCMAKE_C_FLAGS=-m32",
             f"-DCMAKE_C_COMPILER={cc}"], work)
        build = run([cmake, "--build", str(out), "--verbose"], work).stdout
        check(str(prefix / "lib/htfabric" / linked) in build,
              f"find_package: a {build_type} consumer does not link {linked}")
        shutil.copy(out / "consumer", work / f"cmake-consumer-{build_type}.bin")

    for program in ("pc-consumer", "cmake-consumer-Release.bin", "cmake-consumer-Debug.bin"):
        check(run([str(work / program)], work).stdout == version,
              f"{program}: the header's version is not --version {version!r}")
        symbols = run(["nm", str(work / program)], work).stdout
        check(re.search(r" T fabric_init$", symbols, re.MULTILINE),
              f"{program}: fabric_init is not linked in")


def man_pages(prefix, commands, work):
    env = {k: v for k, v in os.environ.items() if k != "MAN_KEEP_FORMATTING"}
    env["MANWIDTH"] = "100"
    for page, usage in [("htfabric-sim", "htfabric-sim run")] + \
                       [(f"htfabric-sim-{c}", f"htfabric-sim {c}") for c in commands]:
        path = prefix / f"share/man/man1/{page}.1"
        text = run(["man", "-l", str(path)], work, env).stdout
        synopsis = text.split("SYNOPSIS", 1)[-1].split("DESCRIPTION", 1)[0]
        check(text.startswith(f"{page.upper()}(1)") and f"\n       {page} - " in text,
              f"man -l {page}.1: the title and NAME are not {page}:\n{text[:300]}")
        check(usage in synopsis and "OPTIONS" in text.upper(),
              f"man -l {page}.1: no synopsis '{usage}' or no options:\n{text[:600]}")


def completion(tool, prefix, commands, work):
    script = prefix / "share/bash-completion/completions/htfabric-sim"

    def complete(*words, cur=""):
        """What completing `cur` after `words` offers."""
        cmd = (f"source '{script}'; COMP_WORDS=(htfabric-sim {' '.join(words)} '{cur}'); "
               f"COMP_CWORD={len(words) + 1}; _htfabric_sim; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
        return set(run(["bash", "-c", cmd], work).stdout.split())

    check(set(commands) <= complete(), f"completion of commands: {complete()}")
    for command in commands:
        options = help_options(tool, command, work)
        offered = complete(command, cur="-")
        check(set(options) <= offered,
              f"completion of '{command} -': {sorted(offered)}, the help lists {sorted(options)}")
        for flag, values in options.items():
            if values:
                check(complete(command, flag) == values,
                      f"completion of '{command} {flag}': {sorted(complete(command, flag))}, "
                      f"the help lists {sorted(values)}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True, help="the build directory to install")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--cc", default="cc")
    args = parser.parse_args()
    work = Path(tempfile.mkdtemp(prefix="htfabric-install-"))
    try:
        stage = work / "stage"
        run([args.cmake, "--install", str(Path(args.build).resolve()), "--prefix", PREFIX], work,
            dict(os.environ, DESTDIR=str(stage)))
        prefix = stage / PREFIX.lstrip("/")
        tool = str(prefix / "bin/htfabric-sim")
        commands = help_commands(tool, work)
        check(len(commands) > 1, f"no commands in the help: {commands}")
        installed_files(prefix, commands)
        engines(tool, work, prefix)
        build_tree_tool(Path(args.build).resolve(), work)
        consumers(tool, work, prefix, args.cc, args.cmake)
        man_pages(prefix, commands, work)
        completion(tool, prefix, commands, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return CHECKS.result()


if __name__ == "__main__":
    sys.exit(main())
