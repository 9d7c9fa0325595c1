#!/usr/bin/env python3
"""Builds the firmware images of the module and reports their footprint.

An image is one i386 relocatable object that a host firmware links: every
module source, the x86 platform backend and the layout checks, compiled
freestanding and linked with no C or C++ library. Its only global symbol is
fabric_init. Both settings of HTFABRIC_FAMILY_FROM_DEVICE_ID are built, each
with a twin that carries debug information for stepping through bring-up:
  htfabric.o                              setting 0 (the default)
  htfabric-debug.o                        the same, with debug information
  htfabric-family-from-device-id.o        setting 1
  htfabric-family-from-device-id-debug.o  the same, with debug information
A twin's loaded sections (code, constant and writable data) and their
relocations are checked to be those of its image, byte for byte.

Each image records its build settings (the family setting, the MSR access
code, the version, the source revision) in the section SETTINGS_SECTION,
which is not loaded: the build checks that it is not allocated and that every
loaded section is byte for byte the one the linker made before it was added.

The build fails when an image
  - needs any symbol from outside (the host links it with nothing else),
  - holds common symbols or constructor or destructor tables, which nothing
    would run,
  - lacks fabric_init,
  - exceeds a budget (BUDGETS below): writable data (the module keeps all its
    state in the caller's frame), the deepest stack of fabric_init, code and
    constant data together.

The footprint report gives code, constant data and writable data in bytes, and
the deepest stack that a call of fabric_init can use, each beside its budget.
The stack figure is worked out from the compiler's per-function frame sizes
(-fstack-usage) over the call graph that it writes (-fcallgraph-info), taking
the deepest path:
  - a call through a family table slot is charged the deepest function that
    either family table holds in that slot. The call graph gives an indirect
    call only its source location; the compiler's final GIMPLE of the same
    function (-fdump-tree-optimized-lineno) has the call at that location and
    the load of the called pointer, which names the table field. The field's
    offset comes from a probe compiled with the image's flags, and the
    relocations at that offset inside FAMILY_10H_OPS and FAMILY_0FH_OPS name
    the functions the slot can hold;
  - calls of a host hook (a pointer loaded from HostParams) are charged
    nothing: the hook runs on the host's own code and stack, which the host
    adds;
  - any other indirect call is charged the deepest function whose address the
    image stores, and the report lists it as an estimate;
  - recursion is charged its stated depth bound (RECURSION_BOUNDS); recursion
    without a known bound, through direct calls or table slots, fails the
    build;
  - a tail call is charged like any call (the caller's frame counted under
    the callee's): at most one frame too many per tail call, never too few.
"""

import argparse
import concurrent.futures
import os
import re
import struct
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

MODULE_DIRS = ["src/core", "src/hw", "src/family", "src/coherent", "src/chains", "src/links",
               "src/tuning"]
IMAGE_SOURCES = ["src/platform/x86.cpp", "firmware/layout_check.cpp"]
ENTRY = "fabric_init"
DEFAULT_MSR_ACCESS_CODE = "0x9C5A203A"
# HTFABRIC_FAMILY_FROM_DEVICE_ID: 1 takes the family of a node whose F3xFC names
# none from its northbridge device ID. It changes this one source, compiled
# once per setting; the other objects are shared by both images.
FAMILY_SETTING = "HTFABRIC_FAMILY_FROM_DEVICE_ID"
FAMILY_SETTING_SOURCE = "src/family/family_key.cpp"
FAMILY_SETTINGS = ("0", "1")
# The file name of the image of each setting (the Makefile and CMakeLists.txt
# name the same files); the debug twin adds DEBUG_SUFFIX before ".o".
IMAGE_NAMES = {"0": "htfabric", "1": "htfabric-family-from-device-id"}
DEBUG_SUFFIX = "-debug"
DEBUG_FLAGS = ["-g"]
# The section of the build settings: not allocated, so a firmware that links
# the image loads none of it. Lines of "key=value", in this order.
SETTINGS_SECTION = ".htfabric.settings"
SETTINGS_KEYS = ("format", "family_from_device_id", "msr_access_code", "version", "revision")
SETTINGS_FORMAT = "htfabric-settings-1"

# Budgets of the i386 -Os image, in bytes: a figure above its budget fails the build.
BUDGETS = {
    "writable data": 0,
    # Deepest call of fabric_init, without the host's hooks.
    "stack": 4 * 1024,
    "code + constant data": 12 * 1024,
}
# Where a budget is meant to go: reported beside the figure, not enforced.
BUDGET_GOALS = {}

# The records the stack analysis needs to know by name.
MODULE_NAMESPACE = "htfabric"
TABLE_TYPE = "FamilyOps"  # the family table: calls through its slots are resolved
FAMILY_TABLES = ("FAMILY_10H_OPS", "FAMILY_0FH_OPS")  # its two constant fillings
HOST_TYPE = "HostParams"  # calls through its fields are host hooks
STATE_TYPE = "FabricState"  # with the table, the floor of fabric_init's frame
PROBE_HEADERS = ("core/fabric_state.h", "family/family_ops.h")

# The deepest a recursive function can go, in calls, and why.
RECURSION_BOUNDS = {}

CXXFLAGS = [
    "-m32", "-std=c++20", "-ffreestanding", "-fno-exceptions", "-fno-rtti",
    "-fno-asynchronous-unwind-tables", "-fno-unwind-tables", "-fno-stack-protector", "-fno-pic",
    # Keep the compiler from turning byte loops into memset/memcpy calls: there is no library.
    "-fno-tree-loop-distribute-patterns",
    # Early firmware may run before the FPU and SSE are set up.
    "-mgeneral-regs-only",
    # Constant tables at their own alignment, not padded out for vector loads.
    "-malign-data=abi",
    "-Os",
    # A sibling call on i386 rewrites the caller's incoming arguments in place,
    # which costs more code than the call and return it saves.
    "-fno-optimize-sibling-calls",
    "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wconversion", "-Wsign-conversion", "-Werror",
]
# What the stack analysis reads; none of it changes the code. Each object also
# gets its final GIMPLE with source locations (-fdump-tree-optimized-lineno).
ANALYSIS_FLAGS = ["-fstack-usage", "-fcallgraph-info=su"]

