#include "platform/net/http.h"

#include "platform/base/pool.h"
#include "platform/net/http_easy.h"
#include "platform/net/http_system.h"
#include "platform/net/proxy.h"
#include "platform/system/os.h"
#include "platform/text/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <fmt/format.h>
#include <mutex>
#include <optional>
#include <variant>

// Each transfer drives one easy handle inside a multi handle of its own, so
// that cancellation can wake curl_multi_poll at once through
// curl_multi_wakeup (the progress callback runs only about once a second
// while a transfer is idle). The multi handle owns the connection cache;
// finished (multi, easy) pairs go back to a pool, so a later request on any
// thread reuses their connections. Pairs are never used by two threads at
// once, and connections are never shared between multi handles.
namespace kmr::platform::http {

namespace {

constexpr long kMaxRedirects = 10;
constexpr std::size_t kMaxIdleHandles = 64;
// A reply the caller does not want is still read to its end when it is this
// small, so that its connection stays usable.
constexpr std::int64_t kDrainLimit = 4096;
constexpr int kPollMillis = 1000;
// Larger reads than curl's 16 KiB default, and the most curl takes for a
// long reply. A buffer is made for every transfer, so the larger one is
// kept for the replies that need it.
constexpr long kReadBufferBytes = 128 * 1024;
constexpr long kLongReplyReadBytes = 512 * 1024;
// How long a connection may take to be ready for the request: the TCP
// connection, a proxy's tunnel and the TLS handshake together. A silent
// peer or a black-holed address then fails in seconds, not at the end of
// the whole request's time.
constexpr std::chrono::milliseconds kConnectTimeout{30000};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' ||
                           text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// A variable of the environment, read as the system keeps it (UTF-16 on
// Windows) and given as UTF-8; nothing when it is unset or empty.
std::optional<std::string> envValue(std::string_view name) {
  auto value = os::getEnv(name);
  if (value && value->empty()) {
    value.reset();
  }
  return value;
}

// The connect time-out: kConnectTimeout, or for tests (which must not wait
// half a minute for a silent peer) the milliseconds of the variable
// KMR_TEST_CONNECT_TIMEOUT_MS, between 1 and 300000.
std::chrono::milliseconds connectTimeout() {
  auto text = envValue("KMR_TEST_CONNECT_TIMEOUT_MS");
  long millis = 0;
  if (text) {
    auto [end, ec] =
        std::from_chars(text->data(), text->data() + text->size(), millis);
    if (ec == std::errc() && end == text->data() + text->size() &&
        millis >= 1 && millis <= 300000) {
      return std::chrono::milliseconds(millis);
    }
  }
  return kConnectTimeout;
}

// "POST" -> "Post": the operation word of transport errors.
std::string operationWord(std::string_view method) {
  std::string out = lower(method);
  if (!out.empty()) {
    out[0] =
        static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  }
  return out;
}

// The URL in double quotes with backslash escapes; a password in it is shown
// as "***" so that errors never print it.
std::string quotedURL(std::string_view url) {
  std::string shown(url);
  auto schemeEnd = shown.find("://");
  if (schemeEnd != std::string::npos) {
    auto authorityStart = schemeEnd + 3;
    auto authorityEnd = shown.find_first_of("/?#", authorityStart);
    auto at = shown.rfind('@', authorityEnd);
    if (at != std::string::npos && at >= authorityStart) {
      auto colon = shown.find(':', authorityStart);
      if (colon != std::string::npos && colon < at) {
        shown.replace(colon + 1, at - colon - 1, "***");
      }
    }
  }
  return text::quoteBounded(shown);
}

// The scheme of `url` in lower case, "" when it has none.
std::string schemeOf(std::string_view url) {
  auto end = url.find("://");
  return end == std::string_view::npos ? std::string()
                                       : lower(url.substr(0, end));
}

// One part of the URL that `handle` holds, as curl gives it; empty when it
// has none.
std::string urlPart(CURLU* handle, CURLUPart which, unsigned flags) {
  char* out = nullptr;
  std::string text;
  if (curl_url_get(handle, which, &out, flags) == CURLUE_OK && out != nullptr) {
    text = out;
  }
  curl_free(out);
  return text;
}

// The host of `url` as curl reads it ("api.kelmora.test", "[::1]"), and
// its port ("443" when none is written); empty when it cannot be parsed.
struct Target {
  std::string host, port;
};

Target targetOf(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(),
                                                             curl_url_cleanup);
  Target target;
  if (handle == nullptr ||
      curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return target;
  }
  auto part = [&](CURLUPart which, unsigned flags) {
    return urlPart(handle.get(), which, flags);
  };
  target.host = part(CURLUPART_HOST, 0);
  target.port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  return target;
}

// The proxy for a request of `scheme` to `host`: the environment's rules
// (no_proxy, with "*" for every host, and loopback never proxied), then the
// system's settings where it keeps some.
ProxyRoute routeFor(const std::string& url, const std::string& scheme,
                    const std::string& host) {
  return chooseProxy(scheme, host, envValue,
                     [&url] { return systemProxy(url); });
}

// "GET", "PUT" ...: a request that may be sent again. Other methods (POST,
// PATCH) must reach the service at most once.
bool idempotent(std::string_view method) {
  for (std::string_view safe :
       {"GET", "HEAD", "PUT", "DELETE", "OPTIONS", "TRACE"}) {
    if (method == safe) {
      return true;
    }
  }
  return false;
}

bool hasControl(std::string_view text) {
  return std::ranges::any_of(text, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7F;
  });
}

