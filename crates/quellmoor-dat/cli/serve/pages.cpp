/*
 * Turns the JSON document behind a page into HTML. The page functions build a body as one string
 * from `doc` and pass it to layout(), which adds the head, the navigation and the footer link to
 * the JSON twin. Nothing is kept between calls: data comes in through `doc`, the request's path
 * and parameters through PageContext, and link_with() rebuilds the current address from the latter
 * for paging and window links. The body is markup already, so free text must pass through escape()
 * as it is joined in, while a title goes to layout() plain. A value of the wrong type throws,
 * which answer() in the server turns into a 500 page.
 */
#include "pages.hpp"

#include <cstdio>

#include "../block_map.hpp"

namespace quellmoor_dat::cli::serve {
namespace {

// Eight digits is a minimum width, not a limit: 83886081 gives 0x05000001, and an offset above
// 0xFFFFFFFF comes out longer. The result holds only digits, letters A to F and the 0x, so callers
// put it into attributes and addresses without escaping it.
std::string hex_id(std::uint64_t id) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08llX", static_cast<unsigned long long>(id));
  return b;
}

// A null becomes an empty table cell rather than the word null. Meant for numbers: dump() would
// leave the quotes around a string.
std::string num(const Json& v) { return v.is_null() ? "" : v.dump(); }

// %-encodes a query value.
std::string url_encode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned char because std::isalnum needs a non-negative value, and because c >> 4
  // must stay within 0 to 15 to index kDigits. The byte 0x5B, an opening bracket, gives %5B; a
  // UTF-8 character is encoded byte by byte.
  for (const unsigned char c : text) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0xF];
    }
  }
  return out;
}

// The current page with `name` set to `value`.
std::string link_with(const PageContext& ctx, const std::string& name, const std::string& value) {
  // Works on a copy, so the other parameters, such as a filter, survive in the link while ctx
  // stays as the request had it. An empty `value` removes the parameter, since the loop below
  // skips empty ones. The result is an address, not markup: callers still pass it through escape()
  // for the & between parameters.
  Query q = ctx.query;
  q[name] = value;
  std::string out = ctx.path;
  // The first parameter written takes the question mark and later ones the ampersand. It changes
  // only after a parameter is really written, so skipped empty ones do not upset it.
  char sep = '?';
  for (const auto& [k, v] : q) {
    if (v.empty()) continue;
    out += sep + url_encode(k) + "=" + url_encode(v);
    sep = '&';
  }
  return out;
}

// `title` is plain text and is escaped here, in both places it appears; escaping it in the caller
// too would show the character references. `body` goes in as it stands, so its caller must have
// escaped whatever it holds.
std::string layout(const PageContext& ctx, std::string_view title, const std::string& body) {
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>" +
      escape(title) +
      " · quellmoor-dat</title><link rel=\"stylesheet\" href=\"/static/style.css\">"
      "<script src=\"/static/app.js\" defer></script></head><body>\n"
      "<nav><a href=\"/\" id=\"nav-overview\">Overview</a> <a href=\"/files\" "
      "id=\"nav-files\">Files</a> <a href=\"/map\" id=\"nav-map\">Map</a> <a href=\"/verify\" "
      "id=\"nav-verify\">Verify</a>";
  if (ctx.has_diff) out += " <a href=\"/diff\" id=\"nav-diff\">Diff</a>";
  // The twin's address is the path plus .json, except that / has no name to extend and uses
  // /index.json. The query goes along, so the JSON shows the same page and filter; setting
  // `format` to an empty value drops that parameter from the link.
  out +=
      "<form action=\"/search\" method=\"get\"><input name=\"text\" placeholder=\"text in "
      "records\" "
      "aria-label=\"text in records\"> <button>Find</button></form>"
      "<form action=\"/refs\" method=\"get\" id=\"refs-form\"><input name=\"id\" placeholder=\"id, "
      "e.g. 0x05000001\" aria-label=\"referenced id\"> <button>Refs</button></form></nav>\n<main>"
      "<h1>" +
      escape(title) + "</h1>\n" + body + "</main>\n<footer><a href=\"" +
      escape(link_with(
          PageContext{false, ctx.path == "/" ? "/index.json" : ctx.path + ".json", ctx.query},
          "format", "")) +
      "\" id=\"json-twin\">this page as JSON</a></footer>\n</body></html>\n";
  return out;
}

std::string file_link(std::uint64_t id) {
  const std::string text = hex_id(id);
  return "<a href=\"/file/" + text + "\" class=\"id\">" + text + "</a>";
}

