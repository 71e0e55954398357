#include "platform/system/sha256.h"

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

// The state is OpenSSL's own digest context.
struct Sha256::State {};

namespace {

EVP_MD_CTX* context(Sha256::State* state) {
  return reinterpret_cast<EVP_MD_CTX*>(state);
}

} // namespace

Sha256::Sha256() : state_(reinterpret_cast<State*>(EVP_MD_CTX_new())) {
  if (state_ == nullptr) {
    throw std::bad_alloc();
  }
  check(EVP_DigestInit_ex2(context(state_), sha256Md(), nullptr));
}

Sha256::~Sha256() { EVP_MD_CTX_free(context(state_)); }

void Sha256::update(const void* data, std::size_t size) {
  if (size > 0) {
    EVP_DigestUpdate(context(state_), data, size);
  }
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(context(state_), digest.data(), &length);
  check(EVP_DigestInit_ex2(context(state_), sha256Md(), nullptr));
  return digest;
}

} // namespace kmr::platform