// An HTTP token: a method or a header name.
bool isToken(std::string_view text) {
  constexpr std::string_view kSeparators = "\"(),/:;<=>?@[\\]{}";
  return !text.empty() && std::ranges::none_of(text, [&](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u >= 0x7F ||
           kSeparators.find(c) != std::string_view::npos;
  });
}

// Why a request with these strings must not go on the wire, or "" when it
// may. curl would pass a line break in any of them through as it is (so a
// value could add header lines of its own) and cut each at a NUL, so every
// string handed to curl is checked here. Header values are never shown: one
// of them holds the key.
std::string refusal(const Request& request, const std::string& proxy) {
  if (hasControl(request.url)) {
    return "invalid control character in URL";
  }
  for (const auto& h : request.headers.fields()) {
    if (!isToken(h.name)) {
      return "invalid header field name " + text::quote(h.name);
    }
    if (hasControl(h.value)) {
      return "invalid header field value for " + text::quote(h.name);
    }
  }
  if (hasControl(proxy)) {
    return "invalid control character in the proxy settings";
  }
  return "";
}

// `Post "<url>"`, the context of every error of a request.
std::string errorContext(const Request& request) {
  return operationWord(request.method) + " " + quotedURL(request.url);
}

void ensureGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

} // namespace

void Headers::set(std::string_view name, std::string_view value) {
  std::string key = lower(name);
  auto found = index_.find(key);
  if (found != index_.end()) {
    // Rare (a caller replacing its own header) and on a short list.
    const std::size_t at = found->second;
    fields_.erase(fields_.begin() + static_cast<std::ptrdiff_t>(at));
    index_.erase(found);
    for (auto& [other, position] : index_) {
      if (position > at) {
        --position;
      }
    }
  }
  index_.emplace(std::move(key), fields_.size());
  fields_.push_back({std::string(name), std::string(value)});
}

bool Headers::insert(std::string_view name, std::string_view value) {
  auto [it, added] = index_.try_emplace(lower(name), fields_.size());
  if (added) {
    fields_.push_back({std::string(name), std::string(value)});
  }
  return added;
}

const std::string* Headers::get(std::string_view name) const {
  auto found = index_.find(lower(name));
  return found == index_.end() ? nullptr : &fields_[found->second].value;
}

std::string_view reasonPhrase(int status) {
  switch (status) {
  case 100:
    return "Continue";
  case 101:
    return "Switching Protocols";
  case 102:
    return "Processing";
  case 103:
    return "Early Hints";
  case 200:
    return "OK";
  case 201:
    return "Created";
  case 202:
    return "Accepted";
  case 203:
    return "Non-Authoritative Information";
  case 204:
    return "No Content";
  case 205:
    return "Reset Content";
  case 206:
    return "Partial Content";
  case 207:
    return "Multi-Status";
  case 208:
    return "Already Reported";
  case 226:
    return "IM Used";
  case 300:
    return "Multiple Choices";
  case 301:
    return "Moved Permanently";
  case 302:
    return "Found";
  case 303:
    return "See Other";
  case 304:
    return "Not Modified";
  case 305:
    return "Use Proxy";
  case 307:
    return "Temporary Redirect";
  case 308:
    return "Permanent Redirect";
  case 400:
    return "Bad Request";
  case 401:
    return "Unauthorized";
  case 402:
    return "Payment Required";
  case 403:
    return "Forbidden";
  case 404:
    return "Not Found";
  case 405:
    return "Method Not Allowed";
  case 406:
    return "Not Acceptable";
  case 407:
    return "Proxy Authentication Required";
  case 408:
    return "Request Timeout";
  case 409:
    return "Conflict";
  case 410:
    return "Gone";
  case 411:
    return "Length Required";
  case 412:
    return "Precondition Failed";
  case 413:
    return "Request Entity Too Large";
  case 414:
    return "Request URI Too Long";
  case 415:
    return "Unsupported Media Type";
  case 416:
    return "Requested Range Not Satisfiable";
  case 417:
    return "Expectation Failed";
  case 418:
    return "I'm a teapot";
  case 421:
    return "Misdirected Request";
  case 422:
    return "Unprocessable Entity";
  case 423:
    return "Locked";
  case 424:
    return "Failed Dependency";
  case 425:
    return "Too Early";
  case 426:
    return "Upgrade Required";
  case 428:
    return "Precondition Required";
  case 429:
    return "Too Many Requests";
  case 431:
    return "Request Header Fields Too Large";
  case 451:
    return "Unavailable For Legal Reasons";
  case 500:
    return "Internal Server Error";
  case 501:
    return "Not Implemented";
  case 502:
    return "Bad Gateway";
  case 503:
    return "Service Unavailable";
  case 504:
    return "Gateway Timeout";
  case 505:
    return "HTTP Version Not Supported";
  case 506:
    return "Variant Also Negotiates";
  case 507:
    return "Insufficient Storage";
  case 508:
    return "Loop Detected";
  case 510:
    return "Not Extended";
  case 511:
    return "Network Authentication Required";
  default:
    return "";
  }
}

