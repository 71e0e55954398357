#pragma once

#include "manifest/manifest.h"

#include <string>
#include <string_view>
#include <vector>

// The JSON bodies of the deploy protocol's requests, each written in one
// place: compact, members in ascending byte order as every map body.
namespace kmr::client {

// {"hashes":[...]}: `hashes` in their order, duplicates kept. The body of
// both the question which contents the service lacks and the request for
// upload URLs.
std::string hashListBody(const std::vector<std::string>& hashes);

// {"<kind>":{<path>:{"h":...,"size":...,"type":...},...},"target":<target>}:
// the deployment request with the manifest `files` (paths in ascending byte
// order) under the member `kind` ("files" or "source").
std::string deploymentBody(const manifest::Manifest& files,
                           std::string_view kind, std::string_view target);

} // namespace kmr::client
