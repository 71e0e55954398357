#include "client/deploy.h"

#include "client/config.h"
#include "client/hash_requests.h"
#include "client/request_bodies.h"
#include "client/upload.h"
#include "manifest/manifest.h"
#include "platform/fs/files.h"
#include "platform/net/http.h"
#include "platform/system/os.h"
#include "platform/text/json.h"
#include "platform/text/text.h"
#include "platform/text/utf8.h"

#include <algorithm>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace kmr::client {

namespace json = platform::json;
using platform::Context;
using platform::Result;

namespace {

// The text of a hash the service named, quoted and of bounded length.
std::string shownHash(std::string_view hash) {
  constexpr std::size_t kShown = 100;
  std::string shown = platform::text::quote(hash.substr(0, kShown));
  if (hash.size() > kShown) {
    shown += "...";
  }
  return shown;
}

platform::Error notAmongTheFiles(std::string_view hash) {
  return platform::Error(fmt::format(
      "server asked for content {}, which is not among the files to deploy",
      shownHash(hash)));
}

// The list of the missing-contents reply {"missing": [...]}, read as it is
// parsed: a million hashes are kept as a million positions in the hash
// list, never as a document, and a hash named again is passed over. Each
// hash named must be one of `hashes` (the manifest's, ascending): the
// service may only ask for what this deploy has. The first type error of the
// list wins over a hash that is not among the files. Which member is the
// list, and that a null one names nothing, is the record reader's to say.
class MissingList final : public json::Events {
public:
  explicit MissingList(std::span<const manifest::Digest> hashes)
      : hashes_(hashes) {}

  // A later member replaces an earlier one.
  void reset() {
    named_.clear();
    taken_.assign(hashes_.size(), false);
    error_.reset();
    unknown_.reset();
    depth_ = 0;
  }

  bool value(json::Kind kind, std::string_view text) override {
    if (depth_ == 0) {
      fieldError(kind, "[]string");
    } else if (depth_ == 1) {
      named(kind, text);
    }
    return true;
  }
  bool beginObject() override { return open(json::Kind::object); }
  bool beginArray() override { return open(json::Kind::array); }
  bool key(std::string_view /*name*/) override { return true; }
  bool endObject() override { return --depth_, true; }
  bool endArray() override { return --depth_, true; }

  // The hashes named, each once in the order first named, or the list's
  // fault.
  platform::Result<std::vector<manifest::Digest>> result() const {
    if (error_) {
      return platform::fail(*error_);
    }
    if (unknown_) {
      return platform::fail(notAmongTheFiles(*unknown_));
    }
    std::vector<manifest::Digest> named;
    named.reserve(named_.size());
    for (const std::size_t position : named_) {
      named.push_back(hashes_[position]);
    }
    return named;
  }

private:
  void fieldError(json::Kind kind, std::string_view want) {
    if (!error_) {
      error_ = json::fieldTypeError(json::kindName(kind), "missingReply",
                                    "missing", want);
    }
  }
  bool open(json::Kind kind) {
    if (depth_ == 0 && kind != json::Kind::array) {
      fieldError(kind, "[]string");
    } else if (depth_ == 1) {
      fieldError(kind, "string");
    }
    ++depth_;
    return true;
  }
  // One element of the list: a string, or null (an empty text).
  void named(json::Kind kind, std::string_view text) {
    if (kind != json::Kind::string && kind != json::Kind::null) {
      fieldError(kind, "string");
    }
    if (error_) {
      return; // the list is of the wrong type: no more of it counts
    }
    const std::string_view hash = kind == json::Kind::string ? text : "";
    const auto digest = manifest::digestOf(hash);
    const auto at =
        digest ? std::lower_bound(hashes_.begin(), hashes_.end(), *digest)
               : hashes_.end();
    if (at == hashes_.end() || *at != *digest) {
      if (!unknown_) {
        unknown_ = std::string(hash.substr(0, 101));
      }
      return;
    }
    const auto position = static_cast<std::size_t>(at - hashes_.begin());
    if (!unknown_ && !taken_[position]) {
      taken_[position] = true;
      named_.push_back(position);
    }
  }

