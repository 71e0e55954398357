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

platform::Status postBody(const Client& c, const platform::Context& ctx,
                          std::string_view path,
                          platform::http::StreamBody body, std::size_t count,
                          std::size_t perHash, platform::json::Events& reply) {
  platform::http::Request request;
  request.method = "POST";
  request.url = c.BaseURL + std::string(path);
  request.body = std::move(body);
  request.maxReplyBytes = hashReplyLimit(count, perHash);
  return c.sendEvents(ctx, request, reply);
}

} // namespace

platform::Status postHashList(const Client& c, const platform::Context& ctx,
                              std::string_view path,
                              std::span<const manifest::Digest> hashes,
                              std::size_t perHash,
                              platform::json::Events& reply) {
  return postBody(c, ctx, path, hashListBody(hashes), hashes.size(), perHash,
                  reply);
}

platform::Status postHashList(const Client& c, const platform::Context& ctx,
                              std::string_view path,
                              std::span<const std::string> hashes,
                              std::size_t perHash,
                              platform::json::Events& reply) {
  return postBody(c, ctx, path, hashListBody(hashes), hashes.size(), perHash,
                  reply);
}

} // namespace kmr::client