namespace {

// One multi handle with its single easy handle; the multi keeps the
// connections.
struct Handle {
  CURLM* multi = curl_multi_init();
  CURL* easy = curl_easy_init();

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  bool valid() const { return multi != nullptr && easy != nullptr; }
};

// The state of one transfer, seen by the curl callbacks.
struct Transfer {
  const Request* request = nullptr;
  const std::function<bool(const Response&)>* onHead = nullptr;
  const std::function<bool(std::string_view)>* onData = nullptr;

  Response response;
  bool finalHead = false; // the headers of the final reply are complete
  bool headDelivered = false;
  bool stopped = false;  // the caller asked to stop
  bool draining = false; // stopped, reading a small rest to keep the connection
  std::int64_t bodyBytes = 0;

  std::int64_t sent = 0; // bytes of a streamed body handed to curl
  std::optional<Error> bodyError;
};

void startReply(Transfer& t, std::string_view statusLine) {
  // "HTTP/1.1 404 Not Found": the version, the code, the reason phrase.
  t.response = Response{};
  t.finalHead = false;
  auto firstSpace = statusLine.find(' ');
  std::string_view rest = firstSpace == std::string_view::npos
                              ? ""
                              : statusLine.substr(firstSpace + 1);
  auto codeEnd = rest.find(' ');
  std::string_view code = rest.substr(0, codeEnd);
  std::string_view reason =
      codeEnd == std::string_view::npos ? "" : trim(rest.substr(codeEnd + 1));
  t.response.status = std::atoi(std::string(code).c_str());
  if (reason.empty()) {
    reason = reasonPhrase(t.response.status);
  }
  t.response.statusText = fmt::format("{} {}", t.response.status, reason);
}

// Whether curl goes on to another reply after this one: interim replies and
// redirects that it follows.
bool isFinal(const Response& r) {
  if (r.status >= 100 && r.status < 200) {
    return false;
  }
  return !(r.status >= 300 && r.status < 400 && r.headers.get("Location"));
}

std::int64_t declaredLength(const Response& r) {
  if (r.status == 204 || r.status == 304) {
    return 0;
  }
  const std::string* value = r.headers.get("Content-Length");
  if (value == nullptr) {
    return -1;
  }
  char* end = nullptr;
  long long n = std::strtoll(value->c_str(), &end, 10);
  return end != value->c_str() && *end == '\0' && n >= 0 ? n : -1;
}

// Hands the head over; false when the transfer must end now.
bool deliverHead(Transfer& t) {
  t.headDelivered = true;
  if ((*t.onHead)(t.response)) {
    return true;
  }
  t.stopped = true;
  std::int64_t length = declaredLength(t.response);
  t.draining = length >= 0 && length <= kDrainLimit;
  return t.draining;
}

std::size_t onHeaderLine(char* data, std::size_t size, std::size_t count,
                         void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  std::string_view line(data, n);
  if (t.finalHead) {
    return n; // trailers
  }
  if (line.starts_with("HTTP/")) {
    startReply(t, trim(line));
    return n;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    t.finalHead = isFinal(t.response);
    if (t.finalHead && !deliverHead(t)) {
      return 0;
    }
    return n;
  }
  auto colon = content.find(':');
  if (colon != std::string_view::npos) {
    // The first of several fields of one name counts.
    t.response.headers.insert(content.substr(0, colon),
                              trim(content.substr(colon + 1)));
  }
  return n;
}

std::size_t onBodyData(char* data, std::size_t size, std::size_t count,
                       void* user) {
  auto& t = *static_cast<Transfer*>(user);
  std::size_t n = size * count;
  if (!t.finalHead) {
    return n; // the body of a redirect curl follows
  }
  if (t.stopped) {
    t.bodyBytes += static_cast<std::int64_t>(n);
    return t.draining && t.bodyBytes <= kDrainLimit ? n : 0;
  }
  if (!t.headDelivered && !deliverHead(t)) {
    return 0;
  }
  t.bodyBytes += static_cast<std::int64_t>(n);
  if (!(*t.onData)(std::string_view(data, n))) {
    t.stopped = true;
    return 0;
  }
  return n;
}

std::size_t onReadBody(char* buffer, std::size_t size, std::size_t count,
                       void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const auto& body = std::get<StreamBody>(t.request->body);
  std::int64_t left = body.length - t.sent;
  if (left <= 0) {
    return 0;
  }
  std::size_t want = std::min(size * count, static_cast<std::size_t>(left));
  std::int64_t got = body.read(buffer, want);
  if (got < 0) {
    t.bodyError = Error("error reading the request body");
    return CURL_READFUNC_ABORT;
  }
  if (got == 0) {
    // The body ended before its stated length: the server would wait for the
    // rest until it gives up.
    t.bodyError = Error(fmt::format(
        "http: ContentLength={} with Body length {}", body.length, t.sent));
    return CURL_READFUNC_ABORT;
  }
  t.sent += got;
  return static_cast<std::size_t>(got);
}

// curl rewinds a streamed body to send it again after a redirect or on a
// fresh connection when a reused one turned out dead.
int onSeekBody(void* user, curl_off_t offset, int origin) {
  auto& t = *static_cast<Transfer*>(user);
  if (offset != 0 || origin != SEEK_SET) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (t.sent == 0) {
    return CURL_SEEKFUNC_OK;
  }
  const auto& body = std::get<StreamBody>(t.request->body);
  if (body.rewind && body.rewind()) {
    t.sent = 0;
    return CURL_SEEKFUNC_OK;
  }
  return CURL_SEEKFUNC_CANTSEEK;
}

struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void append(Slist& list, const std::string& line) {
  curl_slist* grown = curl_slist_append(list.get(), line.c_str());
  if (grown != nullptr) {
    (void)list.release();
    list.reset(grown);
  }
}

// The header lines for curl. Empty lines of the form "Name:" remove a header
// curl would add on its own.
Slist headerList(const Request& request) {
  Slist list;
  for (const auto& h : request.headers.fields()) {
    // "Name;" is curl's way to send a header with an empty value.
    append(list, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  append(list, "Expect:");
  if (request.headers.get("Accept") == nullptr) {
    append(list, "Accept:");
  }
  if (request.headers.get("Content-Type") == nullptr) {
    append(list, "Content-Type:"); // curl would label a body as a form
  }
  return list;
}

bool methodTakesBody(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// The number of body bytes `request` sends.
std::int64_t bodyLength(const Request& request) {
  if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
    return stream->length;
  }
  if (const auto* bytes = std::get_if<std::string>(&request.body)) {
    return static_cast<std::int64_t>(bytes->size());
  }
  return 0;
}

void setMethodAndBody(CURL* easy, const Request& request, Transfer& t) {
  const std::string& method = request.method;
  if (const auto* stream = std::get_if<StreamBody>(&request.body)) {
    curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, onReadBody);
    curl_easy_setopt(easy, CURLOPT_READDATA, &t);
    curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, onSeekBody);
    curl_easy_setopt(easy, CURLOPT_SEEKDATA, &t);
    curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE,
                     static_cast<curl_off_t>(stream->length));
    if (method != "PUT") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return;
  }
  const auto* bytes = std::get_if<std::string>(&request.body);
  if (bytes != nullptr || methodTakesBody(method)) {
    // A POST, PUT or PATCH without a body still states a length of 0.
    static const std::string empty;
    const std::string& data = bytes != nullptr ? *bytes : empty;
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(data.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, data.c_str());
    if (method != "POST") {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    return;
  }
  if (method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
}

void setTransport(CURL* easy, std::chrono::milliseconds timeout,
                  bool longReply) {
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Without it, removing a handle whose name lookup is still running blocks
  // until the lookup ends.
  curl_easy_setopt(easy, CURLOPT_QUICK_EXIT, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // A fast log stream costs a few hundred reads, wake-ups and window
  // updates instead of tens of thousands.
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE,
                   longReply ? kLongReplyReadBytes : kReadBufferBytes);
  if (timeout.count() > 0) {
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(timeout.count()));
  }
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(connectTimeout().count()));
  // TLS is always verified (curl's default); curl itself ignores these two
  // variables.
  if (auto file = envValue("SSL_CERT_FILE")) {
    setTrustFile(easy, *file);
  }
  if (auto dir = envValue("SSL_CERT_DIR")) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, dir->c_str());
    curl_easy_setopt(easy, CURLOPT_PROXY_CAPATH, dir->c_str());
  }
  if (long options = systemTlsOptions(); options != 0) {
    curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, options);
    curl_easy_setopt(easy, CURLOPT_PROXY_SSL_OPTIONS, options);
  }
}