std::string verdict_text(const Json& v) {
  // A verdict without a `sound` member counts as damaged, so an incomplete document is not
  // reported as sound.
  if (v.value("sound", false))
    return "<p class=\"verdict sound\">Sound: every block accounted for.</p>";
  return "<p class=\"verdict damaged\">Damaged: " + num(v["damage"]) +
         " finding(s) of damage. <a href=\"/verify\">See the findings</a>.</p>";
}

std::string pager(const Json& paging, const PageContext& ctx) {
  const std::uint64_t page = paging["page"];
  const std::uint64_t per = paging["per"];
  const std::uint64_t total = paging["total"];
  // Rounds up, and counts an empty list as one page so that the text reads "page 1 of 1". With 101
  // entries at 50 a page, (101 + 49) / 50 gives 3. `per` must not be zero.
  const std::uint64_t pages = total == 0 ? 1 : (total + per - 1) / per;
  std::string out = "<p class=\"pager\">";
  // `page` counts from 0 in the document and in links, but from 1 in the text. The test also keeps
  // the unsigned page - 1 from wrapping round on the first page.
  if (page > 0) {
    out += "<a rel=\"prev\" href=\"" + escape(link_with(ctx, "page", std::to_string(page - 1))) +
           "\">&larr; previous</a> ";
  }
  out += "page " + std::to_string(page + 1) + " of " + std::to_string(pages) + " (" +
         std::to_string(total) + " in all)";
  if (page + 1 < pages) {
    out += " <a rel=\"next\" href=\"" + escape(link_with(ctx, "page", std::to_string(page + 1))) +
           "\">next &rarr;</a>";
  }
  return out + "</p>\n";
}

// The value at `path` ("entries[30].banned_patterns[0]") in a record's JSON:
// a map is an array of objects with a "key", a list an array.
const Json* value_at(const Json& record, const std::string& path) {
  // Walks the path one segment at a time, with `v` at the value reached so far. For
  // entries[30].banned_patterns[0] it enters `entries`, picks the element with key 30, enters its
  // `banned_patterns` and takes element 0. The result points into `record`, so it lasts no longer
  // than that; null means that some step found nothing.
  const Json* v = &record;
  std::size_t i = 0;
  while (i < path.size() && v != nullptr) {
    // The last segment has no dot: find() then gives npos, which min() cuts to the path's length.
    // `i` becomes one past that, which ends the loop.
    const std::size_t dot = std::min(path.find('.', i), path.size());
    std::string seg = path.substr(i, dot - i);
    i = dot + 1;
    std::optional<std::uint64_t> index;
    if (const auto open = seg.find('['); open != std::string::npos) {
      // std::stoull stops at the closing bracket by itself. It must run before resize() cuts the
      // segment down to its bare name.
      index = std::stoull(seg.substr(open + 1));
      seg.resize(open);
    }
    // Checked before the lookup because operator[] on a const Json does not insert a missing key;
    // using it on one is undefined.
    if (!v->is_object() || !v->contains(seg)) return nullptr;
    v = &(*v)[seg];
    if (index) {
      if (!v->is_array()) return nullptr;
      const Json* found = nullptr;
      for (std::size_t k = 0; k < v->size(); ++k) {
        const Json& e = (*v)[k];
        // An object is matched by its `key`, whatever its place in the array, and anything else by
        // position. An object without a `key` gets the largest 64-bit number as a default, so that
        // it does not pass for index 0.
        if (e.is_object() ? e.value("key", std::uint64_t{~0ull}) == *index : k == *index) {
          found = &e;
          break;
        }
      }
      // Stays null when nothing matched, and the loop condition then stops the walk before the
      // next segment is tried.
      v = found;
    }
  }
  return v;
}

// Accepts the null that value_at() returns for a path it cannot follow, and leaves the cell empty
// for that and for an array or object. Unsigned numbers above 0xFFFF get their hex form as well,
// so 83886081 shows as 83886081 (0x05000001); negative and fractional numbers stay as they are.
std::string value_text(const Json* v) {
  if (v == nullptr || v->is_structured()) return "";
  if (v->is_string()) return "<q>" + escape(v->get<std::string>()) + "</q>";
  std::string out = v->dump();
  if (v->is_number_unsigned() && v->get<std::uint64_t>() > 0xFFFF) {
    out += " (" + hex_id(v->get<std::uint64_t>()) + ")";
  }
  return escape(out);
}

