"""Type stubs of quellmoor_dat, for editors and type checkers."""

import io
import os
from typing import (
    Any, BinaryIO, final, ItemsView, Iterator, KeysView, Mapping, NamedTuple, Optional, Tuple,
    TypeVar, Union, ValuesView, overload,
)

from _typeshed import ReadableBuffer as _Buffer
from typing_extensions import Self

_T = TypeVar("_T")

__version__: str

class DatError(Exception):
    """An error of the archive reader; str() says what failed in plain words."""
    @property
    def kind(self) -> str: ...

class IoError(DatError, OSError):
    """A read of the archive failed or ran past its end (kind "Io")."""

class PathError(IoError):
    """The archive could not be opened (kind "PathError")."""

class NotFoundError(DatError, KeyError):
    """No file with that id; also a KeyError."""
    @property
    def id(self) -> Optional[int]: ...

class ParseError(DatError, ValueError):
    """Bytes that could not be parsed (kind "Parse" or "BinRead"); also a ValueError."""

class CorruptionError(DatError, ValueError):
    """The archive's structure cannot be sound (kind "Corruption")."""

class ArchiveChangedError(DatError):
    """The archive file was updated after this Archive opened it (kind "ArchiveChanged"): reopen it."""

class Header:
    """The archive header, fields in their stored order."""
    @property
    def magic(self) -> int: ...
    @property
    def block_size(self) -> int: ...
    @property
    def file_size(self) -> int: ...
    @property
    def dataset(self) -> int: ...
    @property
    def subset(self) -> int: ...
    @property
    def free_head(self) -> int: ...
    @property
    def free_tail(self) -> int: ...
    @property
    def free_count(self) -> int: ...
    @property
    def root_offset(self) -> int: ...
    @property
    def new_lru(self) -> int: ...
    @property
    def old_lru(self) -> int: ...
    @property
    def use_lru(self) -> int: ...
    @property
    def master_map_id(self) -> int: ...
    @property
    def engine_version(self) -> int: ...
    @property
    def game_version(self) -> int: ...
    @property
    def version_string(self) -> bytes: ...
    @property
    def version_minor(self) -> int: ...
    def __new__(
        cls, magic: int, block_size: int, file_size: int, dataset: int, subset: int,
        free_head: int, free_tail: int, free_count: int, root_offset: int, new_lru: int,
        old_lru: int, use_lru: int, master_map_id: int, engine_version: int,
        game_version: int, version_string: bytes, version_minor: int,
    ) -> Self: ...
    def to_dict(self) -> dict[str, Union[int, bytes]]: ...

class Entry(NamedTuple):
    """One directory entry, a named tuple: (id, offset, size, flags, compressed, timestamp, version)."""
    id: int
    offset: int
    size: int
    flags: int
    compressed: bool
    timestamp: int
    version: int
    def to_dict(self) -> dict[str, Union[int, bool]]: ...

@final
class Archive(Mapping[int, bytes]):
    """An open archive: ``with qd.Archive("client_portal.dat") as dat: ...``."""
    def __new__(
        cls, path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes]], threads: int = 1
    ) -> Self: ...
    @staticmethod
    def from_bytes(data: Union[_Buffer, BinaryIO]) -> Archive: ...
    def close(self) -> None: ...
    @property
    def closed(self) -> bool: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, *args: object) -> None: ...
    @property
    def header(self) -> Header: ...
    def __len__(self) -> int: ...
    def __contains__(self, id: object) -> bool: ...
    def __iter__(self) -> Iterator[int]: ...
    def __reversed__(self) -> Iterator[int]: ...
    def __getitem__(self, id: int) -> bytes: ...
    def keys(self) -> KeysView[int]: ...
    def values(self) -> ValuesView[bytes]: ...
    def items(self) -> ItemsView[int, bytes]: ...
    def entries(self) -> Iterator[Entry]: ...
    @overload
    def get(self, id: object) -> Optional[bytes]: ...
    @overload
    def get(self, id: object, default: _T) -> Union[bytes, _T]: ...
    def raw(self, __id: int) -> bytes: ...
    def entry(self, __id: int) -> Entry: ...
    def open(self, __id: int) -> ArchiveFile: ...
    def extractall(
        self, path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes]], *,
        force: bool = False, raw: bool = False,
    ) -> int: ...
    def verify(self) -> dict[str, Any]:
        """qd.verify of the file the archive was opened from: ``dat.verify()["sound"]``."""
    def ids(self, kind: Optional[int] = None) -> list[int]: ...