// The proxy of the transfer, always set: an empty one keeps curl from
// reading the environment by its own rules, which differ from ours (it
// takes "*" in no_proxy only as the whole list, and does not exempt
// loopback).
void setProxy(CURL* easy, const ProxyRoute& route) {
  curl_easy_setopt(easy, CURLOPT_PROXY, route.url.c_str());
  // The choice is made: curl's own list would only undo it.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  // The proxy's answer to CONNECT is not the reply.
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (route.url.empty()) {
    return;
  }
  // libcurl 7.88 loses HTTP/2 streams through a proxy tunnel once the
  // server ends the connection ("send: no filter connected"); HTTP/1.1
  // through proxies is what every proxy handles anyway.
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  if (route.systemCredentials) {
    // A proxy from the system settings may ask for the user's logon: the
    // empty name and password stand for the current user's credentials.
    curl_easy_setopt(easy, CURLOPT_PROXYAUTH,
                     CURLAUTH_NEGOTIATE | CURLAUTH_NTLM);
    curl_easy_setopt(easy, CURLOPT_PROXYUSERPWD, ":");
  }
}

// Replies read whole (API replies) may come compressed in any encoding curl
// can decode; they reach the caller decoded, so every size limit counts the
// decoded bytes. Streams are left as they are (a compressing server may hold
// back a piece the reader waits for), and so are uploads.
//
// Only gzip and deflate are offered, and only where curl can decode them
// (the Windows build's curl has no zlib: it offers none): a server may
// compress a large reply with brotli at its slowest level (cpp-httplib does
// for any client offering it; a 13 MB missing list then took minutes),
// costing far more than the bytes it saves.
void setReplyEncoding(CURL* easy, const Request& request, bool allowed) {
  static const bool zlib =
      (curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_LIBZ) != 0;
  if (zlib && allowed && !request.longReply &&
      !std::holds_alternative<StreamBody>(request.body)) {
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  }
}

} // namespace

