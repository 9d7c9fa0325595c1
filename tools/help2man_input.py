#!/usr/bin/env python3
"""Runs htfabric-sim with the given arguments and prints its output as help2man
reads a synopsis: the usage lines of each form joined into one line, the first
after "Usage:", the others after "or:". Everything else passes unchanged, so
that the man pages say what --help says.

  help2man_input.py [--page NAME] TOOL ARGUMENT...

--page NAME: the page of one command ("htfabric-sim-run"): the version line
names the page, which help2man takes for the page's title and NAME."""

import subprocess
import sys


def synopsis(text):
    paragraphs = text.split("\n\n")
    for i, paragraph in enumerate(paragraphs):
        if paragraph.startswith("Usage:"):
            paragraphs[i] = usage(paragraph)
            break
    return "\n\n".join(paragraphs)


def usage(paragraph):
    lines = paragraph.split("\n")
    forms = []
    for line in [lines[0][len("Usage:"):]] + lines[1:]:
        line = line.strip()
        if not line:
            continue
        if line.startswith("htfabric-sim") or not forms:
            forms.append(line)
        else:
            forms[-1] += " " + line  # a usage that goes on under its command
    return "\n".join([f"Usage: {forms[0]}"] + [f"   or: {f}" for f in forms[1:]])


def main():
    args = sys.argv[1:]
    page = None
    if args[:1] == ["--page"]:
        page, args = args[1], args[2:]
    proc = subprocess.run(args, capture_output=True, text=True)
    out = proc.stdout
    if page and args[-1] == "--version":
        out = out.replace("htfabric-sim ", page + " ", 1)  # "htfabric-sim 1.0.0"
    sys.stdout.write(synopsis(out))
    sys.stderr.write(proc.stderr)
    return proc.returncode


if __name__ == "__main__":
    sys.exit(main())
