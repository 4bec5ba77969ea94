"""What editors and help() see: a docstring on every public name, and type
stubs that name exactly what the package defines."""

import ast
import inspect
from pathlib import Path

import quellmoor_dat as qd

STUBS = Path(qd.__file__).with_name("__init__.pyi")


def public_members(cls):
    """The public names a class of the package defines or inherits from
    another of the package's classes."""
    return {
        name
        for klass in cls.__mro__
        if klass.__module__.startswith("quellmoor_dat")
        for name in vars(klass)
        if not name.startswith("_")
    }


# What a class defines that is no name a user calls or reads.
NOT_API = {"__module__", "__dict__", "__weakref__", "__slots__", "__doc__", "__annotations__",
           "__qualname__", "_fields", "__hash__", "__match_args__", "n_fields",
           "n_sequence_fields", "n_unnamed_fields"}


def documented(name, obj):
    """Whether `obj` has a docstring of its own: more than the signature
    line pybind11 writes for every function."""
    doc = inspect.getdoc(obj) or ""
    lines = [line for line in doc.splitlines() if line.strip()]
    lines = [line for line in lines if not line.startswith(f"{name}(")]
    return bool(lines)


def test_every_public_name_has_a_docstring():
    undocumented = [name for name in ("quellmoor_dat",) if not qd.__doc__]
    for name in qd.__all__:
        obj = getattr(qd, name)
        if not documented(name, obj):
            undocumented.append(name)
        if inspect.isclass(obj):
            for member, value in vars(obj).items():
                if member in NOT_API or (member.startswith("_") and not member.startswith("__")):
                    continue
                if isinstance(value, (staticmethod, classmethod)):
                    value = value.__func__
                if not documented(member, value):
                    undocumented.append(f"{name}.{member}")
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
