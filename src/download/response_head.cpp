#include "download/response_head.h"

#include <cstdio>

#include "download/header_text.h"

namespace corvalen {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_token_char(char c) {
  if (is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return (byte < 0x20 && c != '\t') || byte == 0x7f;
}

[[noreturn]] void refuse(const char* what, std::string_view line) {
  throw HeadError(std::string("the response's head ") + what + ": \"" + printable(line) + "\"");
}

}  // namespace

std::vector<std::string> HeaderBlock::values(std::string_view name) const {
  std::vector<std::string> found;
  for (const HeaderField& field : fields) {
    if (equals_ignoring_case(field.name, name)) found.push_back(field.value);
  }
  return found;
}

void ResponseHead::take_line(std::string_view line) {
  if (line.empty() || line.back() != '\n') refuse("has a line without its line end", line);
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // libcurl ends the head at a line that merely starts with CR, and reads header values past vertical tabs and
  // form feeds as blanks.
  for (char c : line) {
    if (is_control(c)) refuse("has a control character in a line", line);
  }
  if (!in_block_) {
    take_status_line(line);
    return;
  }
  if (line.empty()) {
    end_block();
    return;
  }
  // libcurl matches the framing headers only when the name starts the line and the colon follows it at once.
  if (line.front() == ' ' || line.front() == '\t') refuse("continues a field on a folded line", line);
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) refuse("has a line that is not a header field", line);
  const std::string_view name = line.substr(0, colon);
  for (char c : name) {
    if (!is_token_char(c)) refuse("has a header name that is not a token", line);
  }
  HeaderField field{std::string(name), std::string(trim(line.substr(colon + 1)))};
  if (equals_ignoring_case(field.name, "Location") && !field.value.empty()) block_.names_a_location = true;
  block_.fields.push_back(std::move(field));
}

void ResponseHead::take_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK": a version libcurl speaks, one blank, three digits, then nothing or a blank and the reason.
  const std::string_view version = line.substr(0, 9);
  const bool well_formed = (version == "HTTP/1.1 " || version == "HTTP/1.0 ") && line.size() >= 12 &&
                           line[9] >= '1' && line[9] <= '9' && is_digit(line[10]) && is_digit(line[11]) &&
                           (line.size() == 12 || line[12] == ' ');
  if (!well_formed) refuse("has a status line that is not \"HTTP/1.x NNN reason\"", line);
  block_ = HeaderBlock{};
  block_.status = (line[9] - '0') * 100 + (line[10] - '0') * 10 + (line[11] - '0');
  if (line.size() > 12) block_.reason = std::string(trim(line.substr(13)));
  in_block_ = true;
}

void ResponseHead::end_block() {
  in_block_ = false;
  // libcurl hands on a 101 that no upgrade asked for as the final response.
  const bool interim = block_.status >= 100 && block_.status < 200 && block_.status != 101;
  const bool followed = block_.status >= 300 && block_.status < 400 && block_.names_a_location;
  if (!interim && !followed) complete_ = true;
}

std::string printable(std::string_view text, std::size_t max) {
  std::string out;
  std::size_t i = 0;
  for (; i < text.size() && out.size() < max; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      out += text[i];
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      out += escaped;
    }
  }
  if (i < text.size()) out += "...";
  return out;
}

}  // namespace corvalen
