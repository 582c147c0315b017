// Small text helpers for the lines of an HTTP response's head. Pure functions; any thread.
#pragma once

#include <string_view>

namespace corvalen {

// `text` without the blanks, tabs and line ends around it.
std::string_view trim(std::string_view text);

// Equal but for the case of ASCII letters, as header and coding names compare.
bool equals_ignoring_case(std::string_view a, std::string_view b);

}  // namespace corvalen
