"""Entry: one directory entry, a collections.namedtuple.

The extension module makes entries straight through the tuple layout (this
class adds no slot), so a directory walk pays for no __new__ call.
"""

from collections import namedtuple
from typing import Any, Dict


class Entry(
    namedtuple("Entry", ["id", "offset", "size", "flags", "compressed", "timestamp", "version"])
):
    """One directory entry, a named tuple: ``for entry in dat.entries(): print(hex(entry.id),
    entry.size)``. Fields in stored order, but for `compressed`, which bit 0 of `flags` says
    (``_replace`` changes one field only: keep the two in step)."""

    __slots__ = ()

    def to_dict(self) -> Dict[str, Any]:
        """The fields as a dict: ``{'id': ..., 'offset': ..., ...}``, as ``_asdict()``."""
        return self._asdict()


Entry.__module__ = "quellmoor_dat"
