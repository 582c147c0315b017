/*
 * Starts a program with posix_spawnp, its standard streams tied to files, /dev/null or pipes, and
 * follows it by polling waitpid until an exit code is stored. The signalling methods and the
 * destructor rely on wait_for_exit, where the child is reaped, so a stored code also means that
 * the pid must not be signalled again. run_tool builds on the same class: it waits for a tool,
 * reads both output files back and turns a timeout or a nonzero code into an exception.
 */
#include "e2e/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvalen::e2e {
namespace {

// The pointers lead into the strings passed in, so that vector must outlive the result and stay
// unchanged.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// A death by signal gives 128 plus its number: SIGKILL (9) reads as 137, SIGTERM (15) as 143.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

// A file that cannot be opened gives an empty string, not an error.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string path_variable() {
  const char* path = std::getenv("PATH");
  return path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
}

ChildProcess::ChildProcess(SpawnOptions options) : options_(std::move(options)) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  if (options_.pipes) {
    // Close-on-exec keeps the original descriptors out of the child, while the copies that dup2
    // makes as 0 and 1 stay open. Without it the child would hold the write end of its own stdin
    // and never see end of file there.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  const std::string out_file = (options_.output_folder / (options_.name + ".stdout")).string();
  const std::string err_file = (options_.output_folder / (options_.name + ".stderr")).string();
  const bool keep = !options_.output_folder.empty();
  if (!options_.pipes) {
    posix_spawn_file_actions_addopen(&actions, 1, keep ? out_file.c_str() : "/dev/null",
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_addopen(&actions, 2, keep ? err_file.c_str() : "/dev/null",
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);

  if (!options_.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options_.cwd.c_str());
  std::vector<std::string> argv = options_.argv;
  std::vector<std::string> env = options_.env;
  std::vector<char*> c_argv = c_strings(argv);
  std::vector<char*> c_env = c_strings(env);
  // posix_spawnp searches the PATH of the test process, which is the one the children get too.
  const int rc = ::posix_spawnp(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (options_.pipes) {
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
  }
  // posix_spawnp returns the error number itself, so errno is not consulted.
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  // A server such as nginx stops its workers only when asked with SIGTERM.
  terminate(std::chrono::seconds(2));
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
}

// Polls every 2 ms, so a zero timeout checks once and returns. The code is kept because waitpid
// can reap a child only once; later calls answer from it.
std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exit_code_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      exit_code_ = decode_status(status);
      break;
    }
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid failed");
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return exit_code_;
}

bool ChildProcess::running() { return !wait_for_exit(std::chrono::milliseconds(0)); }

// running() reaps a child that has already ended, so the signal cannot reach a pid the system has
// since given to another process.
void ChildProcess::kill_now() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  wait_for_exit(std::chrono::seconds(10));
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (!running()) return;
  ::kill(pid_, SIGTERM);
  if (!wait_for_exit(grace)) kill_now();
}

std::string ChildProcess::stdout_text() const {
  return read_file(options_.output_folder / (options_.name + ".stdout"));
}

std::string ChildProcess::stderr_text() const {
  return read_file(options_.output_folder / (options_.name + ".stderr"));
}

std::string run_tool(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     std::chrono::milliseconds timeout) {
  const std::filesystem::path folder = std::filesystem::temp_directory_path();
  const std::string name = "e2e-tool-" + std::to_string(::getpid());
  SpawnOptions options;
  options.argv = argv;
  options.env = env;
  options.output_folder = folder;
  options.name = name;
  ChildProcess tool(std::move(options));
  const std::optional<int> code = tool.wait_for_exit(timeout);
  const std::string out = tool.stdout_text();
  const std::string err = tool.stderr_text();
  // The texts are read before the files go, and the files go before either throw below. After a
  // timeout the tool still runs here; its destructor ends it as the exception leaves.
  std::filesystem::remove(folder / (name + ".stdout"));
  std::filesystem::remove(folder / (name + ".stderr"));
  if (!code) throw std::runtime_error(argv[0] + " did not end in time");
  if (*code != 0) throw std::runtime_error(argv[0] + " failed with " + std::to_string(*code) + ": " + err);
  return out;
}

}  // namespace corvalen::e2e
