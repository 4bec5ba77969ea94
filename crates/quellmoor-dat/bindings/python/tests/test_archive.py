"""Archive: opening, the header and directory, fetching, and every error."""

import collections.abc
import errno
import io
import mmap
import os
import pickle
import pytest
from conftest import build_archive

import quellmoor_dat as qd

# Declared size 6; flag 0x20: literal 'a', literal 'b', a reference 2 back and 4 long.
ABABAB_STREAM = bytes([6, 0, 0, 0, 0x20, ord("a"), ord("b"), 2, 2])

SMALL_FILES = [
    (0x06000001, b"hello"),
    (0x06000002, ABABAB_STREAM, {"flags": 1}),
    (0x06000003, b"x", {"offset": 0x7FFFFF00, "size": 64}),  # chain past the end
    (0x06000004, b"x", {"size": 10**8}),  # more than the archive holds
    (0x07000001, bytes(range(256)) * 20),  # several blocks
]


def test_sample_directory(sample):
    assert sample.header.block_size == 1024
    assert sample.header.to_dict()["root_offset"] == sample.header.root_offset != 0
    assert len(sample) == 21
    assert 0x0E00001E in sample
    assert 0x0E00001F not in sample and -1 not in sample and 2**32 not in sample
    assert "0x0E00001E" not in sample

    entries = list(sample.entries())
    ids = [e.id for e in entries]
    assert list(sample) == ids  # a Mapping's iteration: its keys
    assert ids == sorted(ids) and len(set(ids)) == 21
    assert sample.ids() == ids
    assert sample.ids(kind=0x15) == [0x15000001, 0x15000002, 0x15000010]
    assert sample.ids(kind=0x0E)[:3] == [0x0E000002, 0x0E000003, 0x0E00001A]
    assert sample.ids(kind=0xFF) == []
    with pytest.raises(ValueError):
        sample.ids(kind=0x100)

    bad_data = sample.entry(0x0E00001A)
    assert bad_data == entries[ids.index(0x0E00001A)]
    assert bad_data.compressed and bad_data.flags & 1
    assert bad_data.to_dict().keys() == {
        "id", "offset", "size", "flags", "compressed", "timestamp", "version"
    }
    assert len(sample[0x0E00001A]) == 8 + 8 * 3  # expanded, not as stored


def test_fetch_plain_compressed_and_chained(write_archive):
    path = write_archive(SMALL_FILES)
    with qd.Archive(str(path)) as dat:
        assert dat[0x06000001] == b"hello"
        assert dat[0x06000002] == b"ababab"
        assert dat[0x07000001] == bytes(range(256)) * 20
        assert [e.compressed for e in dat.entries()][:2] == [False, True]
        assert dat[Index(0x06000001)] == b"hello"  # any int-like by __index__
        for not_an_id in (-1, 2**32, "0x06000001", 1.0, None):
            with pytest.raises(TypeError):
                dat[not_an_id]
    assert qd.decompress_lrs(ABABAB_STREAM) == b"ababab"
    assert qd.decompress_lrs(bytearray(ABABAB_STREAM[:7])) == b"ab"  # a stream cut short
    assert qd.decompress_lrs(memoryview(ABABAB_STREAM)) == b"ababab"


def test_directory_read_on_threads(write_archive):
    path = write_archive(SMALL_FILES)
    with qd.Archive(path) as one, qd.Archive(path, threads=0) as every_core:
        assert list(one.entries()) == list(every_core.entries())


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_closed_archive(write_archive):
    with qd.Archive(write_archive(SMALL_FILES)) as dat:
        keys, values = dat.keys(), dat.values()
        iterators = [iter(dat), reversed(dat), dat.entries(), iter(keys), iter(values),
                     iter(dat.items())]
        assert [next(i) for i in iterators[:3]] == [0x06000001, 0x07000001, dat.entry(0x06000001)]
        file = dat.open(0x06000001)
        assert file.read(2) == b"he"
    assert dat.closed
    dat.close()  # again: harmless
    for call in (lambda: len(dat), lambda: dat[0x06000001], dat.keys, lambda: iter(dat),
                 dat.entries, lambda: list(keys), lambda: len(values), file.read, file.tell):
        with pytest.raises(ValueError, match="closed"):
            call()
    for live in iterators:  # begun or not, each ends with an error, never reads on
        with pytest.raises(ValueError, match="archive was closed during the iteration"):
            next(live)
        assert live.__length_hint__() == 0
    assert repr(dat) == "<quellmoor_dat.Archive closed>"


