/*
 * Builds the JSON bodies of the client's requests: hash lists and the deployment as streams, the
 * sign-in members as one string. For a stream the byte length is counted first; a Pieces object
 * then produces the text bit by bit, and streamOf wraps it in read and rewind callbacks. Counting
 * and writing are separate code, so a change to the text of one needs the same change in the
 * other; streamOf compares the two totals while reading and fails the read when they differ.
 */
#include "client/request_bodies.h"

#include "platform/text/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <memory>
#include <span>

namespace kmr::client {

namespace json = platform::json;

namespace {

// A body made of pieces: next() appends the next piece to `out` and returns
// false when none is left; restart() goes back to the first.
class Pieces {
public:
  virtual ~Pieces() = default;
  virtual void restart() = 0;
  virtual bool next(std::string& out) = 0;
};

// Hands `pieces` to curl as they are written, holding at most one buffer
// of them. A writer whose pieces do not add up to `length` fails the
// request instead of sending a cut or overlong body.
platform::http::StreamBody streamOf(std::shared_ptr<Pieces> pieces,
                                    std::int64_t length) {
  struct State {
    std::shared_ptr<Pieces> pieces;
    std::int64_t length = 0;
    std::string pending;
    std::size_t at = 0;       // the first byte of pending not yet sent
    std::int64_t written = 0; // bytes of all pieces so far
    bool ended = false;
  };
  auto state = std::make_shared<State>();
  state->pieces = std::move(pieces);
  state->length = length;

  platform::http::StreamBody body;
  body.length = length;
  body.read = [state](char* buffer, std::size_t size) -> std::int64_t {
    State& s = *state;
    // With size 100 and a list of two or more digests, the opening of 11 bytes, the first hash of
    // 66 and a comma with the second of 67 make 144: 100 go out and 44 stay for the next call.
    while (s.pending.size() - s.at < size && !s.ended) {
      // Sent bytes are dropped before a new piece comes, so pending never holds more than one
      // piece on top of fewer than size unsent bytes.
      s.pending.erase(0, s.at);
      s.at = 0;
      const std::size_t before = s.pending.size();
      s.ended = !s.pieces->next(s.pending);
      s.written += static_cast<std::int64_t>(s.pending.size() - before);
    }
    // An excess shows as soon as it is generated, before this call hands over a byte; a shortfall
    // shows only at the end, as more pieces may follow until then.
    if (s.written > s.length || (s.ended && s.written != s.length)) {
      return -1;
    }
    const std::size_t n = std::min(size, s.pending.size() - s.at);
    std::memcpy(buffer, s.pending.data() + s.at, n);
    s.at += n;
    return static_cast<std::int64_t>(n);
  };
  // The counters must go back together with the pieces. If written stayed at 13 after
  // {"hashes":[]}, the opening would raise it to 24 and the next read would return -1.
  body.rewind = [state] {
    State& s = *state;
    s.pieces->restart();
    s.pending.clear();
    s.at = 0;
    s.written = 0;
    s.ended = false;
    return true;
  };
  return body;
}

// Uses the same conversion as appendInteger, so the counted and the written digits agree. The
// longest int64 takes 20 characters with its sign, so 24 are enough and ec is not looked at.
std::size_t integerSize(std::int64_t number) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  return static_cast<std::size_t>(end - buffer);
}

void appendInteger(std::string& out, std::int64_t number) {
  char buffer[24];
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  out.append(buffer, end);
}

constexpr std::string_view kHashListOpen = R"({"hashes":[)";
constexpr std::string_view kHashListClose = "]}";

// A hash text in quotes: 64 hex digits need no escape.
constexpr std::size_t kQuotedHashSize = 66;

void appendHash(std::string& out, const manifest::Digest& digest) {
  char text[kQuotedHashSize];
  text[0] = '"';
  manifest::writeHashText(digest, text + 1);
  text[kQuotedHashSize - 1] = '"';
  out.append(text, kQuotedHashSize);
}

// Texts may need escapes, so the fixed size of 66 does not hold for them and hashListBody measures
// each one.
void appendHash(std::string& out, const std::string& hash) {
  json::appendString(out, hash);
}

// {"hashes":[...]} of hash texts or of digests, one hash a piece.
template <class Hash> class HashListPieces final : public Pieces {
public:
  explicit HashListPieces(std::span<const Hash> hashes) : hashes_(hashes) {}
  void restart() override { next_ = 0; }
  bool next(std::string& out) override {
    // For two hashes next_ runs through 0 for the opening, 1 for the first, 2 for a comma and the
    // second and 3 for the closing; at 4 nothing is left. Without hashes 1 is already the closing.
    if (next_ > hashes_.size() + 1) {
      return false;
    }
    if (next_ == 0) {
      out += kHashListOpen;
    } else if (next_ <= hashes_.size()) {
      if (next_ > 1) {
        out += ',';
      }
      appendHash(out, hashes_[next_ - 1]);
    } else {
      out += kHashListClose;
    }
    ++next_;
    return true;
  }

private:
  std::span<const Hash> hashes_;
  std::size_t next_ = 0;
};

// The pieces of one manifest entry, between its name and its closing brace.
constexpr std::string_view kHashMember = R"(:{"h":)";
constexpr std::string_view kSizeMember = R"(,"size":)";
constexpr std::string_view kTypeMember = R"(,"type":)";

// Must count exactly what appendEntry writes; the last 1 is the closing brace, and the commas
// between entries are added in size(). The path /x with size 1 and type t gives 4 + 6 + 66 + 8 + 1
// + 8 + 3 + 1 = 97.
std::size_t entrySize(const manifest::Manifest::Entry& entry) {
  return json::stringSize(entry.path) + kHashMember.size() + kQuotedHashSize +
         kSizeMember.size() + integerSize(entry.size) + kTypeMember.size() +
         json::stringSize(entry.type) + 1;
}

void appendEntry(std::string& out, const manifest::Manifest::Entry& entry) {
  json::appendString(out, entry.path);
  out += kHashMember;
  appendHash(out, *entry.digest);
  out += kSizeMember;
  appendInteger(out, entry.size);
  out += kTypeMember;
  json::appendString(out, entry.type);
  out += '}';
}

// "files" and "source" both sort before "target", so the members stand in
// byte order.
class DeploymentPieces final : public Pieces {
public:
  DeploymentPieces(const manifest::Manifest& files, std::string_view kind,
                   std::string_view target)
      : files_(files), kind_(kind), target_(target), next_(files.begin()) {}

