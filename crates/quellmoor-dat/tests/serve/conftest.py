"""What the web server's tests share: the tool, archives made for them, and
servers started on those archives (each stopped with Ctrl-C at the end)."""
import http.client
import json
import os
import shutil
import signal
import struct
import subprocess
import urllib.request

import pytest

TOOL = os.environ.get("QM_TOOL", "build/crates/quellmoor-dat/cli/quellmoor-dat")
MAKE_SAMPLE = os.environ.get("QM_MAKE_SAMPLE", "build/crates/quellmoor-dat/tools/make_sample_archive")

# The file whose first block the damaged archive overwrites, and the taboo
# table the hostile archive replaces.
DAMAGED_FILE = 0x07000001
TABOO_TABLE = 0x0E00001E
HOSTILE_PATTERN = '<script>alert("x")</script>'


def tool(*args, check=False):
    return subprocess.run([TOOL, *args], capture_output=True, text=True, check=check, timeout=60)


def entry(archive, file_id):
    return json.loads(tool("show", archive, hex(file_id), "--json").stdout)["entry"]


def dotnet_string(text):
    data = text.encode()
    assert len(data) < 128
    return bytes([len(data)]) + data


def taboo_table(patterns):
    """A taboo table record: id, a byte kept and ignored, one entry (key 7)."""
    body = struct.pack("<IBB", TABOO_TABLE, 1, 1)
    body += struct.pack("<IIHI", 7, 16, 2, len(patterns))
    return body + b"".join(dotnet_string(p) for p in patterns)


@pytest.fixture(scope="session")
def archives(tmp_path_factory):
    """sample: the generated sample; damaged: the same with one file's first
    block overwritten; hostile: a taboo pattern that is markup; garbage: no
    archive at all."""
    root = tmp_path_factory.mktemp("archives")
    sample = str(root / "sample.dat")
    subprocess.run([MAKE_SAMPLE, sample], check=True, capture_output=True)
    damaged = str(root / "damaged.dat")
    shutil.copy(sample, damaged)
    with open(damaged, "r+b") as f:
        f.seek(entry(sample, DAMAGED_FILE)["offset"])
        f.write(b"\xff" * 1024)
    # The sample's files, the taboo table replaced, packed anew.
    hostile = str(root / "hostile.dat")
    files = root / "files"
    tool("extract", sample, str(files), check=True)
    (files / "0x0E" / "0x0E00001E.bin").write_bytes(taboo_table(["fine", HOSTILE_PATTERN]))
    tool("pack", str(files), "-o", hostile, check=True)
    garbage = str(root / "garbage.dat")
    with open(garbage, "wb") as f:
        f.write(b"\x5a" * 100)  # shorter than a header
    return {"sample": sample, "damaged": damaged, "hostile": hostile, "garbage": garbage}


class Server:
    def __init__(self, *archives):
        self.proc = subprocess.Popen([TOOL, "serve", *archives], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.url = self.proc.stdout.readline().strip()
        assert self.url.startswith("http://127.0.0.1:"), self.url
        self.port = int(self.url.rsplit(":", 1)[1].rstrip("/"))

    def get(self, path, host=None):
        """(status, headers, body bytes) of a GET, with Host `host` if given."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        headers = {"Host": host} if host is not None else {}
        conn.request("GET", path, headers=headers)
        res = conn.getresponse()
        body = res.read()
        conn.close()
        return res.status, {k.lower(): v for k, v in res.getheaders()}, body

    def json(self, path):
        status, headers, body = self.get(path)
        assert headers["content-type"].startswith("application/json"), (path, headers)
        return status, json.loads(body)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        code = self.proc.wait(timeout=10)
        assert code == 0, self.proc.stderr.read()


@pytest.fixture(scope="session")
def server_on(archives):
    """server_on("sample") or server_on("sample", "damaged"): a server on
    those archives, started once per session."""
    started = {}

    def start(*names):
        if names not in started:
            started[names] = Server(*(archives[n] for n in names))
        return started[names]

    yield start
    for server in started.values():
        server.stop()
