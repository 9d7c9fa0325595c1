#!/usr/bin/env python3
"""Builds the firmware image of the module and reports its footprint.

The image is one i386 relocatable object, htfabric.o, that a host firmware
links: every module source, the x86 platform backend and the layout checks,
compiled freestanding and linked with no C or C++ library. Its only global
symbol is fabric_init.

The build fails when the image
  - needs any symbol from outside (the host links it with nothing else),
  - holds writable data (.data, .bss, common symbols): the module keeps all
    its state in the caller's frame,
  - holds constructor or destructor tables, which nothing would run,
  - lacks fabric_init.

The footprint report gives code, constant data and writable data in bytes, and
the deepest stack that a call of fabric_init can use. The stack figure is
worked out from the compiler's per-function frame sizes (-fstack-usage) over
the call graph that it writes (-fcallgraph-info), taking the deepest path:
  - calls through a FamilyOps slot are charged the deepest address-taken
    function of the image that is not already on the path (an estimate: the
    graph does not say which operation a slot holds);
  - calls of a host hook are charged nothing: the hook runs on the host's own
    code and stack, which the host adds;
  - recursion is charged its stated depth bound (RECURSION_BOUNDS); recursion
    without a known bound is counted once and flagged.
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

# The deepest a recursive function can go, in calls, and why.
RECURSION_BOUNDS = {
    "find_isomorphism": (9, "one call per template node plus the final one, N + 1 <= 9"),
    "open_route_to_node": (8, "one call per node on a discovery path of at most 8 nodes"),
}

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
    "-Wall", "-Wextra", "-Wpedantic", "-Wshadow", "-Wconversion", "-Wsign-conversion", "-Werror",
    "-fstack-usage", "-fcallgraph-info=su",
]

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
        self.symbols = self._read_symbols()

    def _string(self, strtab, offset):
        start = strtab["offset"] + offset
        end = self.data.index(b"\0", start)
        return self.data[start:end].decode()

    def _read_symbols(self):
        symbols = []
        for sec in self.sections:
            if sec["type"] != SHT_SYMTAB:
                continue
            strtab = self.sections[sec["link"]]
            for i in range(sec["size"] // 16):
                name, value, size, info, _other, shndx = \
                    struct.unpack_from("<IIIBBH", self.data, sec["offset"] + 16 * i)
                symbols.append(dict(name=self._string(strtab, name), value=value, size=size,
                                    type=info & 0xF, bind=info >> 4, shndx=shndx))
        return symbols

    def function_addresses_taken(self):
        """Functions whose address is stored somewhere (R_386_32 relocations): the
        candidates for a call through a function pointer."""
        functions_at = {}
        for sym in self.symbols:
            if sym["type"] == STT_FUNC and sym["shndx"] not in (SHN_UNDEF, SHN_ABS, SHN_COMMON):
                functions_at.setdefault((sym["shndx"], sym["value"]), sym)
        taken = []
        for sec in self.sections:
            if sec["type"] != SHT_REL:
                continue
            symtab = sec["link"]
            target = self.sections[sec["info"]]
            syms = self._symbols_of(symtab)
            for i in range(sec["size"] // 8):
                r_offset, r_info = struct.unpack_from("<II", self.data, sec["offset"] + 8 * i)
                if r_info & 0xFF != R_386_32:
                    continue
                sym = syms[r_info >> 8]
                if sym["type"] == STT_FUNC:
                    taken.append(sym)
                elif sym["type"] == STT_SECTION and target["type"] != SHT_NOBITS:
                    (addend,) = struct.unpack_from("<I", self.data, target["offset"] + r_offset)
                    func = functions_at.get((sym["shndx"], sym["value"] + addend))
                    if func:
                        taken.append(func)
        return taken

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


# ---------------------------------------------------------------- compile and link

def sources():
    found = []
    for directory in MODULE_DIRS:
        found += sorted(p.relative_to(ROOT).as_posix() for p in (ROOT / directory).glob("*.cpp"))
    return found + IMAGE_SOURCES


def compile_all(cxx, out, msr_access_code, jobs):
    objects = []
    commands = []
    for src in sources():
        obj = out / "obj" / (src[:-len(".cpp")] + ".o")
        obj.parent.mkdir(parents=True, exist_ok=True)
        for stale in (obj, obj.with_suffix(".su"), obj.with_suffix(".ci")):
            stale.unlink(missing_ok=True)
        commands.append((src, [cxx, *CXXFLAGS, f"-DHTFABRIC_MSR_ACCESS_CODE={msr_access_code}",
                               "-Iinclude", "-Isrc", "-c", src, "-o", str(obj)]))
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


def link(objects, out):
    combined = out / "htfabric-combined.o"
    image = out / "htfabric.o"
    run_tool(["ld", "-m", "elf_i386", "-r", "-o", str(combined), *[str(o) for _, o in objects]])
    # Only the entry stays global, so the image cannot clash with the host's own symbols.
    run_tool(["objcopy", f"--keep-global-symbol={ENTRY}", str(combined), str(image)])
    return image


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
    writable = [(s["name"], s["size"]) for s in elf.sections
                if s["flags"] & SHF_ALLOC and s["flags"] & SHF_WRITE and s["size"]]
    if writable:
        problems.append("the image has writable data (the module may keep no state): " +
                        ", ".join(f"{n} ({size} bytes)" for n, size in writable))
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


# ---------------------------------------------------------------- stack depth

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
        self.table_calls = []  # source locations of calls through a FamilyOps slot
        self.hook_calls = []  # source locations of calls of a host hook
        self.other_indirect = []  # (location, callee expression) not recognised


def short_name(signature):
    """'void htfabric::run_link_phase(htfabric::FabricState*)' -> 'run_link_phase'."""
    head = signature.split("(", 1)[0]
    head = head.rsplit(" ", 1)[-1]
    clone = re.search(r"\[clone ([^\]]+)\]", signature)
    name = head.replace("htfabric::", "")
    return name + (clone.group(1) if clone else "")


def base_name(name):
    return name.split(".", 1)[0].rsplit("::", 1)[-1]


def family_slots():
    header = ROOT / "src/family/family_ops.h"
    if not header.exists():
        return set()
    return set(re.findall(r"\(\s*\*\s*(\w+)\s*\)\s*\(", header.read_text()))


def callee_expression(location):
    """The name just before the '(' that a call's location points at. A local
    pointer that was loaded from a hook field, or declared with a hook type,
    stands for that hook: its name is returned as 'hook_' + name."""
    try:
        path, line, col = location.rsplit(":", 2)
        lines = (ROOT / path).read_text().splitlines()
        number = int(line) - 1
        text = lines[number][:int(col) - 1]
    except (ValueError, IndexError, OSError):
        return ""
    match = re.search(r"([A-Za-z_]\w*)\s*\)?\s*$", text)
    if not match:
        return ""
    name = match.group(1)
    before = "\n".join(lines[max(0, number - 30):number]) + "\n" + text
    loaded = rf"\bHook\w*\s+(?:const\s+)?{name}\b|\b{name}\s*=\s*[^;]*\bhook_\w+\s*;"
    if not name.startswith("hook_") and re.search(loaded, before):
        return "hook_" + name
    return name


def read_call_graph(objects):
    functions = {}
    slots = family_slots()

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

    for _, obj in objects:
        ci = obj.with_suffix(".ci")
        if not ci.exists():
            continue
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
            if edge:
                source, target, location = edge.groups()
                caller = function(source)
                if target != INDIRECT:
                    caller.calls.append(target)
                    function(target)
                    continue
                callee = callee_expression(location or "")
                if callee.startswith("hook_"):
                    caller.hook_calls.append(location)
                elif callee in slots:
                    caller.table_calls.append(location)
                else:
                    caller.table_calls.append(location)
                    caller.other_indirect.append((location, callee or "?"))
    resolve_aliases()
    return functions


def address_taken(objects, functions):
    """Keys (call-graph titles) of the functions whose address the image stores."""
    keys = set()
    for src, obj in objects:
        for sym in Elf32(obj).function_addresses_taken():
            local = f"{src}:{sym['name']}"
            if local in functions:
                keys.add(local)
            elif sym["name"] in functions:
                keys.add(sym["name"])
    return keys


def strongly_connected(functions):
    """Tarjan's algorithm over the direct calls; returns a list of key lists."""
    index, low, on_stack, stack, result = {}, {}, set(), [], []
    counter = [0]

    def visit(root):
        work = [(root, iter(functions[root].calls))]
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
                    work.append((child, iter(functions[child].calls)))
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

    for key in functions:
        if key not in index:
            visit(key)
    return result


