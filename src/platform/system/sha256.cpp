/*
 * Writes a digest as lowercase hexadecimal, high four bits first (0x0A becomes "0a"), and hashes a
 * whole text in one call through a temporary Sha256.
 */
#include "platform/system/sha256.h"

namespace kmr::platform {

std::string toHex(const Sha256::Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return out;
}

std::string sha256Hex(std::string_view data) {
  Sha256 sha;
  sha.update(data.data(), data.size());
  return toHex(sha.finish());
}

} // namespace kmr::platform