// `bytes` is a string of hex digits, two to a byte, and `at` the offset of the first byte. Rows of
// 16 are counted from the start of the window, so their addresses are multiples of 16 only when
// `at` is one.
std::string hex_view(const Json& hex) {
  const std::uint64_t at = hex["at"];
  const std::string& bytes = hex["bytes"].get_ref<const std::string&>();
  std::string out = "<div class=\"hex\" id=\"hex\">";
  for (std::size_t i = 0; i < bytes.size() / 2; ++i) {
    if (i % 16 == 0) {
      // Each new row closes the one before it. The last row is closed after the loop, and only if
      // there were bytes to open one.
      if (i > 0) out += "</div>";
      char b[24];
      std::snprintf(b, sizeof b, "%08llx", static_cast<unsigned long long>(at + i));
      out += "<div class=\"row\"><span class=\"addr\">" + std::string(b) + "</span>";
    }
    out += "<span data-o=\"" + std::to_string(at + i) + "\">" + bytes.substr(i * 2, 2) + "</span>";
  }
  if (!bytes.empty()) out += "</div>";
  return out + "</div>\n";
}

// Serves both id and text searches. The query's `text` member decides whether there is a text
// column, and the header and the rows must agree on it.
std::string hits_table(const Json& doc) {
  std::string out =
      "<p>" + num(doc["total_hits"]) + " hit(s) in " + num(doc["searched"]) + " record(s) searched";
  if (doc["unreadable"].get<std::uint64_t>() > 0) {
    out += "; " + num(doc["unreadable"]) + " record(s) did not read or parse:";
    for (const Json& id : doc["first_unreadable"]) out += " " + file_link(id);
  }
  out += ".</p>\n<table class=\"hits\"><tr><th>file</th><th>kind</th><th>field</th>";
  const bool text = doc["query"].contains("text");
  if (text) out += "<th>text</th>";
  out += "</tr>\n";
  for (const Json& h : doc["hits"]) {
    const std::string field = h["field"];
    // A field path can hold brackets, so it is %-encoded for the link, entries[30] becoming
    // entries%5B30%5D, but escaped as text for the label. What url_encode() returns has no
    // character special to HTML and needs no escape().
    out += "<tr><td>" + file_link(h["file"]) + "</td><td>" + escape(h["kind"].get<std::string>()) +
           "</td><td><a href=\"/file/" + hex_id(h["file"]) + "?field=" + url_encode(field) + "\">" +
           escape(field) + "</a></td>";
    if (text) out += "<td><q>" + escape(h["value"].get<std::string>()) + "</q></td>";
    out += "</tr>\n";
  }
  return out + "</table>\n";
}

}  // namespace

// Goes through the text once, so the ampersands it writes are not escaped again; calling it twice
// on the same text would do that. Quotes are replaced too, because results also land inside quoted
// attributes. Bytes of multi-byte UTF-8 characters match no case and pass unchanged.
std::string escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string index_page(const Json& doc, const PageContext& ctx) {
  std::string body = verdict_text(doc["verdict"]);
  body += "<p>Archive <code>" + escape(doc["archive"].get<std::string>()) + "</code>, " +
          num(doc["file_length"]) + " bytes";
  // `files`, `lost_subtrees` and `kinds` may be absent and are tested with contains().
  // `open_error` and `header` must be present, null when there is nothing to show, since they are
  // read directly.
  if (doc.contains("files")) body += ", " + num(doc["files"]) + " files";
  body += ".</p>\n";
  if (!doc["open_error"].is_null()) {
    body += "<p class=\"error\">The directory did not open: " +
            escape(doc["open_error"].get<std::string>()) + "</p>\n";
  }
  if (doc.contains("lost_subtrees") && !doc["lost_subtrees"].empty()) {
    body += "<h2>Lost directory subtrees</h2><ul class=\"lost\">";
    for (const Json& l : doc["lost_subtrees"]) {
      body +=
          "<li>node " + hex_id(l["node"]) + ": " + escape(l["error"].get<std::string>()) + "</li>";
    }
    body += "</ul>\n";
  }
  if (doc.contains("kinds")) {
    body +=
        "<h2>Files per kind</h2><table id=\"kinds\"><tr><th>kind "
        "byte</th><th>record</th><th>files</th><th>bytes</th></tr>\n";
    for (const Json& k : doc["kinds"]) {
      char kb[8];
      std::snprintf(kb, sizeof kb, "0x%02X", k["kind"].get<unsigned>());
      body += "<tr><td><a href=\"/files?kind=" + std::string(kb) + "\">" + kb + "</a></td><td>" +
              (k["record"].is_null() ? "" : escape(k["record"].get<std::string>())) + "</td><td>" +
              num(k["files"]) + "</td><td>" + num(k["bytes"]) + "</td></tr>\n";
    }
    body += "</table>\n";
  }
  if (!doc["header"].is_null()) {
    body += "<h2>Header</h2><table id=\"header\">";
    // dump() shows each value as JSON, so a string keeps its quotes, and escape() then makes them
    // fit for the page.
    for (auto it = doc["header"].begin(); it != doc["header"].end(); ++it) {
      body += "<tr><th>" + escape(it.key()) + "</th><td>" + escape(it->dump()) + "</td></tr>";
    }
    body += "</table>\n";
  }
  return layout(ctx, "Overview", body);
}

