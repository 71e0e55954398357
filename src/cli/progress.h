#pragma once

#include "client/deploy.h"
#include "platform/base/clock.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

// The live line of a deploy on a terminal: while files are hashed and
// uploaded, one line on standard error shows how far it got, redrawn at most
// ten times a second and erased before any line of standard output.
namespace kmr::cli {

// Counts of the phase the line shows.
struct ProgressCounts {
  enum class Phase { Hashing, Uploading };
  Phase phase = Phase::Hashing;
  std::int64_t files = 0;              // hashed or uploaded
  std::int64_t totalFiles = 0;         // found so far, or to upload
  std::int64_t bytes = 0;              // hashed or sent
  std::int64_t totalBytes = 0;         // to upload (unknown while hashing)
  std::chrono::nanoseconds elapsed{0}; // since the phase began
};

// The text of the line: "hashing: 120/2000 files, 480.0 KiB" or
// "uploading: 120/2000 files, 480.0 KiB/7.8 MiB, 3.2 MiB/s".
std::string formatProgress(const ProgressCounts& counts);

// The longest start of the UTF-8 `text` that fills at most `columns`
// columns of a terminal, cut between characters. An East Asian wide or
// full-width character counts two columns, any other character (and each
// byte that is not UTF-8) one: never fewer than a terminal gives it.
std::string_view fitColumns(std::string_view text, std::size_t columns);

// Counts what a deploy reports (from any thread, with atomic counters only)
// and draws the line through `write`, which puts raw text on the terminal.
// `columns`, when given, tells the terminal's width at each drawing (0 when
// unknown): the line is cut to one column less, so that it never wraps, nor
// leaves the cursor past the last column, whatever the width is by then.
// The line starts in the hashing phase; a line of standard output ends the
// phase, and an upload run begins the next.
class ProgressLine final : public client::DeployObserver {
public:
  static constexpr std::chrono::milliseconds kRedrawEvery{100};

  ProgressLine(std::function<void(std::string_view)> write,
               const platform::Clock& clock, std::function<int()> columns = {});

  void fileFound() override;
  void bytesHashed(std::int64_t bytes) override;
  void fileHashed() override;
  void uploadStarting(std::int64_t files, std::int64_t bytes) override;
  void bytesSent(std::int64_t bytes) override;
  void fileUploaded() override;

  // Draws the line when it is due: at least kRedrawEvery after the last
  // drawing (or the start), and only when its text changed.
  void tick();
  // Erases the line, then runs `print` (which writes a line of standard
  // output); the line stays away until the next upload run begins.
  void printOut(const std::function<void()>& print);
  // Erases the line for good.
  void stop();

private:
  enum class Phase { Off, Hashing, Uploading };
  void eraseLocked();
  void fitToTerminal(std::string& text) const;

  std::function<void(std::string_view)> write_;
  const platform::Clock& clock_;
  std::function<int()> columns_;
  std::atomic<Phase> phase_{Phase::Hashing};
  std::atomic<std::int64_t> files_{0};
  std::atomic<std::int64_t> totalFiles_{0};
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::int64_t> totalBytes_{0};

  std::mutex mu_; // orders drawing, erasing and printing
  std::chrono::steady_clock::time_point phaseStart_;
  std::chrono::steady_clock::time_point lastDraw_;
  std::string shown_; // the text on the terminal, "" when none
  bool stopped_ = false;
};

// Calls `line.tick()` every kRedrawEvery on a thread of its own while it
// lives; stops the line when it goes.
class ProgressTicker {
public:
  explicit ProgressTicker(ProgressLine& line);
  ~ProgressTicker();
  ProgressTicker(const ProgressTicker&) = delete;
  ProgressTicker& operator=(const ProgressTicker&) = delete;

private:
  ProgressLine& line_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

} // namespace kmr::cli
