// Reading and checking the Content-Length a response announces, before any of its body is stored.
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string_view>

namespace corvalen {

class HttpsResponse;

// Reads a Content-Length header's text as a whole decimal integer: white space around it, one leading sign and
// single underscores between digits are accepted (e.g. " 12 ", "+7", "1_000"); anything else is invalid.
std::optional<long long> parse_content_length(std::string_view text);   // nullopt when invalid or beyond 64 bits

// The body size the response announces, checked against how libcurl frames the body: 0 when there is no
// Content-Length (or a negative one); throws HttpsError with a clear description when the text is not an integer,
// when there are two different values, or when libcurl frames the body by another length.
long long announced_size(const HttpsResponse& response);

}  // namespace corvalen
