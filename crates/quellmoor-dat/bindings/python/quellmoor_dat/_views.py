"""The views Archive.keys(), values() and items() return: those of
collections.abc (len, in, the set operations of keys and items), iterated
by the extension module's own iterators, as often as asked."""

from collections.abc import ItemsView, KeysView, ValuesView
from typing import Any, Iterator

# The extension module's Yield, as Archive._iterate takes it.
_IDS, _VALUES, _ITEMS = 0, 2, 3
_MISSING = object()


def _archive(view: Any) -> Any:
    """The Archive a view shows (collections.abc keeps it as _mapping)."""
    return view._mapping


class ArchiveKeys(KeysView):  # type: ignore[type-arg]
    """The archive's ids, ascending: ``for id in dat.keys():``."""

    __slots__ = ()

    def __iter__(self) -> Iterator[int]:
        return _archive(self)._iterate(_IDS)  # type: ignore[no-any-return]

    def __reversed__(self) -> Iterator[int]:
        return _archive(self)._iterate(_IDS, True)  # type: ignore[no-any-return]


class ArchiveValues(ValuesView):  # type: ignore[type-arg]
    """Each file's bytes, expanded, read as the iteration asks: ``for data in dat.values():``."""

    __slots__ = ()

    def __iter__(self) -> Iterator[bytes]:
        return _archive(self)._iterate(_VALUES)  # type: ignore[no-any-return]

    def __reversed__(self) -> Iterator[bytes]:
        return _archive(self)._iterate(_VALUES, True)  # type: ignore[no-any-return]


class ArchiveItems(ItemsView):  # type: ignore[type-arg]
    """(id, bytes) for each file, read as the iteration asks: ``for id, data in dat.items():``."""

    __slots__ = ()

    def __iter__(self) -> Iterator[Any]:
        return _archive(self)._iterate(_ITEMS)  # type: ignore[no-any-return]

    def __contains__(self, item: object) -> bool:
        # False for anything that is no (id held, its bytes), whatever its type.
        if not isinstance(item, tuple) or len(item) != 2:
            return False
        key, value = item
        found = _archive(self).get(key, _MISSING)
        return found is not _MISSING and found == value

    def __reversed__(self) -> Iterator[Any]:
        return _archive(self)._iterate(_ITEMS, True)  # type: ignore[no-any-return]


for _view in (ArchiveKeys, ArchiveValues, ArchiveItems):
    _view.__module__ = "quellmoor_dat"
