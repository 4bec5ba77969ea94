#!/usr/bin/env python3
"""The crash check of the tool's own updates, made without the library.

  tool_crash_check.py TOOL [--work DIR]

Runs `put` and `rm` of TOOL under strace, which records every write and
flush the process makes to the archive file (the bytes included), and from
that trace rebuilds every state a crash or a power loss can leave: what the
last flush made durable, plus any subset of the writes issued after it
(each write whole or not at all). A reader written here from the format's
description, sharing no code with the library, reads each state: it must
hold exactly the files of the archive before the command or exactly those
after it, and `TOOL verify` must find no damage in it. A command the tool
refuses must write nothing at all. pack and compact must write their new
archive under another name, flush it and only then rename it into place.

Anything in the trace this check cannot model (a write through a cursor, a
truncation, a shared writable map, the archive renamed or removed) fails
the check rather than being passed over. Exit status: 0 every state sound,
1 a state or a trace is wrong, 77 strace is not installed (skipped).
"""
import argparse
import hashlib
import itertools
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

HEADER_AT, NODE_SIZE, BRANCHES, ENTRY = 0x140, 1716, 62, 24
EXHAUSTIVE = 10  # up to this many writes between flushes, every subset; above, a sample
SAMPLE = 300


class CheckFailed(Exception):
    pass


# --- An independent reader --------------------------------------------------

def u32(b, at):
    return struct.unpack_from("<I", b, at)[0]


def read_chain(image, offset, size, block_size):
    """The `size` bytes of the chain at `offset`, and the blocks it went through."""
    out, blocks = bytearray(), []
    while len(out) < size:
        if offset + 4 > len(image) or offset in blocks:
            raise CheckFailed(f"chain runs off the image or loops at {offset:#x}")
        blocks.append(offset)
        link = u32(image, offset)
        want = size - len(out) if link == 0 else min(size - len(out), block_size - 4)
        piece = image[offset + 4:offset + 4 + want]
        if len(piece) < want:
            raise CheckFailed(f"chain at {offset:#x} ends past the image")
        out += piece
        offset = link
    return bytes(out), blocks


def read_archive(image):
    """{id: (flags, timestamp, version, stored bytes)} as a reader of the format
    sees the archive, after checking what ties the structure together: the
    free list has free_count blocks, and no block is both free and in use."""
    if len(image) < HEADER_AT + 80:
        raise CheckFailed("the image ends inside its header")
    (magic, block_size, file_size, _, _, free_head, free_tail, free_count,
     root) = struct.unpack_from("<9I", image, HEADER_AT)
    if file_size > len(image):
        raise CheckFailed(f"file_size {file_size} is past the image's {len(image)} bytes")
    files, used, seen_nodes = {}, set(), set()

    def walk(offset, depth):
        if offset == 0:
            return
        if offset in seen_nodes or depth > 64:
            raise CheckFailed(f"the directory loops at node {offset:#x}")
        seen_nodes.add(offset)
        node, blocks = read_chain(image, offset, NODE_SIZE, block_size)
        used.update(blocks)
        count = u32(node, BRANCHES * 4)
        if count > 61:
            raise CheckFailed(f"node {offset:#x} declares {count} entries")
        ids = []
        for i in range(count):
            flags, fid, at, size, stamp, version = struct.unpack_from(
                "<6I", node, BRANCHES * 4 + 4 + ENTRY * i)
            data, chain = read_chain(image, at, size, block_size)
            used.update(chain[:1] if size == 0 else chain)
            files[fid] = (flags, stamp, version, data)
            ids.append(fid)
        if ids != sorted(ids):
            raise CheckFailed(f"node {offset:#x} holds its ids out of order")
        if u32(node, 0) == 0:
            return
        for i in range(min(count + 1, BRANCHES)):
            walk(u32(node, 4 * i), depth + 1)

    walk(root, 0)
    free = []
    at = free_head
    for _ in range(free_count):
        if at == 0 or at + 4 > len(image) or at in free:
            raise CheckFailed(f"the free list ends or loops before its {free_count} blocks")
        free.append(at)
        at = u32(image, at)
    if free and free[-1] != free_tail:
        raise CheckFailed(f"the free list ends at {free[-1]:#x}, its tail says {free_tail:#x}")
    shared = used & set(free)
    if shared:
        raise CheckFailed(f"block {min(shared):#x} is free and in use")
    return files


# --- The trace ----------------------------------------------------------------

SYSCALL = re.compile(r"^(\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+|0x[0-9a-f]+|\?)")
STRING = re.compile(r'"((?:\\x[0-9a-f]{2})*)"')
# What may touch a file; every other call on the archive is not modelled.
WRITES = {"write", "writev", "pwritev", "pwritev2", "ftruncate", "fallocate", "copy_file_range",
          "sendfile", "splice", "sync_file_range", "mmap"}