struct Client::Impl {
  std::chrono::milliseconds timeout;
  Pool<Handle> handles{kMaxIdleHandles};

  Result<Response> run(const Context& ctx, const Request& request,
                       const detail::EasyTransfer::OnHead& onHead,
                       const detail::EasyTransfer::OnData& onData,
                       const std::function<void()>& onIdle,
                       bool wholeReply = false);
};

namespace {

// Drives the transfer until it ends or `ctx` is cancelled, calling `onIdle`
// (when set) before each wait. Returns curl's result, or nullopt after
// cancellation.
std::optional<CURLcode> drive(const Context& ctx, Handle& h,
                              const std::function<void()>& onIdle) {
  if (curl_multi_add_handle(h.multi, h.easy) != CURLM_OK) {
    return CURLE_FAILED_INIT;
  }
  std::optional<CURLcode> result;
  {
    // The wakeup is sticky: one sent before the poll below makes it return
    // at once, so no cancellation is missed between the check and the poll.
    auto wake = ctx.onCancel([multi = h.multi] { curl_multi_wakeup(multi); });
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(h.multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
        }
      }
      if (result || running == 0) {
        break;
      }
      if (ctx.done()) {
        break;
      }
      if (onIdle) {
        onIdle();
      }
      curl_multi_poll(h.multi, nullptr, 0, kPollMillis, nullptr);
    }
  }
  curl_multi_remove_handle(h.multi, h.easy);
  if (!result && !ctx.done()) {
    result = CURLE_RECV_ERROR; // ended without a result message
  }
  return result;
}

std::string causeText(CURLcode code, const char* errorText, const Transfer& t,
                      std::chrono::milliseconds timeout) {
  switch (code) {
  case CURLE_OPERATION_TIMEDOUT:
    if (timeout.count() > 0) {
      return t.headDelivered
                 ? "context deadline exceeded (Client.Timeout or context "
                   "cancellation while reading body)"
                 : "context deadline exceeded (Client.Timeout exceeded while "
                   "awaiting headers)";
    }
    break;
  case CURLE_PARTIAL_FILE:
    return "unexpected EOF";
  case CURLE_TOO_MANY_REDIRECTS:
    return fmt::format("stopped after {} redirects", kMaxRedirects);
  case CURLE_BAD_CONTENT_ENCODING:
  case CURLE_WRITE_ERROR: {
    // curl's decoder fails a compressed body that does not decode, trailing
    // bytes after it too, as a write that failed ("Failed writing received
    // data to disk/application"); a write refused by the reply's reader
    // leaves a message of curl's own, or a stop.
    const std::string* encoding = t.response.headers.get("Content-Encoding");
    if (encoding != nullptr && !t.stopped && !t.bodyError &&
        (code == CURLE_BAD_CONTENT_ENCODING || errorText[0] == '\0')) {
      std::string name = text::toLower(text::trimSpace(*encoding));
      if (name == "x-gzip") {
        name = "gzip";
      }
      if (name == "gzip" || name == "deflate") {
        return "reply body is not valid " + name;
      }
    }
    break;
  }
  default:
    break;
  }
  if (t.bodyError) {
    return t.bodyError->message();
  }
  return errorText[0] != '\0' ? std::string(trim(errorText))
                              : curl_easy_strerror(code);
}