  std::span<const manifest::Digest> hashes_;
  int depth_ = 0; // 0: the member's value; 1: the list's elements
  // The hashes named, each once in the order first named, as positions in
  // hashes_ (a list of a million costs 8 MB, not the 32 of its digests).
  std::vector<std::size_t> named_;
  std::vector<bool> taken_ = std::vector<bool>(hashes_.size(), false);
  std::optional<std::string> error_;   // the list of the wrong type
  std::optional<std::string> unknown_; // a hash not among the files
};

// Asks the service which of `hashes` it lacks: {"hashes": [...]} ->
// {"missing": [...]}, each content once in the order first named.
Result<std::vector<manifest::Digest>>
missingContents(const Client& c, const Context& ctx,
                std::span<const manifest::Digest> hashes) {
  MissingList list(hashes);
  const json::Field fields[] = {
      {"missing", json::Nested{[&list] { list.reset(); }, &list}}};
  json::RecordReader reply("missingReply", fields);
  // A reply cut short is asked for again and read from nothing.
  auto sent = postHashList(c, ctx, "/v1/files/missing", hashes,
                           kMissingReplyPerHash, [&]() -> json::Events& {
                             list.reset();
                             reply.restart();
                             return reply;
                           });
  if (!sent) {
    return std::unexpected(sent.error());
  }
  if (auto read = reply.status(); !read) {
    return std::unexpected(read.error());
  }
  return list.result();
}

// The contents named, each once, in the order first named: `named` with
// every repeat taken out, in place.
std::vector<manifest::Digest>
distinctWanted(std::vector<manifest::Digest> named) {
  std::vector<std::size_t> order(named.size());
  for (std::size_t at = 0; at < order.size(); ++at) {
    order[at] = at;
  }
  // Among equal contents the one named first comes first.
  std::stable_sort(
      order.begin(), order.end(),
      [&](std::size_t a, std::size_t b) { return named[a] < named[b]; });
  std::vector<bool> repeat(named.size(), false);
  for (std::size_t at = 1; at < order.size(); ++at) {
    if (named[order[at]] == named[order[at - 1]]) {
      repeat[order[at]] = true;
    }
  }
  std::vector<std::size_t>().swap(order);
  std::size_t kept = 0;
  for (std::size_t at = 0; at < named.size(); ++at) {
    if (!repeat[at]) {
      named[kept++] = named[at];
    }
  }
  named.resize(kept);
  return named;
}

// The contents of an upload run -> one local file with those contents each
// (entries that share a hash name the same bytes, so any of them serves):
// one manifest position for each content of `wanted`, by its index there,
// the path formed when its upload starts.
class PathIndex {
public:
  PathIndex(const manifest::BuildResult& built,
            std::span<const manifest::Digest> wanted)
      : built_(built), positions_(wanted.size(), kNone) {
    std::vector<std::size_t> order(wanted.size());
    for (std::size_t at = 0; at < order.size(); ++at) {
      order[at] = at;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      return wanted[a] < wanted[b];
    });
    for (std::size_t at = 0; at < built.manifest.size(); ++at) {
      const manifest::Digest& digest = *built.manifest.entry(at).digest;
      auto it =
          std::lower_bound(order.begin(), order.end(), digest,
                           [&](std::size_t index, const manifest::Digest& d) {
                             return wanted[index] < d;
                           });
      // Every index of one content gets its first file.
      for (; it != order.end() && wanted[*it] == digest; ++it) {
        if (positions_[*it] == kNone) {
          positions_[*it] = at;
        }
      }
    }
  }

  // The local file of the content at `index` of the run, or "".
  std::string operator()(std::size_t index) const {
    if (index >= positions_.size() || positions_[index] == kNone) {
      return {};
    }
    return built_.localPaths.at(built_.manifest.entry(positions_[index]).path);
  }

  // The bytes of the run: each content's size once per time it is listed.
  std::int64_t bytes() const {
    std::int64_t sum = 0;
    for (const std::size_t position : positions_) {
      if (position != kNone) {
        sum += built_.manifest.entry(position).size;
      }
    }
    return sum;
  }

private:
  static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const manifest::BuildResult& built_;
  std::vector<std::size_t> positions_;
};

// `error` of a deployment request, told as one whose outcome is unknown
// when the service may have acted on the request: the whole request had
// gone out before the connection failed, or the service answered with
// success and the answer could not be read. The service may have created
// the deployment (and moved production) all the same. The request is never
// sent again; the user is told how to look. A refusal of the service (an
// APIError) and a request that never went out stay as they are.
platform::Error outcomeUnknown(const Context& ctx,
                               const platform::Error& error) {
  const auto* failure = error.find<platform::http::TransferFailure>();
  const bool mayExist = failure != nullptr
                            ? failure->requestSent
                            : error.find<APIError>() == nullptr && !ctx.done();
  if (!mayExist) {
    return error;
  }
  std::shared_ptr<const platform::ErrorDetail> detail;
  if (failure != nullptr) {
    detail = std::make_shared<platform::http::TransferFailure>(*failure);
  }
  return platform::Error(
      error.message() +
          "; the deployment may have been created all the same: run `kmr ls` "
          "to see before deploying again",
      std::move(detail));
}

