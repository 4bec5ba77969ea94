"""qd.verify: the tool's verify from Python, by path or by bytes."""

import pytest

import quellmoor_dat as qd


def test_a_sound_archive_by_path_and_by_bytes(sample_path):
    by_path = qd.verify(sample_path)
    by_str = qd.verify(str(sample_path))
    by_bytes = qd.verify(sample_path.read_bytes())
    assert by_path["sound"] and by_path["damage"] == 0 and by_path["findings"] == []
    with qd.Archive(sample_path) as dat:
        assert by_path["files"] == len(dat)
    assert by_path == by_str == by_bytes


def test_damage_is_reported_with_its_owners_not_raised(write_archive):
    # Two entries over the same chain: the blocks are claimed twice.
    data = b"x" * 100
    path = write_archive([(0x06000001, data), (0x06000002, data, {"offset": 1024, "size": 100})])
    report = qd.verify(path)
    assert not report["sound"]
    shared = [f for f in report["findings"] if f["kind"] == "shared_block"]
    assert shared and shared[0]["damage"]
    assert {"kind": "file", "id": 0x06000002} in shared[0]["owners"]
    assert report["damage"] == sum(f["damage"] for f in report["findings"])


@pytest.mark.parametrize(
    "source, error",
    [
        ("/nonexistent/client_portal.dat", FileNotFoundError),
        (12, TypeError),
        (None, TypeError),
    ],
)
def test_what_cannot_be_verified_raises(source, error):
    with pytest.raises(error):
        qd.verify(source)


def test_an_open_archive_verifies_its_file(sample_path):
    with qd.Archive(sample_path) as dat:
        assert dat.verify() == qd.verify(sample_path)
    with qd.Archive(bytes(sample_path)) as dat:  # a bytes path is a name, not an image
        assert dat.verify()["sound"]
    with qd.Archive.from_bytes(sample_path.read_bytes()) as dat:
        with pytest.raises(ValueError, match="call qd.verify on the bytes"):
            dat.verify()
