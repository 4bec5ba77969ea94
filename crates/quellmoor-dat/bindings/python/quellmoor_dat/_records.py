"""The archive's Header and the records, as immutable values.

The extension module parses; these classes hold what it parsed. A record's
class is made from the tables the module hands over (_record_kinds,
_record_fields), its docstrings taken from the package's type stubs. Every
attribute is made once, when the value is: lists are tuples and keyed
tables read-only mappings in ascending key order, so an attribute is the
same object on every access and nothing a caller does to it is lost
silently. Values compare, hash, pickle and copy as values.
"""

import re
from pathlib import Path
from types import MappingProxyType
from typing import Any, ClassVar, Dict, Mapping, Optional, Tuple

from . import _core  # type: ignore[attr-defined]


def _frozen(value: Any) -> Any:
    """A field's value as a value holds it: lists as tuples, dicts as
    read-only mappings (copied, so the caller's dict cannot change it)."""
    if isinstance(value, list):
        return tuple(value)
    if isinstance(value, Mapping):
        return MappingProxyType(dict(value))
    return value


def _plain(value: Any) -> Any:
    """A field's value as plain Python: dicts, lists, records as dicts."""
    if isinstance(value, _Value):
        return value.to_dict()
    if isinstance(value, tuple):
        return [_plain(v) for v in value]
    if isinstance(value, Mapping):
        return {k: _plain(v) for k, v in value.items()}
    return value


def _hashable(value: Any) -> Any:
    if isinstance(value, Mapping):
        return tuple(value.items())
    return value


class _Value:
    """What the Header and every record share: fields in a fixed order,
    given all at once when the value is made, never changed after."""

    __slots__ = ("_hash",)
    _fields: ClassVar[Tuple[str, ...]] = ()
    _hash: Optional[int]

    def __new__(cls, *args: Any, **kwargs: Any) -> Any:
        if len(args) > len(cls._fields):
            raise TypeError(f"{cls.__name__} takes {len(cls._fields)} fields, got {len(args)}")
        values = dict(zip(cls._fields, args))
        for name, value in kwargs.items():
            if name not in cls._fields:
                raise TypeError(f"{cls.__name__} has no field {name!r}")
            if name in values:
                raise TypeError(f"{cls.__name__} got field {name!r} twice")
            values[name] = value
        missing = [name for name in cls._fields if name not in values]
        if missing:
            raise TypeError(f"{cls.__name__} needs every field; missing: {', '.join(missing)}")
        return cls._make(tuple(_frozen(values[name]) for name in cls._fields))

    @classmethod
    def _make(cls, values: Tuple[Any, ...]) -> Any:
        # The extension module's way in: `values` are already frozen.
        self = object.__new__(cls)
        for name, value in zip(cls._fields, values):
            object.__setattr__(self, name, value)
        object.__setattr__(self, "_hash", None)
        return self

    def __init_subclass__(cls, **kwargs: Any) -> None:
        # A record's fields are those of its field table in the library,
        # which the extension module hands over: a class that lists others
        # would make values the module fills wrongly.
        super().__init_subclass__(**kwargs)
        table = _core._record_fields.get(cls.__name__)
        if table is not None and cls._fields != tuple(name for name, _ in table):
            raise TypeError(
                f"{cls.__name__} lists fields {cls._fields}, its record's table "
                f"{tuple(name for name, _ in table)}"
            )

    def _values(self) -> Tuple[Any, ...]:
        return tuple(getattr(self, name) for name in self._fields)

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __eq__(self, other: object) -> bool:
        if type(other) is not type(self):
            return NotImplemented
        return self._values() == other._values()  # type: ignore[attr-defined, no-any-return]

    def __ne__(self, other: object) -> bool:
        equal = self.__eq__(other)
        return equal if equal is NotImplemented else not equal

    def __hash__(self) -> int:
        if self._hash is None:
            value = hash((type(self).__name__,) + tuple(_hashable(v) for v in self._values()))
            object.__setattr__(self, "_hash", value)
            return value
        return self._hash

    def __repr__(self) -> str:
        fields = ", ".join(
            f"{name}={dict(value) if isinstance(value, Mapping) else value!r}"
            for name, value in zip(self._fields, self._values())
        )
        return f"{type(self).__name__}({fields})"

    def __reduce__(self) -> Tuple[Any, ...]:
        # Read-only mappings do not pickle; their dicts do, and __new__
        # freezes them again.
        return (type(self), tuple(dict(v) if isinstance(v, Mapping) else v for v in self._values()))

    def __copy__(self) -> Any:
        return self  # immutable: a copy would be indistinguishable

    def __deepcopy__(self, memo: Dict[int, Any]) -> Any:
        return self

    def to_dict(self) -> Dict[str, Any]:
        """The fields as a dict of plain values: ints, str, bytes, lists and dicts, nested
        records as dicts too: ``record.to_dict()``."""
        return {name: _plain(value) for name, value in zip(self._fields, self._values())}


