#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace kmr::platform {

// Streaming SHA-256 through the system's cryptography (OpenSSL's EVP
// interface on Linux, CNG on Windows), which uses the processor's SHA
// instructions where it has them. One object per thread; it is reusable:
// finish() returns the digest and starts the next message.
class Sha256 {
public:
  static constexpr std::size_t kDigestSize = 32;
  using Digest = std::array<std::uint8_t, kDigestSize>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Feeds `size` bytes at `data` into the current message.
  void update(const void* data, std::size_t size);
  // The digest of everything fed since construction or the last finish().
  Digest finish();

  struct State; // the system's digest context

private:
  State* state_;
};

// `digest` as lowercase hexadecimal digits (64 for SHA-256).
std::string toHex(const Sha256::Digest& digest);

// The SHA-256 of `data` as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);

} // namespace kmr::platform