@final
class Transaction:
    """An update of an archive: ``with qd.edit(path) as tx: tx[id] = data``."""
    def __setitem__(self, __id: int, __data: _Buffer) -> None: ...
    def __delitem__(self, __id: int) -> None: ...
    def put(
        self, id: int, data: _Buffer, *, compress: bool = False, raw: bool = False,
        flags: int = 0, timestamp: Optional[int] = None, version: int = 0,
    ) -> None: ...
    def commit(self) -> Header: ...
    def abort(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, *args: object) -> None: ...

def edit(path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes]]) -> Transaction:
    """Begins an update of the archive at `path`: ``with qd.edit(path) as tx: ...``."""

class ArchiveFile(io.BufferedIOBase):
    """A file of an archive as a read-only binary file: ``with dat.open(id) as f: f.read(4)``."""
    def __init__(self, archive: Archive, id: int) -> None: ...
    @property
    def id(self) -> int: ...
    @property
    def name(self) -> str: ...
    def readable(self) -> bool: ...
    def seekable(self) -> bool: ...
    def read(self, size: Optional[int] = -1) -> bytes: ...
    def read1(self, size: Optional[int] = -1) -> bytes: ...
    def readinto(self, buffer: Any) -> int: ...
    def readinto1(self, buffer: Any) -> int: ...
    def seek(self, offset: int, whence: int = 0) -> int: ...
    def tell(self) -> int: ...
    def close(self) -> None: ...

@final
class Builder:
    """A new archive being written: ``with qd.create(path) as b: b[id] = data``."""
    def __setitem__(self, __id: int, __data: _Buffer) -> None: ...
    def add(
        self, id: int, data: _Buffer, *, compress: bool = False, raw: bool = False,
        flags: int = 0, timestamp: Optional[int] = None, version: int = 0,
    ) -> None: ...
    def finish(self) -> Header: ...
    def abort(self) -> None: ...
    def __enter__(self) -> Self: ...
    def __exit__(self, *args: object) -> None: ...

def create(
    path: Union[str, bytes, os.PathLike[str], os.PathLike[bytes]], *, block_size: int = 1024,
    force: bool = False,
) -> Builder:
    """Begins a new archive at `path`, which appears whole when finished: ``with qd.create(path) as b: ...``."""

class RenderTexture:
    """The texture files one render texture uses (ids 0x15xxxxxx):
    ``qd.RenderTexture.unpack(dat[0x15000001]).textures``."""
    @classmethod
    def unpack(cls, data: _Buffer) -> RenderTexture:
        """Parses a render texture file's bytes (any bytes-like object); ParseError when they
        end early: ``qd.RenderTexture.unpack(dat[0x15000001])``."""
    @property
    def id(self) -> int:
        """the file's own id, as stored in it"""
    @property
    def unknown(self) -> int:
        """signed; meaning not known"""
    @property
    def unknown_byte(self) -> int:
        """meaning not known"""
    @property
    def textures(self) -> Tuple[int, ...]:
        """texture file ids, a tuple in stored order, repeats kept"""
    def to_dict(self) -> dict[str, Any]: ...

class QualityFilter:
    """For eleven kinds of stat, the ids of the stats a filter names (ids 0x0E01xxxx):
    ``qd.QualityFilter.unpack(dat[0x0E010001]).int_stat_filter``. Tuples keep stored order."""
    @classmethod
    def unpack(cls, data: _Buffer) -> QualityFilter:
        """Parses a quality filter file's bytes (any bytes-like object); ParseError when they
        end early: ``qd.QualityFilter.unpack(dat[0x0E010001])``."""
    @property
    def id(self) -> int:
        """the file's own id, as stored in it"""
    @property
    def int_stat_filter(self) -> Tuple[int, ...]:
        """int stat ids"""
    @property
    def int64_stat_filter(self) -> Tuple[int, ...]:
        """int64 stat ids"""
    @property
    def bool_stat_filter(self) -> Tuple[int, ...]:
        """bool stat ids"""
    @property
    def float_stat_filter(self) -> Tuple[int, ...]:
        """float stat ids"""
    @property
    def did_stat_filter(self) -> Tuple[int, ...]:
        """did stat ids"""
    @property
    def iid_stat_filter(self) -> Tuple[int, ...]:
        """iid stat ids"""
    @property
    def string_stat_filter(self) -> Tuple[int, ...]:
        """string stat ids"""
    @property
    def position_stat_filter(self) -> Tuple[int, ...]:
        """position stat ids"""
    @property
    def attribute_stat_filter(self) -> Tuple[int, ...]:
        """attribute stat ids"""
    @property
    def attribute_2nd_stat_filter(self) -> Tuple[int, ...]:
        """secondary attribute stat ids"""
    @property
    def skill_stat_filter(self) -> Tuple[int, ...]:
        """skill stat ids"""
    def to_dict(self) -> dict[str, Any]: ...

