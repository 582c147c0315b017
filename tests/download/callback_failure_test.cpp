// Failures inside libcurl's callbacks: an allocation that fails while headers or body arrive, and a trace sink
// that throws. This file replaces the program's operator new so that a test can make large allocations fail on
// its own thread.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>

#include "download/https_client.h"
#include "support/download_fixture.h"
#include "support/https_test_server.h"

namespace {

// Above 0: an allocation of more bytes on this thread fails.
thread_local std::size_t t_fail_above = 0;

}  // namespace

void* operator new(std::size_t size) {
  if (t_fail_above > 0 && size > t_fail_above) throw std::bad_alloc();
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace corvalen {
namespace {

using std::chrono::milliseconds;

// Large allocations fail on this thread while it lives.
class LargeAllocationsFail {
 public:
  explicit LargeAllocationsFail(std::size_t above) { t_fail_above = above; }
  ~LargeAllocationsFail() { t_fail_above = 0; }
  LargeAllocationsFail(const LargeAllocationsFail&) = delete;
  LargeAllocationsFail& operator=(const LargeAllocationsFail&) = delete;
};

TEST(CallbackFailureTest, FailureInsideACallbackEndsTheTransferWithItsWords) {
  enum Fault { kLargeHeader, kLargeBody, kTraceThrows };
  static const struct {
    const char* what;
    Fault fault;
    const char* error;
  } kCases[] = {
      {"no memory for a header", kLargeHeader, "out of memory while receiving the response"},
      {"no memory for the body", kLargeBody, "out of memory while receiving the response"},
      {"the trace sink throws", kTraceThrows, "the trace sink is full"},
  };
  testing::init_curl_once();
  HttpsTestServer server;
  testing::DirectEnvironment direct(server.ca_file().string());
  const std::size_t kLimit = 32 * 1024;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Route route = Route::ok(mixed_body(c.fault == kLargeBody ? 200000 : 100));
    if (c.fault == kLargeHeader) route.headers.emplace_back("X-Large", std::string(40000, 'a'));
    server.set_route("/file", route);
    HttpsClient https(server.ca_file().string(), {milliseconds(5000), milliseconds(5000)});
    if (c.fault == kTraceThrows) {
      https.set_trace([](std::string_view) { throw std::runtime_error("the trace sink is full"); });
    }

    std::string error;
    std::size_t received = 0;
    try {
      LargeAllocationsFail fail(c.fault == kTraceThrows ? 0 : kLimit);
      const std::unique_ptr<HttpsResponse> response = https.get(server.url("/file"));
      for (std::string_view chunk = response->next_chunk(); !chunk.empty(); chunk = response->next_chunk()) {
        received += chunk.size();
      }
    } catch (const HttpsError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << received << " bytes received";
  }
}

}  // namespace
}  // namespace corvalen
