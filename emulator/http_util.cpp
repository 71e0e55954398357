/*
 * Turns requests into checked values and results into replies for the route handlers. The parsing
 * helpers that take a response share one contract: on bad input they write the error reply
 * themselves and return nothing, so the handler only has to return. Replies start out as plain,
 * uncompressed text. encodeReply has to come after whatever fills the body, because it moves that
 * body into a content provider and settles there whether gzip is used.
 */
#include "emulator/http_util.h"

#include "emulator/ids.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <memory>
#include <optional>
#include <zlib.h>

namespace kmr::emulator {

namespace {

// Smaller JSON gains nothing from compression (the size at which servers
// are commonly set to begin).
constexpr std::size_t kCompressFrom = 1024;

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which bytes above 0x7f can be in a plain char.
bool sameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Whether an Accept-Encoding value names gzip (or "*") with a weight above
// zero: "gzip", "br, gzip;q=0.5", "*"; not "gzip;q=0" or "deflate".
bool acceptsGzip(std::string_view header) {
  while (!header.empty()) {
    // For "br, gzip;q=0.5" the first round takes "br" and skips it, the second takes " gzip;q=0.5"
    // and finds coding "gzip" with weight "0.5". Without a comma, substr takes all that is left
    // and the header becomes empty, which ends the loop.
    auto comma = header.find(',');
    auto element = header.substr(0, comma);
    header = comma == std::string_view::npos ? "" : header.substr(comma + 1);
    auto semicolon = element.find(';');
    auto coding = trimmed(element.substr(0, semicolon));
    if (!sameWord(coding, "gzip") && !sameWord(coding, "x-gzip") &&
        coding != "*") {
      continue;
    }
    bool zero = false;
    if (semicolon != std::string_view::npos) {
      auto weight = trimmed(element.substr(semicolon + 1));
      if (weight.size() >= 2 && (weight[0] == 'q' || weight[0] == 'Q') &&
          weight[1] == '=') {
        weight = trimmed(weight.substr(2));
        // A weight made up of zeros and dots alone, such as "0" or "0.000", is zero; the 5 in
        // "0.5" makes it count. An empty weight is not taken as zero.
        zero = !weight.empty() &&
               weight.find_first_not_of("0.") == std::string_view::npos;
      }
    }
    if (!zero) {
      return true;
    }
  }
  return false;
}

// `data` as a gzip stream at zlib's fastest level; nothing if zlib fails.
std::optional<std::string> gzipFast(std::string_view data) {
  z_stream z{};
  // 15 window bits, plus 16 for the gzip wrapper.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // deflateBound gives the worst-case size for these settings, so a single deflate call with
  // Z_FINISH can complete; that is why any result but Z_STREAM_END is treated as failure below.
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  // zlib's interface takes non-const input it never writes.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  // Cuts the buffer from the worst case down to the bytes written, while the stream still holds
  // the total.
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) {
    return std::nullopt;
  }
  return out;
}

} // namespace

// With the replace handler, invalid UTF-8 in a string goes out as U+FFFD; the default handler
// would throw from dump.
void replyJson(httplib::Response& res, int status, const nlohmann::json& body) {
  res.status = status;
  res.set_content(
      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      "application/json");
}

// nlohmann::json sorts members by name, while ordered_json keeps insertion order, so converting
// the body to the former on the way would lose the order.
void replyRecord(httplib::Response& res, int status,
                 const nlohmann::ordered_json& body) {
  res.status = status;
  res.set_content(body.dump(-1, ' ', false,
                            nlohmann::ordered_json::error_handler_t::replace),
                  "application/json");
}

void replyError(httplib::Response& res, int status, std::string_view message,
                const std::vector<std::string>& missing) {
  nlohmann::json body{{"error", message}};
  if (!missing.empty()) {
    body["missing"] = missing;
  }
  replyJson(res, status, body);
}

void replyFailure(httplib::Response& res, const Failure& failure) {
  replyError(res, failure.status, failure.message, failure.missing);
}

