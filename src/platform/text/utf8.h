#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 decoding and encoding shared by the JSON writer and the text helpers.
namespace kmr::platform::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

struct Decoded {
  char32_t rune;     // kRuneError for an invalid byte
  std::size_t width; // bytes consumed; 1 for an invalid byte
};

// Decodes the character that starts at `text[at]` (`at` < size). Surrogates,
// overlong forms, values beyond U+10FFFF and truncated sequences are invalid
// and consume one byte each, so every bad byte is reported on its own.
inline Decoded decode(std::string_view text, std::size_t at) {
  auto byte = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]);
  };
  const unsigned char b0 = byte(at);
  const std::size_t left = text.size() - at;
  if (b0 < 0x80) {
    return {b0, 1};
  }
  // The range allowed for the second byte depends on the first one; it is
  // what rules out overlong forms, surrogates and values past U+10FFFF.
  std::size_t width = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  char32_t rune = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    rune = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    rune = b0 & 0x0F;
    lo = b0 == 0xE0 ? 0xA0 : 0x80;
    hi = b0 == 0xED ? 0x9F : 0xBF;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    rune = b0 & 0x07;
    lo = b0 == 0xF0 ? 0x90 : 0x80;
    hi = b0 == 0xF4 ? 0x8F : 0xBF;
  } else {
    return {kRuneError, 1};
  }
  if (left < width) {
    return {kRuneError, 1};
  }
  for (std::size_t i = 1; i < width; ++i) {
    const unsigned char b = byte(at + i);
    if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) {
      return {kRuneError, 1};
    }
    rune = (rune << 6) | (b & 0x3F);
  }
  return {rune, width};
}

// Writes `rune`, which must be no surrogate and at most U+10FFFF, in UTF-8
// at `out` (room for 4 bytes); returns where it ends. For decoders that fill
// a buffer of their own.
inline char* encode(char* out, char32_t rune) {
  if (rune < 0x80) {
    *out++ = static_cast<char>(rune);
  } else if (rune < 0x800) {
    *out++ = static_cast<char>(0xC0 | (rune >> 6));
    *out++ = static_cast<char>(0x80 | (rune & 0x3F));
  } else if (rune < 0x10000) {
    *out++ = static_cast<char>(0xE0 | (rune >> 12));
    *out++ = static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (rune & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | (rune >> 18));
    *out++ = static_cast<char>(0x80 | ((rune >> 12) & 0x3F));
    *out++ = static_cast<char>(0x80 | ((rune >> 6) & 0x3F));
    *out++ = static_cast<char>(0x80 | (rune & 0x3F));
  }
  return out;
}

// Appends `rune` in UTF-8; surrogates and values past U+10FFFF become U+FFFD.
inline void append(std::string& out, char32_t rune) {
  if ((rune >= 0xD800 && rune <= 0xDFFF) || rune > 0x10FFFF) {
    rune = kRuneError;
  }
  char bytes[4];
  out.append(bytes, static_cast<std::size_t>(encode(bytes, rune) - bytes));
}

} // namespace kmr::platform::utf8
