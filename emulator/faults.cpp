/*
 * Turns JSON descriptions into armed faults and hands them out to the request handling, one use at
 * a time. Add runs each description through parse and appends the results to `faults_`. The query
 * methods each go through take, which finds the first armed fault that fits, counts down its uses
 * and removes it when they run out. `mu_` guards the list, and parsing happens before it is
 * locked. Asking is therefore not free of effect: a query that finds a fault spends a use of it.
 */
#include "emulator/faults.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

namespace kmr::emulator {
namespace {

using nlohmann::json;

// Gives nothing both for an absent member and for one of another type, so "2" and 2.0 are refused
// like a missing value. Callers with an optional member test contains() first to tell the two
// apart.
std::optional<std::int64_t> integerMember(const json& description,
                                          const char* name) {
  auto it = description.find(name);
  if (it == description.end() || !it->is_number_integer()) {
    return std::nullopt;
  }
  return it->get<std::int64_t>();
}

std::optional<std::string> stringMember(const json& description,
                                        const char* name) {
  auto it = description.find(name);
  if (it == description.end() || !it->is_string()) {
    return std::nullopt;
  }
  return it->get<std::string>();
}

} // namespace

std::expected<Faults::Fault, std::string>
Faults::parse(const json& description) {
  // For each kind, the members it takes besides the common ones. A new kind needs an entry here, a
  // case in the switch below and its name in the error message.
  static const std::map<std::string_view,
                        std::pair<Kind, std::set<std::string>>>
      kKinds = {
          {"status", {Kind::Status, {"status", "error", "body"}}},
          {"delay", {Kind::Delay, {"ms"}}},
          {"hang", {Kind::Hang, {}}},
          {"drop_stream", {Kind::DropStream, {"after"}}},
          {"missing_on_create", {Kind::MissingOnCreate, {"hashes"}}},
          {"omit_upload_url", {Kind::OmitUploadUrl, {"hash"}}},
          {"fail_build", {Kind::FailBuild, {}}},
      };
  if (!description.is_object()) {
    return std::unexpected("a fault is a JSON object");
  }
  auto kindName = stringMember(description, "kind");
  auto kind = kindName ? kKinds.find(*kindName) : kKinds.end();
  // Reached for a missing kind, one that is not a string and an unknown name alike.
  if (kind == kKinds.end()) {
    return std::unexpected("\"kind\" must be one of status, delay, hang, "
                           "drop_stream, missing_on_create, omit_upload_url, "
                           "fail_build");
  }
  // Comes before the checks of the values, so a misspelt member is named as such:
  // {"kind":"delay","millis":5} complains about "millis" and not about the absent "ms".
  for (const auto& [name, value] : description.items()) {
    static const std::set<std::string> kCommon = {"kind", "method", "path",
                                                  "count"};
    if (!kCommon.contains(name) && !kind->second.second.contains(name)) {
      return std::unexpected("unknown member \"" + name + "\" for " +
                             *kindName);
    }
  }
  Fault fault;
  fault.kind = kind->second.first;
  fault.description = description;
  if (description.contains("method")) {
    auto method = stringMember(description, "method");
    if (!method) {
      return std::unexpected("\"method\" must be a string");
    }
    // ForRequest compares methods exactly, so "get" has to become "GET" here. The unsigned char
    // matters because toupper() is undefined for negative values.
    std::transform(method->begin(), method->end(), method->begin(),
                   [](unsigned char c) { return std::toupper(c); });
    fault.method = *method;
  }
  if (description.contains("path")) {
    auto path = stringMember(description, "path");
    if (!path) {
      return std::unexpected("\"path\" must be a string");
    }
    fault.path = *path;
  }
  if (description.contains("count")) {
    auto count = integerMember(description, "count");
    if (!count || *count < 0) {
      return std::unexpected("\"count\" must be an integer of 0 or more");
    }
    // A count of 0 means no limit and is held as an empty optional, which take never counts down.
    // A count of 2 is held as 2.
    fault.remaining = *count == 0 ? std::nullopt : count;
  }
  switch (fault.kind) {
  case Kind::Status: {
    auto status = integerMember(description, "status");
    if (!status || *status < 200 || *status > 599) {
      return std::unexpected("\"status\" must be an integer from 200 to 599");
    }
    fault.reply.status = static_cast<int>(*status);
    if (description.contains("error") && !stringMember(description, "error")) {
      return std::unexpected("\"error\" must be a string");
    }
    fault.reply.error = stringMember(description, "error").value_or("");
    if (description.contains("body") && !stringMember(description, "body")) {
      return std::unexpected("\"body\" must be a string");
    }
    // Stays empty when no body is given, which keeps "no body" apart from a body of "".
    fault.reply.body = stringMember(description, "body");
    break;
  }
  case Kind::Delay: {
    auto ms = integerMember(description, "ms");
    if (!ms || *ms < 0) {
      return std::unexpected("\"ms\" must be an integer of 0 or more");
    }
    fault.delay = std::chrono::milliseconds(*ms);
    break;
  }
  case Kind::DropStream: {
    auto after = integerMember(description, "after");
    if (!after || *after < 0) {
      return std::unexpected("\"after\" must be an integer of 0 or more");
    }
    fault.after = *after;
    break;
  }
  case Kind::MissingOnCreate: {
    auto it = description.find("hashes");
    // An empty array passes, since all_of is true for no elements.
    if (it == description.end() || !it->is_array() ||
        !std::all_of(it->begin(), it->end(),
                     [](const json& h) { return h.is_string(); })) {
      return std::unexpected("\"hashes\" must be an array of strings");
    }
    fault.hashes = it->get<std::vector<std::string>>();
    break;
  }
  case Kind::OmitUploadUrl: {
    auto hash = stringMember(description, "hash");
    if (!hash) {
      return std::unexpected("\"hash\" must be a string");
    }
    // Exactly one element, which OmitUploadUrl relies on when it calls front().
    fault.hashes = {*hash};
    break;
  }
  case Kind::Hang:
  case Kind::FailBuild:
    break;
  }
  return fault;
}

std::expected<void, std::string> Faults::Add(const json& description) {
  // Collects the parsed faults here first, so an error in the second of three leaves `faults_` as
  // it was.
  std::vector<Fault> added;
  if (description.is_array()) {
    for (const auto& one : description) {
      auto fault = parse(one);
      if (!fault) {
        return std::unexpected(fault.error());
      }
      added.push_back(std::move(*fault));
    }
  } else {
    auto fault = parse(description);
    if (!fault) {
      return std::unexpected(fault.error());
    }
    added.push_back(std::move(*fault));
  }
  std::lock_guard lock(mu_);
  faults_.insert(faults_.end(), added.begin(), added.end());
  return {};
}

void Faults::Reset() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

json Faults::ToJson() const {
  std::lock_guard lock(mu_);
  auto list = json::array();
  for (const auto& fault : faults_) {
    auto entry = fault.description;
    // Shows 0 for a fault without a limit, as "count" does. It cannot mean a used-up fault,
    // because take removes those.
    entry["remaining"] = fault.remaining ? json(*fault.remaining) : json(0);
    list.push_back(entry);
  }
  return {{"faults", list}};
}

template <typename Match>
std::optional<Faults::Fault> Faults::take(Kind kind, Match match) {
  // Held over both the search and the countdown, so two requests at once cannot both get the last
  // use.
  std::lock_guard lock(mu_);
  auto it = std::find_if(faults_.begin(), faults_.end(), [&](const Fault& f) {
    return f.kind == kind && match(f);
  });
  if (it == faults_.end()) {
    return std::nullopt;
  }
  // Copied before the erase below, which would leave the iterator invalid.
  Fault fault = *it;
  // With 2 left, the first call leaves 1 and the second reaches 0 and erases the fault. Without a
  // limit the condition stops at the empty optional and the fault stays.
  if (it->remaining && --*it->remaining == 0) {
    faults_.erase(it);
  }
  return fault;
}

RequestFaults Faults::ForRequest(std::string_view method,
                                 std::string_view path) {
  // An empty method fits every request, and the path is a prefix: "/v1/projects" also fits
  // "/v1/projects/p/deployments". An empty path fits all.
  auto matches = [&](const Fault& f) {
    return (f.method.empty() || f.method == method) && path.starts_with(f.path);
  };
  RequestFaults result;
  // The three kinds are taken independently, so one request can spend a hang, a delay and a status
  // fault together, but no more than one of each.
  result.hang = take(Kind::Hang, matches).has_value();
  if (auto delay = take(Kind::Delay, matches)) {
    result.delay = delay->delay;
  }
  if (auto status = take(Kind::Status, matches)) {
    result.reply = status->reply;
  }
  return result;
}

std::optional<std::int64_t> Faults::StreamDrop(std::string_view path) {
  // Only the path decides here; a method in the description is not looked at.
  auto fault = take(Kind::DropStream,
                    [&](const Fault& f) { return path.starts_with(f.path); });
  return fault ? std::optional(fault->after) : std::nullopt;
}

std::optional<std::vector<std::string>> Faults::MissingOnCreate() {
  auto fault = take(Kind::MissingOnCreate, [](const Fault&) { return true; });
  // An empty list still differs from no result: the first means a fault was taken, the second that
  // none was armed.
  return fault ? std::optional(fault->hashes) : std::nullopt;
}

bool Faults::OmitUploadUrl(std::string_view hash) {
  // The hash is part of the match, so asking about another hash leaves the fault and its count
  // untouched.
  return take(Kind::OmitUploadUrl,
              [&](const Fault& f) { return f.hashes.front() == hash; })
      .has_value();
}

bool Faults::FailBuild() {
  return take(Kind::FailBuild, [](const Fault&) { return true; }).has_value();
}

} // namespace kmr::emulator
