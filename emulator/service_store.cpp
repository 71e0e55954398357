// The data directory: "state.json" holds projects and deployments (with
// their manifests and build logs), "blobs/" the stored contents. The state
// file is rewritten whole, through a rename, after every change; it is small
// for a test peer.
#include "emulator/files.h"
#include "emulator/service.h"

#include <cstdio>
#include <nlohmann/json.hpp>

namespace kmr::emulator {
namespace {

using nlohmann::json;

// Starting from an object, not a default null, makes an empty manifest come out as {}. The three
// short keys are the ones manifestFromJson looks up with at(), so both must change together.
json manifestToJson(const Manifest& manifest) {
  json out = json::object();
  for (const auto& [path, entry] : manifest) {
    out[path] = {{"h", entry.hash}, {"size", entry.size}, {"type", entry.type}};
  }
  return out;
}

// A missing key or a wrong type throws json::exception from at() or get(). Nothing is caught here:
// the handler in loadLocked turns it into an error text.
Manifest manifestFromJson(const json& in) {
  Manifest manifest;
  for (const auto& [path, entry] : in.items()) {
    manifest[path] = {entry.at("h").get<std::string>(),
                      entry.at("size").get<std::int64_t>(),
                      entry.at("type").get<std::string>()};
  }
  return manifest;
}

} // namespace

// The caller must hold mu_, as Load does. An empty dataDir means the state lives in memory only,
// so nothing is written.
void Service::saveLocked() const {
  if (config_.dataDir.empty()) {
    return;
  }
  json projects = json::array();
  for (const auto& [id, p] : projects_) {
    projects.push_back({{"id", id},
                        {"slug", p.info.slug},
                        {"name", p.info.name},
                        {"production", p.production},
                        {"deployments", p.deployments}});
  }
  json deployments = json::array();
  for (const auto& [id, d] : deployments_) {
    json events = json::array();
    for (const auto& e : d.events) {
      events.push_back({{"name", e.name}, {"id", e.id}, {"data", e.data}});
    }
    // The url is left out because loadLocked rebuilds it from the base URL of the current run.
    // Each event's data is already JSON text and is stored as a plain string, not as a nested
    // object.
    deployments.push_back({{"id", id},
                           {"short_id", d.info.shortId},
                           {"project_id", d.info.projectId},
                           {"target", d.info.target},
                           {"status", d.info.status},
                           {"created_ms", d.info.createdMs},
                           {"source", d.source},
                           {"ready_ms", d.readyMs},
                           {"next_log_id", d.nextLogId},
                           {"manifest", manifestToJson(d.manifest)},
                           {"events", events}});
  }
  json doc{{"projects", projects}, {"deployments", deployments}};
  // With the replace handler, text that is not valid UTF-8, in a build log line for instance, is
  // written with replacement characters. The default handler would throw in the middle of a save.
  auto saved = writeFileAtomically(
      config_.dataDir / "state.json",
      doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  // A failed save is only printed. The change stays in memory, and the next save writes the whole
  // state again.
  if (!saved) {
    std::fprintf(stderr, "kelmora-emulator: saving state: %s\n",
                 saved.error().c_str());
  }
}

std::expected<void, std::string> Service::Load() {
  if (config_.dataDir.empty()) {
    return {};
  }
  std::error_code ec;
  // This makes dataDir itself as well, and directories that already exist are no error.
  std::filesystem::create_directories(config_.dataDir / "blobs", ec);
  if (ec) {
    return std::unexpected(config_.dataDir.string() + ": " + ec.message());
  }
  auto text = readFile(config_.dataDir / "state.json");
  if (!text) {
    return {}; // a fresh directory
  }
  std::lock_guard lock(mu_);
  // On an error the function returns before saveLocked, so the damaged file is left on disk as it
  // was.
  auto loaded = loadLocked(*text);
  if (!loaded) {
    return std::unexpected((config_.dataDir / "state.json").string() + ": " +
                           loaded.error());
  }
  // loadLocked may have turned interrupted builds into failed ones. Saving now puts that on disk;
  // otherwise the next start would find them still queued or building.
  saveLocked();
  return {};
}

// Parsing without exceptions gives a discarded value for bad text, so the is_object test catches
// both broken JSON and valid JSON of another kind. The indexes bySlug_ and byShortId_ are not in
// the file and are refilled here.
std::expected<void, std::string> Service::loadLocked(const std::string& text) {
  auto doc = json::parse(text, nullptr, false);
  if (!doc.is_object()) {
    return std::unexpected("not a state file");
  }
  // The file is our own; a member of the wrong type means it was damaged.
  try {
    for (const auto& p : doc.at("projects")) {
      Project project;
      project.info = {p.at("id").get<std::string>(),
                      p.at("slug").get<std::string>(),
                      p.at("name").get<std::string>()};
      project.production = p.at("production").get<std::string>();
      project.deployments = p.at("deployments").get<std::vector<std::string>>();
      // This must come before the next line, which moves the project away. There the id is still
      // intact as the key, since the move happens only in the assignment itself.
      bySlug_[project.info.slug] = project.info.id;
      projects_[project.info.id] = std::move(project);
    }
    for (const auto& j : doc.at("deployments")) {
      Deployment d;
      d.info.id = j.at("id").get<std::string>();
      d.info.shortId = j.at("short_id").get<std::string>();
      d.info.projectId = j.at("project_id").get<std::string>();
      d.info.target = j.at("target").get<std::string>();
      d.info.status = j.at("status").get<std::string>();
      d.info.createdMs = j.at("created_ms").get<std::int64_t>();
      d.info.url = config_.baseUrl + "/d/" + d.info.shortId + "/";
      d.source = j.at("source").get<bool>();
      d.readyMs = j.at("ready_ms").get<std::int64_t>();
      d.nextLogId = j.at("next_log_id").get<std::int64_t>();
      d.manifest = manifestFromJson(j.at("manifest"));
      for (const auto& e : j.at("events")) {
        d.events.push_back({e.at("name").get<std::string>(),
                            e.at("id").get<std::int64_t>(),
                            e.at("data").get<std::string>()});
      }
      // No build survives a restart, so one stored as unfinished is closed here: an error line,
      // the failed status, then the "end" event that tells a reader the log is complete. The
      // stored events are already loaded, so these follow them.
      if (d.info.status == "queued" || d.info.status == "building") {
        logLocked(d, "stderr", "Error: the build was cut short by a restart");
        statusLocked(d, "failed");
        // The id 0 is never compared with a reader's position, because BuildLogStart looks at the
        // ids of "log" events only.
        d.events.push_back({"end", 0, json{{"status", "failed"}}.dump()});
      }
      byShortId_[d.info.shortId] = d.info.id;
      deployments_[d.info.id] = std::move(d);
    }
  } catch (const json::exception& e) {
    return std::unexpected(e.what());
  }
  return {};
}

} // namespace kmr::emulator
