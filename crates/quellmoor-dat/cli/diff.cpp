// diff: what changed between two archives, grouped by kind byte.
#include <cstring>
#include <expected>
#include <map>
#include <span>

#include "common.hpp"
#include "json_out.hpp"
#include "parallel.hpp"
#include "report_text.hpp"
#include "verbs.hpp"

namespace quellmoor_dat::cli {
namespace {

// diff and cmp's statuses: same, different, trouble.
constexpr int kSame = 0;
constexpr int kDifferent = 1;
constexpr int kTrouble = 2;

struct Change {
  char sign;  // '+' added, '-' removed, '~' changed
  const DatFileEntry* old_entry;
  const DatFileEntry* new_entry;
  bool same_bytes = false;  // changed: the entry alone, the expanded bytes equal
};

bool same_entry(const DatFileEntry& a, const DatFileEntry& b) {
  return a.size == b.size && a.bit_flags == b.bit_flags && a.version == b.version &&
         a.timestamp == b.timestamp;
}

// What the full comparison holds to beside the expanded bytes: the entry
// but for what says how and where the bytes are stored (the stored size,
// the compressed flag), which the bytes once expanded answer for.
constexpr std::uint32_t kStoredForm = 1;  // bit_flags' compressed bit
bool same_described(const DatFileEntry& a, const DatFileEntry& b) {
  return (a.bit_flags & ~kStoredForm) == (b.bit_flags & ~kStoredForm) && a.version == b.version &&
         a.timestamp == b.timestamp;
}

// The described fields that differ, as "version 1 -> 2, timestamp 5 -> 6".
std::string described_changes(const DatFileEntry& a, const DatFileEntry& b) {
  std::string out;
  const auto field = [&](const char* name, const std::string& from, const std::string& to) {
    if (from == to) return;
    out += (out.empty() ? "" : ", ") + std::string(name) + " " + from + " -> " + to;
  };
  const auto hex = [](std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", value);
    return std::string(text);
  };
  if ((a.bit_flags & ~kStoredForm) != (b.bit_flags & ~kStoredForm)) {
    field("flags", hex(a.bit_flags), hex(b.bit_flags));
  }
  field("version", std::to_string(a.version), std::to_string(b.version));
  field("timestamp", std::to_string(a.timestamp), std::to_string(b.timestamp));
  return out;
}

std::string entry_text(const DatFileEntry& e) {
  return "size " + std::to_string(e.size) + " version " + std::to_string(e.version);
}

std::string change_line(const Change& c) {
  const DatFileEntry& e = c.new_entry != nullptr ? *c.new_entry : *c.old_entry;
  std::string line = std::string("  ") + c.sign + " " + id_text(e.id) + "  ";
  if (c.sign == '~' && c.same_bytes) {
    line += "same bytes; " + described_changes(*c.old_entry, *c.new_entry);
  } else if (c.sign == '~') {
    line += "size " + std::to_string(c.old_entry->size) + " -> " +
            std::to_string(c.new_entry->size) + " version " + std::to_string(c.old_entry->version) +
            " -> " + std::to_string(c.new_entry->version);
  } else {
    line += entry_text(e);
  }
  return line + "\n";
}

// A file's expanded bytes: a file stored as it is is read into `buffer`,
// which serves every file in turn (no allocation per file); a compressed
// one is expanded as get_file expands it. The errors are get_file's.
std::expected<std::span<const std::uint8_t>, DatError> expanded(const DatDatabase& dat,
                                                                const DatFileEntry& e,
                                                                Bytes& buffer) {
  if (e.is_compressed() || e.size > dat.file_length()) {
    auto bytes = dat.get_file(e.id);
    if (!bytes) return std::unexpected(std::move(bytes).error());
    buffer = std::move(*bytes);
    return buffer;
  }
  buffer.resize(e.size);
  if (auto read = dat.read_file_data_into(e.offset, buffer); !read) {
    return std::unexpected(std::move(read).error());
  }
  return buffer;
}

// A header field that differs, by header_json's name.
struct HeaderChange {
  std::string field;
  Json old_value;
  Json new_value;
};

// The header fields that differ, in the header's order. The layout's fields
// (file_size, the free list, root_offset) say where the parts lie, as an
// entry's offset does, and are not compared, as offsets are not: the same
// files in other blocks are the same archive.
std::vector<HeaderChange> header_changes(const DatHeader& a, const DatHeader& b) {
  std::vector<HeaderChange> out;
  const Json old_json = header_json(a);
  const Json new_json = header_json(b);
  for (const auto& [field, value] : old_json.items()) {
    if (is_layout_field(field) || value == new_json[field]) continue;
    out.push_back({field, value, new_json[field]});
  }
  return out;
}

// A header value as text: a number, or version_string's 16 bytes in hex.
std::string header_value_text(const Json& value) {
  if (!value.is_array()) return value.dump();
  std::string out;
  for (const Json& byte : value) {
    char hex[4];
    std::snprintf(hex, sizeof hex, "%02X", byte.get<unsigned>());
    out += hex;
  }
  return out;
}

Json change_json(const Change& c) {
  Json out = {{"change", c.sign == '+'   ? "added"
                         : c.sign == '-' ? "removed"
                                         : "changed"},
              {"id", (c.new_entry != nullptr ? c.new_entry : c.old_entry)->id}};
  if (c.old_entry != nullptr) out["old"] = entry_json(*c.old_entry);
  if (c.new_entry != nullptr) out["new"] = entry_json(*c.new_entry);
  if (c.same_bytes) out["same_bytes"] = true;
  return out;
}

}  // namespace

constexpr std::string_view kDiffOptions[] = {"--quick", "--json"};

const Verb kDiffVerb{
    "diff",
    "files added, removed and changed between two archives",
    "Usage: quellmoor-dat diff OLD NEW [--quick] [--json]\n"
    "\n"
    "Lists, grouped by kind byte, the ids only NEW holds (+), those only OLD\n"
    "holds (-) and those whose contents differ (~), with sizes and versions.\n"
    "Contents are compared expanded, so a file stored another way or in other\n"
    "blocks is the same file; a file whose bytes are the same but whose entry\n"
    "says otherwise (flags, version, timestamp) is changed too, its line\n"
    "naming them (\"~ 0x06000001  same bytes; version 1 -> 2\"). First, when the headers differ, "
    "each header\n"
    "field that does (\"header: engine_version 5 -> 6\"); the fields that\n"
    "describe the layout (file_size, the free list, root_offset) are not\n"
    "compared.\n"
    "\n"
    "  --quick   compare the entries (size, flags, version, timestamp) only,\n"
    "            without reading the files\n"
    "  --json    one JSON document instead (see docs/tool.md)\n"
    "\n"
    "A file that cannot be read in either archive is left out of the\n"
    "comparison; every difference found among the rest is listed, then the\n"
    "files that could not be read, on standard error.\n"
    "\n"
    "Exit status, as diff and cmp: 0 the archives hold the same files under\n"
    "the same header; 1 they differ; 2 trouble (usage, or an archive or a file that cannot be "
    "read),\n"
    "whatever was found.\n"
    "\n"
    "Example:\n"
    "  quellmoor-dat diff old_portal.dat client_portal.dat --quick\n",
    run_diff,
    kDiffOptions,
};

int run_diff(std::span<char* const> args) {
  const auto parsed = verb_args(kDiffVerb, args, 2, 2);
  if (!parsed) return parsed.error();
  const bool quick = parsed->has("--quick");
  auto old_dat = open_archive(parsed->positionals[0]);
  if (!old_dat) return kTrouble;
  auto new_dat = open_archive(parsed->positionals[1]);
  if (!new_dat) return kTrouble;

  // Both directories in ascending id order: one merge.
  std::map<std::uint32_t, std::vector<Change>> by_kind;
  const DatFileEntry* a = old_dat->files().begin();
  const DatFileEntry* b = new_dat->files().begin();
  const DatFileEntry* a_end = old_dat->files().end();
  const DatFileEntry* b_end = new_dat->files().end();
  Bytes old_buffer, new_buffer;
  std::vector<FileFailure> unreadable;
  Json unreadable_json = Json::array();
  const auto cannot_read = [&](std::string_view archive, std::uint32_t id, const DatError& error) {
    const std::string text = plain_text(error);
    unreadable.push_back({std::string(archive), file_error_text(id, error), error_cause(error)});
    unreadable_json.push_back({{"archive", archive}, {"id", id}, {"error", text}});
  };
  // Progress over the files of both archives, by their stored bytes.
  std::uint64_t total_bytes = 0;
  for (const DatFileEntry& e : old_dat->files()) total_bytes += e.size;
  for (const DatFileEntry& e : new_dat->files()) total_bytes += e.size;
  Progress progress("diff", old_dat->files().size() + new_dat->files().size(),
                    quick ? 0 : total_bytes, false);
  const DatFileEntry* a_seen = a;
  const DatFileEntry* b_seen = b;
  const auto count_past = [&] {  // the files the last round went past
    for (; a_seen != a; ++a_seen) progress.step(1, a_seen->size);
    for (; b_seen != b; ++b_seen) progress.step(1, b_seen->size);
    progress.draw();
  };
  while (a != a_end || b != b_end) {
    count_past();
    if (b == b_end || (a != a_end && a->id < b->id)) {
      by_kind[a->id >> 24].push_back({'-', a, nullptr});
      ++a;
      continue;
    }
    if (a == a_end || b->id < a->id) {
      by_kind[b->id >> 24].push_back({'+', nullptr, b});
      ++b;
      continue;
    }
    bool changed = false;
    bool same_bytes = false;
    if (quick) {
      changed = !same_entry(*a, *b);
    } else {
      // Both are tried, so that each unreadable file is named.
      const auto old_bytes = expanded(*old_dat, *a, old_buffer);
      if (!old_bytes) cannot_read(parsed->positionals[0], a->id, old_bytes.error());
      const auto new_bytes = expanded(*new_dat, *b, new_buffer);
      if (!new_bytes) cannot_read(parsed->positionals[1], b->id, new_bytes.error());
      if (!old_bytes || !new_bytes) {
        ++a;
        ++b;
        continue;
      }
      changed = old_bytes->size() != new_bytes->size() ||
                (!old_bytes->empty() &&
                 std::memcmp(old_bytes->data(), new_bytes->data(), old_bytes->size()) != 0);
      if (!changed && !same_described(*a, *b)) changed = same_bytes = true;
    }
    if (changed) by_kind[a->id >> 24].push_back({'~', a, b, same_bytes});
    ++a;
    ++b;
  }
  progress.finish();
  const std::vector<HeaderChange> header = header_changes(old_dat->header(), new_dat->header());

  if (parsed->has("--json")) {
    Json kinds = Json::array();
    for (const auto& [kind, changes] : by_kind) {
      Json list = Json::array();
      for (const Change& c : changes) list.push_back(change_json(c));
      kinds.push_back({{"kind", kind}, {"changes", list}});
    }
    Json doc = {{"old", parsed->positionals[0]},
                {"new", parsed->positionals[1]},
                {"quick", quick},
                {"same", by_kind.empty() && unreadable.empty() && header.empty()}};
    // Only when a field differs, so that the document of two archives
    // under one header stays as it was.
    if (!header.empty()) {
      Json fields = Json::array();
      for (const HeaderChange& h : header) {
        fields.push_back({{"field", h.field}, {"old", h.old_value}, {"new", h.new_value}});
      }
      doc["header"] = fields;
    }
    doc["kinds"] = kinds;
    doc["unreadable"] = unreadable_json;
    print_json(doc);
  } else {
    std::string out;
    if (!header.empty()) {
      out += "header: " + std::to_string(header.size()) +
             (header.size() == 1 ? " field differs\n" : " fields differ\n");
      for (const HeaderChange& h : header) {
        out += "  ~ " + h.field + "  " + header_value_text(h.old_value) + " -> " +
               header_value_text(h.new_value) + "\n";
      }
    }
    for (const auto& [kind, changes] : by_kind) {
      std::size_t counts[3] = {};
      for (const Change& c : changes) ++counts[c.sign == '+' ? 0 : c.sign == '-' ? 1 : 2];
      char head[96];
      std::snprintf(head, sizeof head, "kind 0x%02X: %zu added, %zu removed, %zu changed\n", kind,
                    counts[0], counts[1], counts[2]);
      out += head;
      for (const Change& c : changes) out += change_line(c);
    }
    print(out);
  }
  if (!unreadable.empty()) {
    std::fflush(stdout);  // the differences before the trouble, on a terminal too
    report_failures(unreadable);
    archive_error("diff", std::to_string(unreadable.size()) +
                              (unreadable.size() == 1 ? " file could not be read and was"
                                                      : " files could not be read and were") +
                              " not compared");
    return kTrouble;
  }
  return by_kind.empty() && header.empty() ? kSame : kDifferent;
}

}  // namespace quellmoor_dat::cli
