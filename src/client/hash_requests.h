#pragma once

#include "client/api.h"
#include "manifest/manifest.h"
#include "platform/base/context.h"
#include "platform/base/error.h"
#include "platform/text/json.h"

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The requests that send a list of content hashes. Their replies grow with
// the list (one entry per hash at most), so each reply may be as long as the
// fixed limit of every reply plus an allowance per hash sent: a tree of a
// million distinct contents gets its answer, and a service that answers
// with more than the question justifies is still cut off.
namespace kmr::client {

// What a reply to the missing-contents question may add per hash sent: a
// hash of 64 digits in quotes, a comma, and room for white space.
inline constexpr std::size_t kMissingReplyPerHash = 128;

// What an upload-URL reply may add per hash sent: the hash, and one URL of
// the length real storage services hand out (signed URLs of a few hundred
// bytes to about two kilobytes), twice over.
inline constexpr std::size_t kUploadURLReplyPerHash = 4096;

// The reply limit for a request naming `count` hashes, each allowing
// `perHash` bytes beyond the fixed limit of every reply, in whole MiB.
std::size_t hashReplyLimit(std::size_t count, std::size_t perHash);

// Gives the reader of a reply, made afresh: called before each sending.
using FreshReply = std::function<platform::json::Events&()>;

// POSTs {"hashes": [...]} (`hashes` in their order) to BaseURL + `path`,
// written while it is sent, and parses a reply below 300 into the reader
// `reply` gives as it arrives (Client::sendEvents). A reply longer than
// hashReplyLimit(hashes.size(), perHash) fails like any reply over its
// limit. These requests change nothing on the service: when the connection
// ends under one before its reply is whole, it is sent again on a new
// connection, at most twice, into a fresh reader. Other failures as
// Client::send.
platform::Status postHashList(const Client& c, const platform::Context& ctx,
                              std::string_view path,
                              std::span<const manifest::Digest> hashes,
                              std::size_t perHash, const FreshReply& reply);
// The same with hashes given as texts.
platform::Status postHashList(const Client& c, const platform::Context& ctx,
                              std::string_view path,
                              std::span<const std::string> hashes,
                              std::size_t perHash, const FreshReply& reply);

} // namespace kmr::client
