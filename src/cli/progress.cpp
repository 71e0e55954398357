/*
 * Keeps one line of hashing or upload progress redrawn in place on a terminal. Workers report by
 * adding to atomic counters, without taking a lock; ticks read those counters, format them, cut
 * the text to the terminal's width and write it only if it changed. The line's mutex keeps
 * drawing, erasing and other output apart. A ticker thread drives the ticks, and its destructor
 * joins that thread before the line is erased for good.
 */
#include "cli/progress.h"

#include "platform/text/utf8.h"

#include <fmt/format.h>
#include <system_error>
#include <utility>

namespace kmr::cli {

namespace {

// Moves to the start of the line and clears it.
constexpr std::string_view kErase = "\r\x1b[K";

// "512 B", "4.0 KiB", "7.8 MiB", ...
std::string formatBytes(std::int64_t bytes) {
  if (bytes < 1024) {
    return fmt::format("{} B", bytes);
  }
  constexpr const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double value = static_cast<double>(bytes) / 1024;
  std::size_t unit = 0;
  // Stops at the last unit, so huge sizes stay in TiB. For example, 1536 bytes is 1.5 KiB and
  // never enters the loop.
  while (value >= 1024 && unit + 1 < std::size(units)) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, units[unit]);
}

// Whether a terminal gives `rune` two columns: the East Asian wide and
// full-width blocks (Hangul, CJK, kana, full-width forms, pictographs).
// Characters of these blocks that take one column only make a line cut a
// little shorter than it might be.
bool isWide(char32_t rune) {
  struct Range {
    char32_t first;
    char32_t last;
  };
  // Both ends of each range are included.
  static constexpr Range kWide[] = {
      {0x1100, 0x115F},   {0x2E80, 0x303E},   {0x3041, 0x33FF},
      {0x3400, 0x4DBF},   {0x4E00, 0x9FFF},   {0xA000, 0xA4CF},
      {0xA960, 0xA97F},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},
      {0xFE10, 0xFE19},   {0xFE30, 0xFE6F},   {0xFF00, 0xFF60},
      {0xFFE0, 0xFFE6},   {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF},
      {0x20000, 0x3FFFD},
  };
  for (const Range& range : kWide) {
    if (rune >= range.first && rune <= range.last) {
      return true;
    }
  }
  return false;
}

} // namespace

std::string formatProgress(const ProgressCounts& counts) {
  if (counts.phase == ProgressCounts::Phase::Hashing) {
    return fmt::format("hashing: {}/{} files, {}", counts.files,
                       counts.totalFiles, formatBytes(counts.bytes));
  }
  const double seconds = std::chrono::duration<double>(counts.elapsed).count();
  // The rate is the average since the phase began: 10 MiB in 2.5 seconds gives 4.0 MiB/s. With no
  // time elapsed it is 0, which avoids a division by zero.
  const auto rate = seconds > 0
                        ? static_cast<std::int64_t>(
                              static_cast<double>(counts.bytes) / seconds)
                        : 0;
  return fmt::format("uploading: {}/{} files, {}/{}, {}/s", counts.files,
                     counts.totalFiles, formatBytes(counts.bytes),
                     formatBytes(counts.totalBytes), formatBytes(rate));
}

// Returns the longest start of `text` that fits, as a view into the same storage, and never splits
// a character. With 2 columns, "a" followed by a wide character gives just "a": the second would
// bring the total to 3.
std::string_view fitColumns(std::string_view text, std::size_t columns) {
  std::size_t used = 0;
  std::size_t at = 0;
  while (at < text.size()) {
    const auto decoded = platform::utf8::decode(text, at);
    used += isWide(decoded.rune) ? 2 : 1;
    if (used > columns) {
      break;
    }
    at += decoded.width;
  }
  return text.substr(0, at);
}

// Since lastDraw_ starts at the construction time, work that ends within kRedrawEvery never shows
// a line. lastDraw_ is initialised from phaseStart_, so phaseStart_ has to be declared before it.
ProgressLine::ProgressLine(std::function<void(std::string_view)> write,
                           const platform::Clock& clock,
                           std::function<int()> columns)
    : write_(std::move(write)), clock_(clock), columns_(std::move(columns)),
      phaseStart_(clock.now()), lastDraw_(phaseStart_) {}

// Relaxed order is enough for the counters: they are only displayed, and no other data depends on
// them.
void ProgressLine::fileFound() {
  totalFiles_.fetch_add(1, std::memory_order_relaxed);
}

