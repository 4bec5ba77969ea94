#!/usr/bin/env python3
"""Runs every console transcript of README.md and docs/*.md and compares what
the tool prints with what the page shows, so that an example cannot drift.

A transcript is a ```console block: lines starting with "$ " are commands,
the lines after each up to the next command are its output (standard output
and standard error, in order). Each page's transcripts run in one fresh
directory, in order, holding the sample archive as client_portal.dat, with
the tool first on PATH.

    docs_examples_check.py QUELLMOOR_DAT MAKE_SAMPLE_ARCHIVE SOURCE_ROOT
"""

import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path


def transcripts(text: str):
    """[(command, expected output)] of every console block, in order."""
    out = []
    for block in re.findall(r"^```console\n(.*?)^```", text, re.S | re.M):
        for step in re.split(r"^\$ ", block, flags=re.M)[1:]:
            command, _, output = step.partition("\n")
            out.append((command, output))
    return out


def main() -> int:
    tool, make_sample, root = (Path(a).resolve() for a in sys.argv[1:4])
    pages = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    failures = 0
    checked = 0
    for page in pages:
        steps = transcripts(page.read_text())
        if not steps:
            continue
        with tempfile.TemporaryDirectory() as work:
            subprocess.run([str(make_sample), str(Path(work) / "client_portal.dat")], check=True)
            env = dict(os.environ, PATH=f"{tool.parent}{os.pathsep}{os.environ.get('PATH', '')}")
            for command, expected in steps:
                checked += 1
                got = subprocess.run(["sh", "-c", command + " 2>&1"], cwd=work, env=env,
                                     stdout=subprocess.PIPE, text=True, errors="replace").stdout
                if got != expected:
                    failures += 1
                    print(f"{page.relative_to(root)}: $ {command}\n--- shown\n{expected}"
                          f"--- printed\n{got}---", file=sys.stderr)
    if checked == 0:
        print("no console transcript found", file=sys.stderr)
        return 1
    print(f"{checked} commands of the docs' transcripts print what the docs show"
          if failures == 0 else f"{failures} of {checked} commands print otherwise")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
