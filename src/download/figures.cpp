#include "download/figures.h"

#include <charconv>
#include <climits>
#include <cmath>

namespace corvalen {
namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kBytesPerMiB = 1048576.0;
// The longest whole double written out: 309 digits and a sign.
constexpr size_t kMaxDigits = 320;

// Truncates toward zero like a cast, but NaN gives 0 and the rest saturate instead of
// being undefined.
long long saturating_trunc(double x) {
  if (std::isnan(x)) return 0;
  if (x >= kTwoTo63) return LLONG_MAX;
  if (x < -kTwoTo63) return LLONG_MIN;
  return static_cast<long long>(x);
}

// Division first, then times 100, in double: the truncation of 0.57 * 100 is 56, and the
// figures on screen must agree with that.
long long truncated_percent(long long part, long long whole) {
  if (whole <= 0) return 0;
  return saturating_trunc(static_cast<double>(part) / static_cast<double>(whole) * 100);
}

std::string format_whole_seconds(long long s) {
  if (s < 60) return std::to_string(s) + "s";
  if (s < 3600) return std::to_string(s / 60) + "m " + std::to_string(s % 60) + "s";
  return std::to_string(s / 3600) + "h " + std::to_string(s % 3600 / 60) + "m";
}

// Past 2^63 no integer type holds the value, so its exact decimal digits are divided by
// 3600 the way it is done by hand.
std::string format_huge_seconds(double whole) {
  char digits[kMaxDigits];
  const auto [end, ec] =
      std::to_chars(digits, digits + sizeof digits, whole, std::chars_format::fixed, 0);
  if (whole < 0) return std::string(digits, end) + "s";
  std::string hours;
  int rest = 0;
  for (const char* p = digits; p != end; ++p) {
    rest = rest * 10 + (*p - '0');
    if (!hours.empty() || rest >= 3600) hours.push_back(static_cast<char>('0' + rest / 3600));
    rest %= 3600;
  }
  return hours + "h " + std::to_string(rest / 60) + "m";
}

}  // namespace

std::string format_time(double s) {
  if (!std::isfinite(s)) return "0s";
  const double whole = std::trunc(s);
  if (whole >= -kTwoTo63 && whole < kTwoTo63) {
    return format_whole_seconds(static_cast<long long>(whole));
  }
  return format_huge_seconds(whole);
}

long long file_percent(long long downloaded, long long total) {
  return truncated_percent(downloaded, total);
}

long long header_total_percent(long long index, long long total_files) {
  return truncated_percent(index, total_files);
}

ChunkFigures chunk_figures(long long downloaded, long long total, double elapsed,
                           double elapsed_global, long long current_index, long long total_files) {
  ChunkFigures f{};
  f.percent = file_percent(downloaded, total);
  // Two clock readings in one tick, or a clock set back, must not divide by zero.
  f.speed = elapsed > 0 ? static_cast<double>(downloaded) / kBytesPerMiB / elapsed : 0.0;
  f.progress_total = static_cast<double>(current_index) + static_cast<double>(f.percent) / 100;
  f.writes_lines = f.progress_total > 0;
  if (f.writes_lines) {
    const double files = static_cast<double>(total_files);
    f.remaining = (elapsed_global / f.progress_total) * (files - f.progress_total);
    f.total_percent = (f.progress_total / files) * 100;
  }
  return f;
}

}  // namespace corvalen
