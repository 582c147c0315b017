#include "download/descriptor_copy.h"

#include <errno.h>
#include <unistd.h>

#include <vector>

#if defined(__linux__)
#include <sys/sendfile.h>
#endif

namespace corvalen {
namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code read_write_all(int from, int to) {
  std::vector<char> block(kCopyBlockSize);
  for (;;) {
    const ssize_t got = ::read(from, block.data(), block.size());
    if (got == 0) return {};
    if (got < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    for (ssize_t put = 0; put < got;) {
      const ssize_t wrote = ::write(to, block.data() + put, static_cast<std::size_t>(got - put));
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return last_error();
      }
      put += wrote;
    }
  }
}

}  // namespace

std::error_code copy_all_bytes(int from, int to, [[maybe_unused]] CopyRoad road) {
#if defined(__linux__)
  while (road == CopyRoad::fastest) {
    const ssize_t sent = ::sendfile(to, from, nullptr, 1 << 20);
    if (sent == 0) return {};
    if (sent > 0 || errno == EINTR) continue;
    // A source it cannot map (a pipe), a destination opened for appending, a file system
    // without the support: both offsets stand where sendfile left them, so read/write
    // carries on from there.
    if (errno == EINVAL || errno == ENOSYS) break;
    return last_error();
  }
#endif
  return read_write_all(from, to);
}

}  // namespace corvalen