std::string files_page(const Json& doc, const PageContext& ctx) {
  const Json& f = doc["filter"];
  // Stays empty without a kind filter, which leaves the form's box blank instead of showing kind
  // 0. The form is filled from the document's `filter`, not from the request's parameters.
  // Submitting it sends only its own fields, so a `page` in the current address is dropped and the
  // new listing starts afresh.
  char kind[8] = "";
  if (!f["kind"].is_null()) std::snprintf(kind, sizeof kind, "0x%02X", f["kind"].get<unsigned>());
  std::string body =
      "<form method=\"get\" action=\"/files\" class=\"filter\">kind byte <input name=\"kind\" "
      "size=\"5\" value=\"" +
      std::string(kind) + "\"> ids from <input name=\"from\" size=\"11\" value=\"" +
      hex_id(f["from"]) + "\"> to <input name=\"to\" size=\"11\" value=\"" + hex_id(f["to"]) +
      "\"> sorted by <select name=\"sort\">";
  for (const char* s : {"id", "size", "offset"}) {
    body += std::string("<option") + (f["sort"] == s ? " selected" : "") + ">" + s + "</option>";
  }
  body +=
      "</select> <select name=\"order\"><option value=\"asc\">ascending</option><option "
      "value=\"desc\"" +
      std::string(f["order"] == "desc" ? " selected" : "") +
      ">descending</option></select> <button>Show</button></form>\n";
  body += pager(doc["paging"], ctx);
  body +=
      "<table "
      "id=\"files\"><tr><th>id</th><th>kind</th><th>offset</th><th>size</th><th>compressed</"
      "th><th>version</th><th>timestamp</th></tr>\n";
  for (const Json& e : doc["files"]) {
    body += "<tr><td>" + file_link(e["id"]) + "</td><td>" +
            (e["kind"].is_null() ? "" : escape(e["kind"].get<std::string>())) + "</td><td>" +
            hex_id(e["offset"]) + "</td><td>" + num(e["size"]) + "</td><td>" +
            (e["compressed"].get<bool>() ? "yes" : "") + "</td><td>" + num(e["version"]) +
            "</td><td>" + num(e["timestamp"]) + "</td></tr>\n";
  }
  body += "</table>\n" + pager(doc["paging"], ctx);
  return layout(ctx, "Files", body);
}