class Header(_Value):
    """The archive header, fields in their stored order: ``dat.header.block_size``."""

    __slots__ = {
        "magic": "stored; no value is required",
        "block_size": "bytes per storage block, link word included",
        "file_size": "stored",
        "dataset": "stored",
        "subset": "stored",
        "free_head": "stored",
        "free_tail": "stored",
        "free_count": "stored",
        "root_offset": "first block of the root node; 0: no files",
        "new_lru": "stored",
        "old_lru": "stored",
        "use_lru": "stored",
        "master_map_id": "stored",
        "engine_version": "stored",
        "game_version": "stored",
        "version_string": "16 raw bytes, not decoded",
        "version_minor": "stored",
    }
    _fields = tuple(__slots__)


# In the stubs: a class, its docstring, and the members of its body up to the
# next name at the left margin; a member (its signature on one line) and its
# docstring.
_STUB_CLASS = re.compile(r'^class (\w+)\b[^\n]*:\n    """(.*?)"""(.*?)(?=^\S|\Z)', re.S | re.M)
_STUB_MEMBER = re.compile(r'^    def (\w+)\([^\n]*:\n        """(.*?)"""', re.S | re.M)


def _stubbed_docs() -> Dict[str, Tuple[Optional[str], Dict[str, str]]]:
    """Each class's docstring and its members' (properties and methods), as
    the package's type stubs (__init__.pyi) write them; none where the stubs
    are not installed. Read by pattern, not parsed: a parse of the whole
    stub file would cost every import several milliseconds."""
    try:
        stubs = Path(__file__).with_name("__init__.pyi").read_text(encoding="utf-8")
    except OSError:
        return {}
    return {
        cls[1]: (cls[2], {member[1]: member[2] for member in _STUB_MEMBER.finditer(cls[3])})
        for cls in _STUB_CLASS.finditer(stubs)
    }


def _unpacker(name: str, key: str, doc: Optional[str]) -> Any:
    """`name`.unpack, which parses with the extension module's _unpack_<key>."""
    parse = getattr(_core, f"_unpack_{key}")

    def unpack(cls: Any, data: Any) -> Any:
        return parse(data)

    unpack.__qualname__ = f"{name}.unpack"
    unpack.__doc__ = doc
    return classmethod(unpack)


def _record_classes() -> Dict[str, type]:
    """A class for every record the extension module parses, nested ones
    included: its fields those of the record's field table, in order; an
    unpack for each kind's record; the docstrings those of its stub."""
    docs = _stubbed_docs()
    unpackers = {name: key for key, (name, _, _) in _core._record_kinds.items()}
    classes: Dict[str, type] = {}
    for name, table in _core._record_fields.items():
        doc, members = docs.get(name, (None, {}))
        fields = tuple(field for field, _ in table)
        namespace: Dict[str, Any] = {
            "__module__": __name__,
            "__qualname__": name,
            "__doc__": doc,
            "__slots__": {field: members.get(field) for field in fields},
            "_fields": fields,
        }
        if name in unpackers:
            namespace["unpack"] = _unpacker(name, unpackers[name], members.get("unpack"))
        classes[name] = type(name, (_Value,), namespace)
    return classes


# The record classes, as this module's names: RenderTexture, TabooTable,
# TabooTableEntry, ...
RECORD_CLASSES = _record_classes()
globals().update(RECORD_CLASSES)
