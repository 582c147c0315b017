/*
 * Talks to a wish process over its stdin and stdout, one request and one answer at a time. A
 * request is a line with a mode letter and a script; the answer is a head line with a status and a
 * byte count, then that many bytes. The two public calls differ only in the letter, and a timeout,
 * a closed pipe or a failed script ends in ProbeError.
 */
#include "e2e/tk_probe.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace corvalen::e2e {
namespace {

// Applies to each wait for data, not to the whole answer.
constexpr int kAnswerTimeoutMs = 20000;

// Reads up to and including `stop`, or exactly `count` bytes when `stop` is 0.
std::string read_from(int fd, char stop, std::size_t count) {
  std::string out;
  for (;;) {
    // Tested before polling, so an empty answer returns without waiting for bytes that will not
    // come.
    if (stop == 0 && out.size() == count) return out;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, kAnswerTimeoutMs);
    if (ready == 0) throw ProbeError("the probe did not answer in time");
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw ProbeError("poll failed");
    }
    char buffer[4096];
    // A head line is read byte by byte, because a larger read could swallow the start of the
    // answer behind it.
    const std::size_t want = stop == 0 ? std::min(sizeof buffer, count - out.size()) : 1;
    const ssize_t got = ::read(fd, buffer, want);
    if (got <= 0) throw ProbeError("the probe ended");
    out.append(buffer, static_cast<std::size_t>(got));
    if (stop != 0 && out.back() == stop) return out;
  }
}

}  // namespace

TkProbe::TkProbe(const std::string& display) {
  SpawnOptions options;
  options.argv = {"wish", CORVALEN_E2E_PROBE_SCRIPT};
  options.env = {"DISPLAY=" + display, "PATH=" + path_variable()};
  options.pipes = true;
  wish_ = std::make_unique<ChildProcess>(std::move(options));
}

std::string TkProbe::local(std::string_view script) { return request('L', script); }

std::string TkProbe::wizard(std::string_view script) { return request('S', script); }

std::string TkProbe::request(char mode, std::string_view script) {
  std::string line;
  line.push_back(mode);
  line.push_back(' ');
  line.append(script);
  line.push_back('\n');
  for (std::size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(wish_->stdin_fd(), line.data() + done, line.size() - done);
    if (n <= 0) throw ProbeError("the probe ended");
    done += static_cast<std::size_t>(n);
  }
  const std::string head = read_from(wish_->stdout_fd(), '\n', 0);
  const std::size_t blank = head.find(' ');
  // A head of "0 5" means success with 5 bytes to follow; another status makes those bytes the
  // error text.
  const bool failed = head.substr(0, blank) != "0";
  const std::size_t count = std::stoul(head.substr(blank + 1));
  std::string answer = read_from(wish_->stdout_fd(), 0, count);
  // Thrown only after the answer has been read whole, so nothing of it is left in the pipe for the
  // next request.
  if (failed) throw ProbeError(std::string(script) + ": " + answer);
  return answer;
}

}  // namespace corvalen::e2e
