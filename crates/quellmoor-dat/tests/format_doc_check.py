#!/usr/bin/env python3
"""Holds docs/format.md to the code: every `code: PATH SYMBOL` line must name
a file that defines or declares SYMBOL, and every `test: Suite.Name` a test
that one of the given test programs lists.

    format_doc_check.py REPO_ROOT TEST_PROGRAM...
"""
import re
import subprocess
import sys
from pathlib import Path

REF = re.compile(r"^code: (\S+) (\S+) · test: (\w+\.\w+)\s*$")


def listed_tests(programs):
    names = set()
    for program in programs:
        out = subprocess.run([program, "--gtest_list_tests"], check=True,
                             capture_output=True, text=True).stdout
        suite = None
        for line in out.splitlines():
            if not line.startswith(" "):
                suite = line.strip().rstrip(".").split("/")[-1]
            elif suite:
                names.add(f"{suite}.{line.split()[0].split('/')[0]}")
    return names


def main():
    root = Path(sys.argv[1])
    tests = listed_tests(sys.argv[2:])
    doc = root / "docs" / "format.md"
    problems, refs = [], 0
    for number, line in enumerate(doc.read_text(encoding="utf-8").splitlines(), 1):
        if not line.startswith("code: "):
            continue
        match = REF.match(line)
        if not match:
            problems.append(f"format.md:{number}: not 'code: PATH SYMBOL · test: Suite.Name'")
            continue
        refs += 1
        path, symbol, test = match.groups()
        source = root / path
        if not source.is_file():
            problems.append(f"format.md:{number}: {path} does not exist")
        else:
            text = source.read_text(encoding="utf-8")
            for part in symbol.split("::"):
                if not re.search(r"\b" + re.escape(part) + r"\b", text):
                    problems.append(f"format.md:{number}: {path} holds no {part}")
        if test not in tests:
            problems.append(f"format.md:{number}: no test {test}")
    if refs == 0:
        problems.append("format.md names no code")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
