#pragma once

#include "client/api.h"
#include "manifest/manifest.h"
#include "platform/base/context.h"
#include "platform/base/error.h"

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kmr::client {

// Content hash -> a local file holding those contents.
using PathMap = std::map<std::string, std::string>;

// Told how an upload run goes, on the thread that runs it. Calls must be
// quick: they sit on the path of every upload.
class UploadObserver {
public:
  virtual ~UploadObserver() = default;
  // `bytes` more of some file's contents went out (again, when a body is
  // sent anew after a redirect).
  virtual void bytesSent(std::int64_t bytes) = 0;
  // One upload succeeded.
  virtual void fileUploaded() = 0;
};

// Asks the service for one upload URL per hash of `hashes` (in their order,
// duplicates included) and PUTs each file of `paths` to its URL, at most
// max(c.Parallel, 1) at a time. Returns nothing, or the first failure: the
// URL request's own error (nothing uploaded); "server returned no upload URL
// for %s" for a hash the reply leaves out (no later hash is started); or
// "uploading %s: %w" with the local path around the error of `putFile`
// (which checks each file against its hash). The first failure cancels the
// uploads still running; every upload has ended when this returns.
// `observer`, when given, is told of each upload.
platform::Status upload(const Client& c, const platform::Context& ctx,
                        const std::vector<std::string>& hashes,
                        const PathMap& paths,
                        UploadObserver* observer = nullptr);

// The local file holding the contents of the hash at `index` of a run's
// list, or "" when none is known.
using PathLookup = std::function<std::string(std::size_t index)>;

// upload, for contents named by their digests, with the local files found
// through `pathOf` instead of a map (a deploy of a million contents holds
// no map of them, nor their names as text).
platform::Status uploadWith(const Client& c, const platform::Context& ctx,
                            std::span<const manifest::Digest> hashes,
                            const PathLookup& pathOf,
                            UploadObserver* observer = nullptr);

// PUTs the file at `path` to `url`, streamed from disk with its length
// stated and "Content-Type: application/octet-stream". A `url` without "://"
// is relative: it is appended to c.BaseURL and sent through `send` (with the
// key); when the result names another scheme, host or port than c.BaseURL it
// fails with "upload URL %q leads away from the API host" and sends nothing.
// Any other is absolute and sent bare; a status of 300 or above there
// gives an APIError with the reply's status text. Fails with the file
// system's error when the file cannot be opened or examined, or with the
// HTTP layer's error.
//
// The bytes are hashed as they are sent: when they are not the contents
// named by `hash` (SHA-256 in lower-case hexadecimal), because the file
// changed since it was hashed, the transfer is aborted before its last byte
// goes out, so the service never receives a whole body under the wrong
// name, and the upload fails with "%s changed while it was uploaded" with
// `path`.
platform::Status putFile(const Client& c, const platform::Context& ctx,
                         std::string_view url, std::string_view path,
                         std::string_view hash);

} // namespace kmr::client
