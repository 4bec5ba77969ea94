"""ArchiveFile: a file of an archive as a read-only binary file object, as
Archive.open(id) returns it (ZipFile.open's counterpart)."""

import io
from typing import Any, Optional


class ArchiveFile(io.BufferedIOBase):
    """A file of an archive, read-only and seekable: ``with dat.open(0x0E00001E) as f:
    f.read(4)``. Its bytes, expanded, are read from the archive once, at the first read or
    seek, and served from memory after; once the archive is closed every read raises
    ValueError, as it does once the file itself is closed."""

    def __init__(self, archive: Any, id: int) -> None:
        super().__init__()
        self._archive = archive
        self._id = id
        self._view: Optional[memoryview] = None
        self._position = 0

    @property
    def id(self) -> int:
        """The file's id in the archive."""
        return self._id

    @property
    def name(self) -> str:
        """The file's id in hex, as the tool prints it: ``'0x0E00001E'``."""
        return f"0x{self._id:08X}"

    def _bytes(self) -> memoryview:
        if self.closed:
            raise ValueError("I/O operation on closed file")
        if self._archive.closed:
            raise ValueError("I/O operation on closed archive")
        if self._view is None:
            self._view = memoryview(self._archive[self._id])
        return self._view

    def readable(self) -> bool:
        self._bytes()
        return True

    def seekable(self) -> bool:
        self._bytes()
        return True

    def read(self, size: Optional[int] = -1) -> bytes:
        """Up to `size` bytes from the position (all that is left when `size` is negative
        or None), b"" at the end."""
        data = self._bytes()
        end = len(data) if size is None or size < 0 else min(len(data), self._position + size)
        start = min(self._position, end)
        self._position = max(self._position, end)
        return bytes(data[start:end])

    read1 = read

    def readinto(self, buffer: Any) -> int:
        """Fills `buffer` (any writable bytes-like object) from the position; the number of
        bytes it got, 0 at the end."""
        data = self._bytes()
        with memoryview(buffer) as target, target.cast("B") as out:
            start = min(self._position, len(data))
            count = min(len(out), len(data) - start)
            out[:count] = data[start : start + count]
        if count:
            self._position = start + count
        return count

    readinto1 = readinto

    def seek(self, offset: int, whence: int = io.SEEK_SET) -> int:
        """Moves the position as a file's seek does (past the end is allowed: reads there
        give b""); the new position."""
        data = self._bytes()
        base = {io.SEEK_SET: 0, io.SEEK_CUR: self._position, io.SEEK_END: len(data)}.get(whence)
        if base is None:
            raise ValueError(f"invalid whence ({whence!r}, should be 0, 1 or 2)")
        position = base + offset.__index__()
        if position < 0:
            raise ValueError(f"negative seek position {position}")
        self._position = position
        return position

    def tell(self) -> int:
        """The position, in bytes from the start."""
        self._bytes()
        return self._position

    def close(self) -> None:
        """Closes the file and drops its bytes; closing twice is harmless."""
        self._view = None
        super().close()

    def __repr__(self) -> str:
        state = "closed" if self.closed else f"at {self._position}"
        return f"<quellmoor_dat.ArchiveFile {self.name} {state}>"


ArchiveFile.__module__ = "quellmoor_dat"
