#!/usr/bin/env python3
"""Builds the Debian packages of the build (cpack -G DEB) and checks them:
their control fields (names, version, architectures, dependencies that name
installed packages of this system), their contents (each file in one package,
nothing missing), and an install of both with dpkg into a scratch root, whose
tool then runs its own firmware object. Exits 77 (skipped) where the Debian
tools are not there."""

import argparse
import re
import shutil
import sys
import tempfile
from pathlib import Path

from checks import FIRMWARE_FILES, Checks

SKIP = 77

TOOL_FILES = ["usr/bin/htfabric-sim", "usr/share/man/man1/htfabric-sim.1",
              "usr/share/bash-completion/completions/htfabric-sim",
              "usr/share/doc/htfabric-sim/README.md",
              "usr/share/htfabric/schemas/report.schema.json"]
DEV_FILES = ["usr/include/htfabric/htfabric.h", "usr/include/htfabric/version.h",
             "usr/share/pkgconfig/htfabric.pc",
             "usr/share/cmake/htfabric/htfabricConfig.cmake",
             "usr/share/cmake/htfabric/htfabricConfigVersion.cmake"] + \
    [f"usr/lib/htfabric/{f}" for f in FIRMWARE_FILES]

CHECKS = Checks("package test")
check = CHECKS.check
run = CHECKS.run


def fields(deb):
    text = run(["dpkg-deb", "-f", str(deb)]).stdout
    return dict(re.findall(r"^(\S+): (.*)$", text, re.MULTILINE))


def contents(deb):
    listing = run(["dpkg-deb", "-c", str(deb)]).stdout
    return {line.split()[-1].lstrip("./") for line in listing.splitlines()
            if not line.startswith("d")}


def installed(package):
    proc = run(["dpkg-query", "-W", "-f=${Status}", package], expect=None)
    return proc.returncode == 0 and proc.stdout == "install ok installed"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--cpack", default="cpack")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    missing = [t for t in ("dpkg", "dpkg-deb", "dpkg-query", "dpkg-shlibdeps")
               if shutil.which(t) is None]
    if missing:
        print(f"package test: skipped, no {', '.join(missing)} here")
        return SKIP

    version = run([str(build / "htfabric-sim"), "--version"]).stdout.split()[-1]
    arch = run(["dpkg", "--print-architecture"]).stdout.strip()
    work = Path(tempfile.mkdtemp(prefix="htfabric-packages-"))
    try:
        run([args.cpack, "-G", "DEB", "-B", str(work / "debs"), "--config",
             str(build / "CPackConfig.cmake")], cwd=build)
        tool = work / "debs" / f"htfabric-sim_{version}_{arch}.deb"
        dev = work / "debs" / f"libhtfabric-dev_{version}_all.deb"
        for deb in (tool, dev):
            if not check(deb.is_file(), f"no package {deb.name}: "
                         f"{sorted(p.name for p in (work / 'debs').glob('*.deb'))}"):
                return 1

        tool_fields, dev_fields = fields(tool), fields(dev)
        for deb, got, package, architecture in ((tool, tool_fields, "htfabric-sim", arch),
                                                (dev, dev_fields, "libhtfabric-dev", "all")):
            for key, want in (("Package", package), ("Version", version),
                              ("Architecture", architecture)):
                check(got.get(key) == want, f"{deb.name}: {key} is {got.get(key)!r}, not {want!r}")
            check(got.get("Maintainer") and got.get("Description"),
                  f"{deb.name}: no Maintainer or Description")
        # The tool's shared libraries, by the packages of this system that hold them.
        depends = [d.strip().split()[0] for d in tool_fields.get("Depends", "").split(",") if d]
        for library in ("libc6", "libstdc++6", "libyaml-cpp", "libunicorn", "libelf1",
                        "libcapstone", "libnettle"):
            check(any(d.startswith(library) for d in depends),
                  f"{tool.name}: Depends names no {library}*: {depends}")
        for package in depends:
            check(installed(package), f"{tool.name}: Depends names {package}, which this "
                  "system (where the tool runs) does not have installed")
        check(f"libhtfabric-dev (= {version})" in tool_fields.get("Recommends", ""),
              f"{tool.name}: Recommends {tool_fields.get('Recommends')!r} lacks libhtfabric-dev")

        tool_files, dev_files = contents(tool), contents(dev)
        for deb, files, want in ((tool, tool_files, TOOL_FILES), (dev, dev_files, DEV_FILES)):
            for f in want:
                check(f in files, f"{deb.name} lacks {f}")
        check(not tool_files & dev_files, f"in both packages: {sorted(tool_files & dev_files)}")

        # Both installed with dpkg into a scratch root with a database of its own.
        root = work / "root"
        for d in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "var/lib/dpkg/triggers"):
            (root / d).mkdir(parents=True)
        (root / "var/lib/dpkg/status").touch()
        run(["dpkg", f"--root={root}", "--force-depends", "--force-not-root",
             "--force-script-chrootless", "--no-triggers", "-i", str(tool), str(dev)])
        listed = run(["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W",
                      "-f=${Package} ${Version} ${Status}\n"]).stdout
        for package in ("htfabric-sim", "libhtfabric-dev"):
            check(f"{package} {version} install ok installed" in listed,
                  f"dpkg --root: {package} is not installed: {listed}")
        report = run([str(root / "usr/bin/htfabric-sim"), "run", "--engine", "image"],
                     cwd=work).stdout
        check(f"engine: image {root}/usr/lib/htfabric/htfabric.o " in report,
              f"the packaged tool does not run the packaged object:\n{report[:400]}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return CHECKS.result()


if __name__ == "__main__":
    sys.exit(main())
