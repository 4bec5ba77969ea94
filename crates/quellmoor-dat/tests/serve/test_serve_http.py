"""The web server over HTTP: every page and its JSON twin, the guards
(Host, escaping, the security policy), damaged archives and concurrency;
and `find`, which shares the search with the pages."""
import concurrent.futures
import json
import os
import re
import shutil

import pytest

from conftest import DAMAGED_FILE, HOSTILE_PATTERN, TABOO_TABLE, Server, tool

# (page, its JSON twin, a text the page must show) on the sample against
# the copy whose taboo table holds markup.
PAGES = [
    ("/", "/index.json", "Files per kind"),
    ("/files", "/files.json", "0x15000001"),
    ("/files?kind=0x0E&sort=size&order=desc", "/files.json?kind=0x0E&sort=size&order=desc", "0x0E00001E"),
    ("/file/0x15000001", "/file/0x15000001.json", "textures[0]"),
    ("/map", "/map.json", "Block map"),
    ("/map?per=1&from=0x4000", "/map.json?per=1&from=0x4000", "1 block(s)"),
    ("/verify", "/verify.json", "sound"),
    ("/refs/0x05000001", "/refs/0x05000001.json", "textures[0]"),
    ("/search?text=dar", "/search.json?text=dar", "darn"),
    ("/diff", "/diff.json", "0x0E00001E"),
]


@pytest.mark.parametrize("page,twin,shows", PAGES)
def test_every_page_and_its_json_twin(server_on, page, twin, shows):
    server = server_on("sample", "hostile")
    status, headers, body = server.get(page)
    assert status == 200, body
    assert headers["content-type"] == "text/html; charset=utf-8"
    assert shows in body.decode()
    status, doc = server.json(twin)
    assert status == 200, doc
    assert doc  # a document, not an empty answer


def test_json_twins_hold_the_data(server_on):
    server = server_on("sample", "hostile")
    _, index = server.json("/index.json")
    assert index["verdict"]["sound"] is True
    assert index["files"] == 21
    records = {k["kind"]: k["record"] for k in index["kinds"]}
    assert records[0x15] == "render_texture"
    assert records[0x0E] == "quality_filter, taboo_table, name_filter_table, bad_data"
    assert records[0x01] is None
    _, refs = server.json("/refs/0x05000001.json")
    assert [(h["file"], h["field"]) for h in refs["hits"]] == [(0x15000001, "textures[0]")]
    _, diff = server.json("/diff.json")
    # pack keeps the extracted header: only the new layout's fields move,
    # and the diff names each of them.
    layout = {"file_size", "free_head", "free_tail", "free_count", "root_offset"}
    assert diff["header"] and {h["field"] for h in diff["header"]} <= layout
    assert all(h["old"] != h["new"] for h in diff["header"])
    assert [(c["change"], c["id"]) for c in diff["changes"]] == [("changed", TABOO_TABLE)]
    _, text = server.json("/search.json?text=dar")
    assert [(h["field"], h["value"]) for h in text["hits"]] == [("entries[1].banned_patterns[0]", "darn")]


def test_file_page_places_every_field_on_its_bytes(server_on):
    server = server_on("sample")
    _, doc = server.json("/file/0x15000001.json")
    hexbytes = bytes.fromhex(doc["hex"]["bytes"])
    placed = {p["path"]: hexbytes[p["offset"]:p["offset"] + p["length"]] for p in doc["positions"]}
    record = doc["record"]
    assert int.from_bytes(placed["id"], "little") == record["id"] == 0x15000001
    assert int.from_bytes(placed["unknown_byte"], "little") == record["unknown_byte"]
    for i, texture in enumerate(record["textures"]):
        assert int.from_bytes(placed[f"textures[{i}]"], "little") == texture
    _, _, page = server.get("/file/0x15000001")
    # Each field is a button carrying its bytes' place, for the script.
    assert re.search(rb'<button class="field" data-o="13" data-n="4" data-path="textures\[0\]"', page)


