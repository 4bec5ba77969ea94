// The pages' one script: lights up a field's bytes on a file page, and
// draws the block map from map.json. Served from the tool itself; fetches
// nothing but the server's own JSON.
"use strict";

(function () {
  const hex8 = (n) => "0x" + n.toString(16).toUpperCase().padStart(8, "0");

  // Colour swatches: a style attribute would need an inline-style exception
  // in the Content-Security-Policy; setting the property from here does not.
  for (const s of document.querySelectorAll(".swatch[data-colour]")) {
    s.style.background = s.dataset.colour;
  }

  // File page: choosing a field lights up its bytes in the hex view.
  const hex = document.getElementById("hex");
  const bytes = hex ? Array.from(hex.querySelectorAll("span[data-o]")) : [];
  const base = bytes.length ? Number(bytes[0].dataset.o) : 0;
  const fields = Array.from(document.querySelectorAll("button.field"));
  function light(button) {
    for (const e of hex.querySelectorAll(".lit")) e.classList.remove("lit");
    for (const b of fields) b.classList.remove("chosen");
    button.classList.add("chosen");
    const from = Number(button.dataset.o) - base;
    const to = from + Number(button.dataset.n);
    let first = null;
    for (let i = Math.max(0, from); i < Math.min(to, bytes.length); i++) {
      bytes[i].classList.add("lit");
      first = first || bytes[i];
    }
    if (first) first.scrollIntoView({ block: "nearest" });
  }
  if (hex) {
    for (const b of fields) {
      b.addEventListener("click", () => {
        light(b);
        const url = new URL(location.href);
        url.searchParams.set("field", b.dataset.path);
        history.replaceState(null, "", url);
      });
    }
    const wanted = new URLSearchParams(location.search).get("field");
    const chosen = fields.find((b) => b.dataset.path === wanted);
    if (chosen) light(chosen);
  }

  // Map page: the cells of map.json, the verdict above them.
  const canvas = document.getElementById("map");
  if (!canvas) return;
  const tip = document.getElementById("map-tip");
  const mark = new URLSearchParams(location.search).get("mark");
  fetch(canvas.dataset.src)
    .then((r) => (r.ok ? r.json() : Promise.reject(new Error("HTTP " + r.status))))
    .then(draw)
    .catch((e) => {
      tip.textContent = "The map did not load: " + e.message;
    });

  function draw(m) {
    const L = m.layout;
    const cols = L.columns;
    const px = L.cell_pixels;
    const rows = Math.ceil(m.cells.length / cols);
    canvas.width = L.left + cols * px;
    canvas.height = L.top + rows * px + 2;
    canvas.dataset.ready = "1";
    const g = canvas.getContext("2d");
    g.fillStyle = "#ffffff";
    g.fillRect(0, 0, canvas.width, canvas.height);
    const v = m.verdict;
    g.font = "bold 14px sans-serif";
    g.fillStyle = v.sound ? "#1a7f37" : "#c00000";
    g.fillText(
      (v.sound ? "SOUND" : "DAMAGED: " + v.damage + " finding(s) of damage") +
        "  ·  " + v.files + " files  ·  " + v.nodes + " directory nodes  ·  " +
        m.per + " block(s) of " + m.block_size + " bytes per cell",
      4, 16);
    g.font = "12px sans-serif";
    g.fillStyle = "#333333";
    g.fillText(
      m.owners.filter((o) => o.blocks > 0).map((o) => o.name + " " + o.blocks).join("  ·  "),
      4, 32);
    const cellStart = (i) => m.from + i * m.per * m.block_size;
    m.cells.forEach((c, i) => {
      const flags = c[1];
      const x = L.left + (i % cols) * px;
      const y = L.top + Math.floor(i / cols) * px;
      g.fillStyle = flags & 1 ? m.colours.damaged
        : flags & 2 ? m.colours.shared
        : flags & 8 ? m.colours.empty
        : m.owners[c[0]].colour;
      g.fillRect(x, y, px, px);
      if (flags & 4) {
        g.strokeStyle = "#ffd700";
        g.lineWidth = 2;
        g.strokeRect(x + 1, y + 1, px - 2, px - 2);
      }
      if (mark !== null && Number(mark) === i) {
        g.strokeStyle = "#000000";
        g.lineWidth = 1;
        g.strokeRect(x - 1.5, y - 1.5, px + 3, px + 3);
      }
    });

    const cellAt = (ev) => {
      const r = canvas.getBoundingClientRect();
      const x = Math.floor((ev.clientX - r.left - L.left) / px);
      const y = Math.floor((ev.clientY - r.top - L.top) / px);
      const i = y * cols + x;
      return x >= 0 && x < cols && y >= 0 && i < m.cells.length ? i : -1;
    };
    canvas.addEventListener("mousemove", (ev) => {
      const i = cellAt(ev);
      if (i < 0) return;
      const c = m.cells[i];
      const flags = c[1];
      const h = c[2];
      const who = h === null ? "" : h.kind === "file" ? "file " + hex8(h.id)
        : h.kind === "node" ? "directory node " + hex8(h.id) : h.kind.replace("_", " ");
      tip.textContent = hex8(cellStart(i)) + "…" + hex8(cellStart(i + 1) - 1) + ": " +
        (flags & 8 ? "slack" : m.owners[c[0]].name) + (who ? ", " + who : "") +
        (flags & 1 ? ", damaged" : "") + (flags & 2 ? ", claimed twice" : "") +
        (flags & 4 ? ", damaged directory node" : "") +
        (m.per > 1 ? " (click to zoom in)" : h && h.kind === "file" ? " (click to open)" : "");
    });
    canvas.addEventListener("click", (ev) => {
      const i = cellAt(ev);
      if (i < 0) return;
      const h = m.cells[i][2];
      if (m.per > 1) {
        const per = Math.max(1, Math.floor(m.per / 8));
        const from = Math.max(m.first_block, cellStart(i) - 4 * cols * per * m.block_size);
        location.href = "/map?from=" + hex8(from) + "&per=" + per;
      } else if (h && h.kind === "file") {
        location.href = "/file/" + hex8(h.id);
      }
    });
  }
})();
