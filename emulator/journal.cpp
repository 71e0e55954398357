/*
 * Keeps a log of requests and a count of running uploads in memory, under one mutex, so that
 * ToJson sees a consistent state while other threads write. Record hands out the number by which
 * SetStatus later finds the entry. Each UploadStarted needs its UploadFinished, or the count stays
 * too high, even across a Reset.
 */
#include "emulator/journal.h"

#include <algorithm>

namespace kmr::emulator {

std::uint64_t Journal::Record(JournalEntry entry) {
  std::lock_guard lock(mu_);
  entry.seq = nextSeq_++;
  // Must come before the move, which empties the entry's strings. Further requests over one
  // connection add the same text and count once.
  peers_.insert(entry.listener + " " + entry.peer);
  entries_.push_back(std::move(entry));
  return entries_.back().seq;
}

void Journal::SetStatus(std::uint64_t seq, int status) {
  std::lock_guard lock(mu_);
  // Entries are in seq order; the one wanted is usually near the end.
  auto it = std::find_if(entries_.rbegin(), entries_.rend(),
                         [seq](const JournalEntry& e) { return e.seq == seq; });
  // The entry may be gone if a Reset came while the request was running; the status is then
  // dropped.
  if (it != entries_.rend()) {
    it->status = status;
  }
}

void Journal::UploadStarted() {
  std::lock_guard lock(mu_);
  ++inFlight_;
  maxInFlight_ = std::max(maxInFlight_, inFlight_);
}

void Journal::UploadFinished() {
  std::lock_guard lock(mu_);
  --inFlight_;
}

nlohmann::json Journal::ToJson() const {
  std::lock_guard lock(mu_);
  auto requests = nlohmann::json::array();
  for (const auto& e : entries_) {
    auto headers = nlohmann::json::object();
    for (const auto& [name, value] : e.headers) {
      auto& slot = headers[name];
      // A new name starts as null and takes the value; a repeated header is joined, so "a" and "b"
      // become "a, b".
      slot = slot.is_null() ? value : slot.get<std::string>() + ", " + value;
    }
    requests.push_back({{"seq", e.seq},
                        {"listener", e.listener},
                        {"method", e.method},
                        {"target", e.target},
                        {"headers", headers},
                        {"body_length", e.bodyLength},
                        {"body_sha256", e.bodySha256},
                        {"time_ms", e.timeMs},
                        {"peer", e.peer},
                        {"status", e.status}});
  }
  return {{"requests", requests},
          {"max_uploads_in_flight", maxInFlight_},
          {"connections", peers_.size()}};
}

void Journal::Reset() {
  std::lock_guard lock(mu_);
  // nextSeq_ goes on counting, so a late SetStatus for a forgotten request cannot hit a newer
  // entry.
  entries_.clear();
  peers_.clear();
  // Uploads still running stay counted, so the next maximum is right.
  maxInFlight_ = inFlight_;
}

} // namespace kmr::emulator
