#!/usr/bin/env python3
"""Builds and runs the C and C++ examples of README.md and docs/*.md against
an installed library, so that an example cannot drift from the interface.

A page's ```c blocks, in order, make one program, and its ```cpp blocks
another: their #include lines go to the top, the rest becomes the body of
main(), which returns 0 when it runs off the end (an example's own
`return 1` says it failed). C++ examples may call fail(text), which prints
the text and returns 1. Each program is built with AddressSanitizer and runs
in a fresh directory holding the sample archive as client_portal.dat: it
must exit 0 and print nothing on standard error, where the examples report
what failed.

    docs_code_check.py SOURCE_ROOT SAMPLE_ARCHIVE "FLAGS"

FLAGS are the compiler and linker flags of the installed library
(pkg-config --cflags --libs quellmoor_dat, and an rpath).
"""

import re
import shlex
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

SANITIZE = ["-g", "-fsanitize=address,undefined", "-fno-omit-frame-pointer"]
LANGUAGES = {
    "c": ("cc", ["-std=c99", "-Wall", "-Wextra", "-pedantic", *SANITIZE], ".c",
          "#include <stdint.h>\n#include <stddef.h>\n", ""),
    "cpp": ("c++", ["-std=c++23", "-Wall", "-Wextra", *SANITIZE], ".cpp",
            "#include <cstdio>\n#include <string>\n",
            "static int fail(const std::string& text) {\n"
            "  std::fprintf(stderr, \"%s\\n\", text.c_str());\n  return 1;\n}\n"),
}


def program(blocks, prelude, helpers):
    includes, body = [], []
    for block in blocks:
        for line in block.splitlines():
            (includes if line.startswith("#include") else body).append(line)
    return (prelude + "\n".join(includes) + "\n" + helpers + "\nint main(void) {\n" +
            "\n".join("  " + line if line else line for line in body) + "\n  return 0;\n}\n")


def main() -> int:
    root, sample = Path(sys.argv[1]).resolve(), Path(sys.argv[2]).resolve()
    flags = shlex.split(sys.argv[3])
    pages = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    failures = built = 0
    for page in pages:
        text = page.read_text()
        for lang, (compiler, options, suffix, prelude, helpers) in LANGUAGES.items():
            blocks = re.findall(rf"^```{lang}\n(.*?)^```", text, re.S | re.M)
            if not blocks:
                continue
            built += 1
            name = f"{page.relative_to(root)} ({lang})"
            with tempfile.TemporaryDirectory() as work:
                source = Path(work) / ("example" + suffix)
                source.write_text(program(blocks, prelude, helpers))
                exe = Path(work) / "example"
                compiled = subprocess.run([compiler, *options, str(source), *flags, "-o", str(exe)],
                                          capture_output=True, text=True)
                if compiled.returncode != 0:
                    failures += 1
                    print(f"{name}: does not compile\n{compiled.stderr}")
                    continue
                shutil.copy(sample, Path(work) / "client_portal.dat")
                ran = subprocess.run([str(exe)], cwd=work, capture_output=True, text=True)
                if ran.returncode != 0 or ran.stderr:
                    failures += 1
                    print(f"{name}: exits {ran.returncode}\n{ran.stdout}{ran.stderr}")
    if built == 0:
        print("no C or C++ example found")
        return 1
    print(f"{built} example program(s) of the docs built and run, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
