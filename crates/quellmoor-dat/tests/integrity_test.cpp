// The integrity check: sound archives of any block size and placement are
// sound; each kind of damage is named at its offset with its owners; and on
// every image here, verify and the library agree.
#include "quellmoor_dat/integrity.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

#include "archive_writer/archive_writer.hpp"
#include "archive_writer/sample_archive.hpp"
#include "quellmoor_dat/internal/debug_text.hpp"
#include "quellmoor_dat/limits.hpp"
#include "test_support.hpp"
#include "verify_fixture.hpp"

namespace quellmoor_dat::test {
namespace {

// Prints a 32-bit value as 0x and hex digits. Block offsets and file ids both go through it, so
// failure messages show them in one form.
std::string hex_id(std::uint32_t id) { return "0x" + hex8(id); }

// Turns the findings into one line each, in the report's order. It supplies the text of failure
// messages, and the progress test also compares two dumps as a test of equality, so a field left
// out here, such as owners, is not compared there.
std::string dump(const VerifyReport& r) {
  std::string out;
  for (const Finding& f : r.findings) {
    out += std::string(f.damage ? "damage " : "info   ") + hex_id(f.block) + " " +
           std::string(f.kind) + ": " + f.message + "\n";
  }
  return out.empty() ? "(no findings)\n" : out;
}

// The rule that ties verify to the library, checked on every image here:
// what verify calls sound, the library opens and reads in full; an archive
// that does not open is damaged; a file that does not read is damage that
// names it.
void expect_agreement(std::span<const std::uint8_t> image, const VerifyReport& r,
                      const std::string& name) {
  // The rule runs one way. A failed open or read demands damage, but damage does not demand a
  // failed read: an unreached block is damage even though every listed file may still read.
  auto db = DatDatabase::open_memory_view(image);
  if (!db) {
    EXPECT_FALSE(r.sound()) << name << ": sound, but opening fails: " << db.error().debug();
    return;
  }
  for (const DatFileEntry& e : db->files()) {
    // A file that reads needs no check here. Only one that fails must have a damage finding with
    // that file among its owners; a finding that is mere information does not count, even when it
    // names the file.
    if (db->get_file(e.id)) continue;
    EXPECT_FALSE(r.sound()) << name << ": sound, but " << hex_id(e.id) << " does not read";
    bool named = false;
    for (const Finding& f : r.findings) {
      named |= f.damage && std::find(f.owners.begin(), f.owners.end(),
                                     OwnerRef{OwnerRef::Kind::file, e.id}) != f.owners.end();
    }
    EXPECT_TRUE(named) << name << ": " << hex_id(e.id) << " does not read and is not named\n"
                       << dump(r);
  }
}

// A leaf root holding `entries`, written before a last file of `size`
// bytes, whose entry it lists: that file's last block ends the image.
void file_last(Fixture& f, std::uint32_t id, std::size_t size) {
  // Rounds the node's size up to whole blocks of kBlock - 4 payload bytes, since each block gives
  // its first 4 bytes to the link. With 256-byte blocks the payload is 252, so 252 bytes take (252
  // + 251) / 252 = 1 block and 253 take 2.
  const std::uint32_t node_blocks =
      static_cast<std::uint32_t>((kNodeSize + kBlock - 5) / (kBlock - 4));
  // The root must list the file before the file exists, so its offset is worked out ahead: the
  // present end of the archive plus the blocks the root will take. This holds only while the
  // writer appends and nothing is written between the two.
  const std::uint32_t at = static_cast<std::uint32_t>(f.w.bytes().size()) + node_blocks * kBlock;
  std::vector<DatFileEntry> entries = f.files;
  entries.push_back({0, id, at, static_cast<std::uint32_t>(size), 0, 1});
  // A node's entries must rise by id, and neither f.files nor the new id at its end comes in that
  // order. Unsorted, the root would bring its own ids_out_of_order finding into cases that are
  // about something else.
  std::sort(entries.begin(), entries.end(),
            [](const DatFileEntry& a, const DatFileEntry& b) { return a.id < b.id; });
  writer::NodeSpec root;
  root.entries = entries;
  f.w.set_root(f.w.write_node(root));
  const DatFileEntry stored = f.w.add_file(id, ByteVec(size, 0x33));
  // Checks the offset predicted above. If the writer laid the node out in another number of
  // blocks, the root would point at the wrong place and the case would test something else.
  ASSERT_EQ(stored.offset, at);
  f.mark = at;
}

TEST(Integrity, SoundArchivesOfAnyBlockSizeAndPlacementAreSound) {
  struct Case {
    const char* name;
    std::function<ByteVec()> make;
    // When empty, the case expects no finding of any kind. When set, it expects exactly one
    // finding, of this kind and not damage.
    std::optional<std::string_view> info = std::nullopt;  // a finding of information expected
  };
  const Case cases[] = {
      {"fixture", [] { return Fixture().image; }},
      {"sample", [] { return writer::build_sample_archive(); }},
      {"free list of two",
       [] {
         return Fixture(
                    [](Fixture& f) {
                      // Both blocks are taken while the writer is still open, but the link between
                      // them is put into the finished image by the second callback. That callback
                      // finds the second block at mark + kBlock, so the two allocations must lie
                      // side by side.
                      const std::uint32_t a = f.w.allocate_block();
                      const std::uint32_t b = f.w.allocate_block();
                      f.w.header().free_head = a;
                      f.w.header().free_tail = b;
                      f.w.header().free_count = 2;
                      f.mark = a;
                    },
                    [](Fixture& f) { link_block_to(f.image, f.mark, f.mark + kBlock); })
             .image;
       }},
      {"block size not a power of two", [] { return Fixture({}, {}, 300).image; }},
      {"block size above 4096", [] { return Fixture({}, {}, 5000).image; }},
      {"block size 4100, blocks from byte 400",
       [] {
         // Cuts or extends the writer's bytes to the header's end, so that the first block starts
         // right there, at byte 400, and not at a multiple of the block size. The local object has
         // to exist before the Fixture is built, since it acts before the files are written.
         BeforeFiles shift([](Fixture& f) { f.w.bytes().resize(kHeaderEnd); });
         return Fixture({}, {}, 4100).image;
       }},
      {"blocks off any grid",
       [] {
         // Seven stray bytes push later blocks to offsets that are not multiples of the block
         // size. Verify must therefore take block positions from the links and entries and not
         // from a grid.
         BeforeFiles shift([](Fixture& f) { f.w.bytes().resize(f.w.bytes().size() + 7); });
         return Fixture().image;
       }},
      {"a file that exactly fills its last block, at the archive's end",
       [] {
         // With 256-byte blocks this is 2 * 252 = 504 bytes, so the second block has no slack and
         // its last payload byte is the image's last byte. An end check that is off by one would
         // report it as cut short.
         return Fixture([](Fixture& f) { file_last(f, 0x06000007, 2 * (kBlock - 4)); }).image;
       }},
      {"an empty file",
       [] {
         return Fixture([](Fixture& f) { f.files.push_back(f.w.add_file(0x06000002, {})); }).image;
       }},
      {"a last block that links on",
       [] {
         return Fixture({},
                        [](Fixture& f) {
                          // The entry's size decides where a chain ends, so a link left in the
                          // last block is never followed. It is reported as information, and the
                          // file it points to does not become shared.
                          link_block_to(f.image, f.files[1].offset, f.files[0].offset);
                        })
             .image;
       },
       "chain_runs_on"},
      {"blocks past file_size that nothing reaches, as an unfinished update leaves them",
       [] {
         // The image grows but the header's file_size stays as it was. Bytes past that count which
         // no chain reaches are information only; the damage table has the opposite case, where a
         // used block lies past it.
         return Fixture({}, [](Fixture& f) { f.image.resize(f.image.size() + 3 * kBlock, 0x5A); })
             .image;
       },
       "file_size"},
      {"stale free fields beside a count of 0",
       [] { return Fixture([](Fixture& f) { f.w.header().free_head = 0x400; }).image; },
       "free_fields"},
  };
  for (const Case& c : cases) {
    const ByteVec image = c.make();
    const VerifyReport r = verify_archive(image);
    EXPECT_TRUE(r.sound()) << c.name << "\n" << dump(r);
    if (c.info) {
      ASSERT_EQ(r.findings.size(), 1u) << c.name << "\n" << dump(r);
      EXPECT_EQ(r.findings[0].kind, *c.info) << c.name;
      EXPECT_FALSE(r.findings[0].damage) << c.name;
    } else {
      EXPECT_EQ(r.findings.size(), 0u) << c.name << "\n" << dump(r);
    }
    expect_agreement(image, r, c.name);
  }
}

// One kind of damage and the finding it must give. The fixture's mark holds the expected offset,
// so a builder that leaves mark alone expects the finding at the value the fixture starts with.
struct DamageCase {
  const char* name;
  std::function<Fixture()> make;
  const char* kind;
  std::vector<std::string> owners;  // each must be named
  bool any_offset = false;          // the finding's offset is not the case's mark
};

std::vector<DamageCase> damage_cases() {
  return {
      {"header cut short",
       [] { return Fixture({}, [](Fixture& f) { truncate_to(f.image, 350); }); },
       "header",
       {}},
      {"blocks without payload",
       [] { return Fixture({}, [](Fixture& f) { set_u32_at(f.image, kHeaderOffset + 4, 4); }); },
       "block_size",
       {}},
      {"wrong file_size",
       [] {
         return Fixture({}, [](Fixture& f) {
           // The field at kHeaderOffset + 8 is file_size. It is written into the finished image
           // because it has to disagree with the length that image really has.
           set_u32_at(f.image, kHeaderOffset + 8, static_cast<std::uint32_t>(f.image.size() - 1));
         });
       },
       "file_size",
       {}},
      {"a chain reaching past file_size",
       [] {
         return Fixture({}, [](Fixture& f) {
           // The last file's blocks lie past what the header counts.
           set_u32_at(f.image, kHeaderOffset + 8,
                      static_cast<std::uint32_t>(f.image.size() - kBlock));
         });
       },
       "file_size",
       {}},
      {"a link past the archive's end",
       [] {
         return Fixture({}, [](Fixture& f) {
           // The finding is expected at the link's target, outside the image, and not at the block
           // that holds the bad link. The file whose chain led there is what makes it traceable.
           f.mark = static_cast<std::uint32_t>(f.image.size()) + 1000;
           link_block_to(f.image, f.files[0].offset, f.mark);
         });
       },
       "block_outside_archive",
       {"file 0x15000001"}},
      {"a link with no room for a payload",
       [] {
         return Fixture({}, [](Fixture& f) {
           // The link word of a block here would fill 0xFFFFFFFC to 0xFFFFFFFF, the last four
           // bytes a 32-bit offset can name. Adding 4 to reach the payload wraps to 0 in 32-bit
           // arithmetic, so a careless bounds check could let this target through.
           f.mark = 0xFFFFFFFC;
           link_block_to(f.image, f.files[0].offset, f.mark);
         });
       },
       "block_outside_archive",
       {"file 0x15000001"}},
      {"shared block",
       [] {
         return Fixture([](Fixture& f) {
           // A second entry of 10 bytes starts at the first file's block. Either file alone is
           // well formed; only the two claims together are damage, so both owners must be named.
           f.w.add_entry({0, 0x06000009, f.files[0].offset, 10, 0, 1});
           f.mark = f.files[0].offset;
         });
       },
       "shared_block",
       {"file 0x15000001", "file 0x06000009"}},
      {"free block in use",
       [] {
         return Fixture([](Fixture& f) {
           // The free list agrees with itself: one block, the same head and tail, a count of 1.
           // What is wrong is that a file also uses that block, so only comparing claims across
           // owners finds it.
           f.mark = f.files[1].offset;
           f.w.header().free_head = f.mark;
           f.w.header().free_tail = f.mark;
           f.w.header().free_count = 1;
         });
       },
       "shared_block",
       {"file 0x0E010001", "free list"}},
      {"a chain that loops back to its first block",
       [] {
         return Fixture({}, [](Fixture& f) {
           f.mark = f.files[0].offset;
           // The second block links back to the first. The file's 600 bytes need three blocks of
           // 252 payload bytes, so after two blocks 96 bytes are still wanted and the walk really
           // takes the link back.
           link_block_to(f.image, f.mark + kBlock, f.mark);
         });
       },
       "chain_loops",
       {"file 0x15000001"}},
      {"a chain whose links end before its bytes do",
       [] {
         // 0x15000001's first block says it is the last: the reader takes
         // all 600 bytes from there on, over what were its other blocks,
         // which no link of the chain claims and no update could free.
         return Fixture({}, [](Fixture& f) {
           f.mark = f.files[0].offset;
           link_block_to(f.image, f.mark, 0);
         });
       },
       "chain_cut_short",
       {"file 0x15000001"}},
      {"a chain that reads on up to the next file's first byte",
       [] {
         // 0x15000001 declares all of its three blocks but the link word
         // its first one holds, and that block says it is the last.
         return Fixture(
             [](Fixture& f) {
               // With 256-byte blocks the size is 764 bytes. Read straight on from the first
               // block's payload, they run from mark + 4 to mark + 768, which is exactly where the
               // next block after the file begins. No other owner's block is touched, so the
               // sharing check cannot be what reports this.
               f.files[0].size = 3 * kBlock - 4;
               writer::NodeSpec root;
               root.entries = {f.files[2], f.files[1], f.files[0]};
               // The size lives in the directory entry, so changing f.files alone would alter
               // nothing in the image. The root is written anew, with its entries in ascending id
               // order: 0x06000001, 0x0E010001, 0x15000001.
               f.w.set_root(f.w.write_node(root));
             },
             [](Fixture& f) {
               f.mark = f.files[0].offset;
               link_block_to(f.image, f.mark, 0);
             });
       },
       "chain_cut_short",
       {"file 0x15000001"}},
      {"cut short inside a file's last block, file_size to match",
       [] {
         return Fixture([](Fixture& f) { file_last(f, 0x06000007, 600); },
                        [](Fixture& f) {
                          // The last block holds 4 + 96 bytes of its 256.
                          truncate_to(f.image, f.image.size() - 200);
                          set_u32_at(f.image, kHeaderOffset + 8,
                                     static_cast<std::uint32_t>(f.image.size()));
                          f.mark += 2 * kBlock;  // the file's third and last block
                        });
       },
       "chain_cut_short",
       {"file 0x06000007"}},
      {"an expansion short of its declared size",
       [] {
         return Fixture({}, [](Fixture& f) {
           f.mark = f.files[2].offset;
           // The word after the link is the size this file declares for its expanded contents.
           // Raised by one, it asks for a byte more than the data expands to, while the stored
           // chain stays intact.
           set_u32_at(f.image, f.mark + 4, get_u32_at(f.image, f.mark + 4) + 1);
         });
       },
       "declared_size",
       {"file 0x06000001"}},
      {"a size larger than the archive",
       [] {
         return Fixture([](Fixture& f) {
           f.mark = f.files[1].offset;
           // The declared size cannot fit in an archive this small, so it is judged as a size. The
           // finding lies at the file's first block and not at some place the chain might have run
           // to.
           f.files[1].size = 10'000'000;
           writer::NodeSpec root;
           root.entries = {f.files[2], f.files[1], f.files[0]};
           f.w.set_root(f.w.write_node(root));
         });
       },
       "declared_size",
       {"file 0x0E010001"}},
      {"ids out of order in a node",
       [] {
         return Fixture([](Fixture& f) {
           writer::NodeSpec node;
           // The ids run 0x0E010001, 0x15000001, 0x06000001, so the third falls below the second.
           // The finding belongs to the node, at its own offset, and no file is expected as its
           // owner.
           node.entries = {f.files[1], f.files[0], f.files[2]};
           f.mark = f.w.write_node(node);
           f.w.set_root(f.mark);
         });
       },
       "ids_out_of_order",
       {}},
      {"a child below its parent's key",
       [] {
         return Fixture([](Fixture& f) {
           writer::NodeSpec leaf;
           leaf.entries = {f.files[0]};  // 0x15000001 under a key below it
           f.mark = f.w.write_node(leaf);
           writer::NodeSpec root;
           root.entries = {f.files[1]};  // 0x0E010001
           // The two leaves are swapped: 0x15000001 sits below the key 0x0E010001 and 0x06000001
           // above it. Each leaf is sorted in itself, so only bounds handed down from the parent
           // show the fault. The leaves are written first because the root stores their offsets.
           root.branches[0] = f.mark;
           root.branches[1] = f.w.write_node({{}, {f.files[2]}, {}});
           f.w.set_root(f.w.write_node(root));
         });
       },
       "ids_out_of_order",
       {}},
      {"a child's id equal to its parent's key",
       [] {
         return Fixture([](Fixture& f) {
           writer::NodeSpec leaf;
           // The leaf rises properly, 0x06000001 then 0x0E010001, but its last id equals the key
           // above it. The upper bound of a child is exclusive, and a check that allowed equality
           // would miss this.
           leaf.entries = {f.files[2], f.files[1]};  // 0x0E010001 again, as the key
           f.mark = f.w.write_node(leaf);
           writer::NodeSpec root;
           root.entries = {f.files[1]};
           root.branches[0] = f.mark;
           root.branches[1] = f.w.write_node({{}, {f.files[0]}, {}});
           f.w.set_root(f.w.write_node(root));
         });
       },
       "ids_out_of_order",
       {}},
      {"a child's id equal to the key before it",
       [] {
         return Fixture([](Fixture& f) {
           writer::NodeSpec leaf;
           // The mirror of the case before: the leaf right of the key begins with the key itself,
           // so the lower bound has to be exclusive too.
           leaf.entries = {f.files[1], f.files[0]};  // 0x0E010001 again, above its key
           f.mark = f.w.write_node(leaf);
           writer::NodeSpec root;
           root.entries = {f.files[1]};
           root.branches[0] = f.w.write_node({{}, {f.files[2]}, {}});
           root.branches[1] = f.mark;
           f.w.set_root(f.w.write_node(root));
         });
       },
       "ids_out_of_order",
       {}},
      {"more entries than fit",
       [] {
         return Fixture([](Fixture& f) {
           writer::NodeSpec node;
           node.entries = {f.files[2], f.files[1], f.files[0]};
           // Overrides the count stored in the node while only three entries are supplied. The
           // finding is at the node, since its count cannot be used to read the entries.
           node.entry_count = 62;
           f.mark = f.w.write_node(node);
           f.w.set_root(f.mark);
         });
       },
       "entry_count",
       {}},
      {"an id listed twice, unsorted",
       [] {
         return Fixture([](Fixture& f) {
           writer::NodeSpec node;
           // The two equal ids are kept apart by 0x15000001, so comparing neighbours alone would
           // not see them. The finding concerns an id across the directory and not one block,
           // which is why it is looked for at offset 0.
           node.entries = {f.files[1], f.files[0], f.files[1]};
           f.w.set_root(f.w.write_node(node));
           f.mark = 0;
         });
       },
       "duplicate_id",
       {"file 0x0E010001"}},
      {"nodes nested past the depth limit",
       [] {
         return Fixture([](Fixture& f) {
           std::uint32_t below = f.w.write_node({{}, {f.files[0]}, {}});
           // The leaf and one wrapper for each allowed level make kMaxDirectoryDepth + 1 nested
           // nodes, one too many. The wrappers hold no entries, only a first branch, so nothing
           // but the nesting is unusual.
           for (std::size_t i = 0; i < limits::kMaxDirectoryDepth; ++i) {
             writer::NodeSpec node;
             node.branches[0] = below;
             below = f.w.write_node(node);
           }
           f.w.set_root(below);
         });
       },
       "directory_too_deep",
       {},
       true},
      {"a node that links to itself",
       [] {
         return Fixture({}, [](Fixture& f) {
           // The header field at kHeaderOffset + 32 holds the root's offset. Past the node's own
           // link word, at offset 4, stands its first branch, which is made to point back at the
           // root.
           f.mark = get_u32_at(f.image, kHeaderOffset + 32);
           set_u32_at(f.image, f.mark + 4, f.mark);  // the root's first branch: itself
         });
       },
       "directory_loops",
       {}},
      {"a free list shorter than free_count",
       [] {
         return Fixture(
             [](Fixture& f) {
               const std::uint32_t a = f.w.allocate_block();
               f.mark = f.w.allocate_block();
               f.w.header().free_head = a;
               f.w.header().free_tail = f.mark;
               f.w.header().free_count = 3;  // the chain holds two
             },
             [](Fixture& f) { link_block_to(f.image, f.mark - kBlock, f.mark); });
       },
       "free_list",
       {"free list"}},
      {"a free list ending elsewhere than free_tail",
       [] {
         return Fixture(
             [](Fixture& f) {
               const std::uint32_t a = f.w.allocate_block();
               f.mark = f.w.allocate_block();
               f.w.header().free_head = a;
               f.w.header().free_tail = a;  // the chain's last block is the second
               f.w.header().free_count = 2;
             },
             [](Fixture& f) { link_block_to(f.image, f.mark - kBlock, f.mark); });
       },
       "free_list",
       {"free list"}},
      {"a free list that loops, free_count to match",
       [] {
         return Fixture(
             [](Fixture& f) {
               f.mark = f.w.allocate_block();
               f.w.allocate_block();
               f.w.header().free_head = f.mark;
               f.w.header().free_tail = f.mark;
               // Walking three steps gives a, b, a and stops on a, which is also free_tail. Count
               // and tail both agree with the walk, so only noticing that a block came up twice
               // reveals the loop.
               f.w.header().free_count = 3;  // a, b, a
             },
             [](Fixture& f) {
               link_block_to(f.image, f.mark, f.mark + kBlock);
               link_block_to(f.image, f.mark + kBlock, f.mark);
             });
       },
       "free_list",
       {"free list"}},
      {"a block nothing reaches",
       [] { return Fixture([](Fixture& f) { f.mark = f.w.allocate_block(); }); },
       "unreached_block",
       {}},
      {"the first block reached by nothing",
       [] {
         // The block is allocated before any file, so it lies directly at the header's end. A
         // search for gaps that looked only between claimed blocks would pass over it.
         BeforeFiles first([](Fixture& f) { f.w.allocate_block(); });
         return Fixture([](Fixture& f) { f.mark = kHeaderEnd; });
       },
       "unreached_block",
       {}},
      {"a free count with no head",
       [] {
         return Fixture([](Fixture& f) {
           f.w.header().free_count = 3;
           f.mark = 0;
         });
       },
       "free_fields",
       {}},
      {"a free head past the end",
       [] {
         return Fixture([](Fixture& f) {
           f.w.header().free_count = 1;
           // One free block is promised at an offset far past the image. Head and tail agree, so
           // the fault is where they point, and the finding is looked for at that offset.
           f.w.header().free_head = f.w.header().free_tail = f.mark = 0x7FFFFF00;
         });
       },
       "free_fields",
       {}},
  };
}

// Returns the first finding of the kind, at the given offset or, without one, anywhere; null when
// there is none. The pointer leads into the report's own list, so the report must outlive it.
const Finding* find(const VerifyReport& r, std::string_view kind, std::optional<std::uint32_t> at) {
  for (const Finding& f : r.findings) {
    if (f.kind == kind && (!at || f.block == *at)) return &f;
  }
  return nullptr;
}

TEST(Integrity, EachDamageIsNamedAtItsOffsetWithItsOwners) {
  for (const DamageCase& c : damage_cases()) {
    const Fixture f = c.make();
    const VerifyReport r = verify_archive(f.image);
    EXPECT_FALSE(r.sound()) << c.name;
    const Finding* found = find(r, c.kind, c.any_offset ? std::nullopt : std::optional(f.mark));
    ASSERT_NE(found, nullptr) << c.name << ": no " << c.kind << " at " << hex_id(f.mark) << "\n"
                              << dump(r);
    // The kind alone does not settle this: file_size and free_fields occur as information in the
    // sound cases and as damage here.
    EXPECT_TRUE(found->damage) << c.name;
    std::vector<std::string> named;
    for (const OwnerRef& o : found->owners) named.push_back(o.text());
    // The owners listed must be among those named, but further ones are allowed. The order in
    // which verify names them does not matter.
    for (const std::string& owner : c.owners) {
      EXPECT_NE(std::find(named.begin(), named.end(), owner), named.end())
          << c.name << ": " << owner << "\n"
          << dump(r);
    }
    expect_agreement(f.image, r, c.name);
  }
}

// Reads that touch one byte fail with EIO.
class FailingSource final : public ReadSource {
 public:
  FailingSource(std::span<const std::uint8_t> image, std::uint64_t fail_at)
      : image_(image), fail_at_(fail_at) {}
  std::expected<std::uint64_t, IoError> size() const override { return image_.size(); }
  std::expected<std::size_t, IoError> read_at(std::uint64_t offset,
                                              std::span<std::uint8_t> out) const override {
    // Tests whether the failing byte lies in the half-open range from offset to offset +
    // out.size(). If so the whole read fails, with no partial count for the bytes before it, and
    // an empty read never fails.
    if (offset <= fail_at_ && fail_at_ < offset + out.size()) {
      return std::unexpected(IoError::from_errno(EIO));
    }
    // A read at or past the end gives 0 bytes. The test must come before the subtraction below,
    // which is unsigned and would wrap to a huge length.
    if (offset >= image_.size()) return 0;
    const std::size_t n = std::min<std::size_t>(out.size(), image_.size() - offset);
    std::memcpy(out.data(), image_.data() + offset, n);
    return n;
  }