void ProgressLine::bytesHashed(std::int64_t bytes) {
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void ProgressLine::fileHashed() {
  files_.fetch_add(1, std::memory_order_relaxed);
}

// Both phases share files_ and bytes_, so call this once hashing has finished reporting; a late
// report would count as uploaded. The lock keeps a tick from drawing a half-reset state.
void ProgressLine::uploadStarting(std::int64_t files, std::int64_t bytes) {
  std::lock_guard lock(mu_);
  files_.store(0, std::memory_order_relaxed);
  bytes_.store(0, std::memory_order_relaxed);
  totalFiles_.store(files, std::memory_order_relaxed);
  totalBytes_.store(bytes, std::memory_order_relaxed);
  phaseStart_ = clock_.now();
  phase_.store(Phase::Uploading, std::memory_order_relaxed);
}

void ProgressLine::bytesSent(std::int64_t bytes) {
  bytes_.fetch_add(bytes, std::memory_order_relaxed);
}

void ProgressLine::fileUploaded() {
  files_.fetch_add(1, std::memory_order_relaxed);
}

void ProgressLine::tick() {
  std::lock_guard lock(mu_);
  const Phase phase = phase_.load(std::memory_order_relaxed);
  const auto now = clock_.now();
  if (stopped_ || phase == Phase::Off || now - lastDraw_ < kRedrawEvery) {
    return;
  }
  ProgressCounts counts;
  counts.phase = phase == Phase::Hashing ? ProgressCounts::Phase::Hashing
                                         : ProgressCounts::Phase::Uploading;
  counts.files = files_.load(std::memory_order_relaxed);
  counts.totalFiles = totalFiles_.load(std::memory_order_relaxed);
  counts.bytes = bytes_.load(std::memory_order_relaxed);
  counts.totalBytes = totalBytes_.load(std::memory_order_relaxed);
  if (counts.phase == ProgressCounts::Phase::Uploading) {
    // A body sent again after a redirect counts twice in what went out.
    counts.bytes = std::min(counts.bytes, counts.totalBytes);
  }
  counts.elapsed = now - phaseStart_;
  std::string text = formatProgress(counts);
  fitToTerminal(text);
  // lastDraw_ is left alone here, so a change after a quiet spell is drawn at the next tick.
  if (text == shown_) {
    return;
  }
  lastDraw_ = now;
  // The new text overwrites the old from the start of the line, and the closing sequence clears
  // what a longer old line leaves behind.
  write_("\r" + text + "\x1b[K");
  shown_ = std::move(text);
}

// The width is asked at each drawing: the user may have resized the terminal
// since the last one. A terminal of one column gets no line at all.
void ProgressLine::fitToTerminal(std::string& text) const {
  if (!columns_) {
    return;
  }
  const int width = columns_();
  if (width <= 0) {
    return;
  }
  // One column is left free so that the text can't wrap, as a carriage return would reach only the
  // last row: a width of 80 allows 79 columns.
  text.resize(fitColumns(text, static_cast<std::size_t>(width) - 1).size());
}

// The caller holds mu_.
void ProgressLine::eraseLocked() {
  if (!shown_.empty()) {
    write_(kErase);
    shown_.clear();
  }
}

// `print` runs with mu_ held, so no tick can draw in the middle of its output. Drawing stays off
// until uploadStarting sets a phase again.
void ProgressLine::printOut(const std::function<void()>& print) {
  std::lock_guard lock(mu_);
  eraseLocked();
  phase_.store(Phase::Off, std::memory_order_relaxed);
  print();
}

void ProgressLine::stop() {
  std::lock_guard lock(mu_);
  eraseLocked();
  stopped_ = true;
}

ProgressTicker::ProgressTicker(ProgressLine& line) : line_(line) {
  try {
    thread_ = std::thread([this] {
      std::unique_lock lock(mu_);
      // wait_for returns false on a timeout, which means draw, and true once done_ is set. The
      // lock is released during the tick so that a slow write doesn't hold up the destructor in
      // setting done_.
      while (!wake_.wait_for(lock, ProgressLine::kRedrawEvery,
                             [&] { return done_; })) {
        lock.unlock();
        line_.tick();
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    // Without a thread the line is never drawn; the deploy goes on.
  }
}

ProgressTicker::~ProgressTicker() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so the thread can't miss the wake-up between testing done_ and going to
    // sleep.
    done_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
  // Comes after the join, when this thread can no longer draw. It also runs if the thread never
  // started.
  line_.stop();
}

} // namespace kmr::cli
