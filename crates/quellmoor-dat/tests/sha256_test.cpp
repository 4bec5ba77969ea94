// The tool's SHA-256 against the standard's published digests, so the
// libraries behind it (Nettle, Windows' CNG) are held to the
// same answers.
#include "sha256.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quellmoor_dat::cli {
namespace {

struct Known {
  std::string name;
  std::string message;
  std::string digest;
};

TEST(Sha256, MatchesPublishedDigests) {
  const Known known[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Known& k : known) {
    const auto digest =
        sha256({reinterpret_cast<const std::uint8_t*>(k.message.data()), k.message.size()});
    ASSERT_TRUE(digest.has_value()) << k.name << ": " << digest.error();
    EXPECT_EQ(to_hex(*digest), k.digest) << k.name;
  }
}

}  // namespace
}  // namespace quellmoor_dat::cli
