/*
 * Keeps byte strings under their content hash, in a map when `dir_` is empty and otherwise as one
 * file per hash. Has asks Size; Size, Get and Put test the form of the hash before they take `mu_`
 * and touch the store. Get hands out shared pointers to constant bytes, so a reader's contents
 * survive a later Drop or Put of the same hash.
 */
#include "emulator/blob_store.h"

#include "emulator/files.h"
#include "emulator/ids.h"

namespace kmr::emulator {

BlobStore::BlobStore(std::filesystem::path dir) : dir_(std::move(dir)) {}

std::filesystem::path BlobStore::pathOf(const std::string& hash) const {
  return dir_ / hash;
}

bool BlobStore::Has(const std::string& hash) { return Size(hash).has_value(); }

// Every entry point checks the hash first: the hash becomes a file name in
// the data directory, and outside input must never pick a different path.
std::optional<std::int64_t> BlobStore::Size(const std::string& hash) {
  if (!isContentHash(hash)) {
    return std::nullopt;
  }
  std::lock_guard lock(mu_);
  if (dir_.empty()) {
    auto it = memory_.find(hash);
    if (it == memory_.end()) {
      return std::nullopt;
    }
    return static_cast<std::int64_t>(it->second->size());
  }
  // The error_code overload turns an absent file into an empty result instead of an exception.
  std::error_code ec;
  auto size = std::filesystem::file_size(pathOf(hash), ec);
  if (ec) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(size);
}

std::shared_ptr<const std::string> BlobStore::Get(const std::string& hash) {
  if (!isContentHash(hash)) {
    return nullptr;
  }
  std::lock_guard lock(mu_);
  if (dir_.empty()) {
    auto it = memory_.find(hash);
    return it == memory_.end() ? nullptr : it->second;
  }
  auto contents = readFile(pathOf(hash));
  if (!contents) {
    return nullptr;
  }
  return std::make_shared<const std::string>(std::move(*contents));
}

bool BlobStore::Put(const std::string& hash, std::string contents) {
  if (!isContentHash(hash)) {
    return false;
  }
  std::lock_guard lock(mu_);
  if (dir_.empty()) {
    memory_[hash] = std::make_shared<const std::string>(std::move(contents));
    return true;
  }
  return writeFileAtomically(pathOf(hash), contents).has_value();
}

std::size_t BlobStore::Drop(const std::vector<std::string>& hashes) {
  std::lock_guard lock(mu_);
  std::size_t dropped = 0;
  if (dir_.empty()) {
    if (hashes.empty()) {
      dropped = memory_.size();
      memory_.clear();
    }
    // Needs no check of the form: Put never stores a malformed hash, so erase finds none and adds
    // 0.
    for (const auto& hash : hashes) {
      dropped += memory_.erase(hash);
    }
    return dropped;
  }
  std::error_code ec;
  if (hashes.empty()) {
    for (const auto& entry : std::filesystem::directory_iterator(dir_, ec)) {
      dropped += std::filesystem::remove(entry.path(), ec) ? 1 : 0;
    }
  }
  for (const auto& hash : hashes) {
    if (isContentHash(hash)) {
      // remove() returns false for a file that is not there, so a hash listed twice counts once.
      dropped += std::filesystem::remove(pathOf(hash), ec) ? 1 : 0;
    }
  }
  return dropped;
}

} // namespace kmr::emulator
