// The bytes the bench serves for each manifest entry and checks on disk afterwards: the
// same for the same entry and size, and different from one entry to the next. Any thread.
#pragma once

#include <cstddef>
#include <string>

namespace corvalen::bench {

std::string entry_body(std::size_t index, std::size_t size);

// Whether the file at `path` holds exactly entry_body(index, size); read in pieces, so a
// file of gigabytes costs no more memory than a small one.
bool file_holds_entry_body(const std::string& path, std::size_t index, std::size_t size);

// Whether the file at `path` holds exactly `size` zero bytes, read in pieces.
bool file_holds_zeros(const std::string& path, std::size_t size);

}  // namespace corvalen::bench
