"""Reads, expansion and parsing release the GIL; threads on one archive agree."""

import struct
import sys
import threading

import pytest

import quellmoor_dat as qd

BIG_FILE_ID = 0x07000001


def runs_beside_main_thread(call):
    """Whether the main thread ran Python code while `call` ran on another
    thread. Forced switches are turned off, so the thread running `call`
    lets the main thread run only by releasing the GIL: if `call` holds it
    throughout, the main thread resumes only after it has returned."""
    state = {"returned": False}

    def work():
        try:
            call()
        finally:
            state["returned"] = True

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000)
    try:
        thread = threading.Thread(target=work)
        thread.start()  # returns once the thread has started and let go of the GIL
        beside = not state["returned"]
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    return beside


def long_stream():
    """A stream that expands to 128 MiB: one literal, then references one
    byte back, 17 bytes long, eight to a flag byte."""
    group = b"\xff" + b"\x01\x0f" * 8
    return struct.pack("<I", 128 << 20) + b"\x7f" + b"a" + b"\x01\x0f" * 7 + group * (1 << 20)


def big_quality_filter():
    """A quality filter with eight million int stat ids."""
    count = 8 << 20
    return struct.pack("<9I", 0x0E010001, count, *[0] * 7) + bytes(4 * count) + bytes(12)


@pytest.fixture(scope="module")
def big_archive(tmp_path_factory):
    from conftest import build_archive

    path = tmp_path_factory.mktemp("big") / "big.dat"
    path.write_bytes(build_archive([(BIG_FILE_ID, bytes(64 << 20))], block_size=1 << 16))
    with qd.Archive(path) as dat:
        yield dat


@pytest.mark.parametrize("work", ["fetch", "decompress", "unpack"])
def test_releases_the_gil(big_archive, work):
    if work == "fetch":
        call = lambda: big_archive[BIG_FILE_ID]
    elif work == "decompress":
        stream = long_stream()
        call = lambda: qd.decompress_lrs(stream)
    else:
        data = big_quality_filter()
        call = lambda: qd.QualityFilter.unpack(data)
    assert runs_beside_main_thread(call)


def test_threads_fetching_from_one_archive_agree(write_archive):
    files = [(0x06000000 + i, bytes([i]) * (i * 97)) for i in range(60)]
    with qd.Archive(write_archive(files)) as dat:
        expected = {file_id: data for file_id, data in files}
        results = []

        def fetch_all():
            results.append({file_id: dat[file_id] for file_id in dat.ids()})

        threads = [threading.Thread(target=fetch_all) for _ in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
    assert results == [expected] * 4


def wide_directory():
    """An archive whose directory is 3,907 nodes over three levels, each of
    61 entries, one 2048-byte block a node: opening it walks them all."""
    block, branches, per_node = 2048, 62, 61

    def node(children):
        body = struct.pack(f"<{branches}I", *children) + struct.pack("<I", per_node)
        return (bytes(4) + body + bytes(24 * per_node)).ljust(block, b"\0")

    mids = [block * (2 + i) for i in range(branches)]
    leaves_at = block * (2 + branches)
    image = bytearray(block) + node(mids)
    for i in range(branches):
        image += node([leaves_at + block * (i * branches + j) for j in range(branches)])
    image += node([0] * branches) * (branches * branches)
    fields = [0x5442, block, len(image), 1, 0, 0, 0, 0, block, 0, 0, 0, 0, 1, 1]
    image[0x140 : 0x140 + 80] = struct.pack("<15I", *fields) + bytes(16) + bytes(4)
    return bytes(image)


def test_opening_releases_the_gil(tmp_path):
    """Opening walks the whole directory; the main thread runs meanwhile
    only if the GIL is free."""
    path = tmp_path / "wide.dat"
    path.write_bytes(wide_directory())

    def open_wide():
        with qd.Archive(path) as dat:
            assert len(dat) > 0

    assert runs_beside_main_thread(open_wide)