  std::int64_t size() const {
    std::size_t total = head().size() + tail().size();
    for (const manifest::Manifest::Entry entry : files_) {
      total += entrySize(entry);
    }
    // The empty manifest is tested apart, since 0 - 1 would wrap around in the unsigned type.
    total += files_.empty() ? 0 : files_.size() - 1; // the commas
    return static_cast<std::int64_t>(total);
  }

  void restart() override {
    started_ = false;
    ended_ = false;
    next_ = files_.begin();
  }

  bool next(std::string& out) override {
    if (!started_) {
      started_ = true;
      out += head();
      return true;
    }
    if (next_ != files_.end()) {
      if (next_ != files_.begin()) {
        out += ',';
      }
      appendEntry(out, *next_);
      ++next_;
      return true;
    }
    if (!ended_) {
      ended_ = true;
      out += tail();
      return true;
    }
    return false;
  }

private:
  std::string head() const {
    std::string text = "{";
    json::appendString(text, kind_);
    text += ":{";
    return text;
  }
  std::string tail() const {
    std::string text = "},";
    json::appendString(text, "target");
    text += ':';
    json::appendString(text, target_);
    text += '}';
    return text;
  }

  // Only a reference, with next_ an iterator into it, while kind and target are copied and need
  // not outlive the call that passed them.
  const manifest::Manifest& files_;
  std::string kind_;
  std::string target_;
  manifest::Manifest::const_iterator next_;
  bool started_ = false;
  bool ended_ = false;
};

} // namespace

platform::http::StreamBody
hashListBody(std::span<const manifest::Digest> hashes) {
  std::size_t length = kHashListOpen.size() + kHashListClose.size();
  length += hashes.size() * kQuotedHashSize;
  length += hashes.empty() ? 0 : hashes.size() - 1;
  return streamOf(std::make_shared<HashListPieces<manifest::Digest>>(hashes),
                  static_cast<std::int64_t>(length));
}

platform::http::StreamBody hashListBody(std::span<const std::string> hashes) {
  std::size_t length = kHashListOpen.size() + kHashListClose.size();
  for (const auto& hash : hashes) {
    length += json::stringSize(hash);
  }
  length += hashes.empty() ? 0 : hashes.size() - 1;
  return streamOf(std::make_shared<HashListPieces<std::string>>(hashes),
                  static_cast<std::int64_t>(length));
}

platform::http::StreamBody deploymentBody(const manifest::Manifest& files,
                                          std::string_view kind,
                                          std::string_view target) {
  auto pieces = std::make_shared<DeploymentPieces>(files, kind, target);
  // Counted in a statement of its own: as an argument beside the move, size() might run after
  // pieces had been emptied.
  const std::int64_t length = pieces->size();
  return streamOf(std::move(pieces), length);
}

std::string signInBody(const std::map<std::string, std::string>& members) {
  std::string encoded;
  json::Writer writer(encoded);
  writer.beginObject();
  // std::map walks its names in ascending byte order, so no sort is needed.
  for (const auto& [name, value] : members) {
    writer.key(name).string(value);
  }
  writer.endObject();
  return encoded;
}

platform::Result<std::string>
detail::readBody(const platform::http::StreamBody& body) {
  if (body.rewind && !body.rewind()) {
    return platform::fail("the body cannot be read again");
  }
  std::string text;
  std::array<char, 4096> buffer{};
  while (static_cast<std::int64_t>(text.size()) < body.length) {
    const std::size_t want =
        std::min(buffer.size(),
                 static_cast<std::size_t>(
                     body.length - static_cast<std::int64_t>(text.size())));
    const std::int64_t got = body.read(buffer.data(), want);
    // A 0 fails here as well: the body ended before its stated length.
    if (got <= 0) {
      return platform::fail("error reading the request body");
    }
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  // The loop never asks for more than the stated length, so one further read, which must give 0,
  // is needed to notice bytes beyond it.
  if (body.read(buffer.data(), buffer.size()) != 0) {
    return platform::fail("the request body is longer than its length");
  }
  return text;
}

} // namespace kmr::client
