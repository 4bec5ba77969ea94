#include "verify_read_failure.hpp"

#include <string>
#include <vector>

#include "debug_text.hpp"
#include "quellmoor_dat/io_error.hpp"
#include "quellmoor_dat/records.hpp"

namespace quellmoor_dat::verify {

namespace {

using Kind = DatError::CorruptionKind;

std::string id_text(std::uint64_t value) { return "0x" + hex8(static_cast<std::uint32_t>(value)); }

}  // namespace

void note_read_failure(FindingLog& log, const Owners& owners, const FailedRead& read) {
  const VerifyReport& r = log.report();
  const Who who = read.who;
  std::string owner = owners.text(who);
  std::vector<OwnerRef> refs{owners.ref(who)};
  // A node that cannot be read is a bad link in the node above it: that
  // node is named too, as the place to mend.
  if (refs[0].kind == OwnerRef::Kind::node && read.parent != 0) {
    owner += " (linked from directory node " + id_text(read.parent) + ")";
    refs.push_back({OwnerRef::Kind::node, read.parent});
  }
  if (const auto* c = read.error.get_if<DatError::Corruption>()) {
    switch (c->kind) {
      case Kind::ChainLongerThanArchive:
        log.note("declared_size", true, read.first,
                 owner + " declares " + std::to_string(c->value) + " bytes, more than the " +
                     std::to_string(c->limit) + "-byte archive holds",
                 refs, who, {{"declared", c->value}, {"archive_length", c->limit}});
        return;
      case Kind::NoRoomForPayload:
        log.note("block_outside_archive", true, c->block,
                 owner + " leads to " + id_text(c->block) + ", which leaves no room for a payload",
                 refs, who);
        return;
      case Kind::NoPayload:
        log.note("block_size", true, c->block,
                 owner + " links on from " + id_text(c->block) + ", but its blocks hold no payload",
                 refs, who, {{"block_size", r.header.block_size}});
        return;
      case Kind::RevisitedBlock:
        log.note("chain_loops", true, c->block, owner + " comes back to block " + id_text(c->block),
                 refs, who);
        return;
      case Kind::TooManyBlocks:
        log.note("chain_loops", true, read.at,
                 owner + " runs through more than the " + std::to_string(c->limit) +
                     " blocks the archive has room for",
                 refs, who, {{"limit", c->limit}});
        return;
      default: break;
    }
  }
  if (const auto* io = read.error.get_if<DatError::Io>()) {
    if (io->error.kind == IoErrorKind::UnexpectedEof) {
      // The block the read failed in: the chain's first when no block was
      // read, the one the last block read links to, or that last block
      // itself when it reads on past its end.
      const std::uint32_t b = !read.told            ? read.first
                              : read.last_link != 0 ? read.last_link
                                                    : read.at;
      if (std::uint64_t{b} + 4 > r.length) {
        log.note("block_outside_archive", true, b,
                 owner + " leads to " + id_text(b) + ", outside the " + std::to_string(r.length) +
                     "-byte archive",
                 refs, who, {{"archive_length", r.length}});
        return;
      }
      log.note("chain_cut_short", true, b,
               owner + " wants " + std::to_string(read.size) + " bytes, but its block " +
                   id_text(b) + " runs past the end of the " + std::to_string(r.length) +
                   "-byte archive",
               refs, who, {{"wanted", read.size}, {"archive_length", r.length}});
      return;
    }
    log.note("read_error", true, read.told ? read.at : read.first,
             owner + " cannot be read: " + io->error.display(), refs, who);
    return;
  }
  if (read.error.is<DatError::BinRead>()) {
    // The only parse of a node's bytes that can fail: an entry count that
    // puts an entry past the node's end.
    log.note(
        "entry_count", true, read.first,
        owner + " declares more entries than the " + std::to_string(kNodeEntries) + " that fit",
        refs, who, {{"limit", kNodeEntries}});
    return;
  }
  log.note("read_error", true, read.at, owner + " cannot be read: " + read.error.debug(), refs,
           who);
}

}  // namespace quellmoor_dat::verify