// How far a failed transfer got in making its connection ready.
struct ConnectPhase {
  bool ready = false;  // tunnel and TLS done: the request could go
  long tunnelCode = 0; // the proxy's answer to CONNECT, 0 for none
};

ConnectPhase phaseOf(CURL* easy) {
  curl_off_t pretransfer = 0;
  ConnectPhase phase;
  curl_easy_getinfo(easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &phase.tunnelCode);
  phase.ready = pretransfer > 0;
  return phase;
}

// "30 s", or "250 ms" for a time that is no whole number of seconds.
std::string durationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000)
                               : fmt::format("{} ms", d.count());
}

// Whether a transfer that ended with `code` after `elapsed` ran out of the
// connect time (and not of the whole request's): its connection was not
// ready when the connect time was over.
bool connectTimedOut(CURLcode code, const ConnectPhase& phase,
                     std::chrono::milliseconds elapsed) {
  // curl's clock and ours differ by a little.
  constexpr std::chrono::milliseconds kSlack{100};
  return code == CURLE_OPERATION_TIMEDOUT && !phase.ready &&
         elapsed + kSlack >= connectTimeout();
}

// What a connection that timed out was waiting for. curl keeps no times of
// an unfinished connection, but its message names the step.
enum class ConnectStep { tcp, proxyTls, tunnel, tls };

// `proxyTls`: the proxy itself is reached over TLS (an https:// proxy).
// Its handshake comes before the tunnel; a TLS handshake that did not end
// before the proxy answered CONNECT was the proxy's.
ConnectStep stepOf(std::string_view curlText, bool proxied, bool proxyTls,
                   const ConnectPhase& phase, bool https) {
  if (proxied && curlText.find("CONNECT") != std::string_view::npos) {
    return ConnectStep::tunnel;
  }
  const bool tls = curlText.find("SSL") != std::string_view::npos ||
                   curlText.find("TLS") != std::string_view::npos;
  if (tls && proxyTls && phase.tunnelCode == 0) {
    return ConnectStep::proxyTls;
  }
  if (https && tls) {
    return ConnectStep::tls;
  }
  return ConnectStep::tcp;
}

std::string connectTimeoutText(ConnectStep step, const std::string& proxyAt,
                               const std::string& target) {
  std::string what;
  switch (step) {
  case ConnectStep::tcp:
    what = "no TCP connection to " + (proxyAt.empty() ? target : proxyAt);
    break;
  case ConnectStep::proxyTls:
    what = "no TLS handshake with the proxy";
    break;
  case ConnectStep::tunnel:
    what = "the proxy opened no tunnel to " + target;
    break;
  case ConnectStep::tls:
    what = "no TLS handshake with " + target;
    break;
  }
  return fmt::format("connect timed out after {}: {}",
                     durationText(connectTimeout()), what);
}

// Whether the proxy is what failed: it could not be found or reached, did
// not open the tunnel in time, or refused it (a 407 asking for credentials,
// a 403, a 502 ...).
bool proxyFailed(CURLcode code, const ConnectPhase& phase,
                 std::optional<ConnectStep> timedOut) {
  if (phase.tunnelCode >= 300) {
    return true;
  }
  if (timedOut) {
    return *timedOut != ConnectStep::tls;
  }
  switch (code) {
  case CURLE_COULDNT_RESOLVE_PROXY:
  case CURLE_COULDNT_CONNECT:
  case CURLE_PROXY:
    return true;
  default:
    return false;
  }
}

} // namespace

namespace detail {

bool connectionEnded(CURLcode code) {
  switch (code) {
  case CURLE_SEND_ERROR:
  case CURLE_RECV_ERROR:
  case CURLE_GOT_NOTHING:
  case CURLE_PARTIAL_FILE:
  case CURLE_HTTP2:
  case CURLE_HTTP2_STREAM:
  // libcurl 7.88 ends a request with this ("send: no filter connected")
  // when the connection it was given had just been shut down.
  case CURLE_FAILED_INIT:
    return true;
  default:
    return false;
  }
}

struct EasyTransfer::State {
  Transfer t;
  std::chrono::milliseconds timeout{0};
  ProxyRoute route;
  std::string target; // "host:port" of the request's URL
  bool https = false;
  std::chrono::steady_clock::time_point started;
  bool compressedReply = false;
  Slist headers;
  char errorText[CURL_ERROR_SIZE] = {};
};

EasyTransfer::EasyTransfer(const Request& request, const OnHead& onHead,
                           const OnData& onData)
    : state_(std::make_unique<State>()) {
  state_->t.request = &request;
  state_->t.onHead = &onHead;
  state_->t.onData = &onData;
}

EasyTransfer::~EasyTransfer() {
  if (easy_ != nullptr) {
    // The handle is used again later; nothing may point into this transfer.
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);
  }
}

