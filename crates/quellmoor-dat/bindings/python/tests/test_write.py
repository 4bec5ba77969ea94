"""Writing files from Python as the tool writes them: extractall, create,
put of bytes as stored, and edit of a path that is a symbolic link. Each
file appears whole or not at all, is never written through a link, and
replaces nothing without force=True."""

import errno
import os

import pytest
from conftest import build_archive

import quellmoor_dat as qd

STREAM = bytes([6, 0, 0, 0, 0x20, ord("a"), ord("b"), 2, 2])  # expands to b"ababab"
FILES = [(0x06000001, b"hello"), (0x06000002, STREAM, {"flags": 1}), (0x0E00001E, b"taboo")]
EXPANDED = {0x06000001: b"hello", 0x06000002: b"ababab", 0x0E00001E: b"taboo"}


def written(root):
    """Every file below `root` as {relative path: bytes}, links as ('link', target)."""
    found = {}
    for dirpath, _, names in os.walk(root):
        for name in names:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            found[rel] = ("link", os.readlink(path)) if os.path.islink(path) else open(path, "rb").read()
    return found


@pytest.fixture
def dat():
    with qd.Archive.from_bytes(build_archive(FILES)) as archive:
        yield archive


@pytest.mark.parametrize("raw", [False, True])
def test_extractall_writes_the_tools_layout(dat, tmp_path, raw):
    out = tmp_path / "out" / "deeper"  # made with its parents
    assert dat.extractall(out, raw=raw) == 3
    assert written(out) == {
        "0x06/0x06000001.bin": b"hello",
        "0x06/0x06000002.bin": STREAM if raw else b"ababab",
        "0x0E/0x0E00001E.bin": b"taboo",
    }


def test_extractall_refuses_an_existing_file_and_writes_nothing(dat, tmp_path):
    (tmp_path / "0x0E").mkdir()
    (tmp_path / "0x0E" / "0x0E00001E.bin").write_bytes(b"mine")
    with pytest.raises(FileExistsError, match="0x0E/0x0E00001E.bin exists"):
        dat.extractall(tmp_path)
    assert written(tmp_path) == {"0x0E/0x0E00001E.bin": b"mine"}  # nothing else either
    assert dat.extractall(tmp_path, force=True) == 3
    assert (tmp_path / "0x0E" / "0x0E00001E.bin").read_bytes() == b"taboo"


def test_extractall_never_follows_a_link(dat, tmp_path):
    outside = tmp_path / "outside.txt"
    outside.write_bytes(b"not to be touched")
    out = tmp_path / "out"
    (out / "0x06").mkdir(parents=True)
    os.symlink(outside, out / "0x06" / "0x06000001.bin")
    with pytest.raises(FileExistsError):  # a link is a name that exists
        dat.extractall(out)
    assert dat.extractall(out, force=True) == 3
    assert not os.path.islink(out / "0x06" / "0x06000001.bin")  # replaced, not followed
    assert (out / "0x06" / "0x06000001.bin").read_bytes() == b"hello"
    assert outside.read_bytes() == b"not to be touched"
    elsewhere, linked = tmp_path / "elsewhere", tmp_path / "linked"
    elsewhere.mkdir()
    linked.mkdir()
    os.symlink(elsewhere, linked / "0x0E", target_is_directory=True)  # a linked directory
    with pytest.raises(OSError, match="cannot make directory 0x0E"):
        dat.extractall(linked, force=True)
    assert os.listdir(elsewhere) == []


def test_extractall_of_a_damaged_file_raises_and_leaves_no_part(tmp_path):
    image = build_archive([(0x06000001, b"hello"), (0x06000002, b"x", {"size": 10**8})])
    with qd.Archive.from_bytes(image) as dat:
        with pytest.raises(qd.CorruptionError):
            dat.extractall(tmp_path)
    assert all(not name.startswith(".") for name in written(tmp_path))  # no temporary file left
    assert "0x06/0x06000002.bin" not in written(tmp_path)


def test_create_writes_a_whole_archive(tmp_path):
    path = tmp_path / "new.dat"
    with qd.create(path, block_size=512) as b:
        b[0x06000001] = b"hello"
        b.add(0x06000002, b"abcd" * 300, compress=True, version=3)
        b.add(0x06000003, STREAM, raw=True, flags=1, timestamp=7)
        assert not path.exists()  # only once finished
    with qd.Archive(path) as dat:
        assert dat.header.block_size == 512
        assert dict(dat.items()) == {0x06000001: b"hello", 0x06000002: b"abcd" * 300,
                                     0x06000003: b"ababab"}
        assert dat.raw(0x06000003) == STREAM and dat.entry(0x06000003).timestamp == 7
        assert dat.entry(0x06000002).compressed and dat.entry(0x06000002).version == 3
    assert qd.verify(path)["sound"]
    assert os.listdir(tmp_path) == ["new.dat"]


