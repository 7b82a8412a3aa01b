#include "common/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Sha256, KnownDigestsAndChunking) {
  // Published test vectors: empty input, "abc", and the two-block message.
  EXPECT_EQ(sha256::hex(sha256::digest(std::string_view{})),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256::hex(sha256::digest(std::string_view{"abc"})),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  const std::string two_blocks = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
  EXPECT_EQ(sha256::hex(sha256::digest(two_blocks)),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");

  // Feeding the same bytes in uneven pieces must give the same digest.
  sha256::Hasher pieces;
  for (std::size_t at = 0; at < two_blocks.size(); at += 7) {
    pieces.update(std::string_view(two_blocks).substr(at, 7));
  }
  EXPECT_EQ(sha256::hex(pieces.finish()), sha256::hex(sha256::digest(two_blocks)));
}

}  // namespace