// Built only for a failure: quoting the URL costs more than the rest of
// setting up a small request.
std::string EasyTransfer::context() const {
  return errorContext(*state_->t.request);
}

Error EasyTransfer::failure(std::string_view cause) const {
  return Error(context() + ": " + std::string(cause));
}

Status EasyTransfer::setUp(CURL* easy, std::chrono::milliseconds timeout,
                           const Context& ctx) {
  Transfer& t = state_->t;
  const Request& request = *t.request;
  if (!isToken(request.method)) {
    return fail("invalid method " + text::quote(request.method));
  }
  std::string scheme = schemeOf(request.url);
  const bool supported = scheme == "http" || scheme == "https";
  const Target target = targetOf(request.url);
  if (supported) {
    state_->route = routeFor(request.url, scheme, target.host);
  }
  if (auto why = refusal(request, state_->route.url); !why.empty()) {
    return fail(failure(why));
  }
  if (!supported) {
    return fail(failure("unsupported protocol scheme \"" + scheme + "\""));
  }
  state_->target = target.host + ":" + target.port;
  state_->https = scheme == "https";
  if (ctx.done()) {
    return fail(ctx.cause().wrap(context()));
  }
  easy_ = easy;
  state_->timeout = timeout;
  state_->started = std::chrono::steady_clock::now();
  // Reset clears the options only; the multi handle keeps the connections.
  curl_easy_reset(easy);
  state_->errorText[0] = '\0';
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, state_->errorText);
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  setTransport(easy, timeout, request.longReply);
  setProxy(easy, state_->route);
  setReplyEncoding(easy, request, state_->compressedReply);
  if (!idempotent(request.method)) {
    // curl sends a request once more on a new connection when a kept one
    // dies before any reply byte, although the service may have acted on it
    // already. On a connection of its own the request is never resent: the
    // dropped connection is the error.
    curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
  }
  state_->headers = headerList(request);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, state_->headers.get());
  setMethodAndBody(easy, request, t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBodyData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  return {};
}

Result<Response> EasyTransfer::finish(std::optional<CURLcode> code,
                                      const Context& ctx) {
  Transfer& t = state_->t;
  if (!code) {
    return fail(ctx.cause().wrap(context()));
  }
  if (*code == CURLE_OK || t.stopped) {
    if (!t.headDelivered) {
      // A reply that never looked final (a redirect curl did not follow).
      t.finalHead = true;
      deliverHead(t);
    }
    return std::move(t.response);
  }
  return fail(Error(context() + ": " + failureCause(*code),
                    std::make_shared<TransferFailure>(failureDetail(*code))));
}

void EasyTransfer::allowCompressedReply() { state_->compressedReply = true; }

bool EasyTransfer::headDelivered() const { return state_->t.headDelivered; }

bool EasyTransfer::refusedByProxy() const {
  return easy_ != nullptr && !state_->route.url.empty() &&
         phaseOf(easy_).tunnelCode >= 300;
}

TransferFailure EasyTransfer::failureDetail(CURLcode code) const {
  TransferFailure detail;
  if (easy_ == nullptr) {
    return detail;
  }
  detail.connectionEnded =
      connectionEnded(code) && !state_->t.bodyError && !refusedByProxy();
  curl_off_t uploaded = 0;
  curl_easy_getinfo(easy_, CURLINFO_SIZE_UPLOAD_T, &uploaded);
  long headerBytes = 0;
  curl_easy_getinfo(easy_, CURLINFO_REQUEST_SIZE, &headerBytes);
  detail.requestSent =
      headerBytes > 0 && uploaded >= bodyLength(*state_->t.request);
  return detail;
}

// curl's words for the failure, or ours where they say more, with the
// proxy's user information hidden and the proxy named when it failed.
std::string EasyTransfer::failureCause(CURLcode code) const {
  const ProxyRoute& route = state_->route;
  const ConnectPhase phase = phaseOf(easy_);
  const std::string proxyAt = route.url.empty() ? "" : proxyAddress(route.url);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - state_->started);
  std::optional<ConnectStep> timedOut;
  if (connectTimedOut(code, phase, elapsed)) {
    timedOut = stepOf(state_->errorText, !route.url.empty(),
                      schemeOf(route.url) == "https", phase, state_->https);
  }
  std::string cause =
      timedOut ? connectTimeoutText(*timedOut, proxyAt, state_->target)
               : causeText(code, state_->errorText, state_->t, state_->timeout);
  if (route.url.empty()) {
    return cause;
  }
  cause = withoutProxySecrets(cause, route.url);
  if (phase.tunnelCode == 407) {
    cause += ": the proxy asks for credentials";
  }
  if (proxyFailed(code, phase, timedOut)) {
    cause +=
        fmt::format(" (through the proxy {} from {})", proxyAt, route.source);
  }
  return cause;
}

} // namespace detail

