"""The pages in headless Chromium, as a person goes through them: the
overview, the listing, a file and one of its fields, the map, a verify
finding and back; no console errors, a screenshot of each step, and the
map's pixels where map.json says the damage is, at three zoom levels.

Screenshots go to $QM_SCREENSHOTS (default: build/serve-screenshots)."""
import json
import os
import struct
import tempfile
import urllib.parse
import urllib.request
import zlib

import pytest

selenium = pytest.importorskip("selenium")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.service import Service  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402

from conftest import DAMAGED_FILE  # noqa: E402

SHOTS = os.environ.get("QM_SCREENSHOTS", "build/serve-screenshots")
DAMAGED_RGB = (0xE0, 0x00, 0x00)


@pytest.fixture(scope="module")
def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = os.environ.get("QM_CHROMIUM", "/usr/bin/chromium")
    profile = tempfile.mkdtemp(prefix="qm-chromium-")
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update",
                 "--disable-sync", "--disable-dev-shm-usage", "--window-size=1280,1000",
                 "--force-device-scale-factor=1", f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service(os.environ.get("QM_CHROMEDRIVER", "/usr/bin/chromedriver")),
                              options=options)
    driver.set_page_load_timeout(30)
    os.makedirs(SHOTS, exist_ok=True)
    yield driver
    driver.quit()


def png_pixels(png):
    """(width, height, rows of RGB tuples) of an 8-bit RGB or RGBA PNG."""
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    pos, data, width = 8, b"", 0
    while pos < len(png):
        length, kind = struct.unpack(">I4s", png[pos:pos + 8])
        chunk = png[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour = struct.unpack(">IIBB", chunk[:10])
            assert depth == 8 and colour in (2, 6)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            data += chunk
        pos += 12 + length
    raw = zlib.decompress(data)
    stride = width * channels
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b = prev[i]
            c = prev[i - channels] if i >= channels else 0
            if f == 1:
                line[i] = (line[i] + a) & 0xFF
            elif f == 2:
                line[i] = (line[i] + b) & 0xFF
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(width)])
        prev = line
    return width, height, rows


def shot(driver, name):
    driver.save_screenshot(os.path.join(SHOTS, name + ".png"))


def console_errors(driver):
    return [e for e in driver.get_log("browser") if e["level"] == "SEVERE"]


def wait_for_map(driver):
    WebDriverWait(driver, 10).until(
        lambda d: d.find_element(By.ID, "map").get_attribute("data-ready") == "1")


def test_a_walk_through_the_pages(browser, server_on):
    server = server_on("damaged")
    d = browser
    d.get(server.url)
    assert "Overview" in d.title
    assert "Damaged" in d.find_element(By.CLASS_NAME, "verdict").text
    shot(d, "1-overview")

    d.find_element(By.ID, "nav-files").click()
    assert "Files" in d.title
    shot(d, "2-files")
    d.find_element(By.LINK_TEXT, "0x15000001").click()
    assert "File 0x15000001" in d.title

    field = d.find_element(By.CSS_SELECTOR, 'button.field[data-path="textures[1]"]')
    field.click()
    lit = d.find_elements(By.CSS_SELECTOR, "#hex .lit")
    offset = int(field.get_attribute("data-o"))
    assert [int(e.get_attribute("data-o")) for e in lit] == list(range(offset, offset + 4))
    assert "field=textures" in d.current_url
    shot(d, "3-file-field")

    d.find_element(By.ID, "nav-map").click()
    wait_for_map(d)
    shot(d, "4-map")

    d.find_element(By.ID, "nav-verify").click()
    shot(d, "5-verify")
    link = d.find_element(By.CSS_SELECTOR, "tr.damage a.on-map")
    link.click()
    wait_for_map(d)
    assert "mark=" in d.current_url
    shot(d, "6-finding-on-map")
    d.back()
    assert "Verify" in d.title
    d.find_element(By.LINK_TEXT, f"{DAMAGED_FILE:#010X}".replace("0X", "0x")).click()
    assert d.find_element(By.CLASS_NAME, "error").text
    shot(d, "7-damaged-file")
    assert console_errors(d) == []


