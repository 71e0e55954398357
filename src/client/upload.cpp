// How an upload run works. The calling thread asks for the upload URLs, then
// runs every PUT of the run from one event loop (platform::http::runBatch):
// one multi handle, whose kept-alive connections the PUTs share, with at
// most max(Parallel, 1) of them in flight. Uploads start in the order of the
// hash list, and a file is opened only when its upload starts, so a run of
// thousands keeps at most Parallel files open. The first failure is kept: a
// hash without URL, a file that cannot be opened or examined, or a PUT that
// fails. It cancels the run context, which ends the PUTs still in flight at
// once; their errors are dropped and nothing later is started. A cancelled
// caller context ends the PUTs in flight with the cancellation, and the
// first of them to come back is reported, so an interrupt is always
// reported. Nothing is in flight when upload returns.
#include "client/upload.h"

#include "client/hash_requests.h"
#include "platform/fs/input_file.h"
#include "platform/net/http.h"
#include "platform/net/http_batch.h"
#include "platform/system/sha256.h"
#include "platform/text/json.h"
#include "platform/text/text.h"

#include <algorithm>
#include <cstdint>
#include <fmt/format.h>
#include <memory>
#include <optional>
#include <span>
#include <utility>

namespace kmr::client {

namespace json = platform::json;
using platform::Context;
using platform::Error;
using platform::Status;

namespace {

// Appends `length` as a varint: 7 bits a byte, the lowest first, the top
// bit set on every byte but the last.
void appendLength(std::string& out, std::uint64_t length) {
  for (;; length >>= 7) {
    out.push_back(
        static_cast<char>((length & 0x7F) | (length >= 0x80 ? 0x80 : 0)));
    if (length < 0x80) {
      return;
    }
  }
}

// The varint at `at` of `text`, which moves past it.
std::uint64_t readLength(std::string_view text, std::size_t& at) {
  std::uint64_t length = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(text[at++]);
    length |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) {
      return length;
    }
  }
}

// Texts kept in blocks of about a MiB that never move: one text costs its
// bytes and a one-byte length or a few, and a million of them are never
// copied to a larger block as one growing string would be.
class TextStore {
public:
  using Ref = std::uint64_t;

  // Keeps `text`; its reference for `get`.
  Ref add(std::string_view text) {
    length_.clear();
    appendLength(length_, text.size());
    const std::size_t need = length_.size() + text.size();
    // Texts start below kBlock in their block, so a reference always has
    // room for the start.
    if (blocks_.empty() || blocks_.back().size() >= kBlock ||
        blocks_.back().capacity() - blocks_.back().size() < need) {
      blocks_.emplace_back();
      blocks_.back().reserve(std::max(kBlock, need));
    }
    std::string& block = blocks_.back();
    const Ref ref =
        (static_cast<Ref>(blocks_.size() - 1) << kOffsetBits) | block.size();
    block.append(length_);
    block.append(text);
    return ref;
  }

  std::string_view get(Ref ref) const {
    const std::string& block =
        blocks_[static_cast<std::size_t>(ref >> kOffsetBits)];
    auto at = static_cast<std::size_t>(ref & ((Ref{1} << kOffsetBits) - 1));
    const auto size = static_cast<std::size_t>(readLength(block, at));
    return std::string_view(block).substr(at, size);
  }

  void clear() { blocks_.clear(); }

private:
  static constexpr std::size_t kBlock = 1 << 20;
  // Where a text starts in its block: below kBlock.
  static constexpr int kOffsetBits = 24;
  std::vector<std::string> blocks_;
  std::string length_;
};

// The hash list of a run: content digests (a deploy), or texts (any names,
// as callers with a map of their own give them).
template <typename Hash> struct HashKind;

template <> struct HashKind<manifest::Digest> {
  // The hash named `name` in a reply, or nothing when it cannot be one of
  // the list's.
  static std::optional<manifest::Digest> key(std::string_view name) {
    return manifest::digestOf(name);
  }
  static std::string text(const manifest::Digest& hash) {
    return manifest::hashText(hash);
  }
};

template <> struct HashKind<std::string> {
  static std::optional<std::string_view> key(std::string_view name) {
    return name;
  }
  static const std::string& text(const std::string& hash) { return hash; }
};

