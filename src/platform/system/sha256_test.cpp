/*
 * Checks SHA-256 against known answers, both in one call and through a single object fed piece by
 * piece, and checks the hexadecimal form separately.
 */
#include "platform/system/sha256.h"

#include <gtest/gtest.h>
#include <string>

namespace kmr::platform {
namespace {

// Published SHA-256 test vectors.
struct Vector {
  std::string input;
  std::string digest;
};

const Vector kVectors[] = {
    {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'),
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Sha256, KnownVectorsOneShotAndInPieces) {
  Sha256 reused; // also proves finish() leaves it ready for the next message
  for (const auto& v : kVectors) {
    SCOPED_TRACE(v.input.substr(0, 20));
    EXPECT_EQ(sha256Hex(v.input), v.digest);
    // Uneven pieces, so block boundaries fall inside updates.
    std::size_t at = 0;
    // Pieces grow as 1, 4, 13, 40, 121 and so on, with the last cut to what is left: 56 bytes go
    // in as 1, 4, 13 and 38. Empty input skips the loop, so finish() runs without any update.
    for (std::size_t piece = 1; at < v.input.size(); piece = piece * 3 + 1) {
      const std::size_t n = std::min(piece, v.input.size() - at);
      reused.update(v.input.data() + at, n);
      at += n;
    }
    EXPECT_EQ(toHex(reused.finish()), v.digest);
  }
}

TEST(Sha256, HexIsLowercaseTwoDigitsPerByte) {
  Sha256::Digest digest{};
  digest[0] = 0x0A;
  // Byte 31 is the last one and fills characters 62 and 63.
  digest[31] = 0xF0;
  const std::string hex = toHex(digest);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 2), "0a");
  EXPECT_EQ(hex.substr(62), "f0");
}

} // namespace
} // namespace kmr::platform
