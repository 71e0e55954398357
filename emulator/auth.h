#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

// The sign-in side of the dashboard: device codes, the access tokens they turn
// into, and the API keys that an access token buys.
namespace kmr::emulator {

using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// What the device code endpoint hands out.
struct DeviceGrant {
  std::string deviceCode;
  std::string userCode;
  std::chrono::seconds expiresIn;
  std::chrono::seconds interval;
};

class Auth {
public:
  // `now` is the clock of expiry and polling speed; with `autoApprove` every
  // code is approved as it is issued. Keys are kept in `keysFile` (as
  // SHA-256 digests only) when it is not empty.
  Auth(SteadyNow now, bool autoApprove, std::filesystem::path keysFile);

  // Reads the keys file when there is one; fails with a readable reason.
  std::expected<void, std::string> Load();

  DeviceGrant StartDevice();

  // The token endpoint: an access token, or the error word of the reply
  // ("authorization_pending", "slow_down", "access_denied", "expired_token",
  // "invalid_grant"). Polling faster than the interval answers "slow_down"
  // and lengthens the interval by five seconds, as the device grant asks.
  std::expected<std::string, std::string>
  PollToken(std::string_view deviceCode);

  // Approves or denies the pending code `userCode` (letter case ignored);
  // false when no pending, unexpired code has that value.
  bool Decide(std::string_view userCode, bool approve);
  // Makes `userCode` expire at once; false when unknown.
  bool Expire(std::string_view userCode);
  // True when `userCode` names a code still waiting for a decision.
  bool IsPending(std::string_view userCode);

  // Spends `accessToken` (once) on a new API key named `name`; nothing when
  // the token is unknown or already spent.
  std::optional<std::string> CreateKey(std::string_view accessToken,
                                       std::string_view name);
  // A new API key without a sign-in (test control).
  std::string IssueKey(std::string_view name);
  bool CheckKey(std::string_view key);

private:
  enum class CodeState { Pending, Approved, Denied, Spent };
  struct Code {
    std::string userCode;
    std::chrono::steady_clock::time_point expiresAt;
    std::chrono::steady_clock::time_point lastPoll;
    std::chrono::seconds interval;
    CodeState state = CodeState::Pending;
  };

  Code* findByUserCode(std::string_view userCode);
  std::string addKeyLocked(std::string_view name);
  void saveLocked() const;

  SteadyNow now_;
  bool autoApprove_;
  std::filesystem::path keysFile_;
  std::mutex mu_;
  std::map<std::string, Code> codes_;       // by device code
  std::set<std::string> tokens_;            // SHA-256 of unspent access tokens
  std::map<std::string, std::string> keys_; // SHA-256 of a key -> its name
};

} // namespace kmr::emulator
