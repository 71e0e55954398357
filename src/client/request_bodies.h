#pragma once

#include "manifest/manifest.h"
#include "platform/net/http.h"

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// The JSON bodies of the deploy protocol's requests, each written in one
// place: compact, members in ascending byte order as every map body. The
// bodies that grow with the tree are written piece by piece while they are
// sent, so that no copy of a whole body is ever held: their length is
// counted first and stated in advance, and the pieces are written again
// from the start when a body has to be sent anew (a redirect). The body
// reads what it is given, which must stay unchanged and alive until the
// request has ended.
namespace kmr::client {

// {"hashes":[...]}: `hashes` in their order, duplicates kept. The body of
// both the question which contents the service lacks and the request for
// upload URLs.
platform::http::StreamBody
hashListBody(std::span<const manifest::Digest> hashes);
// The same with hashes given as texts (the service's own list, as received).
platform::http::StreamBody hashListBody(std::span<const std::string> hashes);

// {"<kind>":{<path>:{"h":...,"size":...,"type":...},...},"target":<target>}:
// the deployment request with the manifest `files` (paths in ascending byte
// order) under the member `kind` ("files" or "source").
platform::http::StreamBody deploymentBody(const manifest::Manifest& files,
                                          std::string_view kind,
                                          std::string_view target);

// {<name>:<value>,...}: the sign-in requests' body, every member a string,
// in ascending byte order of the names.
std::string signInBody(const std::map<std::string, std::string>& members);

namespace detail {
// The whole of `body`, read from its first byte. For tests.
platform::Result<std::string> readBody(const platform::http::StreamBody& body);
} // namespace detail

} // namespace kmr::client
