// A TCP relay on 127.0.0.1 in front of another local port that can slow down, or hold at a
// chosen byte, what flows back to the client, so that a transfer can be watched (or shown)
// part-way. Runs on its own threads from construction to destruction; every public method
// may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace corvalen {

class ThrottledRelay {
 public:
  explicit ThrottledRelay(int target_port);
  // Stops promptly, also while holding.
  ~ThrottledRelay();
  ThrottledRelay(const ThrottledRelay&) = delete;
  ThrottledRelay& operator=(const ThrottledRelay&) = delete;

  int port() const { return port_; }

  // At most this many bytes a second back to the clients, all connections together; 0: no limit.
  void set_rate(std::size_t bytes_per_second);
  // Lets only `bytes` more bytes back to the clients and then holds the rest; nullopt lets
  // everything through again.
  void set_budget(std::optional<std::size_t> bytes);
  // True once the budget is spent, false when the time ran out first.
  bool wait_until_holding(std::chrono::milliseconds timeout);

 private:
  void accept_loop();
  void relay(int client, int server);
  // How many of `wanted` bytes may go back now; waits while holding. 0 when stopping.
  std::size_t take_allowance(std::size_t wanted);

  int listener_ = -1;
  int port_ = 0;
  int target_port_ = 0;
  int stop_event_ = -1;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  std::size_t rate_ = 0;
  std::optional<std::size_t> budget_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;

  std::thread acceptor_;
};

}  // namespace corvalen
