#include "manifest/hash_file.h"

#include "platform/input_file.h"
#include "platform/sha256.h"

#include <memory>
#include <mutex>
#include <vector>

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
class HashStatePool {
public:
  std::unique_ptr<HashState> take() {
    {
      std::lock_guard lock(mutex_);
      if (!idle_.empty()) {
        auto state = std::move(idle_.back());
        idle_.pop_back();
        return state;
      }
    }
    return std::make_unique<HashState>();
  }

  void give(std::unique_ptr<HashState> state) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(state));
  }

private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<HashState>> idle_;
};

// Never destroyed: a thread still hashing while the process exits finds it.
HashStatePool& hashStates() {
  static auto* pool = new HashStatePool;
  return *pool;
}

// A hash state lent for one file, given back when done.
class LentHashState {
public:
  LentHashState() : state_(hashStates().take()) {}
  ~LentHashState() { hashStates().give(std::move(state_)); }
  LentHashState(const LentHashState&) = delete;
  LentHashState& operator=(const LentHashState&) = delete;

  HashState* operator->() const { return state_.get(); }

private:
  std::unique_ptr<HashState> state_;
};

} // namespace

platform::Result<HashedFile> hashFile(const platform::Context& ctx,
                                      std::string_view path) {
  LentHashState state;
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
  }
  out.Hash = platform::toHex(state->sha.finish());
  return out;
}

} // namespace kmr::manifest
