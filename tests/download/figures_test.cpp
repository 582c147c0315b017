/*
 * Checks the arithmetic behind the download page without network or Tk. Tables pin format_time,
 * file_percent and header_total_percent at their edges, and ChunkFiguresTest takes the results of
 * chunk_figures on through the English templates. Both steps are needed to see what the user sees:
 * percents of a file and of a header are truncated to whole numbers, while the total line after a
 * chunk keeps its fraction until the template rounds it.
 */
#include "download/figures.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>
#include <string>

#include "wizard/text_table.h"
#include "wizard/text_template.h"

namespace corvalen {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Fractions are cut and not rounded, and from an hour on the seconds are dropped: 3725.9 is 1h 2m.
// Hours do not turn into days, negative times stay in seconds, and infinities and NaN give 0s. A
// value that truncates to zero shows no minus sign.
TEST(FormatTimeTest, ExampleTable) {
  static const struct {
    double s;
    const char* expected;
  } kCases[] = {
      {0, "0s"},       {0.4, "0s"},     {59, "59s"},         {59.99, "59s"},
      {60, "1m 0s"},   {61, "1m 1s"},   {125, "2m 5s"},      {3599, "59m 59s"},
      {3600, "1h 0m"}, {3661, "1h 1m"}, {3725.9, "1h 2m"},   {90061, "25h 1m"},
      {-0.7, "0s"},    {-5, "-5s"},     {-75.2, "-75s"},     {-3600, "-3600s"},
      {kInf, "0s"},    {-kInf, "0s"},   {kNaN, "0s"},        {-kNaN, "0s"},
      {1e-300, "0s"},  {-0.0, "0s"},    {359999, "99h 59m"}, {360000, "100h 0m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(format_time(c.s), c.expected);
  }
}

// No integer type holds these; the hours and minutes are still those of the exact value.
TEST(FormatTimeTest, BeyondSixtyFourBits) {
  // 2^63 seconds are 2562047788015215 hours and 1808 seconds, hence 30m. The double before it is
  // 1024 smaller, which leaves 784 seconds, hence 13m.
  static const struct {
    double s;
    const char* expected;
  } kCases[] = {
      {9223372036854774784.0, "2562047788015215h 13m"},  // the last double below 2^63
      {9223372036854775808.0, "2562047788015215h 30m"},  // 2^63
      {1e19, "2777777777777777h 46m"},
      {-9223372036854775808.0, "-9223372036854775808s"},  // -2^63 still fits
      {-1e19, "-10000000000000000000s"},
      {std::numeric_limits<double>::max(),
       "499359204128421030040353954810289879994640465349569434996992991119881279944523718779"
       "415440646574661587612385981984395733984225908026289396579076518620937547183471973823"
       "753561322904139139970358177988523634597594284179397880286730411571690442589231522985"
       "54951723373534213538382550255361078125112229495590238h 26m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.s);
    EXPECT_EQ(format_time(c.s), c.expected);
  }
}

TEST(FilePercentTest, TruncatesInDoublePrecision) {
  // A total of zero or less gives 0, so an unknown size does not lead to a division.
  static const struct {
    long long downloaded, total, expected;
  } kCases[] = {
      {57, 100, 56},  // 0.57 * 100 is just below 57
      {29, 100, 28},
      {8191, 8192, 99},
      {100, 100, 100},
      {150, 100, 150},  // decoded body larger than announced: not clamped
      {0, 100, 0},
      {8192, 1000000, 0},
      {0, 0, 0},
      {5, -1, 0},
      {LLONG_MAX, 1, LLONG_MAX},  // saturates instead of an out-of-range cast
      {LLONG_MIN, 1, LLONG_MIN},
      {-57, 100, -56},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.downloaded) + " of " + std::to_string(c.total));
    EXPECT_EQ(file_percent(c.downloaded, c.total), c.expected);
  }
}

TEST(HeaderTotalPercentTest, EntriesGoneThrough) {
  // The share is cut to a whole percent: 25 of 51 is 49.02 and 26 of 51 is 50.98, giving 49 and
  // 50. No files at all gives 0.
  static const struct {
    long long index, total_files, expected;
  } kCases[] = {
      {0, 51, 0},    {1, 51, 1},   {2, 51, 3},   {25, 51, 49},
      {26, 51, 50},  {27, 51, 52}, {50, 51, 98}, {29, 50, 57},  // exact integers would give 58
      {51, 51, 100}, {3, 0, 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::to_string(c.index) + " of " + std::to_string(c.total_files));
    EXPECT_EQ(header_total_percent(c.index, c.total_files), c.expected);
  }
}

// The figures as the English page shows them, where rounding and truncation meet.
class ChunkFiguresTest : public ::testing::Test {
 protected:
  static constexpr long long kFiles = 51;

  std::string total_line(double percent) const {
    // The percent goes in unrounded, as a double; the format in the template does the rounding.
    return fill_template(en_.text("progress_total_template"), {{"percent", percent}});
  }
  std::string time_line(const ChunkFigures& f) const {
    return fill_template(en_.text("time_label_template"),
                         {{"speed", f.speed}, {"time", format_time(f.remaining)}});
  }