def open_small(write_archive):
    return qd.Archive(write_archive(SMALL_FILES))


def _unreadable(tmp):
    path = tmp / "unreadable.dat"
    path.write_bytes(build_archive(SMALL_FILES))
    path.chmod(0)
    return path


AS_ROOT = os.geteuid() == 0

# The system's failures are OSErrors of the errno's own class, with errno,
# strerror and filename; damaged data is a ValueError and no OSError.
@pytest.mark.parametrize(
    "action, error, also, kind, text, os_code",
    [
        (lambda w, tmp: qd.Archive(tmp / "missing.dat"),
         qd.PathError, FileNotFoundError, "PathError", "No such file or directory", errno.ENOENT),
        (lambda w, tmp: qd.Archive(tmp),
         qd.IoError, IsADirectoryError, "BinRead", "Is a directory", errno.EISDIR),
        pytest.param(
            lambda w, tmp: qd.Archive(_unreadable(tmp)),
            qd.PathError, PermissionError, "PathError", "Permission denied", errno.EACCES,
            marks=pytest.mark.skipif(AS_ROOT, reason="root reads any file")),
        (lambda w, tmp: qd.Archive(_truncated(tmp, 399)),
         qd.ParseError, ValueError, "BinRead", "while parsing field 'version_minor' in DatHeader",
         None),
        (lambda w, tmp: qd.Archive.from_bytes(build_archive(SMALL_FILES)[:399]),
         qd.ParseError, ValueError, "BinRead", "while parsing field 'version_minor'", None),
        (lambda w, tmp: open_small(w)[0x0E00001E],
         qd.NotFoundError, KeyError, "NotFound", "no file 0x0E00001E in the archive", None),
        (lambda w, tmp: open_small(w).entry(0x0E00001E),
         qd.NotFoundError, KeyError, "NotFound", "no file 0x0E00001E in the archive", None),
        (lambda w, tmp: open_small(w).raw(0x0E00001E),
         qd.NotFoundError, KeyError, "NotFound", "no file 0x0E00001E in the archive", None),
        (lambda w, tmp: open_small(w)[0x06000003],
         qd.CorruptionError, ValueError, "Io", "unexpected end of data at 0x7FFFFF00", None),
        (lambda w, tmp: open_small(w).raw(0x06000003),
         qd.CorruptionError, ValueError, "Io", "unexpected end of data at 0x7FFFFF00", None),
        (lambda w, tmp: open_small(w)[0x06000004],
         qd.CorruptionError, ValueError, "Corruption", "declares 100000000 bytes", None),
        (lambda w, tmp: list(open_small(w).values()),
         qd.CorruptionError, ValueError, "Io", "unexpected end of data at 0x7FFFFF00", None),
        (lambda w, tmp: qd.TabooTable.unpack(b"\x1e\x00\x00\x0e\x01"),
         qd.ParseError, ValueError, "Parse", "unexpected end of data at 0x5 (wanted 1 byte)", None),
        (lambda w, tmp: qd.RenderTexture.unpack(b""),
         qd.ParseError, ValueError, "Parse",
         "at 0x0 (wanted 4 bytes) while parsing field 'id' in RenderTexture", None),
    ],
    ids=["missing path", "a directory", "no permission", "399-byte archive",
         "399-byte image", "missing id", "missing entry", "missing raw", "chain past the end",
         "raw chain past the end", "size beyond the archive", "values past the end",
         "taboo table cut short", "empty render texture"],
)
def test_errors(write_archive, tmp_path, action, error, also, kind, text, os_code):
    with pytest.raises(error) as caught:
        action(write_archive, tmp_path)
    e = caught.value
    assert isinstance(e, qd.DatError) and isinstance(e, also)
    assert e.kind == kind
    assert text in str(e)
    assert str(e) == e.args[0]  # the rendering itself, not KeyError's quoted repr
    if kind == "NotFound":
        assert e.id == 0x0E00001E
    if os_code is None:
        assert not isinstance(e, OSError)
    else:
        assert (e.errno, e.strerror) == (os_code, os.strerror(os_code))
        assert str(tmp_path) in e.filename  # the path the archive was opened from
    again = pickle.loads(pickle.dumps(e))  # crosses multiprocessing as it was
    assert (type(again).__mro__, again.kind, str(again)) == (type(e).__mro__, e.kind, str(e))
    assert (getattr(again, "errno", None), getattr(again, "id", None)) == (
        getattr(e, "errno", None), getattr(e, "id", None))