// Sends the deployment request for `files`, its body written as it goes.
Result<Deployment> createDeployment(const Client& c, const Context& ctx,
                                    std::string_view projectID,
                                    const manifest::Manifest& files,
                                    std::string_view kind,
                                    std::string_view target) {
  platform::http::Request request;
  request.method = "POST";
  request.url =
      c.BaseURL + "/v1/projects/" + pathSegment(projectID) + "/deployments";
  request.body = deploymentBody(files, kind, target);
  Deployment created;
  auto sent = c.send(ctx, request, [&](const json::Value& value) {
    return decodeDeployment(value, created);
  });
  if (!sent) {
    return std::unexpected(outcomeUnknown(ctx, sent.error()));
  }
  return created;
}

// The service reads names as UTF-8, and the request carries each byte that
// starts no UTF-8 character as U+FFFD. Two names that differ only in such
// bytes would reach the service as one entry: one file would be lost while
// the deploy reports success. Such a pair fails the deploy before any
// request. (Names of valid UTF-8 are sent as they are and cannot meet.)
platform::Status distinctNamesAsSent(const manifest::Manifest& files) {
  namespace utf8 = platform::utf8;
  std::map<std::string, std::string_view> sent;
  for (const manifest::Manifest::Entry entry : files) {
    const std::string_view name = entry.path;
    if (std::all_of(name.begin(), name.end(), [](char c) {
          return static_cast<unsigned char>(c) < 0x80;
        })) {
      continue;
    }
    std::string asSent;
    for (std::size_t at = 0; at < name.size();) {
      const auto d = utf8::decode(name, at);
      if (d.rune == utf8::kRuneError && d.width == 1) {
        utf8::append(asSent, utf8::kRuneError);
      } else {
        asSent.append(name.substr(at, d.width));
      }
      at += d.width;
    }
    const auto [other, fresh] = sent.emplace(std::move(asSent), name);
    if (!fresh) {
      return platform::fail(fmt::format(
          "{} and {} would both be deployed as {}; rename one of them",
          platform::text::quoteBounded(other->second),
          platform::text::quoteBounded(name),
          platform::text::quoteBounded(other->first)));
    }
  }
  return {};
}

// Uploads the contents `wanted` (each once) from the files of `built`,
// telling `observer` first of their count and bytes.
platform::Status uploadWanted(const Client& c, const Context& ctx,
                              const manifest::BuildResult& built,
                              std::span<const manifest::Digest> wanted,
                              DeployObserver* observer) {
  const PathIndex paths(built, wanted);
  if (observer != nullptr) {
    observer->uploadStarting(static_cast<std::int64_t>(wanted.size()),
                             paths.bytes());
  }
  return uploadWith(c, ctx, wanted, std::cref(paths), observer);
}

// The home directory holds the credentials and much else that is nobody
// else's (other tools' keys, shell history): a deploy of it, or of a
// directory above it, would publish all that. Fails before any request when
// `dir` is or contains the home directory, however either is written: the
// one $HOME names, and the one the system records for the user, which
// still holds all that when $HOME points elsewhere. When a directory cannot
// be examined there is nothing to compare, and the walk reports what it
// finds.
platform::Status notAboveHome(std::string_view dir) {
  std::vector<std::string> homes;
  if (auto home = platform::os::homeDir()) {
    homes.push_back(std::move(*home));
  }
  if (auto home = platform::os::accountHomeDir();
      home && (homes.empty() || *home != homes.front())) {
    homes.push_back(std::move(*home));
  }
  for (const std::string& home : homes) {
    auto holds = platform::os::holdsDir(dir, home);
    if (holds && *holds) {
      return platform::fail(fmt::format(
          "refusing to deploy {}: it is or contains the home "
          "directory {}; deploy a project directory instead",
          platform::text::boundedPath(dir), platform::text::boundedPath(home)));
    }
  }
  return {};
}

// The identity of the credentials file, which is never deployed whatever
// `dir` is; nothing when there is no such file.
std::vector<platform::os::FileId> credentialsFile() {
  std::vector<platform::os::FileId> ids;
  if (auto path = ConfigPath()) {
    if (auto id = platform::os::fileId(*path)) {
      ids.push_back(*id);
    }
  }
  return ids;
}

