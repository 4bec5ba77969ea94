"""Archive: opening, the header and directory, fetching, and every error."""

import errno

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

    entries = list(sample)
    ids = [e.id for e in entries]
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
        assert [e.compressed for e in dat][:2] == [False, True]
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
        assert list(one) == list(every_core)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def test_closed_archive(write_archive):
    with qd.Archive(write_archive(SMALL_FILES)) as dat:
        entries = iter(dat)
    assert dat.closed
    dat.close()  # again: harmless
    with pytest.raises(ValueError, match="closed"):
        len(dat)
    with pytest.raises(ValueError, match="closed"):
        dat[0x06000001]
    assert next(entries).id == 0x06000001  # the iterator keeps what it walks
    assert repr(dat) == "<quellmoor_dat.Archive closed>"


def open_small(write_archive):
    return qd.Archive(write_archive(SMALL_FILES))


@pytest.mark.parametrize(
    "action, error, also, kind, text",
    [
        (lambda w, tmp: qd.Archive(tmp / "missing.dat"),
         qd.PathError, OSError, "PathError", "missing.dat: No such file or directory"),
        (lambda w, tmp: qd.Archive(_truncated(tmp, 399)),
         qd.ParseError, ValueError, "BinRead",
         "unexpected end of data at 0x4C (wanted 4 bytes)"
         " while parsing field 'version_minor' in DatHeader"),
        (lambda w, tmp: open_small(w)[0x0E00001E],
         qd.NotFoundError, KeyError, "NotFound", "no file 0x0E00001E in the archive"),
        (lambda w, tmp: open_small(w).entry(0x0E00001E),
         qd.NotFoundError, KeyError, "NotFound", "no file 0x0E00001E in the archive"),
        (lambda w, tmp: open_small(w)[0x06000003],
         qd.IoError, OSError, "Io", "unexpected end of data at 0x7FFFFF00 (wanted 68 bytes)"),
        (lambda w, tmp: open_small(w)[0x06000004],
         qd.CorruptionError, qd.DatError, "Corruption", "damaged archive: chain at 0x"),
        (lambda w, tmp: qd.TabooTable.unpack(b"\x1e\x00\x00\x0e\x01"),
         qd.ParseError, ValueError, "Parse", "unexpected end of data at 0x5 (wanted 1 byte)"),
        (lambda w, tmp: qd.RenderTexture.unpack(b""),
         qd.ParseError, ValueError, "Parse",
         "unexpected end of data at 0x0 (wanted 4 bytes)"
         " while parsing field 'id' in RenderTexture"),
    ],
    ids=["missing path", "399-byte archive", "missing id", "missing entry", "chain past the end",
         "size beyond the archive", "taboo table cut short", "empty render texture"],
)
def test_errors(write_archive, tmp_path, action, error, also, kind, text):
    with pytest.raises(error) as caught:
        action(write_archive, tmp_path)
    e = caught.value
    assert isinstance(e, qd.DatError) and isinstance(e, also)
    assert e.kind == kind
    assert text in str(e)
    assert str(e) == e.args[0]  # the rendering itself, not KeyError's quoted repr
    if kind == "NotFound":
        assert e.id == 0x0E00001E
    if kind == "PathError":
        assert e.errno == errno.ENOENT


def _truncated(tmp, size):
    path = tmp / f"truncated-{size}.dat"
    path.write_bytes(build_archive(SMALL_FILES)[:size])
    return path


def test_from_bytes(write_archive):
    image = bytearray(build_archive(SMALL_FILES))
    dat = qd.Archive.from_bytes(image)
    image[:] = bytes(len(image))  # the archive keeps its own copy
    assert len(dat) == len(SMALL_FILES)
    assert dat[0x06000002] == b"ababab"
    with pytest.raises(qd.IoError):
        dat[0x06000003]
    with pytest.raises(qd.ParseError) as caught:
        qd.Archive.from_bytes(build_archive(SMALL_FILES)[:399])
    assert caught.value.kind == "BinRead"


def test_entries_are_named_tuples(write_archive):
    with qd.Archive(write_archive(SMALL_FILES)) as dat:
        entries = iter(dat)
        first, second, third, *rest = entries
        assert next(entries, None) is None  # an exhausted iterator stays exhausted
        assert third == dat.entry(0x06000003)
    file_id, offset, size, flags, compressed, timestamp, version = third
    assert (file_id, offset, size, flags, compressed, timestamp, version) == (
        0x06000003, 0x7FFFFF00, 64, 0, False, 0, 1
    )
    assert (third.id, third.offset, third.size, third.version) == (0x06000003, 0x7FFFFF00, 64, 1)
    assert (second.flags, second.compressed) == (1, True)
    assert isinstance(first, qd.Entry) and len(rest) == 2
    assert third.to_dict() == {
        "id": 0x06000003, "offset": 0x7FFFFF00, "size": 64, "flags": 0,
        "compressed": False, "timestamp": 0, "version": 1,
    }
    assert repr(third).startswith("quellmoor_dat.Entry(id=100663299, offset=2147483392, ")
