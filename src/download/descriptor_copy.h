// Copies every byte from one descriptor to another: through the kernel (Linux's sendfile)
// where it takes the two, by read and write elsewhere. Any thread.
#pragma once

#include <cstddef>
#include <system_error>

namespace corvalen {

// What the read/write road moves at a time.
inline constexpr std::size_t kCopyBlockSize = 64 * 1024;

enum class CopyRoad {
  fastest,     // the kernel's copy, read/write where it is missing or refuses the descriptors
  read_write,  // read/write alone
};

// Copies from `from`'s offset to its end onto `to` at its offset, retrying interrupted calls.
// Returns the error of the first call that failed, or an empty code once every byte is written.
std::error_code copy_all_bytes(int from, int to, CopyRoad road = CopyRoad::fastest);

}  // namespace corvalen
