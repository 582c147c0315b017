// Joining and splitting the "/"-separated paths of the library's folders and files. Pure;
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvalen {

// One "/" between the parts, none added after a part that already ends in "/"; an empty
// first part gives the second unchanged. `b` is taken as relative to `a`.
std::string join_path(std::string_view a, std::string_view b);

template <typename... Rest>
  requires(sizeof...(Rest) > 0)
std::string join_path(std::string_view a, std::string_view b, Rest... rest) {
  return join_path(join_path(a, b), rest...);
}

// The path without its last component and the "/" before it ("" when there is no "/");
// the slashes of the root stay.
std::string parent_path(std::string_view path);

}  // namespace corvalen
