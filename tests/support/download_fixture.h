// Helpers of the download tests: environment overrides, a gate holding the test server's
// requests until the test lets them go, a generated library's bodies, and worker code run
// on a thread of its own while the Tk loop runs. Test (UI) thread unless a method says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/https_test_server.h"
#include "support/tk_driver.h"

namespace corvalen::testing {

// curl_global_init for the whole test program, whichever test comes first.
void init_curl_once();

// Sets (or, with nullptr, unsets) one environment variable until destroyed.
class EnvironmentOverride {
 public:
  EnvironmentOverride(const char* name, const char* value);
  ~EnvironmentOverride();
  EnvironmentOverride(const EnvironmentOverride&) = delete;
  EnvironmentOverride& operator=(const EnvironmentOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A server fallback step that, while holding, keeps each request waiting before its
// response until the test releases it. A request that has reached the gate means the
// worker has finished everything it does before that transfer and now waits for headers.
class RequestGate {
 public:
  // Server threads: counts the request and returns once it may be answered.
  void pass();

  std::size_t arrived() const;
  void release_one();  // the oldest request still held goes on
  // Lets every request through, now and later; call before the server stops.
  void open();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::size_t arrived_ = 0;   // guarded by mu_
  std::size_t released_ = 0;  // guarded by mu_
  bool holding_ = true;       // guarded by mu_
};

// The environment of a client that talks to a test server directly: no proxy variable
// set, and no CA list named but `ca_file`.
class DirectEnvironment {
 public:
  explicit DirectEnvironment(const std::string& ca_file) : ca_list_("SSL_CERT_FILE", ca_file.c_str()) {}

 private:
  EnvironmentOverride ca_list_;
  EnvironmentOverride ca_bundle_{"CURL_CA_BUNDLE", nullptr};
  EnvironmentOverride proxy_{"https_proxy", nullptr};
  EnvironmentOverride proxy_upper_{"HTTPS_PROXY", nullptr};
  EnvironmentOverride all_proxy_{"all_proxy", nullptr};
  EnvironmentOverride all_proxy_upper_{"ALL_PROXY", nullptr};
};

// The target's own name, then up to 20 000 bytes of a mixed body: different for every target.
std::string library_body(std::string_view target);

// The target a manifest address is requested by: its path and query, blanks as "%20".
std::string wire_target(std::string_view url);

// Runs `work` on a new thread while the Tk loop runs here (the worker's UI tasks need
// it); returns the failure's description, or "" when `work` returned.
std::string run_on_worker(TkDriver& driver, const std::function<void()>& work,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The names in a folder, sorted; empty when it does not exist.
std::vector<std::string> folder_entries(const std::string& folder);

}  // namespace corvalen::testing