def _raise_in_block(path):
    with pytest.raises(RuntimeError):
        with qd.create(path) as b:
            b[0x06000001] = b"hello"
            raise RuntimeError("stop")


def _duplicate_id(path):
    with pytest.raises(qd.DatError, match="0x06000001") as caught:
        with qd.create(path) as b:
            b[0x06000001] = b"hello"
            b[0x06000001] = b"again"
    assert caught.value.kind == "DuplicateId"


def _abort(path):
    b = qd.create(path)
    b[0x06000001] = b"hello"
    b.abort()
    with pytest.raises(ValueError, match="finished or aborted"):
        b.finish()


def _collected(path):
    b = qd.create(path)
    b[0x06000001] = b"hello"
    del b


@pytest.mark.parametrize("end", [_raise_in_block, _duplicate_id, _abort, _collected])
def test_create_unfinished_leaves_nothing(tmp_path, end):
    end(tmp_path / "new.dat")
    assert os.listdir(tmp_path) == []


def test_create_replaces_nothing_and_follows_no_link(tmp_path):
    existing = tmp_path / "existing.dat"
    existing.write_bytes(b"mine")
    with pytest.raises(FileExistsError):
        qd.create(existing)
    target = tmp_path / "target.dat"
    target.write_bytes(b"not to be touched")
    link = tmp_path / "link.dat"
    os.symlink(target, link)
    with pytest.raises(FileExistsError):
        qd.create(link)
    with qd.create(link, force=True) as b:
        b[0x06000001] = b"hello"
    assert not os.path.islink(link) and target.read_bytes() == b"not to be touched"
    with qd.create(existing, force=True) as b:
        b[0x06000001] = b"replaced"
    with qd.Archive(existing) as dat:
        assert dat[0x06000001] == b"replaced"
    with pytest.raises(qd.DatError):
        qd.create(tmp_path / "tiny.dat", block_size=4)  # no room for a payload
    assert not (tmp_path / "tiny.dat").exists()


@pytest.fixture
def archive_path(tmp_path):
    path = tmp_path / "edit.dat"
    path.write_bytes(build_archive(FILES))
    return path


def test_put_raw_keeps_bytes_and_flags(archive_path):
    with qd.Archive.from_bytes(build_archive(FILES)) as source, qd.edit(archive_path) as tx:
        tx.put(0x07000002, source.raw(0x06000002), raw=True, flags=0x11, version=4)
        tx.put(0x07000001, b"as is", raw=True, flags=0x10)
    with qd.Archive(archive_path) as dat:
        assert dat.raw(0x07000002) == STREAM and dat[0x07000002] == b"ababab"
        assert (dat.entry(0x07000002).flags, dat.entry(0x07000002).version) == (0x11, 4)
        assert dat[0x07000001] == b"as is" and dat.entry(0x07000001).flags == 0x10


@pytest.mark.parametrize(
    "stream",
    [STREAM[:7], bytes([99, 0, 0, 0]) + STREAM[4:], b"\x06\x00"],
    ids=["cut short", "declares more", "no token"],
)
def test_put_raw_refuses_bytes_that_do_not_expand_to_their_size(archive_path, stream):
    image = archive_path.read_bytes()
    with qd.edit(archive_path) as tx:
        with pytest.raises(qd.DatError, match="do not expand to the size"):
            tx.put(0x07000001, stream, raw=True, flags=1)
        with pytest.raises(ValueError, match="exclude each other"):
            tx.put(0x07000001, b"x", raw=True, compress=True)
    assert archive_path.read_bytes() == image
    with pytest.raises(qd.DatError, match="do not expand to the size"):
        with qd.create(archive_path.with_name("new.dat")) as b:
            b.add(0x07000001, stream, raw=True, flags=1)


def test_edit_refuses_a_symbolic_link_as_the_tool_does(archive_path, tmp_path):
    link = tmp_path / "link.dat"
    os.symlink(archive_path, link)
    image = archive_path.read_bytes()
    with pytest.raises(qd.PathError) as caught:
        qd.edit(link)
    assert caught.value.errno == errno.ELOOP and caught.value.filename == str(link)
    assert archive_path.read_bytes() == image
    with qd.edit(os.path.realpath(link)) as tx:  # the file itself, named
        tx[0x07000001] = b"new"
    with qd.Archive(link) as dat:  # reading follows it
        assert dat[0x07000001] == b"new"
