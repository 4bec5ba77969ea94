"""edit: a Transaction that adds, replaces and removes files, committed at
the end of a with block or aborted by an exception, one writer at a time,
and never a crash however it is called."""

import gc
import itertools
import mmap
import struct
import threading
import time

import pytest
from conftest import HEADER_AT, build_archive
from test_threads import runs_beside_main_thread

import quellmoor_dat as qd

HELLO, BYE, NEW = 0x06000001, 0x06000002, 0x06000003
FILES = [(HELLO, b"hello"), (BYE, b"bye")]


@pytest.fixture
def path(write_archive):
    return write_archive(FILES)


def contents(path):
    with qd.Archive(path) as dat:
        return dict(dat.items())


def test_with_block_commits(path):
    data = bytearray(b"new bytes")
    before = time.time()
    with qd.edit(path) as tx:
        tx[NEW] = data
        data[:] = b"changed after the put"  # the put copied the bytes
        tx[HELLO] = memoryview(b"hello again")
        del tx[BYE]
    assert contents(path) == {HELLO: b"hello again", NEW: b"new bytes"}
    with qd.Archive(path) as dat:
        entry = dat.entry(NEW)
    assert (entry.flags, entry.version) == (0, 0)
    assert before - 1 <= entry.timestamp <= time.time() + 1


@pytest.mark.parametrize(
    "options, flags, timestamp, version",
    [
        ({}, 0, None, 0),
        ({"compress": True}, 1, None, 0),
        ({"flags": 0x10, "timestamp": 1234, "version": 7}, 0x10, 1234, 7),
        ({"flags": 0xFFFFFFFF, "timestamp": 0, "version": 0xFFFFFFFF}, 0xFFFFFFFE, 0, 0xFFFFFFFF),
        ({"compress": True, "flags": 0x10}, 0x11, None, 0),
    ],
    ids=["plain", "compressed", "fields kept", "bit 0 follows storage", "compressed with flags"],
)
def test_put_options(path, options, flags, timestamp, version):
    data = b"abcd" * 300
    with qd.edit(path) as tx:
        tx.put(NEW, data, **options)
    with qd.Archive(path) as dat:
        entry = dat.entry(NEW)
        assert dat[NEW] == data
        assert entry.compressed == options.get("compress", False)
        assert (entry.size < len(data)) == entry.compressed
    assert (entry.flags, entry.version) == (flags, version)
    if timestamp is not None:
        assert entry.timestamp == timestamp
    else:
        assert abs(entry.timestamp - time.time()) < 60


def test_commit_and_abort_without_with(path):
    tx = qd.edit(path)
    tx[NEW] = b"new"
    header = tx.commit()
    with qd.Archive(path) as dat:
        assert header == dat.header and dat[NEW] == b"new"
    image = path.read_bytes()
    tx = qd.edit(path)
    tx[HELLO] = b"never written"
    tx.abort()
    assert path.read_bytes() == image


# Each way a transaction ends without a commit: the archive is left byte
# for byte, and the writer lock is dropped.
def _raise_in_block(path):
    with pytest.raises(RuntimeError, match="inside"):
        with qd.edit(path) as tx:
            tx[NEW] = b"new"
            del tx[BYE]
            raise RuntimeError("inside the block")


def _garbage_collected(path):
    tx = qd.edit(path)
    tx[NEW] = b"new"
    del tx
    gc.collect()


def _error_from_the_library(path):
    with pytest.raises(qd.NotFoundError):
        with qd.edit(path) as tx:
            tx[HELLO] = b"replaced"
            del tx[NEW]


@pytest.mark.parametrize("end", [_raise_in_block, _garbage_collected, _error_from_the_library])
def test_ending_without_commit_writes_nothing(path, end):
    image = path.read_bytes()
    end(path)
    assert path.read_bytes() == image
    qd.edit(path).abort()  # the lock is free again


