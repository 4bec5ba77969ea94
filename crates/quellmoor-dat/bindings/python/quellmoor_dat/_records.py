"""The archive's Header and the five records, as immutable values.

The extension module parses; these classes hold what it parsed. Every
attribute is made once, when the value is: lists are tuples and keyed
tables read-only mappings in ascending key order, so an attribute is the
same object on every access and nothing a caller does to it is lost
silently. Values compare, hash, pickle and copy as values.
"""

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


class RenderTexture(_Value):
    """The texture files one render texture uses (ids 0x15xxxxxx):
    ``qd.RenderTexture.unpack(dat[0x15000001]).textures``."""

    __slots__ = {
        "id": "the file's own id, as stored in it",
        "unknown": "signed; meaning not known",
        "unknown_byte": "meaning not known",
        "textures": "texture file ids, a tuple in stored order, repeats kept",
    }
    _fields = tuple(__slots__)

    @classmethod
    def unpack(cls, data: Any) -> "RenderTexture":
        """Parses a render texture file's bytes (any bytes-like object); ParseError when they
        end early: ``qd.RenderTexture.unpack(dat[0x15000001])``."""
        return _core._unpack_render_texture(data)  # type: ignore[no-any-return]


class QualityFilter(_Value):
    """For eleven kinds of stat, the ids of the stats a filter names (ids 0x0E01xxxx):
    ``qd.QualityFilter.unpack(dat[0x0E010001]).int_stat_filter``. Tuples keep stored order."""

    __slots__ = {
        "id": "the file's own id, as stored in it",
        "int_stat_filter": "int stat ids",
        "int64_stat_filter": "int64 stat ids",
        "bool_stat_filter": "bool stat ids",
        "float_stat_filter": "float stat ids",
        "did_stat_filter": "did stat ids",
        "iid_stat_filter": "iid stat ids",
        "string_stat_filter": "string stat ids",
        "position_stat_filter": "position stat ids",
        "attribute_stat_filter": "attribute stat ids",
        "attribute_2nd_stat_filter": "secondary attribute stat ids",
        "skill_stat_filter": "skill stat ids",
    }
    _fields = tuple(__slots__)

    @classmethod
    def unpack(cls, data: Any) -> "QualityFilter":
        """Parses a quality filter file's bytes (any bytes-like object); ParseError when they
        end early: ``qd.QualityFilter.unpack(dat[0x0E010001])``."""
        return _core._unpack_quality_filter(data)  # type: ignore[no-any-return]


class TabooTableEntry(_Value):
    """One entry of the taboo table: ``table.entries[1].banned_patterns``."""

    __slots__ = {
        "unknown1": "meaning not known",
        "unknown2": "meaning not known",
        "banned_patterns": "the patterns, a tuple in stored order",
    }
    _fields = tuple(__slots__)


class TabooTable(_Value):
    """Banned text patterns under u32 keys (file 0x0E00001E):
    ``qd.TabooTable.unpack(dat[0x0E00001E]).entries``."""

    __slots__ = {
        "id": "the file's own id, as stored in it",
        "entries": "read-only mapping of key to TabooTableEntry, ascending keys",
    }
    _fields = tuple(__slots__)

    @classmethod
    def unpack(cls, data: Any) -> "TabooTable":
        """Parses the taboo table's bytes (any bytes-like object); ParseError when they end
        early: ``qd.TabooTable.unpack(dat[0x0E00001E])``."""
        return _core._unpack_taboo_table(data)  # type: ignore[no-any-return]


class NameFilterLanguageData(_Value):
    """The name filter's parameters for one language: ``table.language_data[1]``."""

    __slots__ = {
        "maximum_same_characters_in_a_row": "limit on one character repeated in a row",
        "maximum_vowels_in_a_row": "limit on vowels in a row",
        "first_n_characters_must_have_a_vowel": "leading characters among which a vowel is required",
        "vowel_containing_substring_length": "the vowel-containing substring length",
        "extra_allowed_characters": "extra allowed characters, as one str",
        "compound_letter_groups": "compound letter groups, a tuple in stored order",
    }
    _fields = tuple(__slots__)


class NameFilterTable(_Value):
    """The name filter's parameters per language (file 0x0E000020):
    ``qd.NameFilterTable.unpack(dat[0x0E000020]).language_data[1]``."""

    __slots__ = {
        "id": "the file's own id, as stored in it",
        "language_data": "read-only mapping of language id (1: English) to "
        "NameFilterLanguageData, ascending",
    }
    _fields = tuple(__slots__)

    @classmethod
    def unpack(cls, data: Any) -> "NameFilterTable":
        """Parses the name filter table's bytes (any bytes-like object); ParseError when they
        end early: ``qd.NameFilterTable.unpack(dat[0x0E000020])``."""
        return _core._unpack_name_filter_table(data)  # type: ignore[no-any-return]


class BadData(_Value):
    """The ids the bad-data table marks (file 0x0E00001A):
    ``qd.BadData.unpack(dat[0x0E00001A]).bad``."""

    __slots__ = {
        "id": "the file's own id, as stored in it",
        "bad": "read-only mapping of marked id to its value, ascending ids",
    }
    _fields = tuple(__slots__)

    @classmethod
    def unpack(cls, data: Any) -> "BadData":
        """Parses the bad-data table's bytes (any bytes-like object); ParseError when they end
        early: ``qd.BadData.unpack(dat[0x0E00001A])``."""
        return _core._unpack_bad_data(data)  # type: ignore[no-any-return]


# Every record the extension module parses has its class here.
_missing = sorted(set(_core._record_fields) - {c.__name__ for c in _Value.__subclasses__()})
if _missing:
    raise ImportError(f"quellmoor_dat._records has no class for {', '.join(_missing)}")
del _missing
