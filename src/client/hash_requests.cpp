#include "client/hash_requests.h"

#include "client/request_bodies.h"
#include "platform/net/http.h"

#include <limits>

namespace kmr::client {

// Rounded up to whole MiB, so that the error for a longer reply names a
// round size.
std::size_t hashReplyLimit(std::size_t count, std::size_t perHash) {
  constexpr std::size_t kMiB = 1024 * 1024;
  constexpr std::size_t kMost = std::numeric_limits<std::size_t>::max();
  const std::size_t fixed = platform::http::kMaxReplyBytes;
  if (perHash != 0 && count > (kMost - fixed - kMiB) / perHash) {
    return kMost / kMiB * kMiB;
  }
  const std::size_t extra = (count * perHash + kMiB - 1) / kMiB * kMiB;
  return fixed + extra;
}

namespace {

// Sending again after a cut connection: the second time covers a new
// connection cut at once too (a server restarting, a flaky link).
constexpr int kMaxRepeats = 2;

// Whether `error` is a connection that ended under the request before its
// reply was whole.
bool connectionEnded(const platform::Error& error) {
  const auto* failure = error.find<platform::http::TransferFailure>();
  return failure != nullptr && failure->connectionEnded;
}

template <typename Hash>
platform::Status postBody(const Client& c, const platform::Context& ctx,
                          std::string_view path, std::span<const Hash> hashes,
                          std::size_t perHash, const FreshReply& reply) {
  for (int sent = 0;; ++sent) {
    platform::http::Request request;
    request.method = "POST";
    request.url = c.BaseURL + std::string(path);
    request.body = hashListBody(hashes);
    request.maxReplyBytes = hashReplyLimit(hashes.size(), perHash);
    auto outcome = c.sendEvents(ctx, request, reply());
    if (outcome || sent == kMaxRepeats || ctx.done() ||
        !connectionEnded(outcome.error())) {
      return outcome;
    }
  }
}

} // namespace

platform::Status postHashList(const Client& c, const platform::Context& ctx,
                              std::string_view path,
                              std::span<const manifest::Digest> hashes,
                              std::size_t perHash, const FreshReply& reply) {
  return postBody(c, ctx, path, hashes, perHash, reply);
}

platform::Status postHashList(const Client& c, const platform::Context& ctx,
                              std::string_view path,
                              std::span<const std::string> hashes,
                              std::size_t perHash, const FreshReply& reply) {
  return postBody(c, ctx, path, hashes, perHash, reply);
}

} // namespace kmr::client