// The contents the service names as missing in a 422 reply, each once, in
// the order first named. Every one must be among `hashes` (the manifest's,
// ascending): the service may only ask for what this deploy has.
Result<std::vector<manifest::Digest>>
distinctWanted(const std::vector<std::string>& named,
               std::span<const manifest::Digest> hashes) {
  std::vector<manifest::Digest> digests;
  digests.reserve(named.size());
  for (const std::string& hash : named) {
    const auto digest = manifest::digestOf(hash);
    if (!digest || !std::binary_search(hashes.begin(), hashes.end(), *digest)) {
      return platform::fail(notAmongTheFiles(hash));
    }
    digests.push_back(*digest);
  }
  return distinctWanted(std::move(digests));
}

// The 422 that names contents storage still lacks, or nullptr.
const APIError* storageMissing(const platform::Error& error) {
  const auto* api = error.find<APIError>();
  if (api != nullptr && api->Status == 422 && !api->Missing.empty()) {
    return api;
  }
  return nullptr;
}

} // namespace

Result<DeployResult>
deployManifest(const Client& c, const Context& ctx, std::string_view projectID,
               std::string_view dir, std::string_view target,
               std::string_view kind, const Progress& progress,
               DeployObserver* observer) {
  auto report = [&](const std::string& line) {
    if (progress) {
      progress(line);
    }
  };

  if (auto allowed = notAboveHome(dir); !allowed) {
    return std::unexpected(allowed.error());
  }
  const auto leftOut = credentialsFile();
  auto built =
      manifest::Build(ctx, dir, leftOut, manifest::userHashCache(), observer);
  if (!built) {
    return std::unexpected(built.error().wrap(
        fmt::format("reading {}", platform::text::boundedPath(dir))));
  }
  if (built->manifest.empty()) {
    return platform::fail(fmt::format("no files to deploy in {}",
                                      platform::text::boundedPath(dir)));
  }
  if (auto distinct = distinctNamesAsSent(built->manifest); !distinct) {
    return std::unexpected(distinct.error());
  }
  DeployResult result;
  result.Files = static_cast<std::int64_t>(built->manifest.size());
  report(fmt::format("hashed {} files", result.Files));

  const auto hashes = manifest::Hashes(built->manifest);
  auto named = missingContents(c, ctx, hashes);
  if (!named) {
    return std::unexpected(named.error());
  }
  // Counted and uploaded once per content, however often it is named.
  const std::vector<manifest::Digest> missing = std::move(*named);
  if (!missing.empty()) {
    if (auto sent = uploadWanted(c, ctx, *built, missing, observer); !sent) {
      return std::unexpected(sent.error());
    }
  }
  const auto newCount = static_cast<std::int64_t>(missing.size());
  report(fmt::format("uploaded {} new files, {} already stored", newCount,
                     static_cast<std::int64_t>(hashes.size()) - newCount));
  result.Uploaded = newCount;

  auto created =
      createDeployment(c, ctx, projectID, built->manifest, kind, target);
  if (!created) {
    const APIError* lacking = storageMissing(created.error());
    if (lacking == nullptr) {
      return std::unexpected(created.error());
    }
    // Storage lost contents between the question and the creation: upload
    // exactly those once and try once more; that answer is final.
    auto again = distinctWanted(lacking->Missing, hashes);
    if (!again) {
      return std::unexpected(again.error());
    }
    report(fmt::format("storage was missing {} files; re-uploading",
                       again->size()));
    if (auto sent = uploadWanted(c, ctx, *built, *again, observer); !sent) {
      return std::unexpected(sent.error());
    }
    result.Uploaded += static_cast<std::int64_t>(again->size());
    created =
        createDeployment(c, ctx, projectID, built->manifest, kind, target);
    if (!created) {
      return std::unexpected(created.error());
    }
  }
  result.Deployment = std::move(*created);
  return result;
}

Result<DeployResult> Deploy(const Client& c, const Context& ctx,
                            std::string_view projectID, std::string_view dir,
                            std::string_view target, const Progress& progress,
                            DeployObserver* observer) {
  return deployManifest(c, ctx, projectID, dir, target, "files", progress,
                        observer);
}

Result<DeployResult> DeployRemote(const Client& c, const Context& ctx,
                                  std::string_view projectID,
                                  std::string_view dir, std::string_view target,
                                  const Progress& progress,
                                  DeployObserver* observer) {
  return deployManifest(c, ctx, projectID, dir, target, "source", progress,
                        observer);
}

} // namespace kmr::client
