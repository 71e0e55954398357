// Builds the manifest of one directory, as a deploy does, and prints what it
// found: "<files> files, <contents> distinct contents, <bytes> bytes".
// Usage: manifest_bench DIR
#include "manifest/manifest.h"

#include <cstdint>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: manifest_bench DIR\n");
    return 2;
  }
  auto built = kmr::manifest::Build(kmr::platform::Context(), argv[1]);
  if (!built) {
    std::fprintf(stderr, "error: %s\n", built.error().message().c_str());
    return 1;
  }
  std::int64_t bytes = 0;
  for (const kmr::manifest::Manifest::Entry entry : built->manifest) {
    bytes += entry.size;
  }
  std::printf("%zu files, %zu distinct contents, %lld bytes\n",
              built->manifest.size(),
              kmr::manifest::Hashes(built->manifest).size(),
              static_cast<long long>(bytes));
  return 0;
}