 private:
  const TextMap& en_ = *find_language(LANG_TEXTS, "en");
};

TEST_F(ChunkFiguresTest, FirstEntryBelowOnePercentWritesNoLines) {
  // The arguments are bytes so far, bytes announced, seconds on this file, seconds in the run,
  // entry index and number of entries. The file's percent is cut to 0 here, so progress_total is 0
  // and there is nothing to divide the run's time by.
  const ChunkFigures f = chunk_figures(8192, 1000000, 0.5, 0.5, 0, kFiles);
  EXPECT_EQ(f.percent, 0);
  EXPECT_EQ(f.progress_total, 0.0);
  EXPECT_FALSE(f.writes_lines);
}

TEST_F(ChunkFiguresTest, SecondEntryBelowOnePercentWritesLines) {
  // One entry took 30 seconds and 50 are left, so 1500 seconds or 25m 0s. The speed is 8192 bytes
  // in half a second, 0.0156 MB/s, rounded to 0.02.
  const ChunkFigures f = chunk_figures(8192, 1000000, 0.5, 30.0, 1, kFiles);
  EXPECT_EQ(f.percent, 0);
  EXPECT_TRUE(f.writes_lines);
  EXPECT_EQ(f.progress_total, 1.0);
  EXPECT_DOUBLE_EQ(f.remaining, 30.0 * 50);
  EXPECT_EQ(time_line(f), "Speed: 0.02 MB/s  |  Time left: 25m 0s");
}

TEST_F(ChunkFiguresTest, TotalLineAcrossAnEntryBoundary) {
  // One whole entry of 51 is 1.96 percent: a chunk's line rounds it to 2 and the next header cuts
  // it to 1, so the shown total steps back for a moment.
  const ChunkFigures last_of_first = chunk_figures(4096, 4096, 1.0, 1.0, 0, kFiles);
  EXPECT_EQ(last_of_first.percent, 100);
  EXPECT_EQ(total_line(last_of_first.total_percent), "Total progress: 2%");
  // The header of the next entry truncates; its first chunk rounds again.
  EXPECT_EQ(total_line(static_cast<double>(header_total_percent(1, kFiles))), "Total progress: 1%");
  const ChunkFigures first_of_second = chunk_figures(10, 4096, 0.1, 1.1, 1, kFiles);
  EXPECT_EQ(total_line(first_of_second.total_percent), "Total progress: 2%");
}

TEST_F(ChunkFiguresTest, LastEntryAtNinetyNinePercentShowsAHundred) {
  // 50.99 of 51 is 99.98 percent, which rounds to 100 before the last file is complete.
  const ChunkFigures f = chunk_figures(99, 100, 1.0, 500.0, 50, kFiles);
  EXPECT_EQ(f.percent, 99);
  EXPECT_DOUBLE_EQ(f.progress_total, 50.99);
  EXPECT_EQ(total_line(f.total_percent), "Total progress: 100%");
}

TEST_F(ChunkFiguresTest, MoreBytesThanAnnouncedOnTheLastEntry) {
  // 103 seconds over 51.5 entries are 2 seconds each, and 51 - 51.5 leaves minus half an entry, so
  // the remaining time is -1 and is not clamped.
  const ChunkFigures f = chunk_figures(150, 100, 1.0, 103.0, 50, kFiles);
  EXPECT_EQ(f.percent, 150);
  EXPECT_DOUBLE_EQ(f.progress_total, 51.5);
  EXPECT_DOUBLE_EQ(f.remaining, -1.0);
  EXPECT_EQ(format_time(f.remaining), "-1s");
}

TEST_F(ChunkFiguresTest, SpeedInMebibytesPerSecond) {
  // An elapsed time of zero or below gives a speed of 0 instead of an infinite or negative one.
  static const struct {
    long long downloaded;
    double elapsed;
    const char* expected;
  } kCases[] = {
      {3 * 1048576, 2.0, "1.50"},
      {8192, 0.0, "0.00"},    // two readings in the same tick
      {8192, -0.25, "0.00"},  // a clock set back
      {1048576, 3.0, "0.33"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.elapsed);
    const ChunkFigures f = chunk_figures(c.downloaded, 100 * 1048576, c.elapsed, 10.0, 10, kFiles);
    EXPECT_EQ(fill_template("{speed:.2f}", {{"speed", f.speed}}), c.expected);
  }
}

TEST_F(ChunkFiguresTest, RemainingIsAverageTimePerEntryTimesEntriesLeft) {
  // 21 seconds over 10.5 entries are 2 seconds each, and 40.5 entries are left, so 81 seconds. The
  // file's own elapsed time is 0 and affects the speed alone.
  const ChunkFigures f = chunk_figures(50, 100, 0.0, 21.0, 10, kFiles);
  EXPECT_DOUBLE_EQ(f.progress_total, 10.5);
  EXPECT_DOUBLE_EQ(f.remaining, 81.0);
  EXPECT_DOUBLE_EQ(f.total_percent, 10.5 / 51 * 100);
  EXPECT_EQ(time_line(f), "Speed: 0.00 MB/s  |  Time left: 1m 21s");
}

}  // namespace
}  // namespace corvalen