def hexbytes(s):
    return bytes.fromhex(s.replace("\\x", ""))


def strings(args):
    return [hexbytes(m.group(1)) for m in STRING.finditer(args)]


def traced(tool, args, cwd):
    """Runs the tool under strace: its exit status and its calls, one tuple
    (name, args, result) each, resumed calls joined to their start."""
    with tempfile.NamedTemporaryFile(dir=cwd, suffix=".trace", delete=False) as t:
        trace = t.name
    # The leak check stops a traced process: it needs ptrace, which strace holds.
    env = dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0")
    proc = subprocess.run(
        ["strace", "-f", "-qq", "-xx", "-s", "1000000000", "-e", "signal=none",
         "-e", "trace=%file,%desc,pwrite64,fsync,fdatasync", "-o", trace, tool, *args],
        cwd=cwd, env=env, capture_output=True)
    calls, unfinished = [], {}
    with open(trace) as f:
        for line in f:
            line = line.rstrip("\n")
            pid = line.split(None, 1)[0]
            if line.endswith("<unfinished ...>"):
                unfinished[pid] = line[: -len("<unfinished ...>")].rstrip()
                continue
            m = re.match(r"^(\d+)\s+<\.\.\. \w+ resumed>(.*)$", line)
            if m:
                line = unfinished.pop(m.group(1)) + m.group(2)
            m = SYSCALL.match(line)
            if m:
                calls.append((m.group(2), m.group(3), m.group(4)))
    os.unlink(trace)
    return proc, calls


class Paths:
    """The path each open descriptor names, to resolve the *at calls' names."""

    def __init__(self, cwd):
        self.cwd, self.fds = cwd, {}

    def resolve(self, dirfd, name):
        name = name.decode(errors="replace")
        base = self.cwd if dirfd in ("AT_FDCWD", None) else self.fds.get(int(dirfd), "?")
        return os.path.realpath(os.path.join(base, name))

    def named(self, name, args):
        """The paths a call names, each resolved against its directory."""
        parts = [p.strip() for p in args.split(",")]
        names = strings(args)
        if name in ("open", "creat", "rename", "unlink", "truncate"):
            return [self.resolve(None, n) for n in names]
        # openat, renameat, unlinkat...: each name follows its directory
        dirs = [parts[i - 1] for i, p in enumerate(parts) if STRING.fullmatch(p) and i > 0]
        return [self.resolve(d, n) for d, n in zip(dirs, names)]

    def opened(self, name, args, result):
        if name in ("open", "openat", "creat", "openat2") and result.isdigit():
            self.fds[int(result)] = self.named(name, args)[0]
            return self.fds[int(result)]
        return None


def archive_ops(calls, archive, cwd):
    """The writes (offset, bytes) and flushes (None) the calls made to the
    archive file, in order."""
    real = os.path.realpath(archive)
    paths, fds, ops = Paths(cwd), set(), []
    for name, args, result in calls:
        first = args.split(",", 1)[0].strip()
        if paths.opened(name, args, result) == real:
            fds.add(int(result))
        elif name.startswith(("rename", "unlink", "truncate")):
            if real in paths.named(name, args):
                raise CheckFailed(f"the tool's {name} names the archive itself")
        elif name in ("dup", "dup2", "dup3") and first.isdigit() and int(first) in fds:
            fds.add(int(result))
        elif name == "fcntl" and first.isdigit() and int(first) in fds and "F_DUPFD" in args:
            fds.add(int(result))
        elif not first.isdigit() or int(first) not in fds:
            if name == "mmap" and "MAP_SHARED" in args and "PROT_WRITE" in args:
                parts = [p.strip() for p in args.split(",")]
                if len(parts) > 4 and parts[4].isdigit() and int(parts[4]) in fds:
                    raise CheckFailed("the tool maps the archive writable")
            continue
        elif name == "close":
            fds.discard(int(first))
        elif name == "pwrite64":
            data = strings(args)[0]
            offset = int(args.rsplit(",", 1)[1])
            if int(result) != len(data):
                raise CheckFailed(f"a write of {len(data)} bytes at {offset} wrote {result}")
            ops.append((offset, data))
        elif name in ("fsync", "fdatasync"):
            ops.append(None)
        elif name in WRITES:
            raise CheckFailed(f"the tool changed the archive with {name}, which this check "
                              "does not model")
    return ops


# --- Crash states ---------------------------------------------------------------

def apply(image, writes):
    out = bytearray(image)
    for offset, data in writes:
        if offset > len(out):
            out += bytes(offset - len(out))
        out[offset:offset + len(data)] = data
    return bytes(out)


