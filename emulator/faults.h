#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Faults a test scripts through the control API. Each fault applies to the
// next `count` occasions that match it (0: every one until a reset), and the
// first matching fault with uses left wins.
namespace kmr::emulator {

// A reply a fault puts in place of the real one.
struct ScriptedReply {
  int status = 500;
  std::string error;               // "error" of the JSON body
  std::optional<std::string> body; // sent as text instead of the JSON body
};

// What faults say about one request.
struct RequestFaults {
  bool hang = false; // never answer (until the emulator stops)
  std::chrono::milliseconds delay{0};
  std::optional<ScriptedReply> reply;
};

class Faults {
public:
  // Adds the fault described by `description`, or each fault of an array; fails
  // with a readable reason and adds nothing when one is malformed.
  std::expected<void, std::string> Add(const nlohmann::json& description);
  void Reset();
  // The faults in force, with their uses left.
  nlohmann::json ToJson() const;

  // Each of these uses up one occasion of the fault it returns.
  RequestFaults ForRequest(std::string_view method, std::string_view path);
  // The number of events after which a stream at `path` is dropped.
  std::optional<std::int64_t> StreamDrop(std::string_view path);
  // The hashes a deployment create reports as missing.
  std::optional<std::vector<std::string>> MissingOnCreate();
  // True when the upload URL of `hash` is to be left out.
  bool OmitUploadUrl(std::string_view hash);
  bool FailBuild();

private:
  enum class Kind {
    Status,
    Delay,
    Hang,
    DropStream,
    MissingOnCreate,
    OmitUploadUrl,
    FailBuild
  };
  struct Fault {
    Kind kind = Kind::Status;
    std::string method; // empty: any method
    std::string path;   // prefix of the request path; empty: any
    std::optional<std::int64_t> remaining = 1; // nothing: unlimited
    ScriptedReply reply;
    std::chrono::milliseconds delay{0};
    std::int64_t after = 0;
    std::vector<std::string> hashes;
    nlohmann::json description; // as given, for ToJson
  };

  static std::expected<Fault, std::string>
  parse(const nlohmann::json& description);
  // A copy of the first fault of `kind` that `match` accepts; one of its
  // uses is taken, and a fault without uses left is removed.
  template <typename Match> std::optional<Fault> take(Kind kind, Match match);

  mutable std::mutex mu_;
  std::vector<Fault> faults_;
};

} // namespace kmr::emulator
