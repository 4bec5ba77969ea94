"""The exceptions quellmoor_dat raises; all of them are DatError."""

import os
from typing import Any, Dict, Optional, Tuple, Type


class DatError(Exception):
    """An error of the archive reader.

    ``str(error)`` says what failed in one line of plain words, with ids
    and offsets in hex, e.g. ``no file 0x0E00001E in the archive`` or
    ``unexpected end of data at 0x1F4 (wanted 4 bytes)``; ``error.kind``
    names its kind: ``"Io"``,
    ``"PathError"``, ``"NotFound"``, ``"BinRead"``, ``"Corruption"``,
    ``"Parse"`` (a record's bytes), ``"ArchiveChanged"``, or one of the kinds the library defines
    but does not produce today.

        try:
            data = dat[0x0E00001E]
        except qd.DatError as e:
            print(e.kind, e)
    """

    @property
    def kind(self) -> str:
        """The kind of failure, as the library names it: ``"NotFound"``, ``"Io"``, ..."""
        return self.__dict__.get("_kind", "Other")  # type: ignore[no-any-return]

    def __str__(self) -> str:
        """What failed, in one line of plain words."""
        return str(self.args[0]) if self.args else ""

    def __reduce__(self) -> Tuple[Any, ...]:
        """Pickles as the failure it reports, whatever class the errno made."""
        # The class may be one made for an errno (below), which pickle could
        # not find by name: rebuild it the way the extension module does.
        return (
            _make_error,
            (self.kind, str(self), getattr(self, "id", None), getattr(self, "errno", None) or 0,
             getattr(self, "filename", None)),
        )


class IoError(DatError, OSError):
    """The system could not read the archive (kind ``Io``, or ``BinRead``
    when the read was of the header or a directory node).

    Also an OSError, and the subclass the system's error number makes:
    ``errno``, ``strerror`` and ``filename`` (the archive's path, None for
    an image in memory) are set, and EIO is a plain OSError, EISDIR an
    IsADirectoryError and so on.
    """


class PathError(IoError):
    """The archive could not be opened (kind ``PathError``): a
    FileNotFoundError, PermissionError, ... too."""


class NotFoundError(DatError, KeyError):
    """The archive holds no file with that id; also a KeyError. ``id`` is the id."""

    @property
    def id(self) -> Optional[int]:
        """The id asked for: ``except qd.NotFoundError as e: hex(e.id)``."""
        return self.__dict__.get("_id")


class ParseError(DatError, ValueError):
    """Bytes that could not be parsed; also a ValueError.

    Kind ``Parse`` for a record (``TabooTable.unpack`` and the like), kind
    ``BinRead`` for the archive's own header or a directory node.
    """


class CorruptionError(DatError, ValueError):
    """The archive's structure cannot be sound; also a ValueError. Kind
    ``Corruption``: a directory or block chain that loops, nests too deep,
    or declares more data than the file holds; kind ``Io``: a chain that runs
    past the end of the archive."""


class ArchiveChangedError(DatError):
    """The archive file was updated (a commit, by this process or another)
    after this Archive opened it, so its reads cannot vouch for their bytes
    (kind ``ArchiveChanged``). Every read of a file through it raises this
    from then on, never other bytes: open the archive again."""


_BY_KIND = {
    "Io": CorruptionError,  # with no errno: the data ran out, the system did not fail
    "PathError": PathError,
    "NotFound": NotFoundError,
    "BinRead": ParseError,
    "Parse": ParseError,
    "Corruption": CorruptionError,
    "ArchiveChanged": ArchiveChangedError,
}

# (IoError or PathError, the OSError subclass of an errno) -> both at once.
_WITH_OS_CLASS: Dict[Tuple[type, type], type] = {}


def _os_error_class(base: Type[IoError], os_code: int) -> type:
    """`base`, made also the OSError subclass Python raises for `os_code`
    (FileNotFoundError for ENOENT and so on)."""
    os_class = type(OSError(os_code, ""))
    if os_class is OSError:
        return base
    key = (base, os_class)
    if key not in _WITH_OS_CLASS:
        _WITH_OS_CLASS[key] = type(
            base.__name__, (base, os_class), {"__module__": "quellmoor_dat", "__doc__": base.__doc__}
        )
    return _WITH_OS_CLASS[key]


def _make_error(
    kind: str,
    message: str,
    id: Optional[int] = None,
    os_code: int = 0,
    filename: Optional[str] = None,
) -> DatError:
    """The exception for one failure; the extension module raises it. A
    failure the system reported (`os_code` not 0) is an OSError."""
    if os_code:
        cls: type = _os_error_class(PathError if kind == "PathError" else IoError, os_code)
    else:
        cls = _BY_KIND.get(kind, DatError)
    error = cls(message)
    error._kind = kind
    if id is not None:
        error._id = id
    if os_code:
        error.errno = os_code
        error.strerror = os.strerror(os_code)
        error.filename = filename
    return error  # type: ignore[no-any-return]


# Shown as quellmoor_dat.NotFoundError and so on, where users name them.
for _error in (
    DatError,
    IoError,
    PathError,
    NotFoundError,
    ParseError,
    CorruptionError,
    ArchiveChangedError,
):
    _error.__module__ = "quellmoor_dat"