class StackAnalysis:
    BUDGET = 2_000_000

    def __init__(self, functions, taken):
        self.functions = functions
        self.notes = []
        self.problems = []  # findings that fail the build
        self.component_of = {}
        self.components = []
        for members in strongly_connected(functions):
            cid = len(self.components)
            for key in members:
                self.component_of[key] = cid
            self.components.append(self._component(cid, members))
        self.table_targets = sorted({self.component_of[k] for k in taken})
        self.target_set = frozenset(self.table_targets)
        self.work = 0
        self.memo = {}
        self.reaches_table_call = {}

    def _component(self, cid, members):
        fns = [self.functions[k] for k in members]
        recursive = len(members) > 1 or members[0] in fns[0].calls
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
        calls = sorted({self.component_of.get(c, c) for fn in fns for c in fn.calls} - {cid},
                       key=str)
        return dict(members=members, name=" / ".join(fn.name for fn in fns), frame=frame,
                    depth=depth, reason=reason, recursive=recursive, calls=calls,
                    table_call=any(fn.table_calls for fn in fns))

    def deepest(self, key):
        """(bytes, path) of the deepest call path from `key`; path items are
        (name, bytes charged, how it was reached)."""
        return self._deepest(self.component_of[key], frozenset(), "entry")

    def _deepest(self, cid, on_path, how):
        result = self._deepest_from(cid, on_path)
        (name, own, _), rest = result[1][0], result[1][1:]
        return result[0], [(name, own, how)] + rest

    def _deepest_from(self, cid, on_path):
        self.work += 1
        if self.work > self.BUDGET:
            raise BuildError("the call graph is too large for the stack analysis")
        comp = self.components[cid]
        # Only the table targets already on the path change what lies below.
        path_key = on_path & self.target_set if self._reaches_table_call(cid) else frozenset()
        if (cid, path_key) in self.memo:
            return self.memo[(cid, path_key)]
        inner = on_path | {cid}
        best = (0, [])
        for callee in comp["calls"]:
            candidate = self._deepest(callee, inner, "call")
            if candidate[0] > best[0]:
                best = candidate
        if comp["table_call"]:
            for target in self.table_targets:
                if target in inner:
                    continue
                candidate = self._deepest(target, inner, "table")
                if candidate[0] > best[0]:
                    best = candidate
        own = comp["frame"] * comp["depth"]
        label = comp["name"] + (f" x{comp['depth']}" if comp["recursive"] else "")
        result = (own + best[0], [(label, own, "")] + best[1])
        self.memo[(cid, path_key)] = result
        return result

    def _reaches_table_call(self, cid):
        # The components form a DAG over the direct calls, so this ends.
        if cid not in self.reaches_table_call:
            comp = self.components[cid]
            self.reaches_table_call[cid] = comp["table_call"] or any(
                self._reaches_table_call(c) for c in comp["calls"])
        return self.reaches_table_call[cid]


