#include "testing/temp_dir.h"

#include <fmt/format.h>
#include <random>
#include <stdexcept>

namespace kmr::testing {

// No mkdtemp here: a random name, made with create_directory, which fails
// for a name that exists.
TempDir::TempDir() {
  std::mt19937_64 random{std::random_device{}()};
  const auto base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto candidate = base / fmt::format("kmr-test-{:016x}", random());
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary directory");
}

} // namespace kmr::testing
