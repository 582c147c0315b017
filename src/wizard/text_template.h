// Fills the named placeholders of the text table's templates at display time. Pure; any
// thread. It runs several times per downloaded chunk, so it is one pass without regex or
// streams.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>

namespace corvalen {

using TemplateValue = std::variant<long long, double, std::string>;
struct TemplateArg {
  std::string_view name;
  TemplateValue value;
};

// Placeholders are {name}, {name:.0f} and {name:.2f}; values go in as they are, so braces
// inside a value stay text. Everything outside placeholders, a lone "}" included, is copied.
// Throws std::invalid_argument naming the placeholder when it has no argument, an unknown
// format, a fixed-point format for a text, or no closing brace.
std::string fill_template(std::string_view tmpl, std::initializer_list<TemplateArg> args);

// The same into `out`, in place of what it held. `out` keeps its capacity, so that filling
// a template again and again allocates nothing once `out` has grown to its length.
void fill_template_into(std::string& out, std::string_view tmpl, std::initializer_list<TemplateArg> args);

}  // namespace corvalen