Result<Response> Client::Impl::run(const Context& ctx, const Request& request,
                                   const detail::EasyTransfer::OnHead& onHead,
                                   const detail::EasyTransfer::OnData& onData,
                                   const std::function<void()>& onIdle,
                                   bool wholeReply) {
  auto h = handles.lend();
  Result<Response> outcome;
  {
    // Ends before the pair goes back to the pool, so that no other thread
    // sees it while the transfer still clears its options.
    detail::EasyTransfer transfer(request, onHead, onData);
    if (wholeReply) {
      transfer.allowCompressedReply();
    }
    if (!h->valid()) {
      h.discard();
      return fail(transfer.failure("cannot set up a transfer"));
    }
    if (auto ready = transfer.setUp(h->easy, timeout, ctx); !ready) {
      outcome = fail(ready.error());
    } else {
      outcome = transfer.finish(drive(ctx, *h, onIdle), ctx);
    }
  }
  return outcome;
}

Client::Client(std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  ensureGlobalInit();
  impl_->timeout = timeout;
}

Client::~Client() = default;

std::chrono::milliseconds Client::timeout() const { return impl_->timeout; }

Result<Response> Client::perform(const Context& ctx,
                                 const Request& request) const {
  return perform(ctx, request, [](const Response&) { return true; });
}

Result<Response>
Client::perform(const Context& ctx, const Request& request,
                const std::function<bool(const Response&)>& wantBody) const {
  return perform(ctx, request,
                 [&](const Response& head) {
                   return wantBody(head) ? BodyUse::hold : BodyUse::skip;
                 },
                 {});
}

Result<Response>
Client::perform(const Context& ctx, const Request& request,
                const std::function<BodyUse(const Response&)>& use,
                const std::function<bool(std::string_view)>& onPiece) const {
  const std::size_t limit = request.maxReplyBytes;
  std::string body;
  std::size_t read = 0;
  bool pass = false;
  bool tooLarge = false;
  std::function<bool(const Response&)> onHead = [&](const Response& head) {
    const BodyUse chosen = use(head);
    if (chosen == BodyUse::skip) {
      return false;
    }
    pass = chosen == BodyUse::pass;
    // The length of a compressed reply is that of its compressed bytes:
    // only the decoded bytes counted below tell.
    const auto length = head.headers.get("Content-Encoding") == nullptr
                            ? declaredLength(head)
                            : -1;
    tooLarge = length >= 0 && static_cast<std::uint64_t>(length) > limit;
    return !tooLarge;
  };
  std::function<bool(std::string_view)> onData = [&](std::string_view piece) {
    if (piece.size() > limit - read) {
      tooLarge = true;
      return false;
    }
    read += piece.size();
    if (pass) {
      return onPiece(piece);
    }
    body.append(piece);
    return true;
  };
  // The reply may come compressed; `onData` sees it decoded, so the limit
  // counts decoded bytes and a small reply that inflates past it is cut off
  // at the limit, never held whole.
  auto response = impl_->run(ctx, request, onHead, onData, {}, true);
  if (!response) {
    return response;
  }
  if (tooLarge) {
    return fail(Error(errorContext(request) + ": reply body larger than " +
                          replyLimitText(limit),
                      std::make_shared<ReplyTooLarge>(std::move(*response))));
  }
  response->body = std::move(body);
  return response;
}

std::string replyLimitText(std::size_t bytes) {
  constexpr std::size_t kMiB = 1024 * 1024;
  if (bytes % kMiB == 0) {
    return fmt::format("{} MiB", bytes / kMiB);
  }
  return fmt::format("{} bytes", bytes);
}

namespace {

// The parts of a URL that decide where a request goes and as whom.
struct Origin {
  std::string scheme, user, password, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> originOf(std::string_view url) {
  if (hasControl(url)) {
    return std::nullopt;
  }
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(),
                                                             curl_url_cleanup);
  // The flags curl itself parses a request's URL with.
  if (handle == nullptr ||
      curl_url_set(handle.get(), CURLUPART_URL, std::string(url).c_str(),
                   CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  auto part = [&](CURLUPart which, unsigned flags) {
    return urlPart(handle.get(), which, flags);
  };
  return Origin{lower(part(CURLUPART_SCHEME, 0)), part(CURLUPART_USER, 0),
                part(CURLUPART_PASSWORD, 0), lower(part(CURLUPART_HOST, 0)),
                part(CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

} // namespace

bool isSendable(std::string_view value) { return !hasControl(value); }

bool leavesOrigin(std::string_view base, std::string_view url) {
  const auto from = originOf(base);
  if (!from) {
    return false;
  }
  const auto to = originOf(url);
  return !to || *to != *from;
}

Result<Response>
Client::stream(const Context& ctx, const Request& request,
               const std::function<bool(const Response&)>& onHead,
               const std::function<bool(std::string_view)>& onData,
               const std::function<void()>& onIdle) const {
  return impl_->run(ctx, request, onHead, onData, onIdle);
}

} // namespace kmr::platform::http
