/*
 * Fills named placeholders in a text, such as {filename} or {speed:.2f}, from a list of arguments.
 * fill_template_into scans from left to right, copies the literal parts and sends each placeholder
 * to append_plain or append_fixed; fill_template wraps it and returns a new string. A placeholder
 * that cannot be filled throws, so a mistake in a text does not pass silently.
 */
#include "wizard/text_template.h"

#include <charconv>
#include <stdexcept>
#include <system_error>

namespace corvalen {
namespace {

// Room for the longest fixed-point double: 309 integer digits, sign, point, decimals.
constexpr size_t kNumberBuffer = 330;

// Puts the braces back, so error messages show the placeholder as it stands in the template.
std::string placeholder(std::string_view field) {
  std::string text = "{";
  text.append(field);
  text.push_back('}');
  return text;
}

// The first argument of that name wins. The pointer leads into the caller's argument list, so it
// is used only during the call.
const TemplateValue* find_arg(std::initializer_list<TemplateArg> args, std::string_view name) {
  for (const TemplateArg& arg : args) {
    if (arg.name == name) return &arg.value;
  }
  return nullptr;
}

// With no further arguments to_chars writes the shortest form; append_fixed passes a format and a
// precision.
template <typename... Format>
void append_number(std::string& out, auto value, Format... format) {
  char buf[kNumberBuffer];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, format...);
  // The widest case used here, a negative double with two decimals, takes 313 characters, well
  // inside the buffer.
  if (ec != std::errc()) throw std::logic_error("number does not fit its buffer");
  out.append(buf, end);
}

void append_plain(std::string& out, const TemplateValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    out.append(*text);
  } else if (const auto* integer = std::get_if<long long>(&value)) {
    append_number(out, *integer);
  } else {
    append_number(out, std::get<double>(value));  // shortest form that reads back the same
  }
}

// to_chars with a precision rounds exactly as printf's "%.Nf" does, but unlike printf it
// ignores the locale, which Tk may have set to one with a decimal comma.
void append_fixed(std::string& out, const TemplateValue& value, int precision,
                  std::string_view field) {
  double number;
  if (const auto* integer = std::get_if<long long>(&value)) {
    // Whole numbers are accepted too: 7 with ".2f" gives "7.00".
    number = static_cast<double>(*integer);
  } else if (const auto* real = std::get_if<double>(&value)) {
    number = *real;
  } else {
    throw std::invalid_argument("fixed-point format for a text in template placeholder " +
                                placeholder(field));
  }
  append_number(out, number, std::chars_format::fixed, precision);
}

}  // namespace

std::string fill_template(std::string_view tmpl, std::initializer_list<TemplateArg> args) {
  std::string out;
  out.reserve(tmpl.size() + 64);
  fill_template_into(out, tmpl, args);
  return out;
}

// Reuses the memory `out` already has, which helps when one string is refilled often. `out` is
// emptied first, so neither the template nor an argument may refer to it. After a throw it holds
// the part filled so far.
void fill_template_into(std::string& out, std::string_view tmpl, std::initializer_list<TemplateArg> args) {
  out.clear();
  size_t pos = 0;
  for (;;) {
    // Example: "Total progress: {percent:.0f}%" with percent 42.6 copies "Total progress: ", reads
    // the field "percent:.0f", appends "43" and goes on at "%", which the next round copies as the
    // tail.
    const size_t open = tmpl.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(tmpl.substr(pos));
      return;
    }
    out.append(tmpl.substr(pos, open - pos));
    const size_t close = tmpl.find('}', open + 1);
    if (close == std::string_view::npos) {
      throw std::invalid_argument("template placeholder without closing brace: " +
                                  std::string(tmpl.substr(open)));
    }
    const std::string_view field = tmpl.substr(open + 1, close - open - 1);
    const size_t colon = field.find(':');
    // Without a colon the length is npos, so substr yields the whole field as the name.
    const TemplateValue* value = find_arg(args, field.substr(0, colon));
    if (value == nullptr) {
      throw std::invalid_argument("no value for template placeholder " + placeholder(field));
    }
    if (colon == std::string_view::npos) {
      append_plain(out, *value);
    } else if (const std::string_view format = field.substr(colon + 1); format == ".0f") {
      append_fixed(out, *value, 0, field);
    } else if (format == ".2f") {
      append_fixed(out, *value, 2, field);
    } else {
      throw std::invalid_argument("unknown format in template placeholder " + placeholder(field));
    }
    // Filled-in values are not scanned again, so braces inside an argument stay as they are. A
    // closing brace with no opening one is copied as plain text.
    pos = close + 1;
  }
}

}  // namespace corvalen
