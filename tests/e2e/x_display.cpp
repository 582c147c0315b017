/*
 * Starts an Xvfb process and learns the display's name from it: the server reports its number
 * through a pipe, and the constructor returns once that line has arrived. The destructor
 * terminates the process.
 */
#include "e2e/x_display.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>

namespace corvalen::e2e {

XDisplay::XDisplay(int width, int height) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  // Only the write end may reach Xvfb, under a number it is told.
  ::fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  SpawnOptions options;
  options.argv = {"Xvfb", "-displayfd", std::to_string(pipe_fds[1]), "-screen", "0", screen, "-nolisten", "tcp",
                  "-noreset"};
  options.env = {"PATH=" + path_variable()};
  server_ = std::make_unique<ChildProcess>(std::move(options));
  ::close(pipe_fds[1]);

  std::string number;
  // Reads up to the newline, so "12\n" gives ":12". With the parent's write end closed, an Xvfb
  // that exits early shows up as end of file.
  for (;;) {
    pollfd fd{pipe_fds[0], POLLIN, 0};
    if (::poll(&fd, 1, 20000) <= 0) break;
    char c;
    if (::read(pipe_fds[0], &c, 1) != 1 || c == '\n') break;
    number.push_back(c);
  }
  ::close(pipe_fds[0]);
  if (number.empty()) throw std::runtime_error("Xvfb did not start");
  name_ = ":" + number;
}

XDisplay::~XDisplay() { server_->terminate(); }

}  // namespace corvalen::e2e
