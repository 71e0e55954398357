/*
 * Produces random strings, sign-in codes and time-ordered ids, and computes and checks SHA-256
 * digests. All randomness comes through fillRandom, which ends the process if it cannot fill the
 * buffer, so its callers need no error path. Raw bytes become text in toHex, whose lowercase
 * digits are the form isContentHash accepts. Nothing is kept between calls.
 */
#include "emulator/ids.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace kmr::emulator {
namespace {

// The high half of a byte comes first, so 0xaf becomes "af".
std::string toHex(const unsigned char* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 0x0f];
  }
  return out;
}

void fillRandom(unsigned char* data, std::size_t size) {
  // The system generator only fails when it cannot be seeded at all; the
  // emulator cannot hand out keys then, so this is fatal.
  if (RAND_bytes(data, static_cast<int>(size)) != 1) {
    std::fputs("kelmora-emulator: no random bytes available\n", stderr);
    std::abort();
  }
}

} // namespace

std::string randomHex(std::size_t count) {
  std::string bytes(count, '\0');
  auto* data = reinterpret_cast<unsigned char*>(bytes.data());
  fillRandom(data, count);
  return toHex(data, count);
}

std::string newUserCode() {
  static constexpr std::string_view kLetters = "BCDFGHJKLMNPQRSTVWXZ";
  std::array<unsigned char, 8> bytes{};
  fillRandom(bytes.data(), bytes.size());
  std::string code;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4) {
      code += '-';
    }
    // The remainder picks one of the 20 letters: a byte of 45 gives 5, which is "H".
    code += kLetters[bytes[i] % kLetters.size()];
  }
  return code;
}

std::int64_t unixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string newUlid(std::int64_t unixMs) {
  static constexpr std::string_view kAlphabet =
      "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  std::array<unsigned char, 16> bytes{};
  auto time = static_cast<std::uint64_t>(unixMs);
  // Stores the low 48 bits of the time with the highest byte first, so that comparing ids compares
  // times. 1000 is 0x03e8 and ends up as 03 e8 in bytes 4 and 5.
  for (int i = 5; i >= 0; --i) {
    bytes[static_cast<std::size_t>(i)] = static_cast<unsigned char>(time);
    time >>= 8;
  }
  fillRandom(bytes.data() + 6, 10);
  // 26 characters of 5 bits hold 130 bits: the 128 bits of the id behind
  // two leading zero bits.
  std::string id;
  for (int c = 0; c < 26; ++c) {
    unsigned value = 0;
    for (int b = 0; b < 5; ++b) {
      // The bit's position in the 128-bit id. For the first character it starts at -2, so two zero
      // bits lead and only three come from the id; the last one ends at 25 * 5 + 4 - 2 = 127.
      int pos = c * 5 + b - 2;
      unsigned bit = 0;
      if (pos >= 0) {
        bit = (bytes[static_cast<std::size_t>(pos / 8)] >> (7 - pos % 8)) & 1U;
      }
      value = (value << 1) | bit;
    }
    id += kAlphabet[value];
  }
  return id;
}

std::string slugify(std::string_view name) {
  std::string slug;
  bool dash = false;
  for (char c : name) {
    bool digit = c >= '0' && c <= '9';
    bool lower = c >= 'a' && c <= 'z';
    bool upper = c >= 'A' && c <= 'Z';
    if (!digit && !lower && !upper) {
      // A separator is only remembered here and written once another kept character follows. That
      // drops runs at either end: in "My App!" the space becomes "-" when "A" arrives, while
      // nothing follows the "!".
      dash = !slug.empty();
      continue;
    }
    if (dash) {
      slug += '-';
      dash = false;
    }
    slug += upper ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return slug.empty() ? "project" : slug;
}

std::string sha256Hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_sha256(),
             nullptr);
  // The buffer has room for the largest digest OpenSSL knows; `size` limits the output to the 32
  // bytes written.
  return toHex(digest.data(), size);
}

std::string hmacHex(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
       digest.data(), &size);
  return toHex(digest.data(), size);
}

bool isContentHash(std::string_view text) {
  if (text.size() != 64) {
    return false;
  }
  for (char c : text) {
    // Upper case is refused because toHex writes lower case, and two spellings of one digest would
    // compare as different.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// CRYPTO_memcmp reads every byte instead of stopping at the first difference. It takes one length
// for both sides, so the sizes must be compared first.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace kmr::emulator