std::optional<nlohmann::json> jsonBody(const httplib::Request& req,
                                       httplib::Response& res,
                                       bool requireJsonType) {
  // Looking for the text at position 0 makes this a prefix test, so "application/json;
  // charset=utf-8" passes as well.
  if (requireJsonType &&
      req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
    replyError(res, 415,
               "the body must be JSON (Content-Type: application/json)");
    return std::nullopt;
  }
  // The last argument turns exceptions off: a syntax error, or an empty body, yields a discarded
  // value to test for.
  auto body = nlohmann::json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    replyError(res, 400, "malformed JSON in the request body");
    return std::nullopt;
  }
  // An array or a bare number is valid JSON too, but lookups by member name, as in hashList, need
  // an object.
  if (!body.is_object()) {
    replyError(res, 400, "the request body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

std::optional<std::vector<std::string>>
hashList(const nlohmann::json& body, const char* name, httplib::Response& res) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_array()) {
    replyError(res, 400,
               std::string("\"") + name + "\" must be an array of hashes");
    return std::nullopt;
  }
  std::vector<std::string> hashes;
  for (const auto& item : *it) {
    // The type is tested first because get<std::string>() throws on anything but a string.
    if (!item.is_string() || !isContentHash(item.get<std::string>())) {
      replyError(res, 400,
                 "bad hash " + item.dump() +
                     ": want 64 lowercase hex digits of a SHA-256");
      return std::nullopt;
    }
    // Order and duplicates are kept. An empty array gives an empty list, which callers can tell
    // from the nothing of a refused one.
    hashes.push_back(item.get<std::string>());
  }
  return hashes;
}

std::string bearerToken(const httplib::Request& req) {
  auto value = req.get_header_value("Authorization");
  constexpr std::string_view kPrefix = "Bearer ";
  // With "<=", a header holding the prefix and no token also counts as having none.
  if (value.size() <= kPrefix.size() || value.rfind(kPrefix, 0) != 0) {
    return "";
  }
  return value.substr(kPrefix.size());
}

// Nothing is returned both for an absent parameter and for a malformed one, so callers must look
// at `bad`. It is only ever set here, so it has to start out false.
std::optional<std::int64_t> countParam(const httplib::Request& req,
                                       const char* name, httplib::Response& res,
                                       bool& bad) {
  if (!req.has_param(name)) {
    return std::nullopt;
  }
  auto text = req.get_param_value(name);
  std::int64_t value = -1;
  auto [end, ec] =
      std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that does not fit, so "12a" is caught by the end
  // pointer. An empty text or one too large for 64 bits sets `ec`, and "-1" parses but is below 0.
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    replyError(res, 400,
               std::string("\"") + name + "\" must be a number of 0 or more");
    bad = true;
    return std::nullopt;
  }
  return value;
}

void encodeReply(const httplib::Request& req, httplib::Response& res) {
  const std::string type = res.get_header_value("Content-Type");
  if (res.body.empty() || type.empty()) {
    return;
  }
  const bool json =
      type == "application/json" || type.starts_with("application/json;");
  // Bodies of this service are far below 4 GiB, zlib's limit for one call.
  if (json && res.body.size() >= kCompressFrom &&
      res.body.size() < (std::size_t{1} << 31)) {
    // Set even when the reply then goes out uncompressed, since a cache must know that the form
    // depends on the request header.
    res.set_header("Vary", "Accept-Encoding");
    // A range counts bytes of the body as sent, so compressing would change which part the client
    // gets.
    if (!req.has_header("Range") &&
        acceptsGzip(req.get_header_value("Accept-Encoding"))) {
      // If zlib fails, the body is still intact and goes out as plain JSON.
      if (auto packed = gzipFast(res.body)) {
        res.body = std::move(*packed);
        res.set_header("Content-Encoding", "gzip");
      }
    }
  }
  // The library sends a provider's bytes as they are.
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  // set_content_provider adds the type again from the copy taken at the top; headers is a
  // multimap, so the old entry would otherwise remain beside it.
  res.headers.erase("Content-Type");
  // The library calls the lambda later, while sending; its shared pointer keeps the bytes alive
  // after this function has returned.
  res.set_content_provider(
      body->size(), type,
      [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        return sink.write(body->data() + offset, length);
      });
}

// One pass over the input means the "&" of an entity just written is not escaped again: "a<b"
// becomes "a&lt;b".
std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
    case '&':
      out += "&amp;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '"':
      out += "&quot;";
      break;
    case '\'':
      out += "&#39;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

} // namespace kmr::emulator
