#include "error.hpp"

#include "debug_text.hpp"

namespace quellmoor_dat {
namespace {

std::string wrap(const char* kind, const std::string& inner) {
  return std::string(kind) + '(' + inner + ')';
}

struct Render {
  std::string operator()(const DatError::Io& e) const { return wrap("Io", e.error.debug()); }
  std::string operator()(const DatError::BinRead& e) const {
    return wrap("BinRead", e.error.debug());
  }
  std::string operator()(const DatError::NotFound& e) const {
    return wrap("NotFound", std::to_string(e.id));
  }
  std::string operator()(const DatError::DuplicateId& e) const {
    return wrap("DuplicateId", std::to_string(e.id));
  }
  std::string operator()(const DatError::DuplicateNamespacedId& e) const {
    return "DuplicateNamespacedId { namespace: " + debug_quote(e.namespace_name) +
           ", file_id: " + std::to_string(e.file_id) + " }";
  }
  std::string operator()(const DatError::InvalidMagic& e) const {
    return wrap("InvalidMagic", debug_quote(e.text));
  }
  std::string operator()(const DatError::UnsupportedVersion& e) const {
    return wrap("UnsupportedVersion", std::to_string(e.version));
  }
  std::string operator()(const DatError::InvalidNamespace& e) const {
    return wrap("InvalidNamespace", debug_quote(e.text));
  }
  std::string operator()(const DatError::Corruption& e) const {
    return wrap("Corruption", debug_quote(e.text));
  }
  std::string operator()(const DatError::DecompressionFailed& e) const {
    return wrap("DecompressionFailed", std::to_string(e.id));
  }
  std::string operator()(const DatError::PathError& e) const {
    return "PathError { path: " + debug_quote(e.path) + ", source: " + e.source.debug() + " }";
  }
  std::string operator()(const DatError::Other& e) const {
    return wrap("Other", debug_quote(e.text));
  }
};

}  // namespace

std::string DatError::debug() const { return std::visit(Render{}, payload_); }

}  // namespace quellmoor_dat