def _truncated(tmp, size):
    path = tmp / f"truncated-{size}.dat"
    path.write_bytes(build_archive(SMALL_FILES)[:size])
    return path


def test_from_bytes_borrows_without_copying(write_archive):
    image = bytearray(build_archive(SMALL_FILES))
    dat = qd.Archive.from_bytes(image)
    with pytest.raises(BufferError):
        image.append(0)  # borrowed: the exporter cannot move the bytes
    at = dat.entry(0x06000001).offset + 4
    image[at : at + 5] = b"HELLO"  # the archive reads these very bytes, no copy of them
    assert dat[0x06000001] == b"HELLO"
    assert len(dat) == len(SMALL_FILES) and dat[0x06000002] == b"ababab"
    dat.close()
    image.append(0)  # released with the archive


@pytest.mark.parametrize("kind", ["bytes", "memoryview", "mmap", "BytesIO", "file"])
def test_from_bytes_takes_any_contiguous_buffer_or_a_file(write_archive, kind):
    path = write_archive(SMALL_FILES)
    with open(path, "rb") as f:
        data = {
            "bytes": lambda: path.read_bytes(),
            "memoryview": lambda: memoryview(path.read_bytes()),
            "mmap": lambda: mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ),
            "BytesIO": lambda: io.BytesIO(path.read_bytes()),
            "file": lambda: f,
        }[kind]()
        with qd.Archive.from_bytes(data) as dat:
            assert dat[0x06000002] == b"ababab"
            if kind == "mmap":
                with pytest.raises(BufferError):
                    data.close()  # the archive still reads it
        if kind == "mmap":
            data.close()


def test_from_bytes_refuses_what_is_no_image():
    for not_an_image in (None, 1, "text", memoryview(bytes(800))[::2]):
        with pytest.raises((TypeError, BufferError)):
            qd.Archive.from_bytes(not_an_image)


MAPPED_FILES = [
    (0x05FFFFFF, b"five"),
    (0x06000000, b"six"),
    (0x06000002, ABABAB_STREAM, {"flags": 1}),
    (0x06FFFFFF, b"last six"),
    (0x07000000, b"seven"),
    (0xFFFFFFFF, b"top"),
]


