"""The exceptions quellmoor_dat raises; all of them are DatError."""

from typing import Optional


class DatError(Exception):
    """An error of the archive reader.

    ``str(error)`` is the library's debug rendering of the failure, e.g.
    ``NotFound(234881054)``; ``error.kind`` names its kind: ``"Io"``,
    ``"PathError"``, ``"NotFound"``, ``"BinRead"``, ``"Corruption"``,
    ``"Parse"`` (a record's bytes), or one of the kinds the library defines
    but does not produce today.

        try:
            data = dat[0x0E00001E]
        except qd.DatError as e:
            print(e.kind, e)
    """

    kind: str = "Other"

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class IoError(DatError, OSError):
    """A read of the archive failed or ran past its end (kind ``Io``).

    Also an OSError; ``errno`` is the system's error number when the system
    reported the failure, else None.
    """


class PathError(IoError):
    """The archive could not be opened (kind ``PathError``)."""


class NotFoundError(DatError, KeyError):
    """The archive holds no file with that id; also a KeyError. ``id`` is the id."""

    id: Optional[int] = None


class ParseError(DatError, ValueError):
    """Bytes that could not be parsed; also a ValueError.

    Kind ``Parse`` for a record (``TabooTable.unpack`` and the like), kind
    ``BinRead`` for the archive's own header or a directory node.
    """


class CorruptionError(DatError):
    """The archive's structure cannot be sound (kind ``Corruption``): a
    directory or block chain that loops, nests too deep, or declares more
    data than the file holds."""


_BY_KIND = {
    "Io": IoError,
    "PathError": PathError,
    "NotFound": NotFoundError,
    "BinRead": ParseError,
    "Parse": ParseError,
    "Corruption": CorruptionError,
}


def _make_error(kind: str, message: str, id: Optional[int] = None, os_code: int = 0) -> DatError:
    """The exception for one failure; the extension module raises it."""
    error = _BY_KIND.get(kind, DatError)(message)
    error.kind = kind
    if id is not None:
        error.id = id
    if os_code:
        error.errno = os_code
    return error


# Shown as quellmoor_dat.NotFoundError and so on, where users name them.
for _error in (DatError, IoError, PathError, NotFoundError, ParseError, CorruptionError):
    _error.__module__ = "quellmoor_dat"
