/*
 * Works on the text of paths alone and never touches the disk, so ".." and links stay unresolved.
 */
#include "download/paths.h"

namespace corvalen {

std::string join_path(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + 1 + b.size());
  joined.append(a);
  if (!a.empty() && a.back() != '/') joined.push_back('/');
  joined.append(b);
  return joined;
}

std::string parent_path(std::string_view path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  // "/a//b" is cut to "/a//" and then to "/a"; "/b" leaves "/".
  std::string_view head = path.substr(0, slash + 1);
  const size_t last_kept = head.find_last_not_of('/');
  if (last_kept == std::string_view::npos) return std::string(head);  // only the root's slashes
  return std::string(head.substr(0, last_kept + 1));
}

}  // namespace corvalen
