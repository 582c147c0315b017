#include "bench_body.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

namespace corvalen::bench {
namespace {

// A prime length, so that the pattern never lines up with the 8 KiB chunks.
constexpr std::size_t kPeriod = 4093;

std::string pattern(std::size_t index) {
  std::string block(kPeriod, '\0');
  std::uint64_t state = 0x9e3779b97f4a7c15ULL * (index + 1);
  for (char& c : block) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    c = static_cast<char>(state >> 56);
  }
  return block;
}

// Whether the file holds `size` bytes, each piece of them the start of `expected`.
bool file_holds_repeats(const std::string& path, const std::string& expected, std::size_t size) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::vector<char> piece(expected.size());
  std::size_t checked = 0;
  while (checked < size) {
    const std::size_t want = std::min(piece.size(), size - checked);
    in.read(piece.data(), static_cast<std::streamsize>(want));
    if (static_cast<std::size_t>(in.gcount()) != want) return false;
    if (std::memcmp(piece.data(), expected.data(), want) != 0) return false;
    checked += want;
  }
  return in.peek() == std::ifstream::traits_type::eof();
}

}  // namespace

std::string entry_body(std::size_t index, std::size_t size) {
  const std::string block = pattern(index);
  std::string body;
  body.reserve(size);
  while (body.size() + kPeriod <= size) body += block;
  body.append(block, 0, size - body.size());
  return body;
}

bool file_holds_entry_body(const std::string& path, std::size_t index, std::size_t size) {
  const std::string block = pattern(index);
  // Whole periods per read, so every piece starts at offset 0 of the pattern.
  std::string expected;
  for (int i = 0; i < 256; ++i) expected += block;
  return file_holds_repeats(path, expected, size);
}

bool file_holds_zeros(const std::string& path, std::size_t size) {
  return file_holds_repeats(path, std::string(1 << 20, '\0'), size);
}

}  // namespace corvalen::bench
