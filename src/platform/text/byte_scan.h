#pragma once

#include <bit>
#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Scans of sixteen bytes at once, for the parsers that read long streams
// (log lines, event streams): the only place that knows the processor's
// vector instructions. Each mask has bit i set for the byte at + i; the
// sixteen bytes at `at` must be readable. Where the processor has no such
// instructions (kVectorised is false) the masks are still right but built
// byte by byte, and callers had better use their own word-at-a-time loops.
namespace kmr::platform::byte_scan {

#if defined(__SSE2__)
inline constexpr bool kVectorised = std::endian::native == std::endian::little;
#else
inline constexpr bool kVectorised = false;
#endif

inline constexpr std::size_t kBlock = 16;

#if defined(__SSE2__)
namespace detail {
[[gnu::always_inline]] inline __m128i load(const char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}
// Quotes, backslashes, controls and non-ASCII bytes: as signed bytes, the
// last two are both below 0x20.
[[gnu::always_inline]] inline unsigned jsonSpecials(__m128i v) {
  const __m128i hit =
      _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                   _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  return static_cast<unsigned>(_mm_movemask_epi8(hit));
}
} // namespace detail
#endif

// The bytes equal to `byte`.
[[gnu::always_inline]] inline unsigned equalMask(const char* at, char byte) {
#if defined(__SSE2__)
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(detail::load(at), _mm_set1_epi8(byte))));
#else
  unsigned mask = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    mask |= static_cast<unsigned>(at[i] == byte) << i;
  }
  return mask;
#endif
}

// The ASCII digits.
[[gnu::always_inline]] inline unsigned digitMask(const char* at) {
#if defined(__SSE2__)
  const __m128i offset = _mm_sub_epi8(detail::load(at), _mm_set1_epi8('0'));
  const __m128i nine = _mm_set1_epi8(9);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(offset, nine), offset)));
#else
  unsigned mask = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    mask |= static_cast<unsigned>(at[i] >= '0' && at[i] <= '9') << i;
  }
  return mask;
#endif
}

// The bytes a JSON string cannot hold as they are, or that need a closer
// look: '"', '\\', controls and bytes above 0x7f. With `copy`, the sixteen
// bytes are also copied there.
[[gnu::always_inline]] inline unsigned jsonStringMask(const char* at,
                                                      char* copy = nullptr) {
#if defined(__SSE2__)
  const __m128i v = detail::load(at);
  if (copy != nullptr) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(copy), v);
  }
  return detail::jsonSpecials(v);
#else
  unsigned mask = 0;
  for (std::size_t i = 0; i < kBlock; ++i) {
    const auto c = static_cast<unsigned char>(at[i]);
    mask |= static_cast<unsigned>(c == '"' || c == '\\' || c < 0x20 || c > 0x7f)
            << i;
  }
  if (copy != nullptr) {
    std::memcpy(copy, at, kBlock);
  }
  return mask;
#endif
}

// The first `byte` in [`at`, `end`), or `end`. Most lines are short, so
// sixteen bytes are looked at in place before the library's search.
[[gnu::always_inline]] inline const char* find(const char* at, const char* end,
                                               char byte) {
  if constexpr (kVectorised) {
    while (end - at >= static_cast<std::ptrdiff_t>(kBlock)) {
      if (const unsigned hit = equalMask(at, byte); hit != 0) {
        return at + std::countr_zero(hit);
      }
      at += kBlock;
    }
  }
  const void* found = std::memchr(at, byte, static_cast<std::size_t>(end - at));
  return found == nullptr ? end : static_cast<const char*>(found);
}

} // namespace kmr::platform::byte_scan
