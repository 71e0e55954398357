#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kmr::testing {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes out of scope.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `contents` to `relative` (parents created) and returns its path.
  std::filesystem::path write(std::string_view relative,
                              std::string_view contents) const;

private:
  std::filesystem::path path_;
};

} // namespace kmr::testing
