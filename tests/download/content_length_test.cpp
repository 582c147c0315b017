/*
 * Runs parse_content_length over a table of header texts and compares what it returns with a
 * 64-bit value or with nullopt. The accepted texts show what may surround the digits: ASCII
 * blanks, one sign, leading zeros and single underscores between digits. Both ends of the 64-bit
 * range are read exactly, and the values one past them are refused rather than clamped.
 */
#include "download/content_length.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace corvalen {
namespace {

TEST(ParseContentLengthTest, ReadsWholeDecimalIntegers) {
  static const struct {
    // A view rather than a C string, so that a case can hold a NUL: "1\0" is given with length 2,
    // as a plain literal would end early and read as 1.
    std::string_view text;
    std::optional<long long> expected;
  } kCases[] = {
      {"0", 0},
      {"12", 12},
      {"007", 7},
      {" 12 ", 12},
      {"\t12\r\n", 12},
      {"\v\f12\f", 12},
      {"+7", 7},
      {"-5", -5},
      {"-0", 0},
      {"1_000", 1000},
      {"1_2_3", 123},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", -9223372036854775807LL - 1},
      {"9_223_372_036_854_775_807", 9223372036854775807LL},
      // Invalid forms.
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"++7", std::nullopt},
      {"+-7", std::nullopt},
      {"+ 7", std::nullopt},
      {"1 2", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"+_1", std::nullopt},
      {"0x10", std::nullopt},
      {"abc", std::nullopt},
      {"12abc", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"5, 5", std::nullopt},
      {std::string_view("1\0", 2), std::nullopt},
      {"\xc2\xa0" "12", std::nullopt},
      // Beyond 64 bits.
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << '"' << c.text << '"');
    EXPECT_EQ(parse_content_length(c.text), c.expected);
  }
}

}  // namespace
}  // namespace corvalen
