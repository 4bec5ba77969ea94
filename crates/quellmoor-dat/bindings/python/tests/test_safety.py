"""No sequence of calls crashes the interpreter: every public type made every
way Python offers, and every method of it called, with arguments sound and
unsound, on open and closed archives. What must not exist without an archive
cannot be made without one. scripts/python-check.sh runs this file once more
with the extension built under AddressSanitizer."""

import copy
import gc
import inspect
import pickle

import pytest
from conftest import build_archive

import quellmoor_dat as qd

IMAGE = build_archive([(0x06000001, b"hello"), (0x06000002, bytes([3, 0, 0, 0, 0, ord("a")]),
                        {"flags": 1})])

# Arguments every method is tried with, one call each.
ARGUMENTS = [(), (0x06000001,), (0x0E00001E,), (-1,), (2**64,), (None,), ("x",), (b"\0" * 40,),
             (IMAGE,), (0x06000001, None), (1, 2, 3)]


def archive():
    return qd.Archive.from_bytes(IMAGE)


def iterators(dat):
    return [iter(dat), reversed(dat), iter(dat.keys()), iter(dat.values()), iter(dat.items()),
            reversed(dat.items()), dat.entries()]


# Types that exist only with an archive behind them.
NEEDS_AN_ARCHIVE = {
    "Archive": lambda: qd.Archive,
    "archive iterator": lambda: type(iter(archive())),
    "Transaction": lambda: qd.Transaction,
}


def every_way_to_make(cls):
    """Each way Python offers to make an instance of `cls` with no archive."""
    ways = {"T()": lambda: cls(), "T.__new__(T)": lambda: cls.__new__(cls),
            "object.__new__(T)": lambda: object.__new__(cls)}
    for base in cls.__mro__[1:]:
        if "__new__" in vars(base):
            ways[f"{base.__name__}.__new__(T)"] = lambda base=base: base.__new__(cls)
    return ways


@pytest.mark.parametrize("name", NEEDS_AN_ARCHIVE)
def test_no_archive_no_object(name):
    cls = NEEDS_AN_ARCHIVE[name]()
    for way, make in every_way_to_make(cls).items():
        with pytest.raises(TypeError):
            make()
            pytest.fail(f"{way} made a {cls.__name__}")
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})  # no subclass that could skip __new__ either
    with pytest.raises((TypeError, AttributeError)):
        cls.__new__ = object.__new__


@pytest.mark.parametrize(
    "one_liner",
    [
        "next(type(iter(qd.Archive.from_bytes(bytes(1024))))())",
        "qd.Archive.__new__(qd.Archive).ids()",
        "qd.Header.__new__(qd.Header).version_string",
        "len(qd.Archive.__new__(qd.Archive))",
    ],
)
def test_reported_crashes_are_type_errors(one_liner):
    with pytest.raises(TypeError):
        eval(one_liner)


def call_everything(obj):
    """Calls every method of `obj` with every argument list; any exception
    but a crash will do."""
    for name in dir(obj):
        if name in ("__class__", "__init_subclass__", "__subclasshook__", "__del__", "__mul__",
                    "__rmul__"):  # an Entry times an id: gigabytes of tuple, no archive call
            continue
        try:
            member = getattr(obj, name)
        except Exception:
            continue
        if not callable(member) or inspect.isclass(member):
            continue
        for args in ARGUMENTS:
            try:
                result = member(*args)
                if hasattr(result, "__next__"):
                    for _ in zip(range(5), result):
                        pass
            except Exception:
                pass


def test_every_method_of_every_object():
    dat = archive()
    with open_sample_copy() as other:
        objects = [dat, other, dat.header, dat.entry(0x06000001), *iterators(dat)]
    records = [
        qd.RenderTexture.unpack(bytes(16)),
        qd.QualityFilter.unpack(bytes(48)),
        qd.TabooTable.unpack(bytes(8)),
        qd.NameFilterTable.unpack(bytes(8)),
        qd.BadData.unpack(bytes(8)),
    ]
    objects += records
    for obj in objects:
        call_everything(obj)
    dat.close()
    for obj in [dat, *iterators_made_before_close(), *objects]:
        call_everything(obj)
    gc.collect()


def test_every_method_of_a_transaction(tmp_path):
    """Each method with each argument list on a transaction of its own, as
    most end it; then all of them on one that has ended."""
    path = tmp_path / "edit.dat"
    path.write_bytes(IMAGE)
    for name in dir(qd.Transaction):
        if name in ("__class__", "__init_subclass__", "__subclasshook__"):
            continue
        for args in [*ARGUMENTS, (0x06000001, IMAGE), (0x06000001, memoryview(IMAGE))]:
            tx = qd.edit(path)
            try:
                getattr(tx, name)(*args)
            except Exception:
                pass
            tx.abort()
    ended = qd.edit(path)
    ended.commit()
    call_everything(ended)
    with qd.Archive(path) as dat:
        assert dat.ids() == [0x06000001, 0x06000002]


def iterators_made_before_close():
    dat = archive()
    made = iterators(dat)
    dat.close()
    return made


def open_sample_copy():
    return qd.Archive.from_bytes(bytearray(IMAGE))


def test_values_made_every_way():
    """Records, Header and Entry are values, made from their fields or
    refused with TypeError. The one way around that, object.__new__ on a
    Python class, gives a shell whose every method raises."""
    header = archive().header
    for cls in (qd.Header, qd.RenderTexture, qd.QualityFilter, qd.TabooTable, qd.TabooTableEntry,
                qd.NameFilterTable, qd.NameFilterLanguageData, qd.BadData, qd.Entry):
        for way, make in every_way_to_make(cls).items():
            if cls is qd.Entry and way == "tuple.__new__(T)":
                shell = make()  # a named tuple of no items: its fields raise
                with pytest.raises(IndexError):
                    shell.id
                call_everything(shell)
                continue
            if way == "object.__new__(T)" and cls is not qd.Entry:
                shell = make()
                with pytest.raises(AttributeError):
                    shell.to_dict()
                call_everything(shell)
                continue
            with pytest.raises(TypeError):
                make()
                pytest.fail(f"{way} made a {cls.__name__}")
    assert qd.Header(*header.to_dict().values()) == header
    assert pickle.loads(pickle.dumps(header)) == copy.deepcopy(header) == header


def test_archives_iterators_and_transactions_do_not_pickle(tmp_path):
    dat = archive()
    path = tmp_path / "edit.dat"
    path.write_bytes(IMAGE)
    for obj in [dat, *iterators(dat), qd.edit(path)]:
        with pytest.raises(TypeError):
            pickle.dumps(obj)
        with pytest.raises(TypeError):
            copy.copy(obj)


def test_borrowed_buffer_outlives_every_reference():
    """An image from from_bytes is released only after the archive and
    every iterator over it are gone, in whatever order they go."""
    data = bytearray(IMAGE)
    dat = qd.Archive.from_bytes(memoryview(data))
    values = iter(dat.values())
    del dat
    gc.collect()
    with pytest.raises(BufferError):
        data.append(0)  # still borrowed by the iterator
    assert next(values) == b"hello"
    del values
    gc.collect()
    data.append(0)  # released
