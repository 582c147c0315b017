// A program the bench starts and waits for: its standard input and output are pipes to the
// bench, and its peak resident memory is read when it ends. Bench (main) thread only.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvalen::bench {

struct ChildEnd {
  int status = -1;         // the exit code, or 128 + the signal that ended it
  long peak_rss_kib = 0;   // the largest resident set the process ever had
};

class Child {
 public:
  // argv[0] without a "/" is looked up in PATH. `env` holds NAME=value settings and bare
  // NAMEs to remove, applied to the bench's own environment.
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  // Closes the child's input and waits for it, if that has not been done.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The next line of its output without the newline; nullopt at the end of it.
  std::optional<std::string> read_line();
  // Closes its input (the bench server stops then) and waits for it to end.
  ChildEnd finish();

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;  // output read past the last line handed out
  std::optional<ChildEnd> end_;
};

// The result lines of a bench child: "name value", one a line.
std::map<std::string, std::string> read_results(Child& child);

}  // namespace corvalen::bench
