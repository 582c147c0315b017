/*
 * Checks how named values are put into text templates. Plain placeholders, the fixed-point forms
 * .0f and .2f, literal text and errors each have a table of cases run through fill_template. The
 * later tests use templates from the real language table and then fill_template_into, which writes
 * into a string the caller keeps.
 */
#include "wizard/text_template.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "wizard/text_table.h"

namespace corvalen {
namespace {

TEST(FillTemplateTest, PlainValues) {
  // Each args list is a view of an array that lives as long as kCases, which is why the loop can
  // still read it. The rows also fix the lenient cases: a lone closing brace and percent signs are
  // plain text, an unused argument is ignored, and an empty value is a value, not an error.
  static const struct {
    const char* tmpl;
    std::initializer_list<TemplateArg> args;
    const char* expected;
  } kCases[] = {
      {"{percent}%", {{"percent", 57LL}}, "57%"},
      {"{percent}%", {{"percent", -5LL}}, "-5%"},
      {"{percent}%", {{"percent", 150LL}}, "150%"},
      {"Installed at:\n{path}", {{"path", std::string("/tmp/a b")}}, "Installed at:\n/tmp/a b"},
      {"{x}", {{"x", 0.1}}, "0.1"},
      {"{x}", {{"x", 2.0}}, "2"},
      {"", {}, ""},
      {"no placeholder, 100% plain", {}, "no placeholder, 100% plain"},
      {"%d %s {x} %%", {{"x", 1LL}}, "%d %s 1 %%"},
      {"a}b{x}c", {{"x", 1LL}}, "a}b1c"},
      {"{x}{x}-{y}", {{"x", 1LL}, {"y", 2LL}, {"unused", 3LL}}, "11-2"},
      {"{b}{a}", {{"a", std::string("A")}, {"b", std::string("B")}}, "BA"},
      {"{time}", {{"time", std::string("")}}, ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tmpl);
    EXPECT_EQ(fill_template(c.tmpl, c.args), c.expected);
  }
}

// An inserted value is never read again, so braces in a path or an error message stay.
TEST(FillTemplateTest, BracesInsideAValueAreText) {
  // The third row shows the rule best: the file name is "{error}", and a second pass over the
  // result would turn it into "x".
  static const struct {
    const char* filename;
    const char* error;
    const char* expected;
  } kCases[] = {
      {"Pad Warm (Soft).nkx", "HTTP 404 Not Found",
       "Failed to download Pad Warm (Soft).nkx:\nHTTP 404 Not Found"},
      {"a{b}.nkx", "bad {json} {", "Failed to download a{b}.nkx:\nbad {json} {"},
      {"{error}", "x", "Failed to download {error}:\nx"},
      {"{filename:.2f}", "}{", "Failed to download {filename:.2f}:\n}{"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.filename);
    EXPECT_EQ(
        fill_template("Failed to download {filename}:\n{error}",
                      {{"filename", std::string(c.filename)}, {"error", std::string(c.error)}}),
        c.expected);
  }
}

// The digits must be printf's: the nearest value to the double actually held, exact ties to
// the even digit.
TEST(FillTemplateTest, FixedPointRoundsLikePrintf) {
  // 0.49999999999999994 must give "0", although adding 0.5 and cutting off would give 1. 1e20 does
  // not fit a 64-bit integer, so the digits cannot come by way of one. The ties go to the even
  // digit: 0.125 gives 0.12 and 0.375 gives 0.38. Whole numbers are accepted with a fixed-point
  // form, and -0.4 keeps its sign as "-0".
  static const struct {
    const char* tmpl;
    TemplateValue value;
    const char* expected;
  } kCases[] = {
      {"{v:.0f}", 0.5, "0"},
      {"{v:.0f}", 1.5, "2"},
      {"{v:.0f}", 2.5, "2"},
      {"{v:.0f}", 0.49999999999999994, "0"},
      {"{v:.0f}", 99.98039215686275, "100"},
      {"{v:.0f}", 1.9607843137254901, "2"},
      {"{v:.0f}", 0LL, "0"},
      {"{v:.0f}", 100LL, "100"},
      {"{v:.0f}", 1e20, "100000000000000000000"},
      {"{v:.0f}", -0.4, "-0"},
      {"{v:.2f}", 2.675, "2.67"},  // held as 2.67499999...
      {"{v:.2f}", 0.125, "0.12"},  // an exact tie
      {"{v:.2f}", 0.375, "0.38"},
      {"{v:.2f}", 1.005, "1.00"},
      {"{v:.2f}", 0LL, "0.00"},
      {"{v:.2f}", 0.0, "0.00"},
      {"{v:.2f}", 12345.678, "12345.68"},
      {"{v:.2f}", 9876543LL, "9876543.00"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(fill_template(c.tmpl, {{"v", c.value}}), c.expected);
  }
}

TEST(FillTemplateTest, ErrorsNameThePlaceholder) {
  // The message must quote the placeholder as written, braces and format included. An unknown
  // name, an empty name, any other format and a missing closing brace are all refused. A string is
  // refused for a fixed-point form even when it reads as a number, as "12" does here.
  static const struct {
    const char* tmpl;
    const char* named;
  } kCases[] = {
      {"Total: {percentage}%", "{percentage}"},
      {"{}", "{}"},
      {"{v:.3f}", "{v:.3f}"},
      {"{v:d}", "{v:d}"},
      {"{v:}", "{v:}"},
      {"{text:.2f}", "{text:.2f}"},
      {"{text:.0f}", "{text:.0f}"},
      {"left {v", "{v"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.tmpl);
    try {
      fill_template(c.tmpl, {{"v", 1.0}, {"text", std::string("12")}});
      // Records the failure without leaving the test, so the remaining rows still run.
      ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

// The table's own templates with the values the download passes.
TEST(FillTemplateTest, DownloadPageTemplates) {
  const TextMap& en = *find_language(LANG_TEXTS, "en");
  // A whole number goes through the .0f form here and through the plain form in the next check.
  EXPECT_EQ(fill_template(en.text("progress_total_template"), {{"percent", 0LL}}),
            "Total progress: 0%");
  EXPECT_EQ(fill_template(en.text("progress_percent_template"), {{"percent", 0LL}}), "0%");
  EXPECT_EQ(fill_template(en.text("time_label_template"),
                          {{"speed", 1.234}, {"time", std::string("1m 5s")}}),
            "Speed: 1.23 MB/s  |  Time left: 1m 5s");
  const std::string message = fill_template(
      en.text("download_error_msg"),
      {{"filename", std::string("Celesta.nkx")}, {"error", std::string("timed out")}});
  EXPECT_EQ(message, "Failed to download Celesta.nkx:\ntimed out");
}

// The per-chunk lines are filled into the same buffers chunk after chunk.
TEST(FillTemplateTest, IntoABufferReplacesWhatItHeld) {
  // The old text is longer than the new one, so any part left behind would show after "7%".
  std::string out = "Speed: 99.99 MB/s  |  Time left: 1h 0m";
  fill_template_into(out, "{percent}%", {{"percent", 7LL}});
  EXPECT_EQ(out, "7%");
  // 99.5 is an exact tie between 99 and 100 and goes to the even number, 100.
  fill_template_into(out, "Total progress: {percent:.0f}%", {{"percent", 99.5}});
  EXPECT_EQ(out, "Total progress: 100%");
}

}  // namespace
}  // namespace corvalen
