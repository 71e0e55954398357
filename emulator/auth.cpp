/*
 * Keeps the state of the sign-in: device codes, digests of unspent access tokens and digests of
 * API keys, all under one mutex. StartDevice issues a code, Decide settles it unless it was
 * approved at issue, PollToken turns an approved code into a token, and CreateKey spends that
 * token on a key. Only the keys reach the disk, and each save writes the whole map, so Load
 * belongs before the first new key. The private helpers expect the caller to hold the mutex, which
 * is not recursive.
 */
#include "emulator/auth.h"

#include "emulator/files.h"
#include "emulator/ids.h"

#include <cctype>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace kmr::emulator {
namespace {

constexpr std::chrono::seconds kExpiresIn{600};
constexpr std::chrono::seconds kInterval{1};
constexpr std::chrono::seconds kSlowDownStep{5};
// A client that waits the whole interval still reaches us a little early by
// its own clock now and then; polls within this margin are not "too fast".
constexpr std::chrono::milliseconds kPollSlack{50};

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

} // namespace

Auth::Auth(SteadyNow now, bool autoApprove, std::filesystem::path keysFile)
    : now_(std::move(now)), autoApprove_(autoApprove),
      keysFile_(std::move(keysFile)) {}

std::expected<void, std::string> Auth::Load() {
  if (keysFile_.empty()) {
    return {};
  }
  auto text = readFile(keysFile_);
  if (!text) {
    return {}; // no keys issued yet
  }
  // Parsing without exceptions turns malformed text into a value that is no object, so the next
  // test catches it too.
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object() || !doc.contains("keys") || !doc["keys"].is_object()) {
    return std::unexpected(keysFile_.string() + ": not a keys file");
  }
  std::lock_guard lock(mu_);
  for (const auto& [digest, name] : doc["keys"].items()) {
    if (name.is_string()) {
      keys_[digest] = name.get<std::string>();
    }
  }
  return {};
}

DeviceGrant Auth::StartDevice() {
  std::lock_guard lock(mu_);
  std::string userCode;
  // Codes are never removed, so a new one must also differ from spent and expired ones, or a
  // lookup could find the old entry.
  do {
    userCode = newUserCode();
  } while (findByUserCode(userCode) != nullptr);
  auto deviceCode = randomHex(20);
  auto issued = now_();
  // The issue time counts as the last poll, so the first poll has to wait an interval too.
  Code code{userCode, issued + kExpiresIn, issued, kInterval,
            autoApprove_ ? CodeState::Approved : CodeState::Pending};
  codes_.emplace(deviceCode, code);
  return {deviceCode, userCode, kExpiresIn, kInterval};
}

std::expected<std::string, std::string>
Auth::PollToken(std::string_view deviceCode) {
  std::lock_guard lock(mu_);
  auto it = codes_.find(std::string(deviceCode));
  if (it == codes_.end() || it->second.state == CodeState::Spent) {
    return std::unexpected("invalid_grant");
  }
  Code& code = it->second;
  auto now = now_();
  if (now > code.expiresAt) {
    return std::unexpected("expired_token");
  }
  // With an interval of 1 s, a poll after 960 ms passes (1010 is not below 1000), while one after
  // 900 ms is refused and raises the interval to 6 s. The refused poll also restarts the wait.
  bool tooFast = now - code.lastPoll + kPollSlack < code.interval;
  code.lastPoll = now;
  if (tooFast) {
    code.interval += kSlowDownStep;
    return std::unexpected("slow_down");
  }
  switch (code.state) {
  case CodeState::Pending:
    return std::unexpected("authorization_pending");
  case CodeState::Denied:
    return std::unexpected("access_denied");
  case CodeState::Spent:
    return std::unexpected("invalid_grant");
  case CodeState::Approved:
    break;
  }
  // Marked under the same lock as the check, so two polls cannot both get a token.
  code.state = CodeState::Spent;
  auto token = randomHex(24);
  tokens_.insert(sha256Hex(token));
  return token;
}

Auth::Code* Auth::findByUserCode(std::string_view userCode) {
  auto wanted = upper(userCode);
  for (auto& [deviceCode, code] : codes_) {
    if (code.userCode == wanted) {
      return &code;
    }
  }
  return nullptr;
}

bool Auth::Decide(std::string_view userCode, bool approve) {
  std::lock_guard lock(mu_);
  Code* code = findByUserCode(userCode);
  // A decision is final: a denied code cannot be approved later.
  if (code == nullptr || code->state != CodeState::Pending ||
      now_() > code->expiresAt) {
    return false;
  }
  code->state = approve ? CodeState::Approved : CodeState::Denied;
  return true;
}

bool Auth::Expire(std::string_view userCode) {
  std::lock_guard lock(mu_);
  Code* code = findByUserCode(userCode);
  if (code == nullptr) {
    return false;
  }
  // Expiry is tested with a strict comparison, so the present moment itself would still count as
  // valid.
  code->expiresAt = now_() - std::chrono::seconds(1);
  return true;
}

bool Auth::IsPending(std::string_view userCode) {
  std::lock_guard lock(mu_);
  Code* code = findByUserCode(userCode);
  return code != nullptr && code->state == CodeState::Pending &&
         now_() <= code->expiresAt;
}

std::optional<std::string> Auth::CreateKey(std::string_view accessToken,
                                           std::string_view name) {
  std::lock_guard lock(mu_);
  if (tokens_.erase(sha256Hex(accessToken)) == 0) {
    return std::nullopt;
  }
  return addKeyLocked(name);
}

std::string Auth::IssueKey(std::string_view name) {
  std::lock_guard lock(mu_);
  return addKeyLocked(name);
}

bool Auth::CheckKey(std::string_view key) {
  std::lock_guard lock(mu_);
  return keys_.contains(sha256Hex(key));
}

std::string Auth::addKeyLocked(std::string_view name) {
  auto key = "kmr_" + randomHex(20);
  keys_[sha256Hex(key)] = std::string(name);
  // A failed save is only reported: the key is still returned and works while this object lives.
  saveLocked();
  return key;
}

void Auth::saveLocked() const {
  if (keysFile_.empty()) {
    return;
  }
  nlohmann::json doc{{"keys", keys_}};
  if (auto saved = writeFileAtomically(
          keysFile_,
          doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace),
          true);
      !saved) {
    std::fprintf(stderr, "kelmora-emulator: saving keys: %s\n",
                 saved.error().c_str());
  }
}

} // namespace kmr::emulator
