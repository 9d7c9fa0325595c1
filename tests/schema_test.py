#!/usr/bin/python3
"""Holds the tool's machine-readable outputs to their JSON Schemas (schemas/).

For the built-in example, every example and every test machine: the run report
(--format json) and every line of the trace (--trace) of the host engine, and
of the image engine when an object is given; the diff (diff --format json) of
the machine's own simulated dump against its description, and of the real
board's dump. The schemas cannot say that the hex fields of a trace line spell
its numbers, so that is checked here. Then each schema must refuse a handful of
reports broken by hand (a field renamed, a number as a string, ...), so that a
schema loosened by mistake fails here too.

Needs python3-jsonschema (Debian); run with the interpreter that has it.
"""

import argparse
import copy
import glob
import json
import os
import subprocess
import sys
import tempfile

try:
    import jsonschema
except ImportError:
    sys.exit("schema_test: the jsonschema module is missing: install python3-jsonschema")


class Failures:
    def __init__(self):
        self.items = []

    def add(self, what, message):
        self.items.append(f"{what}: {message}")


def load_validator(path):
    with open(path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    return jsonschema.Draft202012Validator(schema)


def schema_errors(validator, document):
    return [
        f"{'/'.join(str(p) for p in e.absolute_path) or '(top)'}: {e.message[:300]}"
        for e in validator.iter_errors(document)
    ]


def tool(args, what, failures, ok_status=(0,)):
    result = subprocess.run(args, capture_output=True, text=True, check=False)
    if result.returncode not in ok_status:
        failures.add(what, f"exit status {result.returncode}: {result.stderr.strip()}")
        return None
    return result.stdout


def check_document(validator, text, what, failures):
    try:
        document = json.loads(text)
    except json.JSONDecodeError as e:
        failures.add(what, f"not JSON: {e}")
        return None
    for error in schema_errors(validator, document):
        failures.add(what, error)
    return document


def check_trace(validator, path, what, failures):
    lines = 0
    with open(path, encoding="utf-8") as f:
        for n, line in enumerate(f):
            lines += 1
            access = check_document(validator, line, f"{what} line {n + 1}", failures)
            if access is None:
                continue
            if access.get("seq") != n:
                failures.add(f"{what} line {n + 1}", f"seq is {access.get('seq')}, not {n}")
            # The hex strings spell the numbers beside them.
            for key, digits in (("address", 8), ("register", 3), ("value", 8)):
                number = access.get(key)
                if isinstance(number, int) and access.get(key + "_hex") != f"0x{number:0{digits}X}":
                    failures.add(f"{what} line {n + 1}",
                                 f"{key}_hex {access.get(key + '_hex')!r} is not {key} {number}")
    return lines


def run_machine(args, validators, source, engine_args, what, workdir, failures):
    """The report and the trace of one run; returns the report, or None."""
    trace = os.path.join(workdir, "trace.jsonl")
    command = [args.tool, "run"] + ([source] if source else []) + engine_args
    out = tool(command + ["--format", "json", "--trace", trace], what, failures)
    if out is None:
        return None
    report = check_document(validators["report"], out, f"{what} report", failures)
    lines = check_trace(validators["trace"], trace, f"{what} trace", failures)
    if report and isinstance(report.get("counts"), dict):
        counts = report["counts"]
        if lines != counts.get("config_reads", 0) + counts.get("config_writes", 0):
            failures.add(f"{what} trace", f"{lines} lines for {counts} accesses")
    return report


def check_diffs(args, validators, source, what, workdir, failures):
    """The machine's simulated dump, diffed against its description. Returns
    False when the diff refuses the pair: the dump holds only the nodes of the
    fabric, so a description with a socket outside it is not the dump's board."""
    dump = os.path.join(workdir, "machine.lspci")
    command = [args.tool, "run"] + ([source] if source else [])
    out = tool(command + ["--format", "lspci"], f"{what} lspci", failures)
    if out is None:
        return
    with open(dump, "w", encoding="utf-8") as f:
        f.write(out)
    board = ["--board", source] if source else []
    result = subprocess.run([args.tool, "diff", dump] + board + ["--format", "json"],
                            capture_output=True, text=True, check=False)
    if result.returncode == 2 and "not the nodes of" in result.stderr:
        return False
    if result.returncode not in (0, 1):
        failures.add(f"{what} diff", f"exit status {result.returncode}: {result.stderr.strip()}")
        return True
    check_document(validators["diff"], result.stdout, f"{what} diff", failures)
    return True


# Reports broken by hand: each schema must refuse every one of them.
def mutations(report, trace_line, diff):
    def rename(document, path, new_key):
        *parents, key = path
        for p in parents:
            document = document[p]
        document[new_key] = document.pop(key)

    def change(document, path, transform):
        *parents, key = path
        for p in parents:
            document = document[p]
        document[key] = transform(document[key])

    cases = [
        ("report", "a top-level field renamed", report, lambda d: rename(d, ["counts"], "count")),
        ("report", "a register value as a string", report,
         lambda d: change(d, ["sockets", 0, "routing", 0, "value"], str)),
        ("report", "a count as a string", report,
         lambda d: change(d, ["counts", "config_reads"], str)),
        ("report", "a field of a link end renamed", report,
         lambda d: rename(d, ["links", 0, "a", "width_in"], "width_rx")),
        ("report", "an unknown event class", report,
         lambda d: change(d, ["events", 0, "class_name"], lambda _: "NOTICE")),
        ("report", "an event's class and class name apart", report,
         lambda d: change(d, ["events", 0, "class"], lambda _: 2)),
        ("report", "an event field missing", report,
         lambda d: d["events"][0]["fields"].popitem()),
        ("report", "a field added", report, lambda d: d["check"].update(extra=True)),
        ("report", "a required field dropped", report, lambda d: d.pop("topology")),
        ("report", "the phases out of order", report, lambda d: d["phases"].reverse()),
        ("report", "a routing entry short", report, lambda d: d["sockets"][0]["routing"].pop()),
        ("report", "a version it does not describe", report,
         lambda d: change(d, ["version"], lambda _: 2)),
        ("trace", "a field renamed", trace_line, lambda d: rename(d, ["value"], "data")),
        ("trace", "a value as a string", trace_line, lambda d: change(d, ["value"], str)),
        ("trace", "a hex value in lower case", trace_line,
         lambda d: change(d, ["value_hex"], str.lower)),
        ("trace", "a register hex of the wrong width", trace_line,
         lambda d: change(d, ["register_hex"], lambda _: "0xFC")),
        ("trace", "an unknown operation", trace_line, lambda d: change(d, ["op"], lambda _: "rmw")),
        ("trace", "a node responder with a chain", trace_line,
         lambda d: d["responder"].update(chain=0)),
        ("diff", "a count as a string", diff, lambda d: change(d, ["compared"], str)),
        ("diff", "a field renamed", diff, lambda d: rename(d, ["not_compared"], "skipped")),
        ("diff", "an unknown phase", diff,
         lambda d: change(d, ["differences", 0, "phase"], lambda _: "reset phase")),
        ("diff", "agreeing with differences", diff, lambda d: change(d, ["agree"], lambda _: True)),
    ]
    for schema, name, document, mutate in cases:
        broken = copy.deepcopy(document)
        mutate(broken)
        yield schema, name, broken


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tool", required=True, help="the htfabric-sim to run")
    parser.add_argument("--schemas", required=True, help="the directory of the schemas")
    parser.add_argument("--machines", required=True, help="tests/machines")
    parser.add_argument("--examples", required=True, help="examples/")
    parser.add_argument("--board-dump", required=True, help="a real board's lspci dump")
    parser.add_argument("--image", help="the firmware object: also run the image engine")
    args = parser.parse_args()

    validators = {name: load_validator(os.path.join(args.schemas, f"{name}.schema.json"))
                  for name in ("report", "trace", "diff")}
    failures = Failures()
    # The descriptions the loader refuses (tests/machines/bad_*.yaml) have no report.
    sources = [None] + sorted(glob.glob(os.path.join(args.examples, "*.yaml"))) + sorted(
        p for p in glob.glob(os.path.join(args.machines, "*.yaml"))
        if not os.path.basename(p).startswith("bad_"))
    engines = [("host", ["--engine", "host"])]
    if args.image:
        engines.append(("image", ["--engine", "image", "--image", args.image]))

    reports = 0
    diffs = 0
    first_report = None
    with tempfile.TemporaryDirectory(prefix="schema_test.") as workdir:
        for source in sources:
            name = os.path.basename(source) if source else "the built-in example"
            for engine, engine_args in engines:
                report = run_machine(args, validators, source, engine_args, f"{name} ({engine})",
                                     workdir, failures)
                if report is not None:
                    reports += 1
                    first_report = first_report or report
            if check_diffs(args, validators, source, name, workdir, failures):
                diffs += 1
            elif not source or os.path.dirname(source) == os.path.normpath(args.examples):
                failures.add(f"{name} diff", "refused: the dump is not the description's board")
        # A run the module stops at once: the caller is not the boot processor.
        stopped = os.path.join(workdir, "stopped.yaml")
        example = tool([args.tool, "example"], "example", failures) or ""
        with open(stopped, "w", encoding="utf-8") as f:
            f.write(example.replace("boot_processor: true", "boot_processor: false"))
        report = run_machine(args, validators, stopped, [], "a run on another processor",
                             workdir, failures)
        if report is not None and report.get("stopped") is None:
            failures.add("a run on another processor", "the report does not say it stopped")

        # The real board's dump: the module stops at its family key (nothing
        # compared, exit status 3), and with the family key set, differs.
        out = tool([args.tool, "diff", args.board_dump, "--format", "json"], "board dump diff",
                   failures, ok_status=(3,))
        stopped_diff = out and check_document(validators["diff"], out, "board dump diff", failures)
        if stopped_diff and stopped_diff.get("nothing_compared") is None:
            failures.add("board dump diff", "compared registers of a board the module stops on")
        imported = tool([args.tool, "import", args.board_dump], "board dump import", failures) or ""
        board = os.path.join(workdir, "board.yaml")
        with open(board, "w", encoding="utf-8") as f:
            f.write(imported.replace("      F3xFC: 0x00000000", "      # F3xFC: 0x00000000").replace(
                "      # F3xFC: 0x00000F00", "      F3xFC: 0x00000F00"))
        out = tool([args.tool, "diff", args.board_dump, "--board", board, "--format", "json"],
                   "board dump diff with the family key set", failures, ok_status=(1,))
        diff = out and check_document(validators["diff"], out,
                                      "board dump diff with the family key set", failures)
        trace = os.path.join(workdir, "first.jsonl")
        tool([args.tool, "run", "--trace", trace, "--output", os.devnull], "trace", failures)
        with open(trace, encoding="utf-8") as f:
            trace_line = json.loads(f.readline())

    if diff and not diff.get("differences"):
        failures.add("board dump diff", "no differences to break the schema with")
    # The broken documents are made from valid ones.
    if first_report and diff and not failures.items:
        for schema, name, broken in mutations(first_report, trace_line, diff):
            if not schema_errors(validators[schema], broken):
                failures.add(f"the {schema} schema", f"accepts a document with {name}")

    print(f"schema_test: {len(sources)} descriptions and a stopped run: {reports} reports with "
          f"their traces (engines: {', '.join(e for e, _ in engines)}), {diffs} diffs of the "
          f"machines' own dumps and 2 of a real board's")
    if failures.items:
        for f in failures.items[:200]:
            print(f"FAIL {f}")
        print(f"schema_test: {len(failures.items)} failures")
        return 1
    print("schema_test: every output matches its schema")
    return 0


if __name__ == "__main__":
    sys.exit(main())