// The upload URLs of the hashes asked for, read from the reply as it is
// parsed: each distinct hash of the request has a slot, found through a
// sorted index of the list, that refers to its URL in a TextStore.
// Hashes the request did not name are passed over.
template <typename Hash> class UploadURLs {
public:
  explicit UploadURLs(std::span<const Hash> hashes) : hashes_(hashes) {
    order_.resize(hashes.size());
    for (std::size_t at = 0; at < order_.size(); ++at) {
      order_[at] = at;
    }
    // Which of equal hashes stays does not matter: they are one content.
    std::sort(order_.begin(), order_.end(), [&](std::size_t a, std::size_t b) {
      return hashes_[a] < hashes_[b];
    });
    order_.erase(std::unique(order_.begin(), order_.end(),
                             [&](std::size_t a, std::size_t b) {
                               return hashes_[a] == hashes_[b];
                             }),
                 order_.end());
    order_.shrink_to_fit();
    slots_.assign(order_.size(), kNone);
  }

  // The URL of `hash`, or nothing when the reply gave none.
  std::optional<std::string> find(const Hash& hash) const {
    const auto slot = slotOf(hash);
    if (!slot || slots_[*slot] == kNone) {
      return std::nullopt;
    }
    const std::string_view packed = text_.get(slots_[*slot]);
    std::size_t start = 0;
    const auto at = static_cast<std::size_t>(readLength(packed, start));
    const std::string_view rest = packed.substr(start);
    if (at == 0) {
      return std::string(rest);
    }
    std::string url(rest.substr(0, at - 1));
    url += HashKind<Hash>::text(hash);
    url += rest.substr(at - 1);
    return url;
  }

  // `url` for the hash named `name`; a later one replaces an earlier. URLs
  // commonly hold their hash (".../<hash>?signature=..."): it is kept as
  // its place in the URL, the name being known when the URL is wanted
  // (`name` is the hash's text whenever it finds a slot).
  void set(std::string_view name, std::string_view url) {
    const auto hash = HashKind<Hash>::key(name);
    if (!hash) {
      return;
    }
    const auto slot = slotOf(*hash);
    if (!slot) {
      return;
    }
    const std::size_t at =
        name.empty() ? std::string_view::npos : url.find(name);
    packed_.clear();
    if (at == std::string_view::npos) {
      appendLength(packed_, 0);
      packed_.append(url);
    } else {
      appendLength(packed_, at + 1);
      packed_.append(url.substr(0, at));
      packed_.append(url.substr(at + name.size()));
    }
    slots_[*slot] = text_.add(packed_);
  }

  // Forgets every URL (a later "urls" member replaces an earlier one).
  void clear() {
    slots_.assign(order_.size(), kNone);
    text_.clear();
  }

private:
  static constexpr TextStore::Ref kNone = ~TextStore::Ref{0};

  template <typename Key>
  std::optional<std::size_t> slotOf(const Key& hash) const {
    auto at = std::lower_bound(order_.begin(), order_.end(), hash,
                               [&](std::size_t index, const Key& key) {
                                 return hashes_[index] < key;
                               });
    if (at == order_.end() || hashes_[*at] != hash) {
      return std::nullopt;
    }
    return static_cast<std::size_t>(at - order_.begin());
  }

  std::span<const Hash> hashes_;
  std::vector<std::size_t> order_;    // positions in hashes_ by hash, each once
  std::vector<TextStore::Ref> slots_; // one per entry of order_
  // Each URL as the place of its hash in it (a varint, 0 for none, else
  // the place + 1) and its text without the hash.
  TextStore text_;
  std::string packed_;
};

