"""Reads and updates a game client's portal data archive (client_portal.dat).

    import quellmoor_dat as qd
    with qd.Archive("client_portal.dat") as dat:     # or qd.Archive.from_bytes(data)
        dat.header.block_size, len(dat), 0x0E00001E in dat
        for entry in dat.entries():                   # ascending ids; iter(dat): the ids
            print(hex(entry.id), entry.size, entry.compressed)
        dat.ids(kind=0x15)                            # ids whose top byte is 0x15
        dat.get(0x0E00001E), dat.keys(), dat.values(), dat.items()  # a Mapping
        with dat.open(0x0E00001E) as f: f.read(4)     # a read-only binary file
        dat.extractall("out")                         # out/0x0E/0x0E00001E.bin, ...
        table = qd.TabooTable.unpack(dat[0x0E00001E])
        table.entries[1].banned_patterns, table.to_dict()
        qd.decompress_lrs(dat.raw(0x0E00001A)) == dat[0x0E00001A]

    with qd.edit("client_portal.dat") as tx:         # one writer at a time
        tx[0x0E00001E] = data                         # add or replace
        del tx[0x06000002]
    # committed at once, atomic under a crash; an exception aborts instead

    with qd.create("new.dat") as b:                  # a new archive, whole or not at all
        b[0x0E00001E] = data

    qd.verify("client_portal.dat")["sound"]           # every block checked, as the tool's verify

Every failure raises a DatError: NotFoundError (also a KeyError),
ParseError and CorruptionError (also ValueError: damaged data), IoError and
PathError (also OSError, with errno, strerror and filename:
FileNotFoundError, IsADirectoryError, ...), ArchiveChangedError (an Archive
read after an update of its file: reopen it). Opening, reads, expansion and
parsing release the GIL, so threads that fetch from one archive run in
parallel; so do beginning, changing and committing a Transaction.
"""

from collections.abc import Mapping as _Mapping

from ._core import (
    Archive,
    Builder,
    Entry,
    Transaction,
    __version__,
    create,
    decompress_lrs,
    edit,
    verify,
)
from ._stream import ArchiveFile
from ._records import RECORD_CLASSES as _RECORD_CLASSES
from ._records import Header
from ._errors import (
    ArchiveChangedError,
    CorruptionError,
    DatError,
    IoError,
    NotFoundError,
    ParseError,
    PathError,
)

# A read-only mapping of id to bytes, as isinstance and the typing of
# callers see it.
_Mapping.register(Archive)

# Every record class: RenderTexture, TabooTable, TabooTableEntry, ...
globals().update(_RECORD_CLASSES)

__all__ = sorted([
    "Archive",
    "ArchiveChangedError",
    "ArchiveFile",
    "Builder",
    "CorruptionError",
    "DatError",
    "Entry",
    "Header",
    "IoError",
    "NotFoundError",
    "ParseError",
    "PathError",
    "Transaction",
    "create",
    "decompress_lrs",
    "edit",
    "verify",
    *_RECORD_CLASSES,
])