 private:
  // Only a view of the bytes: the image has to outlive the source.
  std::span<const std::uint8_t> image_;
  std::uint64_t fail_at_;
};

TEST(Integrity, AReadThatFailsIsDamageNamingTheFile) {
  const Fixture f;
  // The first payload byte of 0x0E010001, just past its 4-byte link. The finding is still expected
  // at the start of the block, not at the byte that failed.
  const FailingSource source(f.image, f.files[1].offset + 4);
  const VerifyReport r = verify_archive(source);
  EXPECT_FALSE(r.sound()) << dump(r);
  const Finding* found = find(r, "read_error", f.files[1].offset);
  ASSERT_NE(found, nullptr) << dump(r);
  const std::vector<OwnerRef> expected = {{OwnerRef::Kind::file, 0x0E010001}};
  EXPECT_EQ(found->owners, expected);
}

TEST(ReadSource, ACallersSourceOpensAndFailsAsTheLibrarysOwn) {
  const Fixture f;
  auto own = DatDatabase::open_memory_view(f.image);
  ASSERT_TRUE(own.has_value());
  // Opening must succeed although one byte cannot be read, because that byte belongs to a file's
  // contents and opening needs only the header and directory. The failure shows up when that file
  // is asked for.
  auto theirs =
      DatDatabase::open_source(std::make_unique<FailingSource>(f.image, f.files[1].offset + 4));
  ASSERT_TRUE(theirs.has_value()) << theirs.error().debug();
  EXPECT_EQ(theirs->files().size(), own->files().size());
  EXPECT_EQ(to_vec(*theirs->get_file(0x15000001)), to_vec(*own->get_file(0x15000001)));
  EXPECT_EQ(to_vec(*theirs->get_file(0x06000001)), to_vec(*own->get_file(0x06000001)));
  // The failure the caller's source reports comes back as the OS's error.
  const auto failed = theirs->get_file(0x0E010001);
  ASSERT_FALSE(failed.has_value());
  const auto* io = failed.error().get_if<DatError::Io>();
  ASSERT_NE(io, nullptr) << failed.error().debug();
  EXPECT_EQ(io->error.os_code, EIO);
  // The library's own sources, offered as ReadSources, come back unwrapped.
  auto file = DatDatabase::open_source(memory_read_source(f.image));
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->files().size(), own->files().size());
}

TEST(Integrity, SpansCoverEveryClaimAndMarkTheDamage) {
  const Fixture f([](Fixture& x) {
    x.w.add_entry({0, 0x06000009, x.files[0].offset, 10, 0, 1});
    x.mark = x.w.allocate_block();  // reached by nothing
  });
  const VerifyReport r = verify_archive(f.image);
  ASSERT_FALSE(r.spans.empty());
  for (std::size_t i = 1; i < r.spans.size(); ++i) {
    // Equal starts are allowed, since two owners that claim the same block may give spans that
    // begin together.
    EXPECT_LE(r.spans[i - 1].start, r.spans[i].start) << "spans sorted by start";
  }
  bool shared = false, unreached = false;
  for (const ByteSpan& s : r.spans) {
    shared |= s.shared && s.start == f.files[0].offset;
    // The lost block must be covered from its start to its end, not merely touched by a span.
    unreached |= s.owner == BlockOwner::unreached && s.start == f.mark && s.end == f.mark + kBlock;
    // Nothing but the shared block and the lost one is damaged.
    if (s.damaged) {
      EXPECT_TRUE(s.shared || s.owner == BlockOwner::unreached) << s.start;
    }
  }
  EXPECT_TRUE(shared);
  EXPECT_TRUE(unreached);
  EXPECT_EQ(r.blocks[static_cast<std::size_t>(BlockOwner::unreached)], 1u);
}

// Past kListedFindings of one kind the rest are counted, not listed: the
// listed and the counted together are every finding, none lost.
TEST(Integrity, FindingsPastTheListedAreCountedNotLost) {
  // The limit itself and one more: at the limit every finding is still listed, and one past it is
  // the first case where the count and the list differ.
  for (const std::size_t gaps :
       {VerifyReport::kListedFindings, VerifyReport::kListedFindings + 1}) {
    SCOPED_TRACE(gaps);
    writer::ArchiveWriter w(64);
    for (std::size_t i = 0; i < gaps; ++i) {
      (void)w.allocate_block();  // reached by nothing
      // A one-block file follows each lost block, so no two lost blocks adjoin and each is a gap
      // of its own.
      w.add_file(static_cast<std::uint32_t>(0x100 + i), std::vector<std::uint8_t>(10, 1));
    }
    w.build_directory();
    const VerifyReport r = verify_archive(w.image());
    // counts runs parallel to kFindingKinds, so the kind's position in that table is its index in
    // counts.
    const auto kind = static_cast<std::size_t>(
        std::find(kFindingKinds.begin(), kFindingKinds.end(), "unreached_block") -
        kFindingKinds.begin());
    EXPECT_EQ(r.counts[kind], gaps);
    const auto listed = std::count_if(r.findings.begin(), r.findings.end(),
                                      [](const Finding& f) { return f.kind == "unreached_block"; });
    EXPECT_EQ(static_cast<std::size_t>(listed), std::min(gaps, VerifyReport::kListedFindings));
  }
}

// A check by path tells its progress as the bytes read so far, rising, and
// the report is the one without progress.
TEST(Integrity, ProgressCountsTheBytesTheCheckReads) {
  const ByteVec image = writer::build_sample_archive();
  const writer::TempArchive file(image, "verify-progress");
  std::vector<std::uint64_t> told;
  const auto with = verify_archive(file.path(), [&](std::uint64_t read) { told.push_back(read); });
  const auto without = verify_archive(file.path());
  ASSERT_TRUE(with.has_value() && without.has_value());
  EXPECT_EQ(dump(*with), dump(*without));
  EXPECT_EQ(with->spans.size(), without->spans.size());
  ASSERT_FALSE(told.empty());
  // Sorted with no two equal neighbours means strictly rising, so a progress call that brings no
  // new bytes would fail the test.
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()) &&
              std::adjacent_find(told.begin(), told.end()) == told.end());
  // The check reads what the header, the directory and the chains hold,
  // each once on a sound archive: no more than the file.
  EXPECT_LE(told.back(), image.size());
}

}  // namespace
}  // namespace quellmoor_dat::test
