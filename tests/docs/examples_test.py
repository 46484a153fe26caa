#!/usr/bin/env python3
"""Runs the marked examples of the docs and compares their output.

  examples_test.py [--change-a-word] PROGRAM FIXTURE DOC...

An example is a fenced block right after a marker line: "<!-- checked
example -->" in Markdown, "; checked example" in scdoc (both invisible to
the reader). In the block, a line "$ COMMAND" is run and the lines after it,
up to the next "$ " line or the block's end, are its expected output
(standard output and standard error together). The commands of one block run
in one bash, in a fresh copy of FIXTURE, with "orvane-provision" being
PROGRAM; "echo $?" shows the exit code of the command before it.

Texts that differ from run to run are masked on both sides: the copy's path
reads "<dir>".

Prints one line per mismatch and exits 1, or prints one OK line and exits 0.
With --change-a-word, the first word of the first expected output is changed
before the comparison: the run must then fail, which shows that a doc that
drifts from the program is caught.
"""

import os
import shutil
import subprocess
import sys
import tempfile

MARKERS = ("<!-- checked example -->", "; checked example")
SEPARATOR = "\x1e<<orvane-docs-example>>"


def examples(path):
    """(line number, [(command, expected output)]) of each marked block."""
    with open(path, encoding="utf-8") as f:
        lines = f.read().split("\n")
    found = []
    i = 0
    while i < len(lines):
        if lines[i].strip() not in MARKERS:
            i += 1
            continue
        start = i + 1
        while start < len(lines) and not lines[start].strip():
            start += 1
        if start >= len(lines) or not lines[start].startswith("```"):
            raise SystemExit(f"{path}:{i + 1}: a marker must come right before a fenced block")
        end = start + 1
        while end < len(lines) and not lines[end].startswith("```"):
            end += 1
        steps = []
        for line in lines[start + 1:end]:
            if line.startswith("$ "):
                steps.append([line[2:], []])
            elif steps:
                steps[-1][1].append(line)
            elif line.strip():
                raise SystemExit(f"{path}:{start + 1}: a checked block must start with a '$ ' line")
        if not steps:
            raise SystemExit(f"{path}:{start + 1}: a checked block needs a command")
        found.append((start + 1, [(cmd, "\n".join(out)) for cmd, out in steps]))
        i = end + 1
    return found


def run_block(program, fixture, steps):
    """The output of each command of the block, masked."""
    work = tempfile.mkdtemp(prefix="orvane-docs-")
    try:
        copy = os.path.join(work, "example")
        shutil.copytree(fixture, copy)
        for root, _, files in os.walk(copy):
            for name in files:
                os.chmod(os.path.join(root, name), 0o600)
        bindir = os.path.join(work, "bin")
        os.mkdir(bindir)
        os.symlink(os.path.abspath(program), os.path.join(bindir, "orvane-provision"))
        script = ""
        for cmd, _ in steps:
            script += f"{cmd}\n__rc=$?\nprintf '%s\\n' '{SEPARATOR}'\n(exit $__rc)\n"
        env = {
            "PATH": bindir + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"),
            "TERM": "dumb",
            "LANG": "C.UTF-8",
            "HOME": copy,
        }
        result = subprocess.run(["bash", "-c", script], cwd=copy, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=60, check=False)
        text = result.stdout.decode("utf-8", "replace").replace(copy, "<dir>")
        outputs = text.split(SEPARATOR + "\n")
        return [o[:-1] if o.endswith("\n") else o for o in outputs[:len(steps)]]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def change_a_word(text):
    words = text.split(" ", 1)
    return " ".join([words[0] + "s"] + words[1:])


def main():
    args = sys.argv[1:]
    change = bool(args) and args[0] == "--change-a-word"
    if change:
        args = args[1:]
    if len(args) < 3:
        raise SystemExit(__doc__)
    program, fixture, docs = args[0], args[1], args[2:]
    failures = 0
    count = 0
    for doc in docs:
        for line, steps in examples(doc):
            if change:
                steps[0] = (steps[0][0], change_a_word(steps[0][1]))
                change = False
            got = run_block(program, fixture, steps)
            for (cmd, want), have in zip(steps, got):
                count += 1
                if have != want:
                    failures += 1
                    print(f"{doc}:{line}: $ {cmd}\n--- the doc says\n{want}\n--- the program says\n{have}\n")
    if failures:
        print(f"{failures} of {count} example commands do not match their docs")
        return 1
    if count == 0:
        print("no checked example found")
        return 1
    print(f"OK: {count} example commands match their docs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