def test_del_of_an_absent_id(path):
    with qd.edit(path) as tx:
        for absent in (NEW, 0):
            with pytest.raises(qd.NotFoundError) as caught:
                del tx[absent]
            assert isinstance(caught.value, KeyError) and caught.value.id == absent
            assert str(caught.value) == f"no file 0x{absent:08X} in the archive"
        tx[NEW] = b"new"
        del tx[NEW]  # added in this transaction only
        del tx[BYE]
        with pytest.raises(KeyError):
            del tx[BYE]  # removed already
        tx[HELLO] = b"the transaction goes on"
    assert contents(path) == {HELLO: b"the transaction goes on"}


def test_second_writer_is_refused(path):
    first = qd.edit(path)
    with pytest.raises(qd.PathError) as caught:
        qd.edit(path)
    e = caught.value
    assert isinstance(e, OSError) and e.kind == "PathError"
    assert "another writer holds the archive" in str(e) and e.filename == str(path)
    with qd.Archive(path) as dat:  # readers are never refused
        assert dat[HELLO] == b"hello"
    first[NEW] = b"new"
    first.commit()
    with qd.edit(path) as second:
        del second[NEW]
    assert contents(path) == dict(FILES)


def _set_u32(image, at, value):
    image = bytearray(image)
    image[at : at + 4] = struct.pack("<I", value)
    return bytes(image)


FREE_HEAD, FREE_COUNT, ROOT = HEADER_AT + 5 * 4, HEADER_AT + 7 * 4, HEADER_AT + 8 * 4
IMAGE = build_archive(FILES)


@pytest.mark.parametrize(
    "image, error, also, text",
    [
        (None, qd.PathError, FileNotFoundError, "No such file or directory"),
        (IMAGE[:399], qd.CorruptionError, ValueError, "unexpected end of data at 0x140"),
        (_set_u32(IMAGE, ROOT, 0x10000), qd.CorruptionError, ValueError,
         "directory node 0x00010000"),
        (_set_u32(_set_u32(IMAGE, FREE_HEAD, 0x10000), FREE_COUNT, 1), qd.CorruptionError,
         ValueError, "free_head 0x00010000"),
    ],
    ids=["missing", "cut short", "root past the end", "free list past the end"],
)
def test_begin_refuses(tmp_path, image, error, also, text):
    target = tmp_path / "archive.dat"
    if image is not None:
        target.write_bytes(image)
    with pytest.raises(error) as caught:
        qd.edit(target)
    assert isinstance(caught.value, also) and text in str(caught.value)
    if image is not None:
        assert target.read_bytes() == image


def test_begin_takes_paths_only(path):
    for not_a_path in (None, 1, ["a"]):
        with pytest.raises(TypeError):
            qd.edit(not_a_path)
    qd.edit(bytes(path)).abort()
    qd.edit(str(path)).abort()


def _commit(tx):
    tx.commit()


def _with_block(tx):
    with tx:
        pass


def _exception_in_block(tx):
    with pytest.raises(ZeroDivisionError):
        with tx:
            1 / 0


@pytest.mark.parametrize("end", [_commit, _with_block, _exception_in_block, "abort"])
def test_calls_after_the_end(path, end):
    tx = qd.edit(path)
    if end == "abort":
        tx.abort()
    else:
        end(tx)
    calls = {
        "set": lambda: tx.__setitem__(NEW, b"late"),
        "del": lambda: tx.__delitem__(HELLO),
        "put": lambda: tx.put(NEW, b"late", compress=True),
        "commit": tx.commit,
        "with": lambda: tx.__enter__(),
    }
    for name, call in calls.items():
        with pytest.raises(ValueError, match="transaction has ended"):
            call()
            pytest.fail(name)
    tx.abort()  # again: harmless
    tx.__exit__(None, None, None)
    assert repr(tx) == "<quellmoor_dat.Transaction ended>"
    assert contents(path) == dict(FILES)
    qd.edit(path).abort()