// The map of the upload-URL reply {"urls": {hash: {"url": "..."}}}, read as
// it is parsed. A hash may be absent; an entry that is null still counts,
// with an empty URL; a hash named twice counts with its later entry. Which
// member is the map, and which member of an entry its URL, is the record
// readers' to say.
template <typename URLs> class UploadURLMap final : public json::Events {
public:
  explicit UploadURLMap(URLs& urls) : urls_(urls) {}

  // A later "urls" member replaces an earlier one.
  void reset() {
    urls_.clear();
    depth_ = 0;
    inMap_ = false;
  }
  // A reply read anew: nothing of an earlier one counts, its error neither.
  void restart() {
    reset();
    error_.reset();
  }

  // depth 0: the map; 1: its entries; 2 and more: inside one entry.
  bool value(json::Kind kind, std::string_view text) override {
    if (depth_ == 0) {
      fail(urlsError(kind));
    } else if (inMap_) {
      (void)entry_.value(kind, text);
      if (depth_ == 1) { // the entry was this one value
        entryEnded();
      }
    }
    return !error_;
  }
  bool beginObject() override { return open(json::Kind::object); }
  bool beginArray() override { return open(json::Kind::array); }
  bool key(std::string_view name) override {
    if (depth_ == 1 && inMap_) {
      hash_ = name;
      url_.clear();
      entry_.restart();
    } else if (inMap_) {
      entry_.key(name);
    }
    return true;
  }
  bool endObject() override { return close(json::Kind::object); }
  bool endArray() override { return close(json::Kind::array); }

  const std::optional<std::string>& error() const { return error_; }

private:
  // The whole member "urls" of the wrong type names it as a map.
  static std::string urlsError(json::Kind kind) {
    return fmt::format("json: cannot unmarshal {} into uploadURLs.urls of "
                       "type map[string]uploadURL",
                       kind == json::Kind::boolean ? "boolean"
                                                   : json::kindName(kind));
  }
  void fail(std::string error) {
    if (!error_) {
      error_ = std::move(error);
    }
  }
  bool open(json::Kind kind) {
    if (depth_ == 0) {
      inMap_ = kind == json::Kind::object;
      if (!inMap_) {
        fail(urlsError(kind));
      }
    } else if (inMap_) {
      kind == json::Kind::object ? entry_.beginObject() : entry_.beginArray();
    }
    ++depth_;
    return !error_;
  }
  bool close(json::Kind kind) {
    --depth_;
    if (depth_ >= 1 && inMap_) {
      kind == json::Kind::object ? entry_.endObject() : entry_.endArray();
      if (depth_ == 1) {
        entryEnded();
      }
    }
    return !error_;
  }
  void entryEnded() {
    if (auto ok = entry_.status(); !ok) {
      fail(ok.error().message());
    } else {
      urls_.set(hash_, url_);
    }
  }

  URLs& urls_;
  std::string hash_;
  std::string url_;
  const json::Field entryFields_[1] = {{"url", &url_}};
  json::RecordReader entry_{"uploadURL", entryFields_};
  int depth_ = 0;
  bool inMap_ = false; // the member's value is an object
  std::optional<std::string> error_;
};

template <typename Hash>
platform::Result<UploadURLs<Hash>>
requestUploadURLs(const Client& c, const Context& ctx,
                  std::span<const Hash> hashes) {
  UploadURLs<Hash> urls(hashes);
  UploadURLMap map(urls);
  const json::Field fields[] = {
      {"urls", json::Nested{[&map] { map.reset(); }, &map}}};
  json::RecordReader reply("uploadURLs", fields);
  // A reply cut short is asked for again and read from nothing.
  auto sent = postHashList(c, ctx, "/v1/files/upload-urls", hashes,
                           kUploadURLReplyPerHash, [&]() -> json::Events& {
                             map.restart();
                             reply.restart();
                             return reply;
                           });
  if (!sent) {
    return std::unexpected(sent.error());
  }
  if (auto read = reply.status(); !read) {
    return std::unexpected(read.error());
  }
  if (map.error()) {
    return platform::fail(*map.error());
  }
  return urls;
}

// The name of the empty contents.
const std::string& emptyHash() {
  static const std::string hash = platform::sha256Hex("");
  return hash;
}

// The slots of a run: max(Parallel, 1).
std::size_t slotCount(std::int64_t parallel) {
  return static_cast<std::size_t>(std::max<std::int64_t>(parallel, 1));
}

// A relative upload URL's error reply is read for its message; more than
// this is not a message.
constexpr std::size_t kMaxErrorReply = 1 << 20;

