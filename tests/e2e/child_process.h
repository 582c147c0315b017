// A program started by the end-to-end tests, with the environment they give it and its
// output kept for reading. Test thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvalen::e2e {

struct SpawnOptions {
  std::vector<std::string> argv;  // argv[0] without a "/" is looked up in PATH
  std::vector<std::string> env;   // NAME=value, the whole environment
  // Where stdout and stderr go as files named after `name`; empty: nowhere.
  std::filesystem::path output_folder;
  std::string name = "child";
  bool pipes = false;  // stdin and stdout become pipes to this process instead
  std::filesystem::path cwd;  // empty: the test's own
};

class ChildProcess {
 public:
  explicit ChildProcess(SpawnOptions options);
  // Ends the process if it still runs (terminate()).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }

  // The exit code (128 + the signal for a killed process), or nullopt when it still runs
  // after `timeout`.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);
  bool running();
  void kill_now();
  // SIGTERM, then SIGKILL when it has not ended within `grace`.
  void terminate(std::chrono::milliseconds grace = std::chrono::seconds(3));

  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  SpawnOptions options_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
};

// Runs a helper tool to its end; throws when it does not end within `timeout` or fails.
std::string run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// PATH of the test process, for the environments the tests build.
std::string path_variable();

std::string read_file(const std::filesystem::path& path);

}  // namespace corvalen::e2e
