/*
 * Locates the shipped files from the running program's own path, not the working directory, and
 * returns the first candidate folder that exists.
 */
#include "resource_dir.h"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <vector>
#endif

namespace corvalen {
namespace {

std::filesystem::path executable_path() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // With no room given, this call just stores the needed size.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size);
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) throw std::runtime_error("cannot find the program's own path");
  return std::filesystem::canonical(buffer.data());
#else
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find the program's own path: " + ec.message());
  return path;
#endif
}

}  // namespace

std::string resource_dir() {
  const std::filesystem::path bin = executable_path().parent_path();
  // A program in /opt/x/bin tries /opt/x/bin/resources, then /opt/x/share/corvalen-setup.
  for (const auto& candidate : {bin / "resources", bin.parent_path() / "share" / "corvalen-setup"}) {
    std::error_code ec;
    // With `ec`, a candidate that cannot be examined is skipped instead of throwing.
    if (std::filesystem::is_directory(candidate, ec)) return candidate.string();
  }
  throw std::runtime_error("the program's resources were not found next to " + bin.string());
}

}  // namespace corvalen
