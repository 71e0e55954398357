#pragma once

#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>
#include <vector>

// The record of every request a test may want to look at afterwards.
namespace kmr::emulator {

struct JournalEntry {
  std::uint64_t seq = 0; // 1, 2, 3... in arrival order
  std::string listener;  // "api" or "uploads"
  std::string method;
  std::string target; // path with query, as sent
  std::vector<std::pair<std::string, std::string>> headers; // names lower case
  std::size_t bodyLength = 0;
  std::string bodySha256;
  std::int64_t timeMs = 0; // arrival, Unix milliseconds
  std::string peer;        // "address:port" of the client's connection
  int status = 0;          // of the reply; 0 while unanswered
};

class Journal {
public:
  // Appends `entry` (its seq is assigned) and returns the seq.
  std::uint64_t Record(JournalEntry entry);
  void SetStatus(std::uint64_t seq, int status);
  // Brackets one upload; the journal keeps the highest number in flight.
  void UploadStarted();
  void UploadFinished();
  // {"requests": [...], "max_uploads_in_flight": n, "connections": n}
  nlohmann::json ToJson() const;
  // Forgets every entry and the connections seen; the maximum starts again
  // from the uploads in flight now.
  void Reset();

private:
  mutable std::mutex mu_;
  std::uint64_t nextSeq_ = 1;
  std::vector<JournalEntry> entries_;
  std::set<std::string> peers_;
  int inFlight_ = 0;
  int maxInFlight_ = 0;
};

} // namespace kmr::emulator
