"""Every Python example of README.md and docs/ runs as the page shows it,
so that an example cannot drift from the package.

A page's ```python blocks run in order in one namespace, in a fresh
directory holding the sample archive as client_portal.dat (the examples'
name for it), so that a later block may use what an earlier one made.
"""

import os
import re
import shutil

import pytest

from conftest import SOURCE_ROOT

PAGES = [SOURCE_ROOT / "README.md", *sorted((SOURCE_ROOT / "docs").glob("*.md"))]


def python_blocks(text):
    return re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)


PAGES_WITH_PYTHON = [p for p in PAGES if python_blocks(p.read_text())]


def test_the_docs_hold_python_examples():
    # Moving the examples elsewhere must not leave this suite running nothing.
    assert PAGES_WITH_PYTHON, "no ```python block in README.md or docs/"


@pytest.mark.parametrize("page", PAGES_WITH_PYTHON, ids=lambda p: p.name)
def test_every_python_example_runs(page, sample_path, tmp_path, monkeypatch):
    shutil.copyfile(sample_path, tmp_path / "client_portal.dat")
    monkeypatch.chdir(tmp_path)
    namespace = {"__name__": "__docs__"}
    for number, block in enumerate(python_blocks(page.read_text()), 1):
        code = compile(block, f"{page.name}, python block {number}", "exec")
        exec(code, namespace)  # noqa: S102 - the examples are the project's own
    assert os.path.exists("client_portal.dat")
