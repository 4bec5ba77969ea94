"""Fixtures of the pytest suite: the sample archive, and small archives built
here, sound or damaged on purpose.

Run against the installed package. The sample archive is written by the
project's make_sample_archive: QUELLMOOR_SAMPLE_DAT may name one already
written (scripts/python-check.sh sets it); otherwise the fixture runs the
tool from the source tree's build directory, building it there first when
it is missing.
"""

import os
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

import quellmoor_dat as qd

HEADER_AT = 0x140
NODE_SIZE = 1716
BRANCHES = 62


SOURCE_ROOT = Path(__file__).resolve().parents[5]
SAMPLE_TOOL = "crates/quellmoor-dat/tools/make_sample_archive"


def sample_tool() -> Path:
    """make_sample_archive from the build tree (QUELLMOOR_BUILD_DIR, default
    build), built there with the project's CMake preset when missing."""
    build = SOURCE_ROOT / os.environ.get("QUELLMOOR_BUILD_DIR", "build")
    tool = build / SAMPLE_TOOL
    if not tool.exists():
        if shutil.which("cmake") is None:
            pytest.fail(f"{tool} is missing and there is no cmake to build it")
        subprocess.run(["cmake", "--preset", "default", "-B", str(build)], cwd=SOURCE_ROOT,
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", str(build), "--target", "make_sample_archive"],
                       cwd=SOURCE_ROOT, check=True, stdout=subprocess.DEVNULL)
    return tool


@pytest.fixture(scope="session")
def sample_path(tmp_path_factory) -> Path:
    path = os.environ.get("QUELLMOOR_SAMPLE_DAT")
    if path:
        return Path(path)
    out = tmp_path_factory.mktemp("sample") / "sample.dat"
    subprocess.run([str(sample_tool()), str(out)], check=True, stdout=subprocess.DEVNULL)
    return out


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
