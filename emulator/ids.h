#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Names, codes and digests the emulator hands out or checks.
namespace kmr::emulator {

// `count` random bytes from the system's generator, as lowercase hex.
std::string randomHex(std::size_t count);

// A user code of the sign-in page: eight consonants in two groups of four
// ("BCDF-GHJK"), so that it reads unambiguously.
std::string newUserCode();

// The current time in milliseconds since the Unix epoch.
std::int64_t unixMs();

// A 26-character id: `unixMs` in the first ten characters and 80 random bits
// in the other sixteen, in Crockford's base 32 (upper case), so ids sort by
// creation time.
std::string newUlid(std::int64_t unixMs);

// The slug of a project name: ASCII letters and digits kept in lower case,
// every run of other bytes turned into one "-", no "-" at either end;
// "project" when nothing is left.
std::string slugify(std::string_view name);

// SHA-256 of `data` as 64 lowercase hex digits.
std::string sha256Hex(std::string_view data);

// HMAC-SHA-256 of `data` under `key`, as lowercase hex.
std::string hmacHex(std::string_view key, std::string_view data);

// True when `text` is 64 lowercase hex digits, the form of a content hash.
bool isContentHash(std::string_view text);

// Compares two texts in time that depends only on their lengths.
bool sameSecret(std::string_view a, std::string_view b);

} // namespace kmr::emulator
