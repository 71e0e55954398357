// The API: projects, deployments, and the content-addressed storage behind
// them. Requests are checked as strictly as the service checks them, so a
// client that sends something slightly off hears about it here.
#include "emulator/http_util.h"
#include "emulator/ids.h"
#include "emulator/routes.h"

#include <charconv>
#include <chrono>
#include <fmt/format.h>

namespace kmr::emulator {
namespace {

using nlohmann::json;

// How long a signed upload URL stays valid.
constexpr std::chrono::minutes kUploadUrlLifetime{15};

// Members in the order of the service's record.
nlohmann::ordered_json deploymentJson(const DeploymentInfo& d) {
  return {{"id", d.id},
          {"short_id", d.shortId},
          {"target", d.target},
          {"status", d.status},
          {"url", d.url},
          {"project_id", d.projectId},
          {"created_at", d.createdMs}};
}

// Splits the path at each '/' and refuses empty, "." and ".." elements, as well as a lone "/" and
// a trailing slash. In "/a//b" the first element is "a"; the next search starts at index 3, finds
// a slash right there and yields an empty element, so the path fails.
bool validManifestPath(std::string_view path) {
  if (path.size() < 2 || path.front() != '/' || path.back() == '/') {
    return false;
  }
  std::size_t start = 1;
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    auto element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") {
      return false;
    }
    start = end + 1;
  }
  return true;
}

// The deployment request: exactly "target" and one of "files" or "source",
// the manifest mapping paths to {"h", "size", "type"}.
std::expected<DeployRequest, std::string> parseDeployRequest(const json& body) {
  DeployRequest request;
  for (const auto& [name, value] : body.items()) {
    if (name != "target" && name != "files" && name != "source") {
      return std::unexpected(fmt::format("unknown member \"{}\"", name));
    }
  }
  // Equal means both or neither. contains() is false on anything but an object, so such a body
  // leaves here at the latest and the lookups below work on an object.
  if (body.contains("files") == body.contains("source")) {
    return std::unexpected("give exactly one of \"files\" and \"source\"");
  }
  request.source = body.contains("source");
  auto target = body.find("target");
  if (target == body.end() || !target->is_string() ||
      (*target != "production" && *target != "preview")) {
    return std::unexpected("\"target\" must be \"production\" or \"preview\"");
  }
  request.target = target->get<std::string>();
  const json& manifest = body.at(request.source ? "source" : "files");
  if (!manifest.is_object() || manifest.empty()) {
    return std::unexpected("the manifest must be a non-empty object");
  }
  for (const auto& [path, entry] : manifest.items()) {
    if (!validManifestPath(path)) {
      return std::unexpected(
          fmt::format("bad manifest path {}", json(path).dump()));
    }
    // Three members that include these three leave no room for another. The tests also guard the
    // [] below, which is undefined for a missing key on a const json.
    if (!entry.is_object() || entry.size() != 3 || !entry.contains("h") ||
        !entry.contains("size") || !entry.contains("type")) {
      return std::unexpected(fmt::format(
          "{}: an entry has exactly \"h\", \"size\" and \"type\"", path));
    }
    const json& hash = entry["h"];
    const json& size = entry["size"];
    const json& type = entry["type"];
    if (!hash.is_string() || !isContentHash(hash.get<std::string>())) {
      return std::unexpected(fmt::format("{}: bad hash {}", path, hash.dump()));
    }
    // A number with a fraction part is no integer to the library, so 1.0 is refused.
    // 9223372036854775808 is stored unsigned and turns negative when converted to int64, so it is
    // refused too.
    if (!size.is_number_integer() || size.get<std::int64_t>() < 0) {
      return std::unexpected(fmt::format("{}: bad size {}", path, size.dump()));
    }
    if (!type.is_string()) {
      return std::unexpected(fmt::format("{}: bad type {}", path, type.dump()));
    }
    request.manifest[path] = {hash.get<std::string>(), size.get<std::int64_t>(),
                              type.get<std::string>()};
  }
  return request;
}

} // namespace

