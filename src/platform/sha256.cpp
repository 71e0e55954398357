#include "platform/sha256.h"

#include <new>
#include <openssl/evp.h>

namespace kmr::platform {

namespace {

// Fetching the implementation once, instead of EVP_sha256() per message,
// saves the provider lookup on every file (measurable with many small
// files).
const EVP_MD* sha256Md() {
  static EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return fetched != nullptr ? fetched : EVP_sha256();
}

// Initialisation fails only when OpenSSL cannot allocate; treat it like any
// other allocation failure.
void check(int ok) {
  if (ok != 1) {
    throw std::bad_alloc();
  }
}

} // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) {
    throw std::bad_alloc();
  }
  check(EVP_DigestInit_ex2(ctx_, sha256Md(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(ctx_); }

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) {
    EVP_DigestUpdate(ctx_, data, size);
  }
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx_, digest.data(), &length);
  check(EVP_DigestInit_ex2(ctx_, sha256Md(), nullptr));
  return digest;
}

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
