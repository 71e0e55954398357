#include "manifest/hash_file.h"

#include "platform/base/pool.h"
#include "platform/fs/input_file.h"
#include "platform/system/sha256.h"

#include <memory>

namespace kmr::manifest {

namespace {

// 256 KiB reads keep the hash fed without holding much.
constexpr std::size_t kReadSize = 256 * 1024;

// A hasher and a read buffer, clean between files.
struct HashState {
  platform::Sha256 sha;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kReadSize);
};

// Hash states are lent to each file being hashed and kept for the next, so
// there are never more than files hashed at once. They are not kept per
// thread: on Windows a thread's storage can be freed before the destructors
// of its objects run at the thread's exit, which then read freed memory.
// Never destroyed: a thread still hashing while the process exits finds it.
platform::Pool<HashState>& hashStates() {
  static auto* pool = new platform::Pool<HashState>;
  return *pool;
}

} // namespace

platform::Result<HashedFile> hashFile(const platform::Context& ctx,
                                      std::string_view path,
                                      const ReadProgress& onRead) {
  auto state = hashStates().lend();
  // A link put in the place of the file is not followed (where the system
  // can tell): the walk found a regular file there.
  auto file = platform::InputFile::open(path, false);
  if (!file) {
    return platform::fail(file.error());
  }
  HashedFile out;
  out.ID = file->id();
  for (;;) {
    // One read takes well under a millisecond: checking before each keeps
    // an interrupt prompt however large the file is.
    if (ctx.done()) {
      state->sha.finish();
      return platform::fail(platform::Context::canceledError());
    }
    auto n = file->read(state->buffer.get(), kReadSize);
    if (!n) {
      state->sha.finish(); // leave the hasher clean for the next file
      return platform::fail(n.error());
    }
    if (*n == 0) {
      break;
    }
    state->sha.update(state->buffer.get(), *n);
    out.Size += static_cast<std::int64_t>(*n);
    if (onRead) {
      onRead(static_cast<std::int64_t>(*n));
    }
  }
  out.Hash = platform::toHex(state->sha.finish());
  return out;
}

} // namespace kmr::manifest
