"""Archive.open: a file of the archive as a read-only binary file object."""

import io

import pytest
from conftest import build_archive

import quellmoor_dat as qd

DATA = bytes(range(256)) * 5  # several blocks
STREAM = bytes([6, 0, 0, 0, 0x20, ord("a"), ord("b"), 2, 2])  # expands to b"ababab"
IMAGE = build_archive([(0x06000001, DATA), (0x06000002, STREAM, {"flags": 1})])


@pytest.fixture
def dat():
    with qd.Archive.from_bytes(IMAGE) as archive:
        yield archive


def test_read_seek_tell(dat):
    with dat.open(0x06000001) as f:
        assert isinstance(f, io.BufferedIOBase) and isinstance(f, qd.ArchiveFile)
        assert f.readable() and f.seekable() and not f.writable()
        assert (f.id, f.name) == (0x06000001, "0x06000001")
        assert f.read(3) == DATA[:3] and f.tell() == 3
        assert f.seek(-4, io.SEEK_END) == len(DATA) - 4 and f.read() == DATA[-4:]
        assert f.read(10) == b"" and f.read() == b""
        assert f.seek(10) == 10 and f.seek(5, io.SEEK_CUR) == 15 and f.read(2) == DATA[15:17]
        assert f.seek(len(DATA) + 100) == len(DATA) + 100 and f.read(1) == b""
        with pytest.raises(ValueError):
            f.seek(-1)
        with pytest.raises(ValueError):
            f.seek(0, 3)
        f.seek(0)
        assert f.read(None) == DATA
    assert f.closed
    with pytest.raises(ValueError, match="closed file"):
        f.read()
    with dat.open(0x06000002) as f:  # stored compressed: read expanded
        assert f.read() == b"ababab"


def test_readinto_a_callers_buffer(dat):
    with dat.open(0x06000001) as f:
        buffer = bytearray(1000)
        assert f.readinto(buffer) == 1000 and buffer == DATA[:1000]
        view = memoryview(bytearray(500))
        assert f.readinto(view[:400]) == 280 and view[:280] == DATA[1000:]
        assert f.tell() == len(DATA) and f.readinto(bytearray(8)) == 0
        f.seek(len(DATA) + 5)
        assert f.readinto(bytearray(8)) == 0 and f.tell() == len(DATA) + 5
        with pytest.raises(TypeError):
            f.readinto(b"read-only")
    with dat.open(0x06000001) as f:  # the io machinery over it: lines, buffered reads
        assert io.BufferedReader(f).read(5) == DATA[:5]


def test_missing_file_and_closed_archive(dat):
    with pytest.raises(qd.NotFoundError):
        dat.open(0x0E00001E)
    with pytest.raises(TypeError):
        dat.open("0x06000001")
    f = dat.open(0x06000001)
    g = dat.open(0x06000002)
    assert f.read(1) == DATA[:1]
    dat.close()
    for read in (f.read, g.read, f.tell, lambda: g.seek(0), lambda: f.readinto(bytearray(1))):
        with pytest.raises(ValueError, match="closed archive"):
            read()
