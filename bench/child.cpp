/*
 * Starts a program with both standard streams piped to the caller, hands out its output line by
 * line and reports how it ended. The constructor spawns it, read_line splits what arrives through
 * a buffer, and finish closes the input, waits and collects the status and memory use. Output must
 * be read before finish, which closes the reading end and waits without draining it. The outcome
 * is kept, so a second finish or the destructor does not wait again.
 */
#include "child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace corvalen::bench {
namespace {

// Applies the changes in order to a copy; the bench's own environment stays as it is.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  for (const std::string& change : changes) {
    const std::string name = change.substr(0, change.find('='));
    // The comparison includes the "=", so removing no_proxy leaves a variable such as no_proxy_x
    // alone.
    std::erase_if(env, [&](const std::string& entry) { return entry.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) env.push_back(change);
  }
  return env;
}

// The pointers lead into `texts`, which must stay alive and unchanged until the spawn is done. The
// closing null ends the array, as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int to_child[2];
  int from_child[2];
  // With O_CLOEXEC the child keeps only the copies made by dup2. If it inherited the writing end
  // of its own input, it would never see that input close.
  if (pipe2(to_child, O_CLOEXEC) != 0 || pipe2(from_child, O_CLOEXEC) != 0)
    throw std::system_error(errno, std::generic_category(), "pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = environment_with(env);
  std::vector<char*> arg_ptrs = pointers(args);
  std::vector<char*> env_ptrs = pointers(envs);
  const int failed = posix_spawnp(&pid_, arg_ptrs[0], &actions, nullptr, arg_ptrs.data(), env_ptrs.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);
  // Only the parent's ends remain open here; a leftover writing end of the output pipe would keep
  // read_line from ever seeing the end.
  in_ = to_child[1];
  out_ = from_child[0];
  if (failed != 0) {
    ::close(in_);
    ::close(out_);
    throw std::system_error(failed, std::generic_category(), "cannot start " + argv[0]);
  }
}

Child::~Child() {
  if (!end_) finish();
}

std::optional<std::string> Child::read_line() {
  for (;;) {
    const std::size_t newline = pending_.find('\n');
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      return line;
    }
    char buffer[4096];
    const ssize_t got = out_ < 0 ? 0 : ::read(out_, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // A last line without a newline is still handed out; the call after it returns nullopt.
    if (got <= 0) {
      if (pending_.empty()) return std::nullopt;
      std::string line;
      line.swap(pending_);
      return line;
    }
    pending_.append(buffer, static_cast<std::size_t>(got));
  }
}

ChildEnd Child::finish() {
  if (end_) return *end_;
  if (in_ >= 0) ::close(in_);
  in_ = -1;
  int status = 0;
  rusage usage{};
  // A signal may interrupt the wait, which is then repeated. wait4 also delivers the resource
  // usage of this one child.
  while (wait4(pid_, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  if (out_ >= 0) ::close(out_);
  out_ = -1;
  ChildEnd end;
  // A child killed by signal 9 is reported as 137.
  end.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  end.peak_rss_kib = usage.ru_maxrss;
  end_ = end;
  return end;
}

std::map<std::string, std::string> read_results(Child& child) {
  std::map<std::string, std::string> results;
  while (std::optional<std::string> line = child.read_line()) {
    const std::size_t space = line->find(' ');
    // Lines without a space are skipped. The value runs to the end of the line, spaces included,
    // and a repeated name keeps its last value.
    if (space == std::string::npos) continue;
    results[line->substr(0, space)] = line->substr(space + 1);
  }
  return results;
}

}  // namespace corvalen::bench
