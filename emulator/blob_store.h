#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Content-addressed storage: bytes kept under the SHA-256 of their contents,
// in memory or as one file per content in a directory.
namespace kmr::emulator {

class BlobStore {
public:
  // Keeps contents in memory when `dir` is empty, else as files in `dir`.
  explicit BlobStore(std::filesystem::path dir);

  bool Has(const std::string& hash);
  // The size of the stored contents, or nothing when they are not stored.
  std::optional<std::int64_t> Size(const std::string& hash);
  std::shared_ptr<const std::string> Get(const std::string& hash);
  // Stores `contents`, which the caller has checked against `hash`; false
  // when the directory could not be written.
  bool Put(const std::string& hash, std::string contents);
  // Forgets the given contents (every content when `hashes` is empty) and
  // returns how many were stored.
  std::size_t Drop(const std::vector<std::string>& hashes);

private:
  std::filesystem::path pathOf(const std::string& hash) const;

  std::filesystem::path dir_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const std::string>> memory_;
};

} // namespace kmr::emulator