def subsets(n, rng):
    """Which of n pending writes landed: every subset when few, else the
    empty one, each one alone, each one missing, all, and a seeded sample."""
    if n <= EXHAUSTIVE:
        yield from itertools.product((False, True), repeat=n)
        return
    yield (False,) * n
    yield (True,) * n
    for i in range(n):
        yield tuple(j == i for j in range(n))
        yield tuple(j != i for j in range(n))
    for _ in range(SAMPLE):
        yield tuple(rng.random() < 0.5 for _ in range(n))


def crash_states(before, ops, rng):
    """Every image a crash during the ops can leave, each once."""
    durable, pending, seen = before, [], set()
    epochs = []
    for op in ops + [None]:
        if op is None:
            epochs.append((durable, pending))
            durable, pending = apply(durable, pending), []
        else:
            pending.append(op)
    for base, writes in epochs:
        for landed in subsets(len(writes), rng):
            state = apply(base, [w for w, keep in zip(writes, landed) if keep])
            key = hashlib.sha256(state).digest()
            if key not in seen:
                seen.add(key)
                yield state


# --- Scenarios ------------------------------------------------------------------

def write_manifest_dir(directory, files):
    """A directory as extract writes it, for pack: {id: bytes}."""
    entries = []
    for fid, data in sorted(files.items()):
        rel = f"0x{fid >> 24:02X}/0x{fid:08X}.bin"
        os.makedirs(os.path.join(directory, os.path.dirname(rel)), exist_ok=True)
        with open(os.path.join(directory, rel), "wb") as f:
            f.write(data)
        entries.append({"id": fid, "path": rel, "stored_size": len(data),
                        "expanded_size": len(data), "flags": 0, "version": 3,
                        "timestamp": 1600000000 + fid % 1000,
                        "sha256": hashlib.sha256(data).hexdigest()})
    with open(os.path.join(directory, "manifest.json"), "w") as f:
        json.dump({"archive": "generated", "raw": False, "complete": True, "files": entries}, f)


def payload(fid, size):
    return bytes((fid * 7 + i * 13) & 0xFF for i in range(size))


def check_update(tool, work, archive, args, expect_exit, rng, expect_files=None):
    """Runs one traced update and checks every crash state it allows."""
    with open(archive, "rb") as f:
        before = f.read()
    old = read_archive(before)
    proc, calls = traced(tool, args, work)
    if proc.returncode != expect_exit:
        raise CheckFailed(f"{' '.join(args)}: exit {proc.returncode}, wanted {expect_exit}: "
                          f"{proc.stderr.decode(errors='replace')}")
    ops = archive_ops(calls, archive, work)
    with open(archive, "rb") as f:
        after = f.read()
    if expect_exit != 0:
        if ops or after != before:
            raise CheckFailed(f"{' '.join(args)} was refused but wrote to the archive")
        return 0
    if apply(before, [op for op in ops if op is not None]) != after:
        raise CheckFailed(f"{' '.join(args)}: the trace does not rebuild the archive it left")
    # After the last flush (the header's) an update only sets new chains'
    # last link words to 0; the crash states take any subset of them too.
    tail = list(itertools.takewhile(lambda op: op is not None, reversed(ops)))
    if any(len(data) != 4 or data != bytes(4) for _, data in tail):
        raise CheckFailed(f"{' '.join(args)}: writes after the last flush other than a link of 0")
    if len(tail) == len(ops) and ops:
        raise CheckFailed(f"{' '.join(args)}: no flush at all")
    new = read_archive(after)
    if expect_files is not None and new != expect_files:
        raise CheckFailed(f"{' '.join(args)}: the archive after it does not hold what was asked")
    count = 0
    state_path = os.path.join(work, "state.dat")
    for state in crash_states(before, ops, rng):
        count += 1
        try:
            got = read_archive(state)
        except CheckFailed as e:
            raise CheckFailed(f"{' '.join(args)}: crash state {count} is unreadable: {e}")
        if got != old and got != new:
            raise CheckFailed(f"{' '.join(args)}: crash state {count} is neither the old "
                              "archive nor the new one")
        with open(state_path, "wb") as f:
            f.write(state)
        v = subprocess.run([tool, "verify", state_path], capture_output=True, text=True)
        if v.returncode != 0:
            raise CheckFailed(f"{' '.join(args)}: verify finds damage in crash state {count}: "
                              f"{v.stdout}{v.stderr}")
    return count