@pytest.mark.parametrize("query,rows", [
    ("per=5", [0, 1, 2, 3, 4]),
    ("per=5&page=1", [5, 6, 7, 8, 9]),
    ("per=5&page=4", [20]),
    ("per=5&order=desc", [20, 19, 18, 17, 16]),
])
def test_listing_pages(server_on, query, rows):
    server = server_on("sample")
    _, whole = server.json("/files.json?per=1000")
    ids = [f["id"] for f in whole["files"]]
    _, page = server.json("/files.json?" + query)
    assert [f["id"] for f in page["files"]] == [ids[i] for i in rows]
    assert page["paging"]["total"] == 21


@pytest.mark.parametrize("path,status", [
    ("/files.json?per=0", 400),
    ("/files.json?per=5000", 400),
    ("/files.json?kind=banana", 400),
    ("/files.json?sort=colour", 400),
    ("/file/0x01234567.json", 404),
    ("/refs/0xZZ.json", 404),
    ("/nothing.json", 404),
    ("/diff.json", 404),  # no second archive
    ("/search.json", 400),
])
def test_bad_requests_answer_with_an_error_document(server_on, path, status):
    got, doc = server_on("sample").json(path)
    assert got == status
    assert doc["status"] == status and doc["error"]


@pytest.mark.parametrize("host,allowed", [
    ("127.0.0.1:{port}", True),
    ("localhost:{port}", True),
    ("[::1]:{port}", True),
    ("localhost", True),
    ("evil.example", False),
    ("evil.example:{port}", False),
    ("localhost:1", False),
    ("127.0.0.1.evil.example:{port}", False),
    ("", False),
])
def test_host_header_must_name_this_server(server_on, host, allowed):
    server = server_on("sample")
    status, _, _ = server.get("/index.json", host=host.format(port=server.port))
    assert status == (200 if allowed else 403)


def test_every_response_forbids_inline_script(server_on):
    server = server_on("sample")
    for path in ["/", "/index.json", "/nothing", "/static/app.js", "/file/0x15000001/raw"]:
        _, headers, body = server.get(path)
        policy = headers["content-security-policy"]
        assert "script-src 'self'" in policy and "unsafe-inline" not in policy
        assert headers["x-content-type-options"] == "nosniff"
        if path in ("/", "/nothing"):
            # Scripts come from the server's own file, none is written inline.
            assert re.findall(rb"<script[^>]*>", body) == [b'<script src="/static/app.js" defer>']
            assert b"style=" not in body


def test_archive_text_is_escaped(server_on):
    server = server_on("hostile")
    escaped = b"&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt;"
    for page in [f"/file/{TABOO_TABLE:#010x}", "/search?text=%3Cscript%3E"]:
        status, _, body = server.get(page)
        assert status == 200
        assert escaped in body
        assert HOSTILE_PATTERN.encode() not in body
    _, doc = server.json("/search.json?text=%3Cscript%3E")
    assert [h["value"] for h in doc["hits"]] == [HOSTILE_PATTERN]
    # A path or query that is markup comes back as text too.
    _, _, body = server.get("/nothing<script>x</script>")
    assert b"<script>x" not in body


def test_damaged_archive_answers_each_request(server_on):
    server = server_on("damaged")
    _, index = server.json("/index.json")
    assert index["verdict"]["sound"] is False
    _, verify = server.json("/verify.json")
    kinds = {f["kind"] for f in verify["findings"]}
    assert "block_outside_archive" in kinds
    status, doc = server.json(f"/file/{DAMAGED_FILE:#010x}.json")
    assert status == 200 and doc["error"]
    status, _, _ = server.get(f"/file/{DAMAGED_FILE:#010x}/expanded")
    assert status == 500
    # The damaged file's first block shows in the damage colour.
    finding = next(f for f in verify["findings"] if f["kind"] == "block_outside_archive")
    place = finding["map"]
    _, cells = server.json(f"/map.json?from={place['from']}&per=1")
    assert cells["cells"][place["cell"]][1] & 1
    assert server.get("/index.json")[0] == 200


def test_archive_that_does_not_open_gives_error_pages(server_on):
    server = server_on("garbage")
    _, index = server.json("/index.json")
    assert index["verdict"]["sound"] is False and index["open_error"]
    for path in ["/files", "/file/0x15000001", "/refs/0x1", "/map?per=0"]:
        status, _, body = server.get(path)
        assert status in (400, 500) and b'id="error"' in body
    assert server.get("/static/style.css")[0] == 200