std::string file_page(const Json& doc, const PageContext& ctx) {
  const Json& e = doc["entry"];
  const std::string id = hex_id(e["id"]);
  std::string body = "<table id=\"entry\">";
  for (auto it = e.begin(); it != e.end(); ++it) {
    body += "<tr><th>" + escape(it.key()) + "</th><td>" + escape(it->dump()) + "</td></tr>";
  }
  body += "</table>\n<p>Download: <a href=\"/file/" + id + "/raw\" download>stored bytes</a> · " +
          "<a href=\"/file/" + id + "/expanded\" download>expanded bytes</a> · <a href=\"/refs/" +
          id + "\">records that refer to " + id + "</a></p>\n";
  // An error does not end the page: the entry and the download links stay, and the fields and
  // bytes below appear if the document has them.
  if (!doc["error"].is_null()) {
    body += "<p class=\"error\">" + escape(doc["error"].get<std::string>()) + "</p>\n";
  }
  body += "<div class=\"split\">";
  if (doc["positions"].is_array()) {
    body +=
        "<section><h2>" + escape(doc["kind"].get<std::string>()) +
        " fields</h2><table id=\"fields\"><tr><th>field</th><th>value</th><th>bytes</th></tr>\n";
    for (const Json& p : doc["positions"]) {
      const std::string path = p["path"];
      // Nesting depth for the style sheet: one for each dot in the path, and one more for an item
      // of a list or map. `entries` gives 0, and an item at entries[30].banned_patterns[0] gives 1
      // + 1 = 2.
      const std::string depth =
          std::to_string(std::count(path.begin(), path.end(), '.') + (p["kind"] == "item" ? 1 : 0));
      body += "<tr class=\"depth" + depth + "\"><td><button class=\"field\" data-o=\"" +
              num(p["offset"]) + "\" data-n=\"" + num(p["length"]) + "\" data-path=\"" +
              escape(path) + "\">" + escape(path) + "</button></td><td>" +
              value_text(value_at(doc["record"], path)) + "</td><td>" + num(p["offset"]) + "+" +
              num(p["length"]) + "</td></tr>\n";
    }
    body += "</table></section>";
  }
  if (doc["hex"].is_object()) {
    const std::uint64_t at = doc["hex"]["at"];
    const std::uint64_t size = doc["expanded_size"];
    body += "<section><h2>Bytes</h2><p>" + num(doc["expanded_size"]) + " bytes expanded";
    // Content that fits in one window needs neither the range nor the links to move it.
    if (size > kHexWindow) {
      body += "; showing " + std::to_string(at) + " to " +
              std::to_string(at + doc["hex"]["length"].get<std::uint64_t>()) + ". ";
      // Near the start, stepping back a whole window would take the unsigned offset below zero and
      // wrap it, so the link then goes to 0.
      if (at > 0) {
        body +=
            "<a href=\"" +
            escape(link_with(ctx, "at", std::to_string(at >= kHexWindow ? at - kHexWindow : 0))) +
            "\">earlier</a> ";
      }
      // Offered only while the next window would still begin inside the expanded bytes.
      if (at + kHexWindow < size) {
        body += "<a href=\"" + escape(link_with(ctx, "at", std::to_string(at + kHexWindow))) +
                "\">later</a>";
      }
    }
    body += "</p>" + hex_view(doc["hex"]) + "</section>";
  }
  body += "</div>\n";
  return layout(ctx, "File " + id, body);
}

std::string map_page(const Json& doc, const PageContext& ctx) {
  const std::uint64_t per = doc["per"];
  const std::uint64_t bs = doc["block_size"];
  std::string body =
      "<p>" + std::to_string(per) + " block(s) of " + std::to_string(bs) +
      " bytes a cell, from offset " + hex_id(doc["from"]) +
      ". Hover over a cell to see who holds it; click to zoom in, and at one block a cell "
      "to open its file. <a href=\"/map\">Whole archive</a>";
  // There is nothing to zoom out to once a cell holds as many blocks as in the view of the whole
  // archive.
  if (per < doc["whole_per"].get<std::uint64_t>()) {
    // Each step out makes cells eight times as large, but no larger than the whole view needs:
    // from 20 blocks a cell with `whole_per` at 100, the next is 100, not 160.
    const std::uint64_t out_per = std::min<std::uint64_t>(per * 8, doc["whole_per"]);
    body += " · <a id=\"zoom-out\" href=\"/map?from=" + hex_id(doc["from"]) +
            "&amp;per=" + std::to_string(out_per) + "\">zoom out</a>";
  }
  // The canvas carries the address of its cells, /map.json with this page's parameters, so both
  // describe the same window.
  body +=
      "</p>\n<div class=\"mapbox\"><canvas id=\"map\" width=\"1024\" height=\"64\" data-src=\"" +
      escape(link_with(PageContext{false, "/map.json", ctx.query}, "format", "")) +
      "\"></canvas><div id=\"map-tip\" role=\"status\"></div></div>\n<ul class=\"legend\">";
  // Colours travel in a data attribute because the server's policy blocks inline styles.
  for (const Json& o : doc["owners"]) {
    body += "<li><span class=\"swatch\" data-colour=\"" + escape(o["colour"].get<std::string>()) +
            "\"></span>" + escape(o["name"].get<std::string>()) + ": " + num(o["blocks"]) +
            " blocks</li>";
  }
  body += "<li><span class=\"swatch\" data-colour=\"" + std::string(kDamagedColour) +
          "\"></span>damaged</li><li><span class=\"swatch\" data-colour=\"" +
          std::string(kSharedColour) +
          "\"></span>claimed twice</li><li><span class=\"swatch "
          "node-mark\"></span>damaged directory node (its subtree may be lost)</li></ul>\n";
  return layout(ctx, "Block map", body);
}