// The body of one upload: the open file, hashed as it is read for the
// wire. The read that would complete the body is handed over only when the
// digest of all of it is the content's name; otherwise it is held back and
// the transfer aborted, so the service, told the length in advance, never
// receives a whole body that does not match its name. A file that ends
// before its stated length has changed too.
class CheckedBody {
public:
  CheckedBody(platform::InputFile file, std::int64_t length, std::string hash)
      : file_(std::move(file)), length_(length), hash_(std::move(hash)) {}

  std::int64_t read(char* buffer, std::size_t want) {
    const auto left = static_cast<std::size_t>(length_ - read_);
    if (left == 0 || want == 0) {
      return 0; // all of it was handed over, and checked
    }
    auto n = file_.read(buffer, std::min(want, left));
    if (!n) {
      return -1;
    }
    if (*n == 0) {
      changed_ = true;
      return -1;
    }
    sha_.update(buffer, *n);
    read_ += static_cast<std::int64_t>(*n);
    if (read_ == length_ && platform::toHex(sha_.finish()) != hash_) {
      changed_ = true;
      return -1;
    }
    return static_cast<std::int64_t>(*n);
  }

  bool rewind() {
    if (!file_.rewind()) {
      return false;
    }
    if (read_ < length_) {
      sha_.finish(); // drop what was hashed of the first try
    }
    read_ = 0;
    return true;
  }

  // The file's bytes did not match the content's name.
  bool changed() const { return changed_; }

private:
  platform::InputFile file_;
  std::int64_t length_;
  std::string hash_;
  std::int64_t read_ = 0;
  platform::Sha256 sha_;
  bool changed_ = false;
};

// One PUT of a local file, with what its reply is judged by.
struct FilePut final : platform::http::Exchange {
  std::string path;
  bool relative = false;
  std::string errorReply;
  std::shared_ptr<const CheckedBody> body;
};

Error changedError(std::string_view path) {
  return Error(fmt::format("{} changed while it was uploaded", path));
}

// Opens the file at `path` and prepares its PUT to `url`: streamed from
// disk with its length stated and checked against `hash` on the way,
// "Content-Type: application/octet-stream", and for a relative URL the
// headers of `send`.
platform::Result<std::unique_ptr<FilePut>>
preparePut(const Client& c, std::string_view url, std::string_view path,
           std::string_view hash, UploadObserver* observer) {
  const bool relative = url.find("://") == std::string_view::npos;
  std::string target =
      relative ? c.BaseURL + std::string(url) : std::string(url);
  // A relative URL carries the key, so it must stay on the API's own host:
  // appended text such as "@other:port/x" would make the base URL user
  // information and send the key elsewhere.
  if (relative && platform::http::leavesOrigin(c.BaseURL, target)) {
    return platform::fail(
        fmt::format("upload URL {} leads away from the API host",
                    platform::text::quote(url)));
  }
  auto opened = platform::InputFile::open(path);
  if (!opened) {
    return std::unexpected(opened.error());
  }
  auto size = opened->size();
  if (!size) {
    return std::unexpected(size.error());
  }
  // An empty body is never read, so its name is checked here.
  if (*size == 0 && hash != emptyHash()) {
    return std::unexpected(changedError(path));
  }
  auto file = std::make_shared<CheckedBody>(std::move(*opened), *size,
                                            std::string(hash));

  auto put = std::make_unique<FilePut>();
  put->path = std::string(path);
  put->relative = relative;
  put->body = file;
  platform::http::Request& request = put->request;
  request.method = "PUT";
  request.url = std::move(target);
  request.headers.set("Content-Type", "application/octet-stream");
  platform::http::StreamBody body;
  body.read = [file, observer](char* buffer, std::size_t want) -> std::int64_t {
    const std::int64_t n = file->read(buffer, want);
    if (observer != nullptr && n > 0) {
      observer->bytesSent(n);
    }
    return n;
  };
  body.length = *size;
  // Sent again from the start after a redirect or on a fresh connection.
  body.rewind = [file] { return file->rewind(); };
  request.body = std::move(body);

  if (put->relative) {
    c.addHeaders(request);
    // As `send` without a reply destination: only an error reply is read.
    put->onHead = [](const platform::http::Response& head) {
      return head.status >= 300;
    };
    put->onData = [reply = &put->errorReply](std::string_view piece) {
      if (piece.size() > kMaxErrorReply - reply->size()) {
        reply->clear(); // too long to be a message: the status says it all
        return false;
      }
      reply->append(piece);
      return true;
    };
  } else {
    // Upload URLs elsewhere get no key and no User-Agent of ours, and their
    // reply body is passed over unread: only the status counts.
    put->onHead = [](const platform::http::Response&) { return false; };
  }
  return put;
}

