"""What editors and help() see: a docstring on every public name, and type
stubs that name exactly what the package defines."""

import ast
import inspect
from pathlib import Path

import quellmoor_dat as qd

STUBS = Path(qd.__file__).with_name("__init__.pyi")


def public_members(cls):
    return {name for name in vars(cls) if not name.startswith("_")}


def test_every_public_name_has_a_docstring():
    undocumented = []
    for name in qd.__all__:
        obj = getattr(qd, name)
        if not inspect.getdoc(obj):
            undocumented.append(name)
        if inspect.isclass(obj) and not issubclass(obj, BaseException):
            undocumented += [
                f"{name}.{member}"
                for member in public_members(obj)
                if not inspect.getdoc(getattr(obj, member))
            ]
    assert undocumented == []


def test_stubs_match_the_package():
    tree = ast.parse(STUBS.read_text())
    stubbed = {
        node.name: node
        for node in tree.body
        if isinstance(node, (ast.ClassDef, ast.FunctionDef))
    }
    assert set(stubbed) == set(qd.__all__)
    for name, node in stubbed.items():
        obj = getattr(qd, name)
        if isinstance(node, ast.ClassDef) and not issubclass(obj, BaseException):
            members = {m.name for m in node.body if isinstance(m, ast.FunctionDef)}
            members |= {m.target.id for m in node.body if isinstance(m, ast.AnnAssign)}
            assert {m for m in members if not m.startswith("_")} == public_members(obj), name
