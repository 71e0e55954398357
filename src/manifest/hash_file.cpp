#include "manifest/hash_file.h"

#include "platform/input_file.h"
#include "platform/sha256.h"

#include <memory>

namespace kmr::manifest {

namespace {

// 256 KiB reads keep the hash fed without holding much; one hasher and one
// buffer per thread, reused for every file it hashes.
constexpr std::size_t kReadSize = 256 * 1024;

struct ThreadState {
  platform::Sha256 sha;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kReadSize);
};

} // namespace

platform::Result<HashedFile> hashFile(const platform::Context& ctx,
                                      std::string_view path) {
  thread_local ThreadState state;
  auto file = platform::InputFile::open(path);
  if (!file) {
    return platform::fail(file.error());
  }
  HashedFile out;
  out.ID = file->id();
  for (;;) {
    // One read takes well under a millisecond: checking before each keeps
    // an interrupt prompt however large the file is.
    if (ctx.done()) {
      state.sha.finish();
      return platform::fail(platform::Context::canceledError());
    }
    auto n = file->read(state.buffer.get(), kReadSize);
    if (!n) {
      state.sha.finish(); // leave the hasher clean for the next file
      return platform::fail(n.error());
    }
    if (*n == 0) {
      break;
    }
    state.sha.update(state.buffer.get(), *n);
    out.Size += static_cast<std::int64_t>(*n);
  }
  out.Hash = platform::toHex(state.sha.finish());
  return out;
}

} // namespace kmr::manifest