def test_a_full_mapping(write_archive):
    with qd.Archive(write_archive(MAPPED_FILES)) as dat:
        ids = [0x05FFFFFF, 0x06000000, 0x06000002, 0x06FFFFFF, 0x07000000, 0xFFFFFFFF]
        assert isinstance(dat, collections.abc.Mapping)
        assert dat.ids() == list(dat) == list(dat.keys()) == [e.id for e in dat.entries()] == ids
        assert list(reversed(dat)) == list(reversed(dat.keys())) == ids[::-1]
        assert list(dat.values()) == [dat[i] for i in ids]
        assert list(dat.items()) == list(zip(ids, dat.values()))
        assert list(reversed(dat.items())) == list(dat.items())[::-1]
        assert dict(dat) == dict(dat.items()) and dict(dat)[0x06000002] == b"ababab"
        assert dat.get(0x06000000) == b"six"
        assert dat.get(0x0E00001E) is None and dat.get(0x0E00001E, b"") == b""
        # Any key at all: absent, and never an exception, as for a dict.
        for not_held in (-1, 2**32, 2**64, -(2**64), 2**200, "0x06000000", b"\0", 1.0, None,
                         (0x06000000,), [0x06000000], {}, Index(0x06000000), 0x06000001):
            assert not_held not in dat and not_held not in dat.keys()
            assert dat.get(not_held) is None and dat.get(not_held, "default") == "default"
        assert 0xFFFFFFFF in dat and 0x06000000 in dat.keys()
        assert (0x06000000, b"six") in dat.items() and (0x06000000, b"x") not in dat.items()
        assert ("0x06000000", b"six") not in dat.items() and b"six" in dat.values()
        assert 0x06000000 not in dat.items() and (0x06000000, b"six", 1) not in dat.items()
        # The views iterate again, each time from the start; their iterators are spent once.
        keys, values, items = dat.keys(), dat.values(), dat.items()
        assert list(keys) == list(keys) == ids and len(keys) == len(values) == len(items) == 6
        assert list(values) == list(values) and list(items) == list(items)
        assert keys & {0x06000000, 1} == {0x06000000} and keys - set(ids[1:]) == {ids[0]}
        iterator = iter(keys)
        assert list(iterator) == ids and list(iterator) == []


@pytest.mark.parametrize(
    "kind, expected",
    [(5, [0x05FFFFFF]), (6, [0x06000000, 0x06000002, 0x06FFFFFF]), (7, [0x07000000]),
     (0xFF, [0xFFFFFFFF]), (0, [])],
)
def test_ids_of_a_kind_include_both_ends(write_archive, kind, expected):
    with qd.Archive(write_archive(MAPPED_FILES)) as dat:
        assert dat.ids(kind=kind) == expected


def test_raw_bytes_as_stored(write_archive, sample):
    with qd.Archive(write_archive(MAPPED_FILES)) as dat:
        assert dat.raw(0x06000002) == ABABAB_STREAM
        assert dat.raw(0x06000000) == dat[0x06000000] == b"six"
    compressed = [e.id for e in sample.entries() if e.compressed]
    assert compressed
    for file_id in compressed:
        raw = sample.raw(file_id)
        assert len(raw) == sample.entry(file_id).size and raw != sample[file_id]
        assert qd.decompress_lrs(raw) == sample[file_id]


def test_entries_are_named_tuples(write_archive):
    with qd.Archive(write_archive(SMALL_FILES)) as dat:
        entries = dat.entries()
        first, second, third, *rest = entries
        assert next(entries, None) is None  # an exhausted iterator stays exhausted
        assert third == dat.entry(0x06000003)
    file_id, offset, size, flags, compressed, timestamp, version = third
    assert (file_id, offset, size, flags, compressed, timestamp, version) == (
        0x06000003, 0x7FFFFF00, 64, 0, False, 0, 1
    )
    assert (third.id, third.offset, third.size, third.version) == (0x06000003, 0x7FFFFF00, 64, 1)
    assert (second.flags, second.compressed) == (1, True)
    assert isinstance(first, qd.Entry) and isinstance(first, tuple) and len(rest) == 2
    fields = {"id": 0x06000003, "offset": 0x7FFFFF00, "size": 64, "flags": 0,
              "compressed": False, "timestamp": 0, "version": 1}
    assert qd.Entry._fields == tuple(fields) and third._fields == tuple(fields)
    assert third._asdict() == third.to_dict() == fields
    assert third._replace(version=2) == qd.Entry(**{**fields, "version": 2})
    assert qd.Entry._make(third) == third and type(third._replace(size=1)) is qd.Entry
    assert pickle.loads(pickle.dumps(third)) == third
    assert repr(third).startswith("Entry(id=100663299, offset=2147483392, ")
    assert qd.Entry.__match_args__ == tuple(fields)  # `case qd.Entry(id, offset, size):`
