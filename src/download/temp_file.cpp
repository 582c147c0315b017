#include "download/temp_file.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include "download/paths.h"

namespace corvalen {
namespace {

// No manifest name holds a "-", so this can never stand for an entry's file.
constexpr const char* kTempFileName = ".corvalen-download-XXXXXX";

// mkstemp makes its files private; a placed file gets the mode a plain create would give.
// Read before main, while no other thread could create a file under a changed mask.
const mode_t kNewFileMode = [] {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return static_cast<mode_t>(0666 & ~mask);
}();

}  // namespace

TempFile create_temp_beside(const std::string& dest) {
  std::string folder = parent_path(dest);
  if (folder.empty()) folder = ".";
  std::string path = join_path(folder, kTempFileName);
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot create a file in " + folder);
  if (::fchmod(fd, kNewFileMode) != 0) {
    const std::system_error failure(errno, std::generic_category(), "cannot give its mode to a file in " + folder);
    ::close(fd);
    ::unlink(path.c_str());
    throw failure;
  }
  return {fd, std::move(path)};
}

}  // namespace corvalen