void Routes::installApi(httplib::Server& api) {
  // Makes a handler from a member function that runs only with an issued key; otherwise
  // authorized() has already written the 401. The check runs inside `serve`, so a refused request
  // is journaled as well.
  auto keyed = [this](auto method) {
    return [this, method](const httplib::Request& req, httplib::Response& res) {
      if (authorized(req, res)) {
        (this->*method)(req, res);
      }
    };
  };
  on(api, "api", "POST", "/v1/projects", keyed(&Routes::createProject));
  on(api, "api", "GET", R"(/v1/projects/([^/]+)/deployments)",
     keyed(&Routes::listDeployments));
  on(api, "api", "POST", R"(/v1/projects/([^/]+)/deployments)",
     keyed(&Routes::createDeployment));
  on(api, "api", "POST", R"(/v1/deployments/([^/]+)/promote)",
     keyed(&Routes::promote));
  on(api, "api", "POST", "/v1/files/missing", keyed(&Routes::missingFiles));
  on(api, "api", "POST", "/v1/files/upload-urls", keyed(&Routes::uploadUrls));
  // Written out because putFile takes a third argument, which `keyed` does not pass; as an Upload
  // route it counts as in flight while the body arrives.
  on(
      api, "api", "PUT", R"(/v1/files/([^/]+))",
      [this](const httplib::Request& req, httplib::Response& res) {
        if (authorized(req, res)) {
          putFile(req, res, false);
        }
      },
      Kind::Upload);
}

void Routes::createProject(const httplib::Request& req,
                           httplib::Response& res) {
  auto body = jsonBody(req, res);
  if (!body) {
    return;
  }
  auto name = body->find("name");
  // The type test comes before get<std::string>, which throws on any other type.
  if (name == body->end() || !name->is_string() ||
      name->get<std::string>().empty()) {
    replyError(res, 400, "\"name\" must be a non-empty string");
    return;
  }
  auto project = c_.service.CreateProject(name->get<std::string>());
  if (!project) {
    replyFailure(res, project.error());
    return;
  }
  replyRecord(res, 201,
              nlohmann::ordered_json{{"id", project->id},
                                     {"slug", project->slug},
                                     {"name", project->name}});
}

void Routes::listDeployments(const httplib::Request& req,
                             httplib::Response& res) {
  auto list = c_.service.ListDeployments(req.matches[1].str());
  if (!list) {
    replyFailure(res, list.error());
    return;
  }
  auto out = nlohmann::ordered_json::array();
  for (const auto& d : *list) {
    out.push_back(deploymentJson(d));
  }
  replyRecord(res, 200, out);
}

void Routes::createDeployment(const httplib::Request& req,
                              httplib::Response& res) {
  auto body = jsonBody(req, res);
  if (!body) {
    return;
  }
  // Validation comes ahead of the scripted faults: a malformed request gets its 400 and neither
  // MissingOnCreate nor FailBuild is asked.
  auto request = parseDeployRequest(*body);
  if (!request) {
    replyError(res, 400, request.error());
    return;
  }
  if (auto missing = c_.faults.MissingOnCreate()) {
    replyError(res, 422,
               fmt::format("storage lacks {} contents of the manifest",
                           missing->size()),
               *missing);
    return;
  }
  // Asked just for source deployments, since && stops at a false left side. It has to be read
  // here, before the request is moved into CreateDeployment.
  bool failBuild = request->source && c_.faults.FailBuild();
  auto created = c_.service.CreateDeployment(req.matches[1].str(),
                                             std::move(*request), failBuild);
  if (!created) {
    replyFailure(res, created.error());
    return;
  }
  replyRecord(res, 201, deploymentJson(*created));
}

void Routes::promote(const httplib::Request& req, httplib::Response& res) {
  auto promoted = c_.service.Promote(req.matches[1].str());
  if (!promoted) {
    replyFailure(res, promoted.error());
    return;
  }
  replyRecord(res, 200, deploymentJson(*promoted));
}

