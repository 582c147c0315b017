// copy_all_bytes on real descriptors: both roads, and the kernel's copy handing over to
// read/write on descriptors it refuses.
#include "download/descriptor_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "support/tk_driver.h"

namespace corvalen {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Bytes that differ from their neighbours, so a block written twice, skipped or cut
// short shows.
std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 131 % 251);
  return bytes;
}

// Where the copy parts from the original, rather than both printed whole.
::testing::AssertionResult same_bytes(const std::string& copied, const std::string& original) {
  if (copied == original) return ::testing::AssertionSuccess();
  const auto parting = std::mismatch(copied.begin(), copied.end(), original.begin(), original.end()).first;
  return ::testing::AssertionFailure() << copied.size() << " bytes for " << original.size()
                                       << ", the first differing at " << (parting - copied.begin());
}

class DescriptorCopyTest : public ::testing::Test {
 protected:
  int open_source(const std::string& content) {
    write_file(source_, content);
    return ::open(source_.c_str(), O_RDONLY | O_CLOEXEC);
  }
  int open_dest(int extra_flags) {
    return ::open(dest_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, 0644);
  }

  TempDir dir_;
  const std::string source_ = dir_.path() + "/source";
  const std::string dest_ = dir_.path() + "/dest";
};

TEST_F(DescriptorCopyTest, CopiesEveryByte) {
  constexpr std::size_t kSeveralBlocks = 3 * kCopyBlockSize + 1234;
  static const struct {
    const char* what;
    std::size_t size;
    bool from_pipe;
    int dest_flags;
    CopyRoad road;
  } kCases[] = {
      {"an empty file", 0, false, 0, CopyRoad::read_write},
      {"an empty file, kernel first", 0, false, 0, CopyRoad::fastest},
      {"several blocks and a part", kSeveralBlocks, false, 0, CopyRoad::read_write},
      {"several blocks and a part, kernel first", kSeveralBlocks, false, 0, CopyRoad::fastest},
      // Linux's sendfile refuses both with EINVAL, so these go on by read/write.
      {"onto a file opened for appending", kSeveralBlocks, false, O_APPEND, CopyRoad::fastest},
      {"from a pipe", kCopyBlockSize / 2 + 7, true, 0, CopyRoad::fastest},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::string content = pattern(c.size);
    int from = -1;
    if (c.from_pipe) {
      // Smaller than the pipe's buffer, so it is written whole before the copy starts.
      int ends[2];
      ASSERT_EQ(::pipe(ends), 0);
      ASSERT_EQ(::write(ends[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
      ::close(ends[1]);
      from = ends[0];
    } else {
      from = open_source(content);
    }
    const int to = open_dest(c.dest_flags);
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    const std::error_code result = copy_all_bytes(from, to, c.road);
    ::close(from);
    ::close(to);
    EXPECT_FALSE(result) << result.message();
    EXPECT_TRUE(same_bytes(read_file(dest_), content));
  }
}

TEST_F(DescriptorCopyTest, ReportsTheErrorOfTheFailingCall) {
  static const CopyRoad kRoads[] = {CopyRoad::fastest, CopyRoad::read_write};
  for (const CopyRoad road : kRoads) {
    SCOPED_TRACE(road == CopyRoad::fastest ? "kernel first" : "read/write");
    const int from = open_source("some bytes");
    write_file(dest_, "");
    const int to = ::open(dest_.c_str(), O_RDONLY | O_CLOEXEC);  // cannot be written to
    ASSERT_GE(from, 0);
    ASSERT_GE(to, 0);
    const std::error_code result = copy_all_bytes(from, to, road);
    ::close(from);
    ::close(to);
    EXPECT_EQ(result, std::error_code(EBADF, std::generic_category()));
  }
}

}  // namespace
}  // namespace corvalen
