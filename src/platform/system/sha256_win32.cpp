#include "platform/system/sha256.h"

#include <new>
// windows.h comes first: the other system headers build on it.
// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

// SHA-256 through CNG. The algorithm provider is opened once for the
// process; each message gets its own hash object.
namespace kmr::platform {

struct Sha256::State {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace {

BCRYPT_ALG_HANDLE provider() {
  static BCRYPT_ALG_HANDLE algorithm = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(
            &opened, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
      throw std::bad_alloc();
    }
    return opened;
  }();
  return algorithm;
}

// Creating a hash object fails only when the system cannot allocate; treat
// it like any other allocation failure.
BCRYPT_HASH_HANDLE newHash() {
  BCRYPT_HASH_HANDLE hash = nullptr;
  if (!BCRYPT_SUCCESS(
          BCryptCreateHash(provider(), &hash, nullptr, 0, nullptr, 0, 0))) {
    throw std::bad_alloc();
  }
  return hash;
}

} // namespace

Sha256::Sha256() : state_(new State{newHash()}) {}

Sha256::~Sha256() {
  BCryptDestroyHash(state_->hash);
  delete state_;
}

void Sha256::update(const void* data, std::size_t size) {
  auto* bytes = static_cast<PUCHAR>(const_cast<void*>(data));
  while (size > 0) {
    const ULONG chunk =
        size > 0x40000000 ? 0x40000000 : static_cast<ULONG>(size);
    BCryptHashData(state_->hash, bytes, chunk, 0);
    bytes += chunk;
    size -= chunk;
  }
}

Sha256::Digest Sha256::finish() {
  Digest digest{};
  BCryptFinishHash(state_->hash, digest.data(), kDigestSize, 0);
  BCryptDestroyHash(state_->hash);
  state_->hash = newHash();
  return digest;
}

} // namespace kmr::platform