# ---------------------------------------------------------------- report

def report(image, elf, objects, args):
    code, constant, writable = section_sizes(elf)
    total = lambda secs: sum(s["size"] for s in secs)
    shown = image.relative_to(ROOT) if image.is_relative_to(ROOT) else image
    lines = [f"htfabric firmware image: {shown}",
             f"  i386, freestanding, no library; MSR access code {args.msr_access_code}",
             ""]

    def breakdown(secs):
        # Inline functions sit in sections of their own (.text._Z...): shown together.
        groups = {}
        for sec in secs:
            name = re.sub(r"^(\.\w+)\._Z.*$", r"\1.<inline>", sec["name"])
            groups[name] = groups.get(name, 0) + sec["size"]
        return ", ".join(f"{name} {size}" for name, size in groups.items()) or "none"

    lines += [f"  code            {total(code):7d} bytes   ({breakdown(code)})",
              f"  constant data   {total(constant):7d} bytes   ({breakdown(constant)})",
              f"  writable data   {total(writable):7d} bytes   ({breakdown(writable)})"]

    functions = read_call_graph(objects)
    if ENTRY not in functions or functions[ENTRY].frame is None:
        lines += ["  stack           n/a        (no fabric_init in the call graph)"]
        return lines, []
    taken = address_taken(objects, functions)
    analysis = StackAnalysis(functions, taken)
    depth, path = analysis.deepest(ENTRY)
    kinds = {how for _, _, how in path}
    table_sites = sum(len(f.table_calls) for f in functions.values())
    hook_sites = sum(len(f.hook_calls) for f in functions.values())
    recursion_on_path = [name for name, _, _ in path if " x" in name]
    estimate = "table" in kinds or recursion_on_path
    lines += [f"  stack           {depth:7d} bytes   deepest call of fabric_init"
              f"{' (estimate, see below)' if estimate else ''}, plus the deepest host hook",
              "", "  deepest path (bytes charged, how entered):"]
    for name, own, how in path:
        lines.append(f"    {own:5d}  {name}" + ("   [through the family table]"
                                                 if how == "table" else ""))
    lines += ["", "  how the stack figure is made:",
              "    frame sizes from -fstack-usage (return address and outgoing arguments"
              " included),",
              "    summed along the call graph from -fcallgraph-info, deepest path taken;",
              f"    {table_sites} call site(s) through the family table: charged the deepest of the"
              f" {len(taken)} address-taken",
              "      functions not already on the path (estimate: the graph does not tell"
              " which operation a slot holds);",
              f"    {hook_sites} host hook call site(s): charged nothing here; the hook's own"
              " stack is the host's;"]
    for name, (bound, why) in RECURSION_BOUNDS.items():
        present = any(base_name(f.name) == name for f in functions.values() if f.frame)
        if present:
            lines.append(f"    recursion of {name}: {bound} frames ({why}).")
    others = sorted({f"{callee} at {loc}" for f in functions.values()
                     for loc, callee in f.other_indirect})
    if others:
        lines.append("    indirect calls not recognised as a table slot or a hook, charged as"
                     " table calls:")
        lines += [f"      {o}" for o in others]
    if analysis.notes:
        lines.append("  notes:")
        lines += [f"    {n}" for n in sorted(set(analysis.notes))]
    return lines, analysis.problems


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
    try:
        objects = compile_all(args.cxx, out, args.msr_access_code, args.jobs)
        image = link(objects, out)
        elf = Elf32(image)
        problems = check_image(elf)
        lines, stack_problems = report(image, elf, objects, args)
        problems += stack_problems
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
    print(f"firmware: OK ({len(objects)} sources)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
