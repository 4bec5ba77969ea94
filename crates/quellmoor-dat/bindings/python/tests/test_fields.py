"""The record classes and their stubs against the library's field tables,
which the extension module hands over as _record_fields: a field added,
dropped, renamed, moved or retyped in the library and not here fails."""

import ast
from pathlib import Path

import pytest

import quellmoor_dat as qd
from quellmoor_dat import _core
from quellmoor_dat._records import _Value

STUBS = Path(qd.__file__).with_name("__init__.pyi")
TABLES = _core._record_fields


def stubbed_properties(name):
    """(name, annotation) of each property the stub of class `name` declares, in order."""
    tree = ast.parse(STUBS.read_text())
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name]
    return tuple(
        (m.name, ast.unparse(m.returns))
        for m in cls.body
        if isinstance(m, ast.FunctionDef)
        and any(isinstance(d, ast.Name) and d.id == "property" for d in m.decorator_list)
    )


def test_every_record_of_the_library_has_its_class():
    assert set(TABLES) == {
        "RenderTexture", "QualityFilter", "TabooTable", "TabooTableEntry", "NameFilterTable",
        "NameFilterLanguageData", "BadData",
    }
    for name in TABLES:
        assert name in qd.__all__


@pytest.mark.parametrize("name", sorted(TABLES))
def test_class_fields_are_the_table(name):
    assert getattr(qd, name)._fields == tuple(field for field, _ in TABLES[name])


@pytest.mark.parametrize("name", sorted(TABLES))
def test_stub_properties_are_the_table(name):
    assert stubbed_properties(name) == TABLES[name]


def test_a_class_that_differs_from_its_table_is_refused():
    with pytest.raises(TypeError, match="BadData lists fields"):
        type("BadData", (_Value,), {"__slots__": (), "_fields": ("id",)})
