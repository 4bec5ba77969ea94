#include "quellmoor_dat/plain_text.hpp"

#include <cstdio>
#include <string_view>

#include "internal/debug_text.hpp"

namespace quellmoor_dat {
namespace {

// 0x1F4: an offset, upper-case hex without leading zeros.
std::string offset_text(std::uint64_t offset) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(offset));
  return text;
}

// 0x0E00001E: a file id, all eight digits.
std::string id_text(std::uint32_t id) { return "0x" + hex8(id); }

// `text` as it is when a terminal shows it as it is and it stays one line;
// otherwise quoted with its escapes.
std::string shown(std::string_view text) {
  std::string quoted = debug_quote(text);
  if (quoted.size() == text.size() + 2 && quoted.compare(1, text.size(), text) == 0) {
    return std::string(text);
  }
  return quoted;
}

std::string bytes_text(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " byte" : " bytes");
}

// A frame's "While parsing field 'id' in RenderTexture" as the end of a
// sentence.
std::string frame_text(const ContextFrame& frame) {
  std::string text = frame.message;
  if (text.starts_with("While ")) text[0] = 'w';
  return text;
}

struct Render {
  std::string operator()(const DatError::Io& e) const { return plain_text(e.error); }
  std::string operator()(const DatError::BinRead& e) const { return plain_text(e.error); }
  std::string operator()(const DatError::NotFound& e) const {
    return "no file " + id_text(e.id) + " in the archive";
  }
  std::string operator()(const DatError::DuplicateId& e) const {
    return "file id " + id_text(e.id) + " is listed twice";
  }
  std::string operator()(const DatError::DuplicateNamespacedId& e) const {
    return "file id " + id_text(e.file_id) + " is listed twice in namespace " +
           shown(e.namespace_name);
  }
  std::string operator()(const DatError::InvalidMagic& e) const {
    return "not an archive: invalid magic " + shown(e.text);
  }
  std::string operator()(const DatError::UnsupportedVersion& e) const {
    return "unsupported archive version " + std::to_string(e.version);
  }
  std::string operator()(const DatError::InvalidNamespace& e) const {
    return "invalid namespace " + shown(e.text);
  }
  std::string operator()(const DatError::Corruption& e) const {
    return "damaged archive: " + shown(e.text);
  }
  std::string operator()(const DatError::DecompressionFailed& e) const {
    return "file " + id_text(e.id) + " does not expand: its compressed data is damaged";
  }
  std::string operator()(const DatError::PathError& e) const {
    return shown(e.path) + ": " + plain_text(e.source);
  }
  std::string operator()(const DatError::Other& e) const { return shown(e.text); }
  std::string operator()(const DatError::ArchiveChanged&) const {
    return "the archive was updated after it was opened";
  }
};

}  // namespace

std::string plain_text(const IoError& error) {
  // The system's message alone: the code and the kind are for programs.
  if (error.os_code != 0) return shown(error.message);
  if (error.kind != IoErrorKind::UnexpectedEof) return shown(error.message);
  if (error.wanted == 0) return "unexpected end of data";
  return "unexpected end of data at " + offset_text(error.offset) + " (wanted " +
         bytes_text(error.wanted) + ")";
}

std::string plain_text(const ParseError& error) {
  if (error.kind() == ParseError::Kind::Io && error.io_error().os_code != 0) {
    // A failure of the file, not of the field that happened to be read.
    return plain_text(error.io_error());
  }
  std::string text =
      error.kind() == ParseError::Kind::Io
          ? plain_text(error.io_error())
          : shown(error.assertion_message()) + " at " + offset_text(error.position());
  for (std::size_t i = 0; i < error.frames().size(); ++i) {
    text += (i == 0 ? " " : ", ") + frame_text(error.frames()[i]);
  }
  return text;
}

std::string plain_text(const DatError& error) { return std::visit(Render{}, error.payload()); }

}  // namespace quellmoor_dat
