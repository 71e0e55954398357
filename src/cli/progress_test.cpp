#include "cli/progress.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace kmr::cli {
namespace {

using namespace std::chrono_literals;

// Time that moves only when the test moves it.
class ManualClock final : public platform::Clock {
public:
  std::chrono::steady_clock::time_point now() const override { return now_; }
  bool waitFor(const platform::Context&,
               std::chrono::nanoseconds) const override {
    return true;
  }
  void sleep(std::chrono::nanoseconds) const override {}
  void advance(std::chrono::nanoseconds by) { now_ += by; }

private:
  std::chrono::steady_clock::time_point now_{};
};

TEST(ProgressFormat, HashingAndUploadingLines) {
  using Phase = ProgressCounts::Phase;
  struct Case {
    ProgressCounts counts;
    const char* line;
  };
  const Case cases[] = {
      {{Phase::Hashing, 0, 0, 0, 0, 0s}, "hashing: 0/0 files, 0 B"},
      {{Phase::Hashing, 3, 7, 1023, 0, 1s}, "hashing: 3/7 files, 1023 B"},
      {{Phase::Hashing, 120, 2000, 491520, 0, 1s},
       "hashing: 120/2000 files, 480.0 KiB"},
      {{Phase::Uploading, 120, 2000, 491520, 8192000, 2s},
       "uploading: 120/2000 files, 480.0 KiB/7.8 MiB, 240.0 KiB/s"},
      {{Phase::Uploading, 0, 5, 0, 3LL << 30, 0s},
       "uploading: 0/5 files, 0 B/3.0 GiB, 0 B/s"},
      {{Phase::Uploading, 1, 1, 5LL << 40, 5LL << 40, 1s},
       "uploading: 1/1 files, 5.0 TiB/5.0 TiB, 5.0 TiB/s"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(formatProgress(tc.counts), tc.line);
  }
}

// What the line writes to the terminal, with the lines of standard output
// printed in between marked "<out>".
struct Terminal {
  std::vector<std::string> writes;
  std::function<void(std::string_view)> sink() {
    return [this](std::string_view text) { writes.emplace_back(text); };
  }
};

TEST(ProgressLine, RedrawnAtMostTenTimesASecondAndOnlyWhenChanged) {
  ManualClock clock;
  Terminal term;
  ProgressLine line(term.sink(), clock);
  line.fileFound();
  line.fileFound();
  line.bytesHashed(10);
  line.fileHashed();

  line.tick(); // at the start: not yet
  clock.advance(99ms);
  line.tick();
  EXPECT_TRUE(term.writes.empty());
  clock.advance(1ms);
  line.tick();
  ASSERT_EQ(term.writes.size(), 1u);
  EXPECT_EQ(term.writes[0], "\rhashing: 1/2 files, 10 B\x1b[K");

  line.bytesHashed(20);
  line.fileHashed();
  clock.advance(50ms);
  line.tick(); // changed, but too soon
  EXPECT_EQ(term.writes.size(), 1u);
  clock.advance(50ms);
  line.tick();
  ASSERT_EQ(term.writes.size(), 2u);
  EXPECT_EQ(term.writes[1], "\rhashing: 2/2 files, 30 B\x1b[K");
  clock.advance(500ms);
  line.tick(); // unchanged
  EXPECT_EQ(term.writes.size(), 2u);
}

// A line of standard output erases the live line first; the line then stays
// away until an upload run begins, whose rate counts from its own start.
TEST(ProgressLine, ErasedBeforeOutputAndBackForTheUploads) {
  ManualClock clock;
  Terminal term;
  ProgressLine line(term.sink(), clock);
  line.fileFound();
  line.bytesHashed(4096);
  line.fileHashed();
  clock.advance(100ms);
  line.tick();
  ASSERT_EQ(term.writes.size(), 1u);

  line.printOut([&] { term.writes.emplace_back("<out>"); });
  clock.advance(1s);
  line.tick(); // between phases: nothing
  line.uploadStarting(2, 8192);
  clock.advance(100ms);
  line.tick(); // nothing sent yet
  line.bytesSent(4096);
  line.fileUploaded();
  clock.advance(100ms);
  line.tick();
  line.bytesSent(8192); // sent again after a redirect: not past the total
  clock.advance(100ms);
  line.tick();
  line.printOut([&] { term.writes.emplace_back("<out>"); });
  line.printOut([&] { term.writes.emplace_back("<out>"); });
  line.stop();

  const std::vector<std::string> want = {
      "\rhashing: 1/1 files, 4.0 KiB\x1b[K",
      "\r\x1b[K",
      "<out>",
      "\ruploading: 0/2 files, 0 B/8.0 KiB, 0 B/s\x1b[K",
      "\ruploading: 1/2 files, 4.0 KiB/8.0 KiB, 20.0 KiB/s\x1b[K",
      "\ruploading: 1/2 files, 8.0 KiB/8.0 KiB, 26.7 KiB/s\x1b[K",
      "\r\x1b[K",
      "<out>",
      "<out>",
  };
  EXPECT_EQ(term.writes, want);
}

TEST(ProgressLine, StopErasesForGood) {
  ManualClock clock;
  Terminal term;
  ProgressLine line(term.sink(), clock);
  line.fileFound();
  clock.advance(100ms);
  line.tick();
  line.stop();
  clock.advance(1s);
  line.bytesHashed(1);
  line.fileHashed();
  line.tick();
  const std::vector<std::string> want = {"\rhashing: 0/1 files, 0 B\x1b[K",
                                         "\r\x1b[K"};
  EXPECT_EQ(term.writes, want);
}

// One large file moves the line while it is hashed: its bytes count as they
// are read, before the file counts as hashed.
TEST(ProgressLine, BytesOfALargeFileCountWhileItIsHashed) {
  ManualClock clock;
  Terminal term;
  ProgressLine line(term.sink(), clock);
  line.fileFound();
  for (int piece = 0; piece < 3; ++piece) {
    line.bytesHashed(1 << 30);
    clock.advance(100ms);
    line.tick();
  }
  line.fileHashed();
  clock.advance(100ms);
  line.tick();
  const std::vector<std::string> want = {
      "\rhashing: 0/1 files, 1.0 GiB\x1b[K",
      "\rhashing: 0/1 files, 2.0 GiB\x1b[K",
      "\rhashing: 0/1 files, 3.0 GiB\x1b[K",
      "\rhashing: 1/1 files, 3.0 GiB\x1b[K",
  };
  EXPECT_EQ(term.writes, want);
}

TEST(ProgressFormat, FitColumns) {
  struct Case {
    std::string text;
    std::size_t columns;
    std::string want;
  };
  const std::string cjk = "\xe6\x96\x87\xe4\xbb\xb6"; // two wide characters
  const Case cases[] = {
      {"hashing: 1/2 files", 100, "hashing: 1/2 files"},
      {"hashing: 1/2 files", 18, "hashing: 1/2 files"},
      {"hashing: 1/2 files", 9, "hashing: "},
      {"hashing", 0, ""},
      {"", 5, ""},
      // Accented letters take one column, and are never cut in two.
      {"caf\xc3\xa9s", 4, "caf\xc3\xa9"},
      {"caf\xc3\xa9s", 3, "caf"},
      // Wide characters take two.
      {"a" + cjk, 5, "a" + cjk},
      {"a" + cjk, 4, "a\xe6\x96\x87"},
      {"a" + cjk, 2, "a"},
      // A byte that is no UTF-8 counts as one column, like its replacement.
      {"ab\xff\xfe", 3, "ab\xff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitColumns(c.text, c.columns), c.want)
        << ::testing::PrintToString(c.text) << " in " << c.columns;
  }
}

// The line is cut to one column less than the terminal's width, asked at
// every drawing: after a resize the next drawing fits the new width.
TEST(ProgressLine, CutToTheTerminalWidthAskedAtEachDrawing) {
  ManualClock clock;
  Terminal term;
  int width = 80;
  ProgressLine line(term.sink(), clock, [&width] { return width; });
  line.uploadStarting(48, 27648);
  clock.advance(100ms);
  line.tick();
  width = 10;
  line.bytesSent(512);
  clock.advance(100ms);
  line.tick();
  width = 40;
  clock.advance(100ms);
  line.tick(); // more room: drawn longer
  width = 1;
  clock.advance(100ms);
  line.tick(); // no room at all: the line is erased
  width = 0;   // unknown: not cut
  line.fileUploaded();
  clock.advance(100ms);
  line.tick();
  line.stop();
  const std::vector<std::string> want = {
      "\ruploading: 0/48 files, 0 B/27.0 KiB, 0 B/s\x1b[K",
      "\ruploading\x1b[K",
      "\ruploading: 0/48 files, 512 B/27.0 KiB, \x1b[K",
      "\r\x1b[K",
      "\ruploading: 1/48 files, 512 B/27.0 KiB, 1.0 KiB/s\x1b[K",
      "\r\x1b[K",
  };
  EXPECT_EQ(term.writes, want);
}

} // namespace
} // namespace kmr::cli