SHF_WRITE, SHF_ALLOC, SHF_EXECINSTR = 0x1, 0x2, 0x4
SHT_SYMTAB, SHT_NOBITS, SHT_REL, SHT_RELA = 2, 8, 9, 4
SHN_UNDEF, SHN_ABS, SHN_COMMON = 0, 0xFFF1, 0xFFF2
STT_SECTION, STT_FUNC = 3, 2
STB_LOCAL = 0
R_386_32 = 1
CTOR_SECTIONS = (".init_array", ".fini_array", ".preinit_array", ".ctors", ".dtors", ".init",
                 ".fini")


class BuildError(Exception):
    pass


# ---------------------------------------------------------------- ELF32 reading

class Elf32:
    """The parts of a little-endian ELF32 relocatable object the checks need."""

    def __init__(self, path):
        data = Path(path).read_bytes()
        if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
            raise BuildError(f"{path}: not a little-endian 32-bit ELF object")
        self.path = path
        self.data = data
        (shoff,) = struct.unpack_from("<I", data, 0x20)
        shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x2E)
        self.sections = []
        for i in range(shnum):
            name, typ, flags, _addr, offset, size, link, info, _align, entsize = \
                struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize)
            self.sections.append(dict(name_off=name, type=typ, flags=flags, offset=offset,
                                      size=size, link=link, info=info, entsize=entsize))
        strtab = self.sections[shstrndx]
        for sec in self.sections:
            sec["name"] = self._string(strtab, sec["name_off"])
        self.symtabs = {i: self._symbols_of(i) for i, sec in enumerate(self.sections)
                        if sec["type"] == SHT_SYMTAB}
        self.symbols = [sym for syms in self.symtabs.values() for sym in syms]

    def _string(self, strtab, offset):
        start = strtab["offset"] + offset
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode()

    def _symbols_of(self, symtab_index):
        sec = self.sections[symtab_index]
        strtab = self.sections[sec["link"]]
        syms = []
        for i in range(sec["size"] // 16):
            name, value, size, info, _other, shndx = \
                struct.unpack_from("<IIIBBH", self.data, sec["offset"] + 16 * i)
            syms.append(dict(name=self._string(strtab, name), value=value, size=size,
                             type=info & 0xF, bind=info >> 4, shndx=shndx))
        return syms

    def bytes_at(self, shndx, offset, count):
        sec = self.sections[shndx]
        if sec["type"] == SHT_NOBITS or offset + count > sec["size"]:
            raise BuildError(f"{self.path}: no data at {sec['name']}+{offset:#x}")
        start = sec["offset"] + offset
        return self.data[start:start + count]

    def stored_functions(self):
        """Every function address that the object stores (an R_386_32
        relocation), as (section, offset, names): the section and offset where
        the address is stored, and the names the function goes by, the local
        ones marked with a leading '@' (local names are per object)."""
        functions_at = {}
        for sym in self.symbols:
            if sym["type"] == STT_FUNC and sym["shndx"] not in (SHN_UNDEF, SHN_ABS, SHN_COMMON):
                functions_at.setdefault((sym["shndx"], sym["value"]), []).append(sym)

        def names(syms):
            return [("@" if s["bind"] == STB_LOCAL else "") + s["name"] for s in syms]

        stored = []
        for sec in self.sections:
            if sec["type"] != SHT_REL:
                continue
            syms = self.symtabs[sec["link"]]
            target = sec["info"]
            for i in range(sec["size"] // 8):
                r_offset, r_info = struct.unpack_from("<II", self.data, sec["offset"] + 8 * i)
                if r_info & 0xFF != R_386_32:
                    continue
                sym = syms[r_info >> 8]
                if sym["type"] == STT_FUNC:
                    stored.append((target, r_offset, names([sym])))
                elif sym["shndx"] == SHN_UNDEF and sym["name"]:
                    # Defined in another object of the image: a global function
                    # or an object; the call graph tells which.
                    stored.append((target, r_offset, [sym["name"]]))
                elif sym["type"] == STT_SECTION and \
                        self.sections[target]["type"] != SHT_NOBITS:
                    (addend,) = struct.unpack_from("<I", self.bytes_at(target, r_offset, 4))
                    funcs = functions_at.get((sym["shndx"], sym["value"] + addend))
                    if funcs:
                        stored.append((target, r_offset, names(funcs)))
        return stored


# ---------------------------------------------------------------- compile and link

def sources():
    found = []
    for directory in MODULE_DIRS:
        found += sorted(p.relative_to(ROOT).as_posix() for p in (ROOT / directory).glob("*.cpp"))
    return found + IMAGE_SOURCES


def write_version_header(out):
    """out/include/htfabric/version.h, which htfabric.h includes, filled in as CMake fills it."""
    version = project_version()
    major, minor, patch = version.split(".")
    text = (ROOT / "include/htfabric/version.h.in").read_text()
    for key, value in (("MAJOR", major), ("MINOR", minor), ("PATCH", patch), ("", version)):
        text = text.replace(f"@PROJECT_VERSION{'_' + key if key else ''}@", value)
    header = out / "include" / "htfabric" / "version.h"
    header.parent.mkdir(parents=True, exist_ok=True)
    header.write_text(text)


def include_flags(out):
    """The generated version header's directory, then the sources'."""
    return [f"-I{out / 'include'}", "-Iinclude", "-Isrc"]


def build_defines(args, family_setting):
    """The -D flags of the image's build settings."""
    return [f"-DHTFABRIC_MSR_ACCESS_CODE={args.msr_access_code}",
            f"-D{FAMILY_SETTING}={family_setting}"]


def compile_all(cxx, out, defines, jobs, only=None, obj_dir="obj", debug=False):
    """Compiles the image's sources (or `only` these) into out/obj_dir. The
    image's objects also get what the stack analysis reads; a debug twin's get
    debug information instead, and nothing else changes."""
    objects = []
    commands = []
    for src in (only or sources()):
        obj = out / obj_dir / (src[:-len(".cpp")] + ".o")
        obj.parent.mkdir(parents=True, exist_ok=True)
        for stale in (obj, obj.with_suffix(".su"), obj.with_suffix(".ci"),
                      obj.with_suffix(".gimple")):
            stale.unlink(missing_ok=True)
        extra = DEBUG_FLAGS if debug else [
            *ANALYSIS_FLAGS, f"-fdump-tree-optimized-lineno={obj.with_suffix('.gimple')}"]
        commands.append((src, [cxx, *CXXFLAGS, *extra, *defines,
                               *include_flags(out), "-c", src, "-o", str(obj)]))
        objects.append((src, obj))

    def run(item):
        src, cmd = item
        proc = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True)
        return src, proc.returncode, proc.stderr

    failed = []
    with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
        for src, rc, stderr in pool.map(run, commands):
            if stderr:
                sys.stderr.write(stderr)
            if rc != 0:
                failed.append(src)
    if failed:
        raise BuildError("these files do not compile for i386 freestanding:\n  " +
                         "\n  ".join(failed))
    return objects


def link(objects, out, name, settings):
    """Links the objects into out/name.o with the settings section; returns
    (image, problems): the image's settings section must not be loaded, and
    every loaded section must be the one the linker made."""
    combined = out / "obj" / f"{name}-combined.o"
    settings_file = out / "obj" / f"{name}-settings.txt"
    image = out / f"{name}.o"
    image.unlink(missing_ok=True)
    run_tool(["ld", "-m", "elf_i386", "-r", "-o", str(combined), *[str(o) for _, o in objects]])
    settings_file.write_text(settings)
    # Only the entry stays global, so the image cannot clash with the host's
    # own symbols. The settings section gets contents and no other flag: not
    # allocated, not loaded.
    run_tool(["objcopy", f"--keep-global-symbol={ENTRY}",
              f"--add-section={SETTINGS_SECTION}={settings_file}",
              f"--set-section-flags={SETTINGS_SECTION}=contents,readonly",
              str(combined), str(image)])
    elf = Elf32(image)
    problems = [f"{image.name}: {p}" for p in
                settings_problems(elf, settings) + loaded_differences(Elf32(combined), elf)]
    return image, problems


def settings_text(msr_access_code, family_setting):
    values = {"format": SETTINGS_FORMAT, "family_from_device_id": family_setting,
              "msr_access_code": msr_access_code, "version": project_version(),
              "revision": source_revision()}
    return "".join(f"{key}={values[key]}\n" for key in SETTINGS_KEYS)


def project_version():
    """The project's VERSION in CMakeLists.txt: the version the tool shows."""
    text = (ROOT / "CMakeLists.txt").read_text()
    found = re.search(r"^project\(\s*htfabric\s+VERSION\s+(\d+\.\d+\.\d+)\b", text, re.M)
    if not found:
        raise BuildError("CMakeLists.txt: no project(htfabric VERSION x.y.z)")
    return found.group(1)


def source_revision():
    """The git commit of the sources, "-modified" when a tracked file differs
    from it; "unknown" outside a git checkout (or without git)."""
    def git(*arguments):
        try:
            proc = subprocess.run(["git", "-C", str(ROOT), *arguments], capture_output=True,
                                  text=True)
        except OSError:
            return None
        return proc.stdout.strip() if proc.returncode == 0 else None

    commit = git("rev-parse", "--verify", "--quiet", "HEAD")
    if not commit or not re.fullmatch(r"[0-9a-f]{40,64}", commit):
        return "unknown"
    status = git("status", "--porcelain", "--untracked-files=no")
    return commit + ("-modified" if status else "")


def settings_problems(elf, settings):
    found = [sec for sec in elf.sections if sec["name"] == SETTINGS_SECTION]
    if len(found) != 1:
        return [f"{len(found)} sections {SETTINGS_SECTION}, not one"]
    sec = found[0]
    problems = []
    if sec["flags"] & SHF_ALLOC:
        problems.append(f"{SETTINGS_SECTION} is allocated: a firmware would load it")
    if elf.data[sec["offset"]:sec["offset"] + sec["size"]] != settings.encode():
        problems.append(f"{SETTINGS_SECTION} does not hold the settings it was given")
    return problems


def loaded_sections(elf):
    """{name: (type, flags, bytes, relocations)} of every allocated section;
    relocations as (offset, type, what the symbol names), so that two objects
    whose symbol tables are ordered differently compare equal."""
    sections = {}
    for index, sec in enumerate(elf.sections):
        if not sec["flags"] & SHF_ALLOC:
            continue
        if sec["name"] in sections:
            raise BuildError(f"{elf.path}: two allocated sections named {sec['name']}")
        data = b"" if sec["type"] == SHT_NOBITS else \
            elf.data[sec["offset"]:sec["offset"] + sec["size"]]
        relocations = []
        for rel in elf.sections:
            if rel["type"] not in (SHT_REL, SHT_RELA) or rel["info"] != index:
                continue
            step = 8 if rel["type"] == SHT_REL else 12
            syms = elf.symtabs[rel["link"]]
            for i in range(rel["size"] // step):
                r_offset, r_info = struct.unpack_from("<II", elf.data, rel["offset"] + step * i)
                sym = syms[r_info >> 8]
                target = elf.sections[sym["shndx"]]["name"] \
                    if sym["type"] == STT_SECTION else sym["name"]
                relocations.append((r_offset, r_info & 0xFF, target))
        sections[sec["name"]] = (sec["type"], sec["flags"], sec["size"], data,
                                 sorted(relocations))
    return sections


def loaded_differences(expected, actual):
    """How the loaded sections of `actual` differ from those of `expected`:
    section by section, the type, flags, size, bytes and relocations."""
    want, got = loaded_sections(expected), loaded_sections(actual)
    problems = []
    for name in sorted(set(want) | set(got)):
        if name not in got:
            problems.append(f"lacks the loaded section {name} of {Path(expected.path).name}")
        elif name not in want:
            problems.append(f"has a loaded section {name} that {Path(expected.path).name} lacks")
        else:
            for what, a, b in zip(("type", "flags", "size", "bytes", "relocations"),
                                  want[name], got[name]):
                if a != b:
                    problems.append(f"{name}: {what} not those of {Path(expected.path).name}")
                    break
    return problems


def run_tool(cmd):
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        raise BuildError(f"{' '.join(cmd)} failed:\n{proc.stderr}")


# ---------------------------------------------------------------- image checks

def check_image(elf):
    problems = []
    undefined = sorted({s["name"] for s in elf.symbols
                        if s["shndx"] == SHN_UNDEF and s["name"]})
    if undefined:
        problems.append("the image needs symbols that nothing provides (no library is linked): " +
                        ", ".join(undefined))
    common = sorted(s["name"] for s in elf.symbols if s["shndx"] == SHN_COMMON)
    if common:
        problems.append("the image has common (writable) symbols: " + ", ".join(common))
    ctors = [s["name"] for s in elf.sections if s["name"].startswith(CTOR_SECTIONS)]
    if ctors:
        problems.append("the image has constructor or destructor sections, which nothing "
                        "would run: " + ", ".join(ctors))
    entry = [s for s in elf.symbols if s["name"] == ENTRY and s["type"] == STT_FUNC
             and s["bind"] != STB_LOCAL and s["shndx"] != SHN_UNDEF]
    if not entry:
        problems.append(f"the image does not define the entry point {ENTRY}")
    return problems


def section_sizes(elf):
    code, constant, writable = [], [], []
    for sec in elf.sections:
        if not sec["flags"] & SHF_ALLOC or not sec["size"]:
            continue
        if sec["flags"] & SHF_EXECINSTR:
            code.append(sec)
        elif sec["flags"] & SHF_WRITE:
            writable.append(sec)
        else:
            constant.append(sec)
    return code, constant, writable


# ---------------------------------------------------------------- layout probe

def probe_layout(cxx, out, defines, fields):
    """Sizes of the fabric state and the family table, and the offset of each
    table slot in `fields`, as the compiler lays them out for the image: a
    generated source of offsetof/sizeof constants, compiled with the image's
    flags and read back from the object."""
    names = sorted(fields)
    quantities = [f"sizeof({MODULE_NAMESPACE}::{STATE_TYPE})",
                  f"sizeof({MODULE_NAMESPACE}::{TABLE_TYPE})"] + \
                 [f"offsetof({MODULE_NAMESPACE}::{TABLE_TYPE}, {n})" for n in names]
    src = out / "obj" / "layout_probe.cpp"
    obj = src.with_suffix(".o")
    src.write_text("// Generated by firmware/build.py: layout figures for the footprint report.\n"
                   "#include <cstddef>\n" +
                   "".join(f'#include "{h}"\n' for h in PROBE_HEADERS) +
                   'extern "C" const unsigned htfabric_layout_probe[] = {\n' +
                   "".join(f"    {q},\n" for q in quantities) + "};\n")
    obj.unlink(missing_ok=True)
    cmd = [cxx, *CXXFLAGS, *defines, *include_flags(out), "-c", str(src), "-o", str(obj)]
    proc = subprocess.run(cmd, cwd=ROOT, capture_output=True, text=True)
    if proc.returncode != 0:
        raise BuildError(f"the layout probe {src} does not compile:\n{proc.stderr}")
    elf = Elf32(obj)
    sym = next((s for s in elf.symbols if s["name"] == "htfabric_layout_probe"), None)
    if sym is None or sym["size"] != 4 * len(quantities):
        raise BuildError(f"{obj}: the layout probe holds no table of {len(quantities)} words")
    values = struct.unpack(f"<{len(quantities)}I",
                           elf.bytes_at(sym["shndx"], sym["value"], sym["size"]))
    return dict(state_size=values[0], table_size=values[1], offsets=dict(zip(names, values[2:])))


# ---------------------------------------------------------------- indirect calls

GIMPLE_FUNCTION_RE = re.compile(r"^;; Function .* \((\S+?), funcdef_no=")
GIMPLE_DECL_RE = re.compile(r"^  (.+?) ([\w.]+);$")
GIMPLE_LOCATIONS_RE = re.compile(r"^\s*((?:\[[^\]\n]*\]\s*)+)(.*)$")
# _5 = ops_3(D)->set_route;   _3 = table.check_mp_capability;   the field of a record
GIMPLE_FIELD_LOAD_RE = re.compile(r"^([\w.]+) = (?:\[[^\]]*\]\s*)*(.+?)(->|\.)(\w+);$")
# [lhs = ]callee (arguments);  where the callee is an SSA name, not a function
GIMPLE_CALL_RE = re.compile(r"^(?:[\w.]+ = )?([A-Za-z_][\w.]*(?:\(D\))?) \(.*\);(?: \[[^\]]*\])*$")
# the function's own line: its parameters are declarations too
GIMPLE_SIGNATURE_RE = re.compile(r"^[^\s;].*? \((.*)\)$")
GIMPLE_MEM_TYPE_RE = re.compile(r"^\*?MEM\s*(?:<[^>]*>\s*)?\[\((.*?)\)")


def record_type(base, declarations):
    """The declared type of the record that `base` (a GIMPLE operand) names."""
    mem = GIMPLE_MEM_TYPE_RE.match(base)
    if mem:
        return mem.group(1)
    name = base.lstrip("*").replace("(D)", "")
    if name in declarations:
        return declarations[name]
    variable = re.sub(r"_\d+$", "", name)
    return declarations.get(variable, "")


def top_level_split(text):
    """'a, void (*) (int, int) b' -> ['a', ' void (*) (int, int) b']."""
    parts, depth, start = [], 0, 0
    for i, ch in enumerate(text):
        depth += ch in "(<[" and 1 or ch in ")>]" and -1 or 0
        if ch == "," and depth == 0:
            parts.append(text[start:i])
            start = i + 1
    parts.append(text[start:])
    return [p for p in parts if p.strip()]


def read_indirect_calls(gimple_path):
    """The indirect calls of one object's final GIMPLE: {function's assembler
    name: {source location: set of (kind, field)}}, where the called pointer was
    loaded from `field` of a family table (kind 'table') or of the host block
    (kind 'hook'); kind None: the pointer's origin is not a field load."""
    calls = {}
    if not gimple_path.exists():
        return calls
    function = None
    declarations, loads = {}, {}
    for line in gimple_path.read_text().splitlines():
        head = GIMPLE_FUNCTION_RE.match(line)
        if head:
            function = head.group(1)
            declarations, loads = {}, {}
            calls.setdefault(function, {})
            continue
        if function is None:
            continue
        signature = GIMPLE_SIGNATURE_RE.match(line)
        if signature and not declarations:
            for parameter in top_level_split(signature.group(1)):
                typ, _, name = parameter.strip().rpartition(" ")
                if typ:
                    declarations[name] = typ
            continue
        decl = GIMPLE_DECL_RE.match(line)
        if decl and not line.startswith("  ["):
            declarations[decl.group(2)] = decl.group(1)
            continue
        located = GIMPLE_LOCATIONS_RE.match(line)
        if not located:
            continue
        location = re.match(r"\[([^\]]*)\]", located.group(1)).group(1)
        statement = located.group(2).strip()
        load = GIMPLE_FIELD_LOAD_RE.match(statement)
        if load:
            target, base, _, field = load.groups()
            typ = record_type(base, declarations)
            kind = ("table" if re.search(rf"\b{TABLE_TYPE}\b", typ) else
                    "hook" if re.search(rf"\b{HOST_TYPE}\b", typ) else None)
            loads[target] = (kind, field)
            continue
        call = GIMPLE_CALL_RE.match(statement)
        if call and "::" not in call.group(1):
            callee = call.group(1)
            ssa = re.fullmatch(r"(?:\w+_)?\d+(?:\(D\))?|_\d+", callee)
            if callee in loads or ssa:
                calls[function].setdefault(location, set()).add(loads.get(callee, (None, callee)))
    return calls


# ---------------------------------------------------------------- call graph

NODE_RE = re.compile(r'^node: \{ title: "((?:[^"\\]|\\.)*)" label: "((?:[^"\\]|\\.)*)"')
EDGE_RE = re.compile(
    r'^edge: \{ sourcename: "((?:[^"\\]|\\.)*)" targetname: "((?:[^"\\]|\\.)*)"'
    r'(?: label: "((?:[^"\\]|\\.)*)")?')
STACK_RE = re.compile(r"^(\d+) bytes \(([a-z,]+)\)$")
INDIRECT = "__indirect_call"


class Function:
    def __init__(self, key, name):
        self.key = key
        self.name = name
        self.frame = None  # bytes, None while only a declaration was seen
        self.qualifier = ""
        self.calls = []  # keys of direct callees
        self.table_calls = []  # (location, slot) of calls through a family table slot
        self.hook_calls = []  # locations of calls of a host hook
        self.unresolved = []  # (location, what was found) of other indirect calls


def short_name(signature):
    """'void htfabric::run_link_phase(htfabric::FabricState*)' -> 'run_link_phase'."""
    head = signature.split("(", 1)[0]
    head = head.rsplit(" ", 1)[-1]
    clone = re.search(r"\[clone ([^\]]+)\]", signature)
    name = head.replace("htfabric::", "")
    return name + (clone.group(1) if clone else "")


def base_name(name):
    return name.split(".", 1)[0].rsplit("::", 1)[-1]


def read_call_graph(objects):
    """The image's functions with frames, direct calls and classified indirect
    calls. Each indirect call of the call graph is matched, by its caller and
    source location, to the call in the final GIMPLE, which says which record
    field the called pointer was loaded from."""
    functions = {}

    def function(key, label=""):
        if key not in functions:
            functions[key] = Function(key, short_name(label.split("\\n")[0]) if label else key)
        return functions[key]

    def resolve_aliases():
        # A constructor or destructor that GCC emits once for both the complete
        # and the base object is called under the C1/D1 name and defined as C2/D2.
        for key, fn in list(functions.items()):
            if fn.frame is not None:
                continue
            for complete, base in (("C1E", "C2E"), ("D1E", "D2E")):
                alias = key.replace(complete, base)
                if alias != key and alias in functions and functions[alias].frame is not None:
                    fn.frame = 0
                    fn.qualifier = "static"
                    fn.name = functions[alias].name + " (alias)"
                    fn.calls = [alias]

    for src, obj in objects:
        ci = obj.with_suffix(".ci")
        if not ci.exists():
            continue
        indirect = read_indirect_calls(obj.with_suffix(".gimple"))
        for line in ci.read_text().splitlines():
            node = NODE_RE.match(line)
            if node:
                key, label = node.groups()
                if key == INDIRECT:
                    continue
                parts = label.split("\\n")
                fn = function(key, label)
                fn.name = short_name(parts[0])
                stack = STACK_RE.match(parts[-1]) if len(parts) >= 3 else None
                if stack:
                    fn.frame = int(stack.group(1))
                    fn.qualifier = stack.group(2)
                continue
            edge = EDGE_RE.match(line)
            if not edge:
                continue
            source, target, location = edge.groups()
            caller = function(source)
            if target != INDIRECT:
                caller.calls.append(target)
                function(target)
                continue
            assembler_name = source[len(src) + 1:] if source.startswith(src + ":") else source
            found = indirect.get(assembler_name, {}).get(location or "", set())
            kinds = {kind for kind, _ in found}
            if found and kinds == {"hook"}:
                caller.hook_calls.append(location)
            elif found and kinds == {"table"}:
                for _, slot in sorted(found):
                    caller.table_calls.append((location, slot))
            else:
                what = ", ".join(sorted(f"{k or 'pointer'} {f}" for k, f in found)) or \
                    "no call at this location in the GIMPLE"
                caller.unresolved.append((location, what))
    resolve_aliases()
    return functions


def function_key(src, names, functions):
    """The call-graph key of a function known by `names` in object `src`."""
    for name in names:
        keys = [f"{src}:{name[1:]}"] if name.startswith("@") else [name, f"{src}:{name}"]
        for key in keys:
            if key in functions:
                return key
    return None


def stored_function_keys(objects, functions):
    """Keys of every function whose address the image stores: what an
    unresolved indirect call could reach."""
    keys = set()
    for src, obj in objects:
        for _, _, names in Elf32(obj).stored_functions():
            key = function_key(src, names, functions)
            if key:
                keys.add(key)
    return keys


def table_slots(objects, functions, layout):
    """{slot: set of function keys}: what each family table holds in the slots
    the module calls through, read from the relocations at the slot's offset
    inside each table object."""
    by_offset = {}
    found = set()
    for src, obj in objects:
        elf = Elf32(obj)
        tables = [s for s in elf.symbols
                  if s["shndx"] not in (SHN_UNDEF, SHN_ABS, SHN_COMMON) and s["type"] != STT_FUNC
                  and any(re.fullmatch(rf"(?:.*\d)?{t}E?", s["name"]) for t in FAMILY_TABLES)]
        stored = elf.stored_functions()
        for table in tables:
            if table["size"] != layout["table_size"]:
                raise BuildError(f"{src}: {table['name']} is {table['size']} bytes, not the "
                                 f"{layout['table_size']} of a {TABLE_TYPE}")
            found.add(next(t for t in FAMILY_TABLES if t in table["name"]))
            inside_table = [(offset - table["value"], names) for shndx, offset, names in stored
                            if shndx == table["shndx"]
                            and 0 <= offset - table["value"] < table["size"]]
            if not inside_table:
                raise BuildError(f"{src}: no function addresses found inside {table['name']} "
                                 "(relocations of another kind?): its slots cannot be resolved")
            for inside, names in inside_table:
                key = function_key(src, names, functions)
                if key is None:
                    raise BuildError(f"{src}: {table['name']}+{inside} holds "
                                     f"{names[0].lstrip('@')}, which the call graph lacks")
                by_offset.setdefault(inside, set()).add(key)
    missing = [t for t in FAMILY_TABLES if t not in found]
    if missing:
        raise BuildError("the family tables " + ", ".join(missing) + " are not in the image")
    return {slot: by_offset.get(offset, set()) for slot, offset in layout["offsets"].items()}


def strongly_connected(nodes, successors):
    """Tarjan's algorithm; returns a list of key lists."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]

    def visit(root):
        work = [(root, iter(successors(root)))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on_stack.add(root)
        while work:
            key, children = work[-1]
            advanced = False
            for child in children:
                if child not in index:
                    index[child] = low[child] = counter[0]
                    counter[0] += 1
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(successors(child))))
                    advanced = True
                    break
                if child in on_stack:
                    low[key] = min(low[key], index[child])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[key])
            if low[key] == index[key]:
                component = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    component.append(member)
                    if member == key:
                        break
                result.append(component)

    for key in nodes:
        if key not in index:
            visit(key)
    return result


class StackAnalysis:
    """Deepest path over the call graph whose edges are the direct calls, and,
    for each call through a table slot, one edge to every function either table
    holds in that slot (an unresolved indirect call: one edge to every stored
    function). Recursion, through either kind of edge, is one component of the
    graph, charged its frames times its depth bound."""

    def __init__(self, functions, slots, stored):
        self.functions = functions
        self.notes = []
        self.problems = []  # findings that fail the build
        self.edges = {}
        for key, fn in functions.items():
            edges = [(c, "call") for c in fn.calls]
            edges += [(t, f"table:{slot}") for _, slot in fn.table_calls
                      for t in sorted(slots.get(slot, ()))]
            if fn.unresolved:
                edges += [(t, "unresolved") for t in sorted(stored)]
            self.edges[key] = edges
        self.component_of = {}
        self.components = []
        for members in strongly_connected(functions, lambda k: [c for c, _ in self.edges[k]]):
            cid = len(self.components)
            for key in members:
                self.component_of[key] = cid
            self.components.append(members)
        self.components = [self._component(cid, m) for cid, m in enumerate(self.components)]
        self.memo = {}

    def _component(self, cid, members):
        fns = [self.functions[k] for k in members]
        recursive = len(members) > 1 or any(c == members[0] for c, _ in self.edges[members[0]])
        depth, reason = 1, ""
        if recursive:
            names = sorted(fn.name for fn in fns)
            bounds = [RECURSION_BOUNDS[base_name(n)] for n in names
                      if base_name(n) in RECURSION_BOUNDS]
            if bounds:
                depth, reason = max(bounds)
            else:
                self.problems.append(
                    "recursion without a known bound (" + ", ".join(names) + "): give its "
                    "bound in RECURSION_BOUNDS of firmware/build.py; it is counted once")
        frame = 0
        for fn in fns:
            if fn.frame is None:
                self.notes.append(f"no frame size for {fn.name} (no definition in the image)")
            elif "dynamic" in fn.qualifier and "bounded" not in fn.qualifier:
                self.notes.append(f"{fn.name} has an unbounded dynamic frame; "
                                  f"only its static part ({fn.frame} bytes) is counted")
            frame += fn.frame or 0
        calls = {}
        for key in members:
            for callee, how in self.edges[key]:
                target = self.component_of[callee]
                if target != cid and (target not in calls or how == "call"):
                    calls[target] = how
        return dict(name=" / ".join(fn.name for fn in fns), frame=frame, depth=depth,
                    reason=reason, recursive=recursive, calls=sorted(calls.items()))

    def deepest(self, key):
        """(bytes, path) of the deepest call path from `key`; path items are
        (name, bytes charged, how it was reached: entry, call, table:<slot>,
        unresolved)."""
        total, path = self._deepest(self.component_of[key])
        return total, [(path[0][0], path[0][1], "entry")] + path[1:]

    def _deepest(self, cid):
        # The components form a DAG, so this ends; the memo keeps it linear.
        if cid not in self.memo:
            comp = self.components[cid]
            best = (0, [])
            for callee, how in comp["calls"]:
                total, path = self._deepest(callee)
                if total > best[0]:
                    best = (total, [(path[0][0], path[0][1], how)] + path[1:])
            own = comp["frame"] * comp["depth"]
            label = comp["name"] + (f" x{comp['depth']}" if comp["recursive"] else "")
            self.memo[cid] = (own + best[0], [(label, own, "")] + best[1])
        return self.memo[cid]


# ---------------------------------------------------------------- report

def shown_path(path):
    return path.relative_to(ROOT) if path.is_relative_to(ROOT) else path


def report(image, elf, objects, args, setting, twin):
    """The footprint report's lines of the image of one family setting (its
    debug twin: `twin`), and the findings that fail the build."""
    code, constant, writable = section_sizes(elf)
    total = lambda secs: sum(s["size"] for s in secs)
    shown = shown_path(image)
    problems = []

    def breakdown(secs):
        # Inline functions sit in sections of their own (.text._Z...): shown together.
        groups = {}
        for sec in secs:
            name = re.sub(r"^(\.\w+)\._Z.*$", r"\1.<inline>", sec["name"])
            groups[name] = groups.get(name, 0) + sec["size"]
        return ", ".join(f"{name} {size}" for name, size in groups.items()) or "none"

    functions = read_call_graph(objects)
    if ENTRY not in functions or functions[ENTRY].frame is None:
        raise BuildError(f"no {ENTRY} in the call graph: the stack cannot be measured")
    table_fields = {slot for f in functions.values() for _, slot in f.table_calls}
    layout = probe_layout(args.cxx, args.out, build_defines(args, setting), table_fields)
    slots = table_slots(objects, functions, layout)
    stored = stored_function_keys(objects, functions)
    analysis = StackAnalysis(functions, slots, stored)
    problems += analysis.problems
    depth, path = analysis.deepest(ENTRY)
    recursion_on_path = [name for name, _, _ in path if " x" in name]
    unresolved_on_path = any(how == "unresolved" for _, _, how in path)

    figures = {"code + constant data": total(code) + total(constant),
               "writable data": total(writable), "stack": depth}

    def budget_column(figure):
        budget = BUDGETS[figure]
        value = figures[figure]
        if value > budget:
            problems.append(f"{figure} is {value} bytes, over its budget of {budget} bytes "
                            f"by {value - budget}" +
                            (f" ({breakdown(writable)})" if figure == "writable data" else "") +
                            " (budgets: BUDGETS in firmware/build.py)")
            verdict = f"budget {budget:6d}   OVER by {value - budget}"
        else:
            verdict = f"budget {budget:6d}   ok, {budget - value} to spare"
        goal = BUDGET_GOALS.get(figure)
        if goal is not None:
            verdict += (f"; goal {goal}: " +
                        (f"{value - goal} over" if value > goal else f"{goal - value} to spare"))
        return verdict

    floor = layout["state_size"] + layout["table_size"]
    estimate = []
    if recursion_on_path:
        estimate.append("bounded recursion")
    if unresolved_on_path:
        estimate.append("an unresolved indirect call")
    lines = [f"htfabric firmware image: {shown}",
             f"  i386 -Os, freestanding, no library; MSR access code {args.msr_access_code}, "
             f"{FAMILY_SETTING}={setting}",
             f"  debug twin {shown_path(twin)}: loaded sections and relocations identical;",
             f"  build settings in {SETTINGS_SECTION}, not loaded (no byte of the budget)",
             "",
             f"  code                  {total(code):7d} bytes   ({breakdown(code)})",
             f"  constant data         {total(constant):7d} bytes   ({breakdown(constant)})",
             f"  code + constant data  {figures['code + constant data']:7d} bytes   "
             + budget_column("code + constant data"),
             f"  writable data         {total(writable):7d} bytes   "
             + budget_column("writable data"),
             f"  stack                 {depth:7d} bytes   " + budget_column("stack"),
             f"      deepest call of {ENTRY}"
             + (f", with {' and '.join(estimate)} at its stated bound" if estimate else ", exact")
             + "; a host hook adds its own stack",
             f"      floor {floor} bytes: the {STATE_TYPE} ({layout['state_size']}) and the "
             f"family table ({layout['table_size']}) in {ENTRY}'s frame of "
             f"{functions[ENTRY].frame}"]
    lines += ["", "  deepest path (bytes charged, how entered):"]
    for name, own, how in path:
        lines.append(f"    {own:5d}  {name}" + (
            f"   [family table slot {how[6:]}]" if how.startswith("table:") else
            "   [unresolved indirect call]" if how == "unresolved" else ""))

    table_sites = [(f.key, loc, slot) for f in functions.values() for loc, slot in f.table_calls]
    hook_sites = sum(len(f.hook_calls) for f in functions.values())
    unresolved = sorted({f"{loc}: {what}" for f in functions.values()
                         for loc, what in f.unresolved})
    lines += ["", "  how the stack figure is made:",
              "    frame sizes from -fstack-usage (return address and outgoing arguments"
              " included),",
              "    summed along the call graph from -fcallgraph-info, deepest path taken;",
              f"    {len(table_sites)} call site(s) through the family table: each is matched, by"
              " caller and source location,",
              "      to the call in the compiler's final GIMPLE (-fdump-tree-optimized-lineno),"
              " which names the",
              f"      {TABLE_TYPE} field the called pointer was loaded from; the site is charged"
              " the deepest function",
              f"      that {' or '.join(FAMILY_TABLES)} holds in that slot (the relocations at"
              " the slot's",
              "      offset inside each table; offsets from the compiler's own layout). Per slot"
              " called:"]
    width = max((len(s) for s in slots), default=0)
    for slot in sorted(slots, key=lambda s: layout["offsets"][s]):
        held = sorted({functions[k].name for k in slots[slot]})
        lines.append(f"        +{layout['offsets'][slot]:<3d} {slot:<{width}}  "
                     + (", ".join(held) or "nothing (null in both tables)"))
    lines.append(f"    {hook_sites} host hook call site(s): charged nothing here; the hook's"
                 " own stack is the host's;")
    for name, (bound, why) in RECURSION_BOUNDS.items():
        if any(base_name(f.name) == name for f in functions.values() if f.frame):
            lines.append(f"    recursion of {name}: {bound} frames ({why}).")
    if unresolved:
        lines.append("    indirect calls whose pointer is not a table slot or a hook, charged"
                     " the deepest of the")
        lines.append(f"      {len(stored)} functions whose address the image stores (an"
                     " estimate):")
        lines += [f"      {u}" for u in unresolved]
    if analysis.notes:
        lines.append("  notes:")
        lines += [f"    {n}" for n in sorted(set(analysis.notes))]
    return lines, problems


def build_setting(args, setting, shared):
    """Builds the image of one family setting and its debug twin. `shared`:
    the objects of the other sources, (image's, twin's), compiled once.
    Returns (image, elf, objects, twin, problems)."""
    defines = build_defines(args, setting)
    key_dir = f"obj-family-setting-{setting}"
    objects = shared[0] + compile_all(args.cxx, args.out, defines, args.jobs,
                                      only=[FAMILY_SETTING_SOURCE], obj_dir=key_dir)
    twin_objects = shared[1] + compile_all(args.cxx, args.out, defines, args.jobs,
                                           only=[FAMILY_SETTING_SOURCE],
                                           obj_dir=key_dir + DEBUG_SUFFIX, debug=True)
    settings = settings_text(args.msr_access_code, setting)
    name = IMAGE_NAMES[setting]
    image, problems = link(objects, args.out, name, settings)
    twin, twin_problems = link(twin_objects, args.out, name + DEBUG_SUFFIX, settings)
    elf = Elf32(image)
    problems += twin_problems + check_image(elf)
    problems += [f"{twin.name}: {p}" for p in loaded_differences(elf, Elf32(twin))]
    if not any(sec["name"].startswith(".debug_info") for sec in Elf32(twin).sections):
        problems.append(f"{twin.name}: no debug information")
    return image, elf, objects, twin, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", default=str(ROOT / "build-firmware"),
                        help="output directory (default: build-firmware)")
    parser.add_argument("--msr-access-code",
                        default=os.environ.get("HTFABRIC_MSR_ACCESS_CODE",
                                               DEFAULT_MSR_ACCESS_CODE),
                        help="the access code placed in EDI before RDMSR")
    parser.add_argument("--cxx", default="g++", help="the compiler (default: g++)")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    args = parser.parse_args()
    if not re.fullmatch(r"(0[xX][0-9a-fA-F]{1,8}|[0-9]+)", args.msr_access_code):
        print(f"firmware: the MSR access code must be a 32-bit number, not "
              f"'{args.msr_access_code}'", file=sys.stderr)
        return 2
    out = Path(args.out).resolve()
    out.mkdir(parents=True, exist_ok=True)
    args.out = out
    problems, lines = [], []
    try:
        write_version_header(out)
        # Every source but the family key is the same under both settings
        # (it does not read the setting): compiled once, for the image and
        # for the twin.
        common = [src for src in sources() if src != FAMILY_SETTING_SOURCE]
        shared_defines = build_defines(args, FAMILY_SETTINGS[0])
        shared = (compile_all(args.cxx, out, shared_defines, args.jobs, only=common),
                  compile_all(args.cxx, out, shared_defines, args.jobs, only=common,
                              obj_dir="obj" + DEBUG_SUFFIX, debug=True))
        for setting in FAMILY_SETTINGS:
            image, elf, objects, twin, built = build_setting(args, setting, shared)
            setting_lines, budget_problems = report(image, elf, objects, args, setting, twin)
            problems += built + [f"{image.name}: {p}" for p in budget_problems]
            lines += ([""] if lines else []) + setting_lines
    except BuildError as error:
        print(f"firmware: FAILED: {error}", file=sys.stderr)
        return 1
    text = "\n".join(lines) + "\n"
    (out / "footprint.txt").write_text(text)
    sys.stdout.write(text)
    if problems:
        for problem in problems:
            print(f"firmware: FAILED: {problem}", file=sys.stderr)
        return 1
    print(f"firmware: OK ({len(sources())} sources, "
          f"{2 * len(FAMILY_SETTINGS)} objects: " +
          ", ".join(f"{IMAGE_NAMES[s]}{d}.o" for s in FAMILY_SETTINGS
                    for d in ("", DEBUG_SUFFIX)) + ")")
    return 0


if __name__ == "__main__":
    sys.exit(main())
