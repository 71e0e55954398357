/*
 * Holds slugs, digests and the content-hash check to fixed tables and known answers. Ids and codes
 * contain random bytes, so they are checked by form, by the time prefix and by sort order instead.
 */
#include "emulator/ids.h"
#include "emulator/test_helpers.h"

#include <gtest/gtest.h>

namespace kmr::emulator {
namespace {

TEST(Slugify, Table) {
  struct Case {
    const char* name;
    const char* slug;
  } cases[] = {
      {"My App!", "my-app"},
      {"  Hello   World  ", "hello-world"},
      {"a_b.c/d", "a-b-c-d"},
      {"ABC123", "abc123"},
      {"\xc3\x9c"
       "ber app",
       "ber-app"}, // non-ASCII bytes are separators
      {"***", "project"},
      {"", "project"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slugify(c.name), c.slug) << c.name;
  }
}

TEST(Ulid, EncodesTimeThenRandomness) {
  // The time part of the published example id for this instant.
  auto id = newUlid(1469918176385);
  EXPECT_EQ(id.substr(0, 10), "01ARYZ6S41");
  EXPECT_EQ(id.size(), 26U);
  EXPECT_TRUE(testing::allOf(id, testing::kCrockford)) << id;
  // Both ids are for the same instant, so the last sixteen characters can differ only through
  // their 80 random bits.
  EXPECT_NE(newUlid(0).substr(10), newUlid(0).substr(10));
  // The time characters decide before the random ones are reached, so the order holds whatever
  // bytes are drawn.
  EXPECT_LT(newUlid(1000), newUlid(2000));
}

TEST(UserCode, TwoGroupsOfConsonants) {
  for (int i = 0; i < 20; ++i) {
    auto code = newUserCode();
    EXPECT_TRUE(testing::isUserCode(code)) << code;
  }
}

TEST(Digests, KnownValues) {
  EXPECT_EQ(sha256Hex("abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // This key and text are a published HMAC-SHA-256 test case of RFC 4231.
  EXPECT_EQ(hmacHex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
}

TEST(ContentHash, Table) {
  std::string good(64, 'a');
  EXPECT_TRUE(isContentHash(good));
  EXPECT_TRUE(isContentHash(sha256Hex("")));
  EXPECT_FALSE(isContentHash(good.substr(1)));
  EXPECT_FALSE(isContentHash(good + "a"));
  EXPECT_FALSE(isContentHash(std::string(64, 'A')));
  EXPECT_FALSE(isContentHash(std::string(63, 'a') + "g"));
  // Three characters and 61 make 64, so only the character test can refuse this one.
  EXPECT_FALSE(isContentHash("../" + std::string(61, 'a')));
}

} // namespace
} // namespace kmr::emulator