void Routes::missingFiles(const httplib::Request& req, httplib::Response& res) {
  auto body = jsonBody(req, res);
  // hashList is skipped when the body failed, so no second error reply is written over the first.
  auto hashes = body ? hashList(*body, "hashes", res) : std::nullopt;
  if (!hashes) {
    return;
  }
  // Hashes are reported in the order of the parsed list; an empty array tells the client that
  // storage has them all.
  auto missing = json::array();
  for (const auto& hash : *hashes) {
    if (!c_.service.Blobs().Has(hash)) {
      missing.push_back(hash);
    }
  }
  replyJson(res, 200, {{"missing", missing}});
}

void Routes::uploadUrls(const httplib::Request& req, httplib::Response& res) {
  auto body = jsonBody(req, res);
  auto hashes = body ? hashList(*body, "hashes", res) : std::nullopt;
  if (!hashes) {
    return;
  }
  // One expiry, in whole seconds since the epoch, is shared by all URLs of the reply: a request at
  // second 1000 gives 1000 + 15 * 60 = 1900.
  auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                     (std::chrono::system_clock::now() + kUploadUrlLifetime)
                         .time_since_epoch())
                     .count();
  auto urls = json::object();
  for (const auto& hash : *hashes) {
    if (c_.faults.OmitUploadUrl(hash)) {
      continue;
    }
    // Without an upload listener the URL is relative and leads to the keyed PUT route; with one,
    // the signature takes the place of the API key.
    std::string url = "/v1/files/" + hash;
    if (!c_.uploadsUrl.empty()) {
      // putFile rebuilds this exact text (hash, line feed, decimal seconds) to check the
      // signature, so both places must change together.
      auto signature =
          hmacHex(c_.signingKey, fmt::format("{}\n{}", hash, expires));
      url = fmt::format("{}/upload/{}?expires={}&signature={}", c_.uploadsUrl,
                        hash, expires, signature);
    }
    urls[hash] = {{"url", url}};
  }
  replyJson(res, 200, {{"urls", urls}});
}

// Both upload routes end here; signedUrl says whether the request was admitted by an API key,
// checked by the caller, or must prove itself by its signature. Contents reach storage only after
// length and hash agree with what was announced.
void Routes::putFile(const httplib::Request& req, httplib::Response& res,
                     bool signedUrl) {
  std::string hash = req.matches[1];
  if (!isContentHash(hash)) {
    replyError(res, 400, "bad hash in the upload path");
    return;
  }
  if (signedUrl) {
    auto expires = req.get_param_value("expires");
    // Covers the expiry as received, so a changed time fails here before it is parsed.
    auto expected = hmacHex(c_.signingKey, hash + "\n" + expires);
    if (!sameSecret(req.get_param_value("signature"), expected)) {
      replyError(res, 403, "the upload URL's signature does not match");
      return;
    }
    auto now = std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
    // Stays 0 when the text does not start with a number or is too large, which counts as expired.
    // A URL still works in the very second it names.
    std::int64_t until = 0;
    std::from_chars(expires.data(), expires.data() + expires.size(), until);
    if (until < now) {
      replyError(res, 403, "the upload URL has expired");
      return;
    }
  }
  // A chunked body without this header has been read by now but is refused.
  if (!req.has_header("Content-Length")) {
    replyError(res, 400, "an upload needs a Content-Length");
    return;
  }
  if (req.get_header_value("Content-Length") !=
      std::to_string(req.body.size())) {
    replyError(res, 400, "the body's length differs from its Content-Length");
    return;
  }
  // The hash is the storage key, so contents are kept only under their own SHA-256.
  if (sha256Hex(req.body) != hash) {
    replyError(res, 400,
               fmt::format("the body's SHA-256 is {}, not {}",
                           sha256Hex(req.body), hash));
    return;
  }
  auto size = static_cast<std::int64_t>(req.body.size());
  if (!c_.service.Blobs().Put(hash, req.body)) {
    replyError(res, 500, "storage could not keep the contents");
    return;
  }
  replyJson(res, 200, {{"h", hash}, {"size", size}});
}

} // namespace kmr::emulator
