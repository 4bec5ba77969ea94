// DatError: every way an archive operation can fail.
//
// Reading produces only Io, BinRead, NotFound, PathError, Corruption and
// ArchiveChanged:
//   Io              a positional read failed or ran past the end of the file;
//   BinRead         the header or a directory node could not be parsed;
//   NotFound        get_file was asked for an id the directory does not hold;
//   PathError       the archive could not be opened;
//   Corruption      the archive's structure cannot be sound: a directory or
//                   block chain that loops, nests too deep, or declares more
//                   data than the file holds. Its fields say what and where;
//                   its text is the message they make;
//   ArchiveChanged  the archive file was written (an update committed) after
//                   it was opened, so what was read may not be this
//                   DatDatabase's (lib.hpp): reopen it.
// Writing (archive_builder.hpp, transaction.hpp) adds DuplicateId, an id
// added twice to a new archive, and Other, a request no archive can hold
// (a file or an archive past 32-bit sizes) or a call on an ended
// transaction. The other kinds exist so that callers can match on the full
// set.
//
// A DatError has no display form: debug() is its text, e.g. NotFound(234881054),
// Io(Error { kind: UnexpectedEof, message: "failed to fill whole buffer" }),
// PathError { path: "x.dat", source: Os { code: 2, kind: NotFound, ... } }.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "io_error.hpp"
#include "parse_error.hpp"

namespace quellmoor_dat {

class DatError {
 public:
  // clang-format off
  struct Io { IoError error; };
  struct BinRead { ParseError error; };
  struct NotFound { std::uint32_t id; };
  struct DuplicateId { std::uint32_t id; };
  // The field is called `namespace` in renderings; that is a C++ keyword.
  struct DuplicateNamespacedId { std::string namespace_name; std::uint32_t file_id; };
  struct InvalidMagic { std::string text; };
  struct UnsupportedVersion { std::uint32_t version; };
  struct InvalidNamespace { std::string text; };
  struct DecompressionFailed { std::uint32_t id; };
  struct PathError { std::string path; IoError source; };
  struct Other { std::string text; };
  struct ArchiveChanged {};
  // clang-format on

  // Which rule of the archive's structure was broken, and the fields each
  // kind fills beside `offset`; the others stay 0.
  enum class CorruptionKind : std::uint8_t {
    Other,                   // a text alone
    ChainLongerThanArchive,  // value: the bytes declared; limit: the archive's bytes
    NoRoomForPayload,        // block: at 0xFFFFFFFC or above
    NoPayload,               // block: whose link would be followed; value: the block size
    RevisitedBlock,          // block: the lowest block met twice
    TooManyBlocks,           // limit: the most blocks a chain may run through
    TooManyNodes,            // limit: the node reads allowed; value: the archive's bytes
    DirectoryTooDeep,        // limit: the levels allowed
    NodeContainsItself,      // block: the linked node, which contains `offset`
    // What an update refuses before it writes anything (transaction.hpp);
    // `offset` is the chain's first block or the node, `text` names its
    // owner ("file 0x0E00001E needs ...").
    SharedBlock,          // block: held by two chains, or a chain and the free list
    ChainEndsEarly,       // block: where its links end; value: blocks linked; limit: needed
    ChainOutsideBlocks,   // the chain starts before the first block or past file_size
    TooManyEntries,       // value: the node's count; limit: kNodeEntries
    ArchiveDamaged,       // block: where verify's first finding of damage is
    ShorterThanFileSize,  // value: the archive's bytes; limit: the header's file_size
    WriteOutsidePlan,     // block: the first byte of a planned write no rule allows;
                          // value: its length
  };

  // The library makes these with make(), which writes `text` from the
  // fields; one built from a text alone is of kind Other. debug() quotes
  // `text`.
  struct Corruption {
    std::string text;
    CorruptionKind kind = CorruptionKind::Other;
    std::uint32_t offset = 0;  // the chain's first block, or the directory node
    std::uint32_t block = 0;   // the block, or the child node, at fault
    std::uint64_t value = 0;   // the number at fault
    std::uint64_t limit = 0;   // the bound it passed

    [[nodiscard]] static Corruption make(CorruptionKind kind, std::uint32_t offset,
                                         std::uint32_t block = 0, std::uint64_t value = 0,
                                         std::uint64_t limit = 0);

    friend bool operator==(const Corruption&, const Corruption&) = default;
  };

  using Payload = std::variant<Io, BinRead, NotFound, DuplicateId, DuplicateNamespacedId,
                               InvalidMagic, UnsupportedVersion, InvalidNamespace, Corruption,
                               DecompressionFailed, PathError, Other, ArchiveChanged>;

  // The two conversions by which lower-level errors travel up unchanged.
  DatError(IoError error) : payload_(Io{std::move(error)}) {}          // NOLINT: implicit
  DatError(ParseError error) : payload_(BinRead{std::move(error)}) {}  // NOLINT: implicit

  template <class P>
    requires std::is_constructible_v<Payload, P>
  DatError(P payload) : payload_(std::move(payload)) {}  // NOLINT: implicit

  [[nodiscard]] const Payload& payload() const { return payload_; }
  template <class P>
  [[nodiscard]] bool is() const {
    return std::holds_alternative<P>(payload_);
  }
  template <class P>
  [[nodiscard]] const P* get_if() const {
    return std::get_if<P>(&payload_);
  }

  [[nodiscard]] std::string debug() const;

 private:
  Payload payload_;
};

}  // namespace quellmoor_dat
