#pragma once

// Slow, obvious helpers the fuzz targets check kmr's code against. They are
// written apart from the code under test on purpose: a shared mistake would
// hide itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace kmr::fuzz {

// Stops the run with a message libFuzzer keeps next to the crash input.
[[noreturn]] inline void failCheck(const char* what, std::string_view detail) {
  std::fprintf(stderr, "property violated: %s\n  %.*s\n", what,
               static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()),
               detail.data());
  std::abort();
}

inline void check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) {
    failCheck(what, detail);
  }
}

struct RefRune {
  char32_t rune;
  std::size_t width;
  bool valid;
};

// One character of `s` at `at`: the code point from the lead byte's length
// and the continuation bytes, then rejected when overlong, a surrogate or
// past U+10FFFF. An invalid sequence is U+FFFD one byte wide.
inline RefRune decodeRune(std::string_view s, std::size_t at) {
  const auto b = [&](std::size_t i) {
    return static_cast<unsigned char>(s[i]);
  };
  const unsigned char lead = b(at);
  if (lead < 0x80) {
    return {lead, 1, true};
  }
  std::size_t length = 0;
  char32_t cp = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    cp = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    cp = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    cp = lead & 0x07;
  } else {
    return {0xFFFD, 1, false};
  }
  if (at + length > s.size()) {
    return {0xFFFD, 1, false};
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((b(at + i) & 0xC0) != 0x80) {
      return {0xFFFD, 1, false};
    }
    cp = (cp << 6) | (b(at + i) & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return {0xFFFD, 1, false};
  }
  return {cp, length, true};
}

inline void appendRune(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

inline bool validUtf8(std::string_view s) {
  for (std::size_t at = 0; at < s.size();) {
    const RefRune r = decodeRune(s, at);
    if (!r.valid) {
      return false;
    }
    at += r.width;
  }
  return true;
}

// `s` with every byte that starts no valid character replaced by U+FFFD.
inline std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (std::size_t at = 0; at < s.size();) {
    const RefRune r = decodeRune(s, at);
    if (r.valid) {
      out.append(s.substr(at, r.width));
    } else {
      appendRune(out, 0xFFFD);
    }
    at += r.width;
  }
  return out;
}

// The pieces of `data` between `separator` bytes (an empty `data` gives one
// empty piece).
inline std::vector<std::string_view> split(std::string_view data,
                                           char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = data.find(separator);
    pieces.push_back(data.substr(0, at));
    if (at == std::string_view::npos) {
      return pieces;
    }
    data.remove_prefix(at + 1);
  }
}

inline std::string_view bytes(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

} // namespace kmr::fuzz