// The outcome of `put` from its reply: a transport failure unchanged, an
// APIError for a status of 300 or above.
Status judge(const FilePut& put,
             const platform::Result<platform::http::Response>& reply) {
  if (put.body->changed()) {
    return platform::fail(changedError(put.path));
  }
  if (!reply) {
    return platform::fail(reply.error());
  }
  if (reply->status < 300) {
    return {};
  }
  if (put.relative) {
    return platform::fail(asError(errorFromReply(*reply, put.errorReply)));
  }
  APIError error;
  error.Status = reply->status;
  error.Message = reply->statusText;
  return platform::fail(asError(error));
}

Error uploadingError(std::string_view path, const Error& cause) {
  return cause.wrap(fmt::format("uploading {}", path));
}

} // namespace

namespace {

// An upload run of `hashes`, whatever their kind (HashKind); the local file
// of the hash at index i of the list is pathOf(i).
template <typename Hash>
Status uploadRun(const Client& c, const Context& ctx,
                 std::span<const Hash> hashes, const PathLookup& pathOf,
                 UploadObserver* observer) {
  auto urls = requestUploadURLs(c, ctx, hashes);
  if (!urls) {
    return platform::fail(urls.error());
  }

  const Context run = ctx.child();
  std::optional<Error> firstError;
  auto record = [&](Error error) {
    if (!firstError) {
      firstError = std::move(error);
      run.cancel();
    }
  };
  std::size_t at = 0;
  auto next = [&]() -> std::unique_ptr<platform::http::Exchange> {
    if (firstError || at == hashes.size()) {
      return nullptr;
    }
    const std::size_t index = at++;
    const Hash& hash = hashes[index];
    auto url = urls->find(hash);
    if (!url) {
      record(Error(fmt::format("server returned no upload URL for {}",
                               HashKind<Hash>::text(hash))));
      return nullptr;
    }
    std::string path = pathOf(index);
    auto put = preparePut(c, *url, path, HashKind<Hash>::text(hash), observer);
    if (!put) {
      record(uploadingError(path, put.error()));
      return nullptr;
    }
    return std::move(*put);
  };
  auto done = [&](std::unique_ptr<platform::http::Exchange> exchange,
                  platform::Result<platform::http::Response> reply) {
    const auto& put = static_cast<const FilePut&>(*exchange);
    if (auto ok = judge(put, reply); !ok) {
      record(uploadingError(put.path, ok.error()));
      return false;
    }
    if (observer != nullptr) {
      observer->fileUploaded();
    }
    return !firstError;
  };
  platform::http::runBatch(*c.HTTP, run, slotCount(c.Parallel), next, done);
  run.cancel();
  if (firstError) {
    return platform::fail(*firstError);
  }
  return {};
}

} // namespace

Status upload(const Client& c, const Context& ctx,
              const std::vector<std::string>& hashes, const PathMap& paths,
              UploadObserver* observer) {
  return uploadRun(
      c, ctx, std::span<const std::string>(hashes),
      [&](std::size_t index) {
        auto local = paths.find(hashes[index]);
        return local == paths.end() ? std::string() : local->second;
      },
      observer);
}

Status uploadWith(const Client& c, const Context& ctx,
                  std::span<const manifest::Digest> hashes,
                  const PathLookup& pathOf, UploadObserver* observer) {
  return uploadRun(c, ctx, hashes, pathOf, observer);
}

Status putFile(const Client& c, const Context& ctx, std::string_view url,
               std::string_view path, std::string_view hash) {
  auto put = preparePut(c, url, path, hash, nullptr);
  if (!put) {
    return platform::fail(put.error());
  }
  const FilePut& sent = **put;
  auto reply = c.HTTP->stream(ctx, sent.request, sent.onHead, sent.onData);
  return judge(sent, reply);
}

} // namespace kmr::client