class TabooTableEntry:
    """One entry of the taboo table: ``table.entries[1].banned_patterns``."""
    @property
    def unknown1(self) -> int:
        """meaning not known"""
    @property
    def unknown2(self) -> int:
        """meaning not known"""
    @property
    def banned_patterns(self) -> Tuple[str, ...]:
        """the patterns, a tuple in stored order"""
    def to_dict(self) -> dict[str, Any]: ...

class TabooTable:
    """Banned text patterns under u32 keys (file 0x0E00001E):
    ``qd.TabooTable.unpack(dat[0x0E00001E]).entries``."""
    @classmethod
    def unpack(cls, data: _Buffer) -> TabooTable:
        """Parses the taboo table's bytes (any bytes-like object); ParseError when they end
        early: ``qd.TabooTable.unpack(dat[0x0E00001E])``."""
    @property
    def id(self) -> int:
        """the file's own id, as stored in it"""
    @property
    def entries(self) -> Mapping[int, TabooTableEntry]:
        """read-only mapping of key to TabooTableEntry, ascending keys"""
    def to_dict(self) -> dict[str, Any]: ...

class NameFilterLanguageData:
    """The name filter's parameters for one language: ``table.language_data[1]``."""
    @property
    def maximum_same_characters_in_a_row(self) -> int:
        """limit on one character repeated in a row"""
    @property
    def maximum_vowels_in_a_row(self) -> int:
        """limit on vowels in a row"""
    @property
    def first_n_characters_must_have_a_vowel(self) -> int:
        """leading characters among which a vowel is required"""
    @property
    def vowel_containing_substring_length(self) -> int:
        """the vowel-containing substring length"""
    @property
    def extra_allowed_characters(self) -> str:
        """extra allowed characters, as one str"""
    @property
    def compound_letter_groups(self) -> Tuple[str, ...]:
        """compound letter groups, a tuple in stored order"""
    def to_dict(self) -> dict[str, Any]: ...

class NameFilterTable:
    """The name filter's parameters per language (file 0x0E000020):
    ``qd.NameFilterTable.unpack(dat[0x0E000020]).language_data[1]``."""
    @classmethod
    def unpack(cls, data: _Buffer) -> NameFilterTable:
        """Parses the name filter table's bytes (any bytes-like object); ParseError when they
        end early: ``qd.NameFilterTable.unpack(dat[0x0E000020])``."""
    @property
    def id(self) -> int:
        """the file's own id, as stored in it"""
    @property
    def language_data(self) -> Mapping[int, NameFilterLanguageData]:
        """read-only mapping of language id (1: English) to NameFilterLanguageData, ascending"""
    def to_dict(self) -> dict[str, Any]: ...

class BadData:
    """The ids the bad-data table marks (file 0x0E00001A):
    ``qd.BadData.unpack(dat[0x0E00001A]).bad``."""
    @classmethod
    def unpack(cls, data: _Buffer) -> BadData:
        """Parses the bad-data table's bytes (any bytes-like object); ParseError when they end
        early: ``qd.BadData.unpack(dat[0x0E00001A])``."""
    @property
    def id(self) -> int:
        """the file's own id, as stored in it"""
    @property
    def bad(self) -> Mapping[int, int]:
        """read-only mapping of marked id to its value, ascending ids"""
    def to_dict(self) -> dict[str, Any]: ...

def decompress_lrs(__data: _Buffer) -> bytes:
    """Expands a compressed file as stored: ``qd.decompress_lrs(raw)``."""

def verify(__source: Union[str, os.PathLike[str], _Buffer]) -> dict[str, Any]:
    """Checks every block of the archive as the tool's verify does: ``qd.verify(path)["sound"]``."""