def check_new_archive(tool, work, args, target):
    """pack and compact: the bytes go to another name, are flushed, and only
    then does a rename put them at the target."""
    proc, calls = traced(tool, args, work)
    if proc.returncode != 0:
        raise CheckFailed(f"{' '.join(args)}: exit {proc.returncode}: {proc.stderr.decode()}")
    real, paths, flushed, renamed = os.path.realpath(target), Paths(work), set(), False
    for name, a, result in calls:
        first = a.split(",", 1)[0].strip()
        fd = int(first) if first.isdigit() else None
        if paths.opened(name, a, result):
            continue
        if name in ("pwrite64", "write", "writev") and paths.fds.get(fd) == real:
            raise CheckFailed(f"{' '.join(args)} writes the target itself")
        elif name in ("fsync", "fdatasync") and fd in paths.fds:
            flushed.add(paths.fds[fd])
        elif name.startswith("rename"):
            named = paths.named(name, a)
            if named and named[-1] == real:
                if named[0] not in flushed:
                    raise CheckFailed(f"{' '.join(args)} renames {named[0]} before flushing it")
                renamed = True
    if not renamed:
        raise CheckFailed(f"{' '.join(args)} never renamed its output into place")


def run(tool, work):
    rng = random.Random(20261216)
    files = {0x06000000 + 2 * i: payload(i, 30 + (i * 37) % 700) for i in range(200)}
    source = os.path.join(work, "source")
    write_manifest_dir(source, files)
    archive = os.path.join(work, "archive.dat")
    check_new_archive(tool, work, ["pack", source, "-o", archive, "--block-size", "256"], archive)
    expected = read_archive(open(archive, "rb").read())
    if {k: v[3] for k, v in expected.items()} != files:
        raise CheckFailed("pack did not store the files it was given")

    def put_files(*pairs):
        args = ["put", archive]
        for fid, data in pairs:
            path = os.path.join(work, f"in-{fid:08X}.bin")
            with open(path, "wb") as f:
                f.write(data)
            args += [f"0x{fid:08X}", path]
        return args

    def put_expect(pairs):
        nonlocal expected
        # put stores plain with flags 0 and version 0; its timestamp is the clock's.
        got = read_archive(open(archive, "rb").read())
        for fid, data in pairs:
            if got.get(fid, (None,) * 4)[3] != data:
                raise CheckFailed(f"put did not store 0x{fid:08X}")
        expected = got

    total = 0
    scenarios = [
        # a replacement larger than the file it replaces, a new id at the
        # end and one between two others: one transaction
        [(0x06000010, payload(1, 2000)), (0x0F000001, payload(2, 100)),
         (0x06000011, payload(3, 10))],
        # enough new ids in one place to split leaves, reusing freed blocks
        [(0x06000101 + 2 * i, payload(i, 50 + i)) for i in range(70)],
    ]
    for pairs in scenarios:
        total += check_update(tool, work, archive, put_files(*pairs), 0, rng)
        put_expect(pairs)
    # Removals: entries of inner nodes and of leaves, one transaction.
    ids = sorted(expected)
    gone = ids[::9][:25]
    total += check_update(tool, work, archive, ["rm", archive, *(f"0x{i:08X}" for i in gone)], 0,
                          rng, {k: v for k, v in expected.items() if k not in gone})
    expected = {k: v for k, v in expected.items() if k not in gone}
    # A put into the free list the removals left.
    pairs = [(0x06000002, payload(9, 5000))]
    total += check_update(tool, work, archive, put_files(*pairs), 0, rng)
    put_expect(pairs)
    # Refused: an id that is not there, beside one that is; nothing written.
    check_update(tool, work, archive, ["rm", archive, f"0x{ids[1]:08X}", "0x7E000000"], 1, rng)
    check_new_archive(tool, work, ["compact", archive, "-o", os.path.join(work, "compact.dat")],
                      os.path.join(work, "compact.dat"))
    if read_archive(open(os.path.join(work, "compact.dat"), "rb").read()) != expected:
        raise CheckFailed("compact did not keep the files")
    return total


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("tool")
    parser.add_argument("--work", help="a directory to work in (default: a temporary one)")
    a = parser.parse_args()
    if shutil.which("strace") is None:
        print("skipped: strace is not installed (scripts/install-deps.sh base)")
        return 77
    work = a.work or tempfile.mkdtemp(prefix="tool-crash-check-")
    os.makedirs(work, exist_ok=True)
    try:
        states = run(os.path.abspath(a.tool), work)
    except CheckFailed as e:
        print(f"FAILED: {e}")
        return 1
    finally:
        if not a.work:
            shutil.rmtree(work, ignore_errors=True)
    print(f"ok: {states} crash states of the tool's put and rm, each the old archive or the new "
          "one and sound")
    return 0


if __name__ == "__main__":
    sys.exit(main())
