"""The record classes, their stubs and the values they hold against the
library's tables, which the extension module hands over: _record_kinds (each
kind of the library's kinds table, with the ids that hold it) and
_record_fields (each record's field table, names and Python types). A kind
or a field added, dropped, renamed, moved or retyped in the library and not
here fails."""

import ast
import inspect
import re
from pathlib import Path
from types import MappingProxyType

import pytest

import quellmoor_dat as qd
from quellmoor_dat import _core
from quellmoor_dat._records import _Value

STUBS = Path(qd.__file__).with_name("__init__.pyi")
KINDS = _core._record_kinds
TABLES = _core._record_fields


def stubbed_class(name):
    tree = ast.parse(STUBS.read_text())
    (cls,) = [n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == name]
    return cls


def stubbed_properties(name):
    """(name, annotation) of each property the stub of class `name` declares, in order."""
    return tuple(
        (m.name, ast.unparse(m.returns))
        for m in stubbed_class(name).body
        if isinstance(m, ast.FunctionDef)
        and any(isinstance(d, ast.Name) and d.id == "property" for d in m.decorator_list)
    )


@pytest.mark.parametrize("key", sorted(KINDS))
def test_every_kind_of_the_library_has_its_class_and_stub(key):
    name = KINDS[key][0]
    assert name in qd.__all__ and name in TABLES
    assert getattr(qd, name).unpack.__func__ is vars(getattr(qd, name))["unpack"].__func__
    (unpack,) = [m for m in stubbed_class(name).body
                 if isinstance(m, ast.FunctionDef) and m.name == "unpack"]
    assert [d.id for d in unpack.decorator_list] == ["classmethod"]


@pytest.mark.parametrize("name", sorted(TABLES))
def test_stub_properties_are_the_table(name):
    assert stubbed_properties(name) == TABLES[name]


@pytest.mark.parametrize("name", sorted(TABLES))
def test_record_classes_carry_their_stubs_docstrings(name):
    """What help() shows of a record class is what its stub says: the class,
    each field and unpack."""
    stub = stubbed_class(name)
    documented = {m.name: ast.get_docstring(m, clean=False)
                  for m in stub.body if isinstance(m, ast.FunctionDef)}
    cls = getattr(qd, name)
    assert cls.__module__ == "quellmoor_dat._records"
    assert cls.__doc__ == ast.get_docstring(stub, clean=False)
    for field, _ in TABLES[name]:
        assert inspect.getdoc(vars(cls)[field]) == inspect.cleandoc(documented[field]), field
    if "unpack" in documented:
        assert cls.unpack.__doc__ == documented["unpack"]


def conforms(value, annotation):
    """Whether `value` is of the type the table writes as `annotation`."""
    if annotation in ("int", "str", "bool"):
        return type(value) is {"int": int, "str": str, "bool": bool}[annotation]
    if match := re.fullmatch(r"Tuple\[(.*), \.\.\.\]", annotation):
        return type(value) is tuple and all(conforms(v, match[1]) for v in value)
    if match := re.fullmatch(r"Mapping\[(\w+), (.*)\]", annotation):
        return (type(value) is MappingProxyType and list(value) == sorted(value)
                and all(conforms(k, match[1]) and conforms(v, match[2]) for k, v in value.items()))
    return type(value) is getattr(qd, annotation) and all(
        conforms(getattr(value, field), inner) for field, inner in TABLES[annotation])


@pytest.mark.parametrize("key", sorted(KINDS))
def test_values_parsed_from_the_sample_hold_the_tables_types(sample, key):
    """Every field of a record parsed from the sample's first file of its kind,
    nested records included, is of the type its table says, under its name,
    in the table's order."""
    name, mask, value = KINDS[key]
    file_id = next(i for i in sample if i & mask == value)
    record = getattr(qd, name).unpack(sample[file_id])
    assert type(record)._fields == tuple(field for field, _ in TABLES[name])
    assert conforms(record, name)


def test_a_class_that_differs_from_its_table_is_refused():
    with pytest.raises(TypeError, match="BadData lists fields"):
        type("BadData", (_Value,), {"__slots__": (), "_fields": ("id",)})
