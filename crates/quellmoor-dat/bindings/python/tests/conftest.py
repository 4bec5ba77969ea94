"""Fixtures of the pytest suite: the sample archive, and small archives built
here, sound or damaged on purpose.

Run against the installed package: scripts/python-check.sh installs it and
sets QUELLMOOR_SAMPLE_DAT to a sample archive written by make_sample_archive.
"""

import os
import struct
from pathlib import Path

import pytest

import quellmoor_dat as qd

HEADER_AT = 0x140
NODE_SIZE = 1716
BRANCHES = 62


@pytest.fixture(scope="session")
def sample_path() -> Path:
    path = os.environ.get("QUELLMOOR_SAMPLE_DAT")
    if not path:
        raise RuntimeError(
            "QUELLMOOR_SAMPLE_DAT must name a sample archive (make_sample_archive OUT); "
            "scripts/python-check.sh sets it"
        )
    return Path(path)


@pytest.fixture
def sample(sample_path):
    with qd.Archive(sample_path) as dat:
        yield dat


def build_archive(files, block_size=1024):
    """An archive image with one leaf directory node.

    `files` holds (id, stored bytes) pairs, or (id, stored bytes, fields) with
    entry fields to set instead of the true ones (offset, size, flags); each
    file's bytes are stored as a chain of blocks.
    """
    payload = block_size - 4
    image = bytearray(-(-400 // block_size) * block_size)

    def store(data):
        blocks = max(1, -(-len(data) // payload))
        first = len(image)
        image.extend(bytes(blocks * block_size))
        for i in range(blocks):
            at = first + i * block_size
            link = at + block_size if i + 1 < blocks else 0
            chunk = data[i * payload : (i + 1) * payload]
            image[at : at + 4] = struct.pack("<I", link)
            image[at + 4 : at + 4 + len(chunk)] = chunk
        return first

    entries = []
    for file in sorted(files, key=lambda f: f[0]):
        file_id, data, fields = file if len(file) == 3 else (*file, {})
        entry = {"flags": 0, "offset": store(data), "size": len(data)} | fields
        entries.append(
            struct.pack("<6I", entry["flags"], file_id, entry["offset"], entry["size"], 0, 1)
        )
    assert len(entries) <= 61, "one node holds 61 entries"
    node = struct.pack(f"<{BRANCHES}I", *[0] * BRANCHES) + struct.pack("<I", len(entries))
    node += b"".join(entries)
    root = store(node.ljust(NODE_SIZE, b"\0"))
    fields = [0x5442, block_size, len(image), 1, 0, 0, 0, 0, root, 0, 0, 0, 0, 1, 1]
    header = struct.pack("<15I", *fields)
    image[HEADER_AT : HEADER_AT + 80] = header + bytes(16) + struct.pack("<I", 0)
    return bytes(image)


@pytest.fixture
def write_archive(tmp_path):
    """Writes build_archive(files, ...) to a fresh file and returns its path."""

    def write(files, name="small.dat", **options):
        path = tmp_path / name
        path.write_bytes(build_archive(files, **options))
        return path

    return write