@pytest.mark.parametrize("per", [1, 2, 8])
def test_map_shows_the_damage_where_map_json_says(browser, server_on, per):
    server = server_on("damaged")
    query = f"?per={per}"
    with urllib.request.urlopen(server.url + "map.json" + query) as r:
        m = json.load(r)
    damaged = [i for i, c in enumerate(m["cells"]) if c[1] & 1]
    sound = [i for i, c in enumerate(m["cells"]) if c[1] == 0]
    assert damaged and sound
    browser.get(server.url + "map" + query)
    wait_for_map(browser)
    canvas = browser.find_element(By.ID, "map")
    png = browser.get_screenshot_as_png()
    with open(os.path.join(SHOTS, f"map-per-{per}.png"), "wb") as f:
        f.write(png)
    _, _, rows = png_pixels(png)
    L = m["layout"]
    x0, y0 = canvas.location["x"] + 1, canvas.location["y"] + 1  # inside its border

    def pixel(i):
        x = x0 + L["left"] + (i % L["columns"]) * L["cell_pixels"] + L["cell_pixels"] // 2
        y = y0 + L["top"] + (i // L["columns"]) * L["cell_pixels"] + L["cell_pixels"] // 2
        return rows[y][x]

    for i in damaged:
        assert pixel(i) == DAMAGED_RGB, i
    owner = m["owners"][m["cells"][sound[0]][0]]["colour"]
    assert pixel(sound[0]) == tuple(bytes.fromhex(owner[1:]))
    assert console_errors(browser) == []


def click_cell(driver, m, i):
    """Clicks the middle of cell `i` of the map whose map.json is `m`."""
    L = m["layout"]
    x = L["left"] + (i % L["columns"]) * L["cell_pixels"] + L["cell_pixels"] // 2
    y = L["top"] + (i // L["columns"]) * L["cell_pixels"] + L["cell_pixels"] // 2
    driver.execute_script(
        "const c = document.getElementById('map'), r = c.getBoundingClientRect();"
        "c.dispatchEvent(new MouseEvent('click', {bubbles: true,"
        " clientX: r.left + arguments[0], clientY: r.top + arguments[1]}));",
        x, y)


def map_json(server, url):
    query = urllib.parse.urlparse(url).query
    with urllib.request.urlopen(server.url + "map.json" + ("?" + query if query else "")) as r:
        return json.load(r)


def test_a_click_zooms_in_on_its_cell_and_then_opens_the_file(browser, server_on):
    server = server_on("damaged")
    browser.get(server.url + "map?per=8")
    wait_for_map(browser)
    m = map_json(server, browser.current_url)
    damaged = next(i for i, c in enumerate(m["cells"]) if c[1] & 1)
    click_cell(browser, m, damaged)
    WebDriverWait(browser, 10).until(lambda d: "per=1" in d.current_url)
    wait_for_map(browser)
    # The closer view holds the clicked cell's blocks, its damage among them.
    zoomed = map_json(server, browser.current_url)
    assert zoomed["per"] == 1
    first = m["from"] + damaged * m["per"] * m["block_size"]
    cells = {zoomed["from"] + k * zoomed["block_size"]: c for k, c in enumerate(zoomed["cells"])}
    assert any(cells.get(first + k * m["block_size"], [0, 0])[1] & 1 for k in range(m["per"]))
    shot(browser, "8-zoomed-in")
    # At one block a cell, a file's cell opens that file.
    k, holder = next((k, c[2]) for k, c in enumerate(zoomed["cells"])
                     if c[2] is not None and c[2]["kind"] == "file" and not c[1] & 1)
    click_cell(browser, zoomed, k)
    WebDriverWait(browser, 10).until(lambda d: "/file/" in d.current_url)
    assert browser.current_url.endswith(f"/file/0x{holder['id']:08X}")
    assert console_errors(browser) == []
