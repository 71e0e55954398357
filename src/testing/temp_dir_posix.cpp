/*
 * Creates the temporary directory with mkdtemp, which replaces the X's in `pattern` in place, so
 * the string then holds the real path.
 */
#include "testing/temp_dir.h"

#include <cstdlib>
#include <stdexcept>

namespace kmr::testing {

TempDir::TempDir() {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "kmr-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

} // namespace kmr::testing