def test_an_updated_archive_is_opened_again(archives, tmp_path):
    """Requests after an update answer from the archive as it is now, its
    verdict included; while the path holds no archive, error pages; then
    the archive put back is served again."""
    live = str(tmp_path / "live.dat")
    shutil.copy(archives["sample"], live)
    added = tmp_path / "added.bin"
    added.write_bytes(b"bytes put while serving")
    server = Server(live)
    try:
        _, before = server.json("/files.json?kind=0x06")
        blocks_before = server.json("/verify.json")[1]["verdict"]["blocks"]
        # Two updates: the second may reuse the blocks the first freed.
        tool("put", live, "0x06000FFF", str(added), check=True)
        tool("rm", live, "0x05000001", check=True)
        _, after = server.json("/files.json?kind=0x06")
        assert after["paging"]["total"] == before["paging"]["total"] + 1
        assert server.get("/file/0x06000FFF/expanded")[2] == added.read_bytes()
        assert server.json("/file/0x05000001.json")[0] == 404
        _, doc = server.json("/file/0x15000001.json")
        assert doc["error"] is None and doc["record"] is not None
        blocks_after = server.json("/verify.json")[1]["verdict"]["blocks"]
        assert blocks_after != blocks_before
        assert blocks_after == json.loads(tool("verify", live, "--json").stdout)["blocks"]
        os.rename(live, live + ".away")
        status, doc = server.json("/files.json")
        assert status == 500 and "live.dat" in doc["error"]
        os.rename(live + ".away", live)
        assert server.get("/file/0x06000FFF/expanded")[2] == added.read_bytes()
    finally:
        server.stop()


def test_concurrent_requests_get_the_same_answers(server_on):
    server = server_on("sample", "hostile")
    paths = [twin for _, twin, _ in PAGES] * 6
    expected = {p: server.get(p)[2] for p in set(paths)}
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        results = list(pool.map(lambda p: (p, server.get(p)), paths))
    for path, (status, _, body) in results:
        assert status == 200 and body == expected[path], path


def test_downloads_are_the_files_bytes(server_on, archives):
    server = server_on("sample")
    _, headers, expanded = server.get("/file/0x05000001/expanded")
    assert headers["content-type"] == "application/octet-stream"
    assert "attachment" in headers["content-disposition"]
    assert expanded == open_file(archives["sample"], 0x05000001)
    _, _, raw = server.get("/file/0x05000001/raw")
    assert len(raw) == 415 and raw != expanded  # stored compressed


def open_file(archive, file_id):
    import subprocess
    from conftest import TOOL
    return subprocess.run([TOOL, "cat", archive, hex(file_id)], capture_output=True, check=True).stdout


@pytest.mark.parametrize("args,code,out", [
    (["--refs", "0x05000001"], 0, "0x15000001  textures[0]\n"),
    (["--text", "dar"], 0, '0x0E00001E  entries[1].banned_patterns[0]  "darn"\n'),
    (["--refs", "0x7FFFFFFF"], 1, ""),
    (["--refs", "0x15000001"], 1, ""),  # a record's own id is not a reference
    (["--refs", "1", "--text", "a"], 2, ""),
    ([], 2, ""),
])
def test_find(archives, args, code, out):
    result = tool("find", archives["sample"], *args)
    assert (result.returncode, result.stdout) == (code, out), result.stderr


def test_find_json_is_the_refs_pages_document(archives, server_on):
    result = tool("find", archives["sample"], "--refs", "0x05000001", "--json")
    doc = json.loads(result.stdout)
    _, page = server_on("sample").json("/refs/0x05000001.json")
    del page["paging"]
    assert doc.pop("archive") == archives["sample"]
    assert doc == page


def test_find_names_records_that_do_not_parse(archives):
    result = tool("find", archives["damaged"], "--text", "dar")
    assert result.returncode in (0, 2)
    hostile = tool("find", archives["hostile"], "--text", "<script>")
    assert hostile.returncode == 0
    assert hostile.stdout == f'0x0E00001E  entries[7].banned_patterns[1]  "{HOSTILE_PATTERN}"\n'.replace('"x"', '\\"x\\"')
