/*
 * Builds the printable form of a DatError. debug() visits the payload, and Render's overload for
 * the alternative held writes the kind's name, with any contents in parentheses or braces and text
 * quoted through debug_quote. Corruption messages are worded earlier: Corruption::make calls
 * corruption_text once and stores the sentence beside the raw numbers, so debug() only has to
 * quote it.
 */
#include "quellmoor_dat/error.hpp"

#include "internal/debug_text.hpp"

namespace quellmoor_dat {
namespace {

// Eight padded digits, so offset 1024 prints as 0x00000400.
std::string at(std::uint32_t offset) { return "0x" + hex8(offset); }

// What value and limit mean depends on the kind: bytes, blocks, levels, entries or a block size. A
// caller must fill them the way the matching case reads them, since a swapped pair still compiles.
// ChainEndsEarly with offset 0x400, block 0x800, value 2 and limit 5 gives: chain 0x00000400 needs
// 5 blocks but its links end after 2, at 0x00000800.
std::string corruption_text(DatError::CorruptionKind kind, std::uint32_t offset,
                            std::uint32_t block, std::uint64_t value, std::uint64_t limit) {
  using Kind = DatError::CorruptionKind;
  const std::string chain = at(offset);
  switch (kind) {
    case Kind::ChainLongerThanArchive:
      return "chain at " + chain + " declares " + std::to_string(value) + " bytes, more than the " +
             std::to_string(limit) + "-byte archive holds";
    case Kind::NoRoomForPayload:
      return "block " + at(block) + " of chain " + chain + " leaves no room for its payload";
    case Kind::NoPayload:
      return "block size " + std::to_string(value) + " leaves no payload in block " + at(block) +
             " of chain " + chain;
    case Kind::RevisitedBlock: return "chain " + chain + " revisits block " + at(block);
    case Kind::TooManyBlocks:
      return "chain " + chain + " runs through more than " + std::to_string(limit) +
             " blocks, more than the archive holds";
    case Kind::TooManyNodes:
      // Here limit counts node reads, while value is the archive's size in bytes.
      return "directory walk reaches node " + chain + " after " + std::to_string(limit) +
             " node reads, more nodes than a " + std::to_string(value) + "-byte archive holds";
    case Kind::DirectoryTooDeep:
      return "directory nests deeper than " + std::to_string(limit) + " levels at node " + chain;
    case Kind::NodeContainsItself:
      return "directory node " + chain + " links to " + at(block) + ", which contains it";
    case Kind::SharedBlock:
      return "chain " + chain + " shares block " + at(block) +
             " with another chain or the free list";
    case Kind::ChainEndsEarly:
      return "chain " + chain + " needs " + std::to_string(limit) +
             " blocks but its links end after " + std::to_string(value) + ", at " + at(block);
    case Kind::ChainOutsideBlocks: return "chain " + chain + " starts outside the archive's blocks";
    case Kind::TooManyEntries:
      return "directory node " + chain + " declares " + std::to_string(value) +
             " entries, more than the " + std::to_string(limit) + " that fit";
    case Kind::ArchiveDamaged:
      return "the archive is damaged at " + at(block) + ", so it is not updated";
    case Kind::ShorterThanFileSize:
      return "the archive's " + std::to_string(value) +
             " bytes are fewer than its header's file_size " + std::to_string(limit);
    case Kind::WriteOutsidePlan:
      return "a planned write of " + std::to_string(value) + " bytes at " + at(block) +
             " is none the commit may make before its header";
    // No sentence is made for Other, so make stores an empty text with the kind and numbers.
    case Kind::Other: break;
  }
  return {};
}

// inner goes in as it is, so callers quote text first: id 7 gives NotFound(7).
std::string wrap(const char* kind, const std::string& inner) {
  return std::string(kind) + '(' + inner + ')';
}

// std::visit needs a matching overload for each alternative of the payload, all with the same
// return type; an alternative added without one does not compile.
struct Render {
  std::string operator()(const DatError::Io& e) const { return wrap("Io", e.error.debug()); }
  std::string operator()(const DatError::BinRead& e) const {
    return wrap("BinRead", e.error.debug());
  }
  std::string operator()(const DatError::NotFound& e) const {
    // Ids print in decimal, unlike the hexadecimal offsets in corruption texts.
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
    // source is already rendered by its own debug(), so quoting it again would escape its quotes.
    return "PathError { path: " + debug_quote(e.path) + ", source: " + e.source.debug() + " }";
  }
  std::string operator()(const DatError::Other& e) const {
    return wrap("Other", debug_quote(e.text));
  }
  std::string operator()(const DatError::ArchiveChanged&) const { return "ArchiveChanged"; }
};

}  // namespace

DatError::Corruption DatError::Corruption::make(CorruptionKind kind, std::uint32_t offset,
                                                std::uint32_t block, std::uint64_t value,
                                                std::uint64_t limit) {
  // Filled by position, so Corruption's members must stay declared in this order: the text, then
  // the arguments as make takes them.
  return {corruption_text(kind, offset, block, value, limit), kind, offset, block, value, limit};
}

std::string DatError::debug() const { return std::visit(Render{}, payload_); }

}  // namespace quellmoor_dat
