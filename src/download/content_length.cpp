/*
 * Settles on one body size from a response's Content-Length headers, or refuses the response. Each
 * header text goes through parse_content_length, the parsed numbers must agree with each other,
 * and the result must then match the length libcurl uses to delimit the body. download_file calls
 * announced_size before it creates any file, so a refused response leaves the disk untouched.
 */
#include "download/content_length.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "download/https_client.h"

namespace corvalen {
namespace {

// Fixed ASCII tests, unlike std::isspace, which depends on the locale and is undefined for
// negative char values.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

}  // namespace

std::optional<long long> parse_content_length(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);

  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Testing both ends rejects a lone sign, "+ 1", "_1" and "1_", and guarantees that an underscore
  // in the loop has a character after it.
  if (text.empty() || !is_digit(text.front()) || !is_digit(text.back())) return std::nullopt;

  // The magnitude of the most negative value is one more than the largest positive one.
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<long long>::max()) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '_') {
      // This also refuses doubled underscores: in "1__0" the first is followed by another.
      if (!is_digit(text[i + 1])) return std::nullopt;  // the last character is a digit, so i + 1 exists
      continue;
    }
    if (!is_digit(c)) return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so the product cannot wrap. With the positive limit
    // 9223372036854775807 and a magnitude of 922337203685477580, a next digit 7 passes, as (limit
    // - 7) / 10 equals the magnitude; 8 gives one less and is refused. After a minus sign the
    // limit is one higher and 8 passes.
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<long long>(magnitude);
  // The most negative value has no positive counterpart in long long, so it cannot be reached by
  // negation.
  return magnitude == limit ? std::numeric_limits<long long>::min() : -static_cast<long long>(magnitude);
}

long long announced_size(const HttpsResponse& response) {
  const std::vector<std::string> texts = response.header_values("Content-Length");
  const long long framed = response.framed_length();
  if (texts.empty()) return 0;

  std::optional<long long> announced;
  for (const std::string& text : texts) {
    const std::optional<long long> value = parse_content_length(text);
    if (!value) {
      throw HttpsError("the response's Content-Length " + quoted(text) +
                       " is not a whole number within 64 bits");
    }
    // Numbers are compared, not texts: "10" and "+10" agree.
    if (announced && *announced != *value) {
      throw HttpsError("the response announces two different Content-Length values: " + quoted(texts.front()) +
                       " and " + quoted(text));
    }
    announced = value;
  }

  // Anything else means libcurl would end the body early or read past the announced end and call it success.
  const long long expected_framing = *announced < 0 ? -1 : *announced;
  if (framed != expected_framing) {
    throw HttpsError("the response's Content-Length " + quoted(texts.front()) +
                     " does not match the body's framing on the wire (" +
                     (framed < 0 ? std::string("no length") : std::to_string(framed) + " bytes") + ")");
  }
  return *announced < 0 ? 0 : *announced;
}

}  // namespace corvalen
