/*
 * Accepts connections on a loopback port and gives each a thread that copies bytes both ways to
 * the target port. Bytes from the client pass at once, while bytes on their way back wait for
 * take_allowance, which applies the budget and the rate. Stopping needs two signals, because a
 * thread can be waiting in two places: the flag and condition variable wake take_allowance, the
 * eventfd wakes poll.
 */
#include "support/throttled_relay.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "support/loopback.h"

namespace corvalen {

ThrottledRelay::ThrottledRelay(int target_port) : target_port_(target_port) {
  listener_ = listen_on_loopback(&port_);
  stop_event_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, since accept_loop polls the listener and the event from its first round.
  acceptor_ = std::thread([this] { accept_loop(); });
}

ThrottledRelay::~ThrottledRelay() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  // No thread reads the counter back, so this one write leaves the event readable for accept_loop
  // and all relay threads.
  const std::uint64_t one = 1;
  (void)!::write(stop_event_, &one, sizeof one);
  // Joined first: accept_loop is what adds to threads_, so after this the vector no longer changes
  // and can be walked without the lock.
  acceptor_.join();
  for (std::thread& t : threads_) t.join();
  ::close(listener_);
  ::close(stop_event_);
}

void ThrottledRelay::set_rate(std::size_t bytes_per_second) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Read at the next allowance; a pause already begun keeps its length.
  rate_ = bytes_per_second;
}

void ThrottledRelay::set_budget(std::optional<std::size_t> bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    budget_ = bytes;
  }
  changed_.notify_all();
}

bool ThrottledRelay::wait_until_holding(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return budget_ && *budget_ == 0; });
}

void ThrottledRelay::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_event_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = connect_to_loopback(target_port_);
    if (server < 0) {
      ::close(client);
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    threads_.emplace_back([this, client, server] { relay(client, server); });
  }
}

std::size_t ThrottledRelay::take_allowance(std::size_t wanted) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return stopping_ || !budget_ || *budget_ > 0; });
  if (stopping_) return 0;
  std::size_t allowed = wanted;
  if (budget_) {
    allowed = std::min(allowed, *budget_);
    *budget_ -= allowed;
    if (*budget_ == 0) changed_.notify_all();
  }
  // At 1000 bytes a second a slice is at most 1000 / 20 = 50 bytes, with a pause of 50 ms. Below
  // 20 the division gives 0, and the floor of 1 keeps bytes moving.
  if (rate_ > 0) {
    // Pacing in slices of a twentieth of a second keeps the flow even enough to watch.
    allowed = std::min(allowed, std::max<std::size_t>(rate_ / 20, 1));
    const auto pause = std::chrono::microseconds(static_cast<long long>(1e6 * static_cast<double>(allowed) /
                                                                        static_cast<double>(rate_)));
    changed_.wait_for(lock, pause, [this] { return stopping_; });
    if (stopping_) return 0;
  }
  return allowed;
}

void ThrottledRelay::relay(int client, int server) {
  char buffer[16384];
  for (;;) {
    pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stop_event_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) continue;
    if (fds[2].revents != 0) break;
    if (fds[0].revents != 0) {
      const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
      if (got <= 0 || !send_all(server, buffer, static_cast<std::size_t>(got))) break;
    }
    if (fds[1].revents != 0) {
      const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      std::size_t done = 0;
      while (done < static_cast<std::size_t>(got)) {
        const std::size_t allowed = take_allowance(static_cast<std::size_t>(got) - done);
        if (allowed == 0 || !send_all(client, buffer + done, allowed)) {
          // 0 marks failure for the check after the loop; got is at least 1 here, so a completed
          // loop leaves done above 0.
          done = 0;
          break;
        }
        done += allowed;
      }
      if (done == 0) break;
    }
  }
  ::close(client);
  ::close(server);
}

}  // namespace corvalen