@pytest.mark.parametrize(
    "call, error",
    [
        (lambda tx: tx.__setitem__(-1, b""), TypeError),
        (lambda tx: tx.__setitem__(2**32, b""), TypeError),
        (lambda tx: tx.__setitem__("0x06000001", b""), TypeError),
        (lambda tx: tx.__setitem__(1.0, b""), TypeError),
        (lambda tx: tx.__delitem__(2**32), TypeError),
        (lambda tx: tx.__setitem__(NEW, "text"), TypeError),
        (lambda tx: tx.__setitem__(NEW, None), TypeError),
        (lambda tx: tx.__setitem__(NEW, memoryview(b"abcd")[::2]), BufferError),
        (lambda tx: tx.put(NEW, b"", flags=-1), OverflowError),
        (lambda tx: tx.put(NEW, b"", timestamp=2**32), OverflowError),
        (lambda tx: tx.put(NEW, b"", version=2**64), OverflowError),
        (lambda tx: tx.put(NEW, b"", version="1"), TypeError),
        (lambda tx: tx.put(NEW, b"", True), TypeError),  # the options are keywords only
        (lambda tx: tx.put(NEW), TypeError),
        (lambda tx: tx[NEW], TypeError),  # no reads: open an Archive
    ],
    ids=["negative id", "id past u32", "str id", "float id", "del id past u32", "str data",
         "None data", "strided data", "negative flags", "timestamp past u32", "version past u64",
         "str version", "positional option", "no data", "read"],
)
def test_bad_arguments_change_nothing(path, call, error):
    with qd.edit(path) as tx:
        with pytest.raises(error):
            call(tx)
    assert contents(path) == dict(FILES)


def test_a_file_too_large_for_an_entry(path):
    try:
        huge = mmap.mmap(-1, 2**32 + 1)  # never touched: no memory is used
    except (OSError, OverflowError, ValueError):
        pytest.skip("no 4 GiB mapping here")
    with huge, qd.edit(path) as tx:
        with pytest.raises(qd.DatError, match="4294967297 bytes, more than an entry can declare"):
            tx[NEW] = huge
        tx[NEW] = b"small"
    assert contents(path)[NEW] == b"small"


def test_commit_releases_the_gil(path):
    tx = qd.edit(path)
    tx[NEW] = bytes(range(256)) * (1 << 18)  # 64 MiB to write and flush
    assert runs_beside_main_thread(tx.commit)
    assert contents(path)[NEW][:256] == bytes(range(256))


def test_threads_sharing_a_transaction(path):
    """Threads put and remove files on one transaction while another commits
    it: the calls take turns, every call that returned was part of the
    commit, and every call after it raised ValueError."""
    tx = qd.edit(path)
    errors, held = [], set()
    start = threading.Barrier(5)

    def data(file_id):
        return file_id.to_bytes(4, "little") * (file_id % 64 * 200)

    def work(thread):
        start.wait()
        for i in itertools.count():  # until the commit ends the transaction
            file_id = 0x07000000 + (thread << 20) + i
            try:
                tx.put(file_id, data(file_id), compress=i % 2 == 1)
                held.add(file_id)
                if i % 3 == 0:
                    del tx[file_id]
                    held.remove(file_id)
            except ValueError as e:
                errors.append(str(e))
                return

    def commit():
        start.wait()
        time.sleep(0.02)
        tx.commit()

    threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
    threads.append(threading.Thread(target=commit))
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == ["the transaction has ended (committed or aborted)"] * 4
    files = contents(path)
    added = {file_id: data for file_id, data in files.items() if file_id >= 0x07000000}
    assert added.keys() == held and held
    assert all(added[file_id] == data(file_id) for file_id in held)


def test_archive_opened_before_two_commits_raises_never_other_bytes(path):
    """The second commit reuses the blocks the first freed: a reader opened
    before them raises ArchiveChangedError for every file, never returns
    the bytes now lying where its files were."""
    with qd.Archive(path) as dat:
        assert dat[HELLO] == b"hello"
        with qd.edit(path) as tx:
            tx[HELLO] = b"x"
        with qd.edit(path) as tx:
            tx[NEW] = b"other bytes in the freed blocks"
        for id in (HELLO, BYE):
            with pytest.raises(qd.ArchiveChangedError) as caught:
                dat[id]
            assert isinstance(caught.value, qd.DatError)
            assert caught.value.kind == "ArchiveChanged"
            assert str(caught.value) == "the archive was updated after it was opened"
            with pytest.raises(qd.ArchiveChangedError):
                dat.raw(id)
    assert contents(path) == {HELLO: b"x", BYE: b"bye", NEW: b"other bytes in the freed blocks"}