std::string verify_page(const Json& doc, const PageContext& ctx) {
  std::string body = verdict_text(doc["verdict"]);
  body += pager(doc["paging"], ctx);
  body +=
      "<table "
      "id=\"findings\"><tr><th></th><th>kind</th><th>block</th><th>finding</th><th>who</th></tr>\n";
  for (const Json& f : doc["findings"]) {
    // Where the finding's block lies on the map at one block a cell. The link therefore has to say
    // per=1: `cell` is an index into that layout and would mark another place at any other zoom.
    const Json& m = f["map"];
    body += std::string("<tr class=\"") + (f["damage"].get<bool>() ? "damage" : "info") +
            "\"><td>" + (f["damage"].get<bool>() ? "damage" : "info") + "</td><td>" +
            escape(f["kind"].get<std::string>()) +
            "</td><td><a class=\"on-map\" href=\"/map?from=" + hex_id(m["from"]) +
            "&amp;per=1&amp;mark=" + num(m["cell"]) + "\">" + hex_id(f["block"]) + "</a></td><td>" +
            escape(f["message"].get<std::string>()) + "</td><td>";
    // A block can have several owners, all listed in the one cell. A file links to its page, a
    // node shows its offset, and any other owner just its kind.
    for (const Json& o : f["owners"]) {
      if (o["kind"] == "file") {
        body += file_link(o["id"]) + " ";
      } else if (o["kind"] == "node") {
        body += "node " + hex_id(o["offset"]) + " ";
      } else {
        body += escape(o["kind"].get<std::string>()) + " ";
      }
    }
    body += "</td></tr>\n";
  }
  body += "</table>\n";
  return layout(ctx, "Verify", body);
}

// Renders /refs and /search alike, telling them apart by whether the query has `refs`. The
// searched text enters the title unescaped because layout() escapes titles.
std::string refs_page(const Json& doc, const PageContext& ctx) {
  const std::string title =
      doc["query"].contains("refs")
          ? "Records that refer to " + hex_id(doc["query"]["refs"])
          : "Records holding \"" + doc["query"]["text"].get<std::string>() + "\"";
  return layout(ctx, title, hits_table(doc) + pager(doc["paging"], ctx));
}

std::string diff_page(const Json& doc, const PageContext& ctx) {
  std::string body = "<p><code>" + escape(doc["old"].get<std::string>()) + "</code> &rarr; <code>" +
                     escape(doc["new"].get<std::string>()) + "</code>: " + num(doc["added"]) +
                     " added, " + num(doc["removed"]) + " removed, " + num(doc["changed"]) +
                     " changed.</p>\n<h2>Header</h2>";
  if (doc["header"].empty()) body += "<p>The headers are the same.</p>";
  body += "<table id=\"header-diff\">";
  for (const Json& h : doc["header"]) {
    body += "<tr><th>" + escape(h["field"].get<std::string>()) + "</th><td>" +
            escape(h["old"].dump()) + "</td><td>" + escape(h["new"].dump()) + "</td></tr>";
  }
  body += "</table>\n<h2>Files</h2>" + pager(doc["paging"], ctx) +
          "<table id=\"changes\"><tr><th></th><th>id</th><th>old size</th><th>new size</th><th>old "
          "version</th><th>new version</th></tr>\n";
  for (const Json& c : doc["changes"]) {
    // A change may lack its `old` or `new` side; the cells for that side then stay empty.
    const auto field = [&](const char* side, const char* name) {
      return c.contains(side) ? num(c[side][name]) : std::string();
    };
    body += "<tr class=\"" + c["change"].get<std::string>() + "\"><td>" +
            c["change"].get<std::string>() + "</td><td>" + file_link(c["id"]) + "</td><td>" +
            field("old", "size") + "</td><td>" + field("new", "size") + "</td><td>" +
            field("old", "version") + "</td><td>" + field("new", "version") + "</td></tr>\n";
  }
  return layout(ctx, "Diff", body + "</table>\n");
}

// The message can repeat part of the request, as the 404 text does with the path, so it is escaped
// like any other text.
std::string error_page(const PageError& error, const PageContext& ctx) {
  return layout(ctx, "Error " + std::to_string(error.status),
                "<p class=\"error\" id=\"error\">" + escape(error.message) + "</p>\n");
}

}  // namespace quellmoor_dat::cli::serve
