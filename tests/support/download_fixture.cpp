/*
 * Controls what surrounds the client in a download test: the process environment, the moment a
 * server thread may answer, and the bytes to expect. RequestGate shares its counters between
 * server threads blocked in pass() and the test thread releasing them. run_on_worker keeps the Tk
 * loop turning until the worker ends.
 */
#include "support/download_fixture.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "download/https_client.h"

namespace corvalen::testing {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
  });
}

EnvironmentOverride::EnvironmentOverride(const char* name, const char* value) : name_(name) {
  // Copied at once, because setenv below may invalidate the pointer getenv returned.
  if (const char* old = std::getenv(name)) old_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

EnvironmentOverride::~EnvironmentOverride() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

void RequestGate::pass() {
  std::unique_lock<std::mutex> lock(mu_);
  // The arrival number decides the order: after one release, index 0 passes and index 1 still
  // waits. A release made before any arrival is kept for the next one.
  const std::size_t index = arrived_++;
  cv_.notify_all();
  cv_.wait(lock, [&] { return !holding_ || released_ > index; });
}

std::size_t RequestGate::arrived() const {
  std::lock_guard<std::mutex> lock(mu_);
  return arrived_;
}

void RequestGate::release_one() {
  std::lock_guard<std::mutex> lock(mu_);
  ++released_;
  cv_.notify_all();
}

void RequestGate::open() {
  std::lock_guard<std::mutex> lock(mu_);
  holding_ = false;
  cv_.notify_all();
}

std::string library_body(std::string_view target) {
  // A hash of the target picks a length from 0 to 19999. Equal lengths give equal mixed bodies, so
  // the leading target keeps the results distinct.
  unsigned hash = 2166136261u;
  for (char c : target) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return std::string(target) + "\n" + mixed_body(hash % 20000);
}

std::string wire_target(std::string_view url) {
  const std::size_t host = url.find("://");
  const std::size_t path = url.find('/', host == std::string_view::npos ? 0 : host + 3);
  // An address without a path yields "".
  return encode_blanks(url.substr(path == std::string_view::npos ? url.size() : path));
}

std::string run_on_worker(TkDriver& driver, const std::function<void()>& work, std::chrono::milliseconds timeout) {
  std::atomic<bool> done{false};
  std::string failure;
  std::thread worker([&] {
    try {
      work();
    } catch (const std::exception& e) {
      failure = e.what();
      // "" means success to the caller, so a failure with an empty message needs words.
      if (failure.empty()) failure = "(a failure without words)";
    }
    done = true;
  });
  const bool finished = driver.pump_until([&] { return done.load(); }, timeout);
  if (!finished) ADD_FAILURE() << "the worker did not finish within " << timeout.count() << " ms";
  // Its UI tasks need the loop until it has really ended.
  driver.pump_until([&] { return done.load(); }, std::chrono::minutes(5));
  worker.join();
  return failure;
}

std::vector<std::string> folder_entries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace corvalen::testing
