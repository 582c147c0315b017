/*
 * Drives an HTTPS client against real TLS servers on the loopback interface and checks what it
 * delivers, what it sends and how it fails. Most tests describe a reply as a Route, register it on
 * the server, fetch its URL and compare the result with the route's plain body or with the
 * server's request log. Failures surface as HttpsError, either from get() or later from
 * next_chunk(), and error_of turns them into text so that a test can pin down which step failed
 * and with what words. The fixture clears the proxy variables before its server starts, and proxy
 * tests override them again for one scope. Memory use is measured in a forked child, so that the
 * parent's own allocations do not count.
 */
#include "download/https_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "download/content_length.h"
#include "support/download_fixture.h"
#include "support/https_test_server.h"
#include "support/tls_connect_proxy.h"

namespace corvalen {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// libcurl wants its global setup done once, before other use of the library. A googletest
// environment gives that order: SetUp runs ahead of the first test and TearDown after the last.
class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK); }
  void TearDown() override { curl_global_cleanup(); }
};
// Registered during static initialisation, so it is in place before the tests are run. googletest
// takes ownership of the object, so nothing here may delete it.
[[maybe_unused]] ::testing::Environment* const kCurlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

using ScopedEnv = testing::EnvironmentOverride;

// What one transfer delivered. The entries of chunk_sizes add up to body.size(), because read_into
// appends to both for each chunk.
struct Fetched {
  long status = 0;
  std::string body;
  std::vector<std::size_t> chunk_sizes;
};

// Reads the body into `fetched` chunk by chunk, so that what arrived before a failure stays there.
void read_into(HttpsResponse& response, Fetched& fetched) {
  // Stored before the first read, so the status survives even if next_chunk() throws.
  fetched.status = response.status();
  // An empty chunk marks the end of the body. Each view is copied into the body before the next
  // call, so nothing depends on a view outliving that call.
  for (std::string_view chunk = response.next_chunk(); !chunk.empty(); chunk = response.next_chunk()) {
    fetched.body += chunk;
    fetched.chunk_sizes.push_back(chunk.size());
  }
}

// Returns by value, so a throw during reading loses the partial body. Tests that inspect what
// arrived before a failure call read_into with a Fetched of their own.
Fetched read_all(HttpsResponse& response) {
  Fetched fetched;
  read_into(response, fetched);
  return fetched;
}

// The temporary response lives until the end of the full expression, which is long enough for
// read_all to finish with it.
Fetched fetch(HttpsClient& client, const std::string& url) { return read_all(*client.get(url)); }

// The words of the HttpsError that `action` throws; "" when it throws none.
template <typename Action>
std::string error_of(Action action) {
  // Catches HttpsError alone. Any other exception leaves the function and makes googletest fail
  // the test instead of passing for an expected error.
  try {
    action();
  } catch (const HttpsError& error) {
    return error.what();
  }
  return "";
}

// The first value limits connecting, TLS handshake included; the second limits how long a transfer
// may go without receiving anything. Tests about one limit set the other far higher, so that it is
// clear which one fired.
constexpr HttpsLimits kTestLimits{milliseconds(5000), milliseconds(5000)};

// A test server reached directly, with every proxy variable of the environment set aside.
class HttpsClientTest : public ::testing::Test {
 protected:
  // Builds a fresh client that accepts the test server's own CA. Tests that change the proxy
  // variables call this after the change.
  HttpsClient client() const { return HttpsClient(server_.ca_file().string(), kTestLimits); }

  // libcurl looks at both the lower-case and upper-case spellings of these variables, so both are
  // cleared; a proxy set on the developer's machine would otherwise divert the requests.
  ScopedEnv https_proxy_{"https_proxy", nullptr};
  ScopedEnv https_proxy_upper_{"HTTPS_PROXY", nullptr};
  ScopedEnv all_proxy_{"all_proxy", nullptr};
  ScopedEnv all_proxy_upper_{"ALL_PROXY", nullptr};
  ScopedEnv no_proxy_{"no_proxy", nullptr};
  ScopedEnv no_proxy_upper_{"NO_PROXY", nullptr};
  // Declared last, so it is constructed after the overrides above and destroyed before them.
  HttpsTestServer server_;
};

TEST_F(HttpsClientTest, BodyArrivesWholeInChunksOfAtMost8192Bytes) {
  // The write sizes put the seams of the arriving data in awkward places. Writes of 8193 bytes are
  // one byte over the chunk limit, so a 40000-byte body comes as four full writes and a rest of
  // 7228, none of which lines up with 8192. The last case is a compressed body of a single byte.
  static const struct {
    const char* encoding;
    Framing framing;
    std::size_t write_size;
    std::size_t body_size;
  } kCases[] = {
      {"", Framing::kContentLength, 0, 100000},
      {"", Framing::kContentLength, 1000, 30000},
      {"", Framing::kContentLength, 1, 300},
      {"", Framing::kContentLength, 8193, 40000},
      {"", Framing::kChunked, 3000, 30000},
      {"", Framing::kClose, 0, 50000},
      {"gzip", Framing::kContentLength, 0, 100000},
      {"gzip", Framing::kContentLength, 100, 20000},
      {"gzip", Framing::kChunked, 0, 50000},
      {"deflate", Framing::kContentLength, 0, 100000},
      {"deflate", Framing::kClose, 500, 20000},
      {"zstd", Framing::kContentLength, 0, 100000},
      {"zstd", Framing::kChunked, 700, 20000},
      {"zstd", Framing::kClose, 0, 1},
  };
  // One client serves all the cases, so it must also work again after a body that was ended by
  // closing the connection.
  HttpsClient https = client();
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "encoding \"" << c.encoding << "\", framing " << static_cast<int>(c.framing)
                                    << ", writes of " << c.write_size << ", " << c.body_size << " bytes");
    Route route = Route::ok(mixed_body(c.body_size));
    // Names the coding for the wire only. route.body stays plain and is what the client must hand
    // back after decoding.
    route.content_encoding = c.encoding;
    route.framing = c.framing;
    route.write_size = c.write_size;
    server_.set_route("/body", route);

    const Fetched fetched = fetch(https, server_.url("/body"));
    EXPECT_EQ(fetched.status, 200);
    // Compared inside EXPECT_TRUE so that a mismatch prints a byte count rather than two bodies of
    // up to 100000 bytes.
    EXPECT_TRUE(fetched.body == route.body) << "received " << fetched.body.size() << " bytes";
    for (std::size_t size : fetched.chunk_sizes) {
      EXPECT_GE(size, 1u);
      EXPECT_LE(size, 8192u);
    }
  }
}

TEST_F(HttpsClientTest, EmptyBodyEndsAtOnce) {
  static const struct {
    Framing framing;
    // -1 stands for a length the framing does not announce, which differs from an announced length
    // of 0.
    long long framed_length;
  } kCases[] = {
      {Framing::kContentLength, 0},
      {Framing::kChunked, -1},
      {Framing::kClose, -1},
  };
  HttpsClient https = client();
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "framing " << static_cast<int>(c.framing));
    Route route = Route::ok("");
    route.framing = c.framing;
    server_.set_route("/empty", route);

    const std::unique_ptr<HttpsResponse> response = https.get(server_.url("/empty"));
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->framed_length(), c.framed_length);
    EXPECT_TRUE(response->next_chunk().empty());
    // Asked a second time on purpose: the end of the body must persist, and a further call must
    // neither block nor throw.
    EXPECT_TRUE(response->next_chunk().empty());
  }
}

TEST_F(HttpsClientTest, FinalStatusAndHeadersAreTheLastResponses) {
  Route interim = Route::ok("after an interim block");
  // A 1xx block comes ahead of the real response, so the client sees two header blocks and must
  // keep the second.
  interim.interim_status = 103;
  interim.headers.emplace_back("X-Label", "first");
  interim.headers.emplace_back("x-label", "second");
  server_.set_route("/interim", interim);
  server_.set_route("/gone", Route::error(410, "Gone"));

  HttpsClient https = client();
  {
    const std::unique_ptr<HttpsResponse> response = https.get(server_.url("/interim"));
    EXPECT_EQ(response->status(), 200);
    EXPECT_EQ(response->reason(), "OK");
    EXPECT_TRUE(response->header_values("X-Interim").empty());
    // The lookup ignores case: the two headers were sent as "X-Label" and "x-label" and are asked
    // for as "X-LABEL". Repeated headers come back in the order they were sent.
    EXPECT_EQ(response->header_values("X-LABEL"), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(read_all(*response).body, "after an interim block");
  }
  {
    // An HTTP error status is an ordinary response: get() does not throw, and status, reason and
    // body can be read as for a 200.
    const std::unique_ptr<HttpsResponse> response = https.get(server_.url("/no-such-file.nkx"));
    EXPECT_EQ(response->status(), 404);
    EXPECT_EQ(response->reason(), "Not Found");
    EXPECT_EQ(read_all(*response).body, "Not Found\n");
  }
  {
    const std::unique_ptr<HttpsResponse> response = https.get(server_.url("/gone"));
    EXPECT_EQ(response->status(), 410);
    EXPECT_EQ(response->reason(), "Gone");
  }
}

TEST_F(HttpsClientTest, RequestIsSentAsTheManifestWritesIt) {
  // Routes are keyed by the target as it appears on the wire, so a wrongly escaped request would
  // miss its route and get "Not Found" instead.
  server_.set_route("/Kick%2001%20(soft).nkx", Route::ok("kick"));
  server_.set_route("/uc?export=download&id=1A_b%202", Route::ok("wallpaper"));
  server_.set_route("/Already%20encoded.nkx", Route::ok("as is"));
  HttpsClient https = client();

  // Spaces become %20 while parentheses, "?", "&" and "=" stay as written. An existing %20 is left
  // alone: "/Already%20encoded.nkx" must not turn into "/Already%2520encoded.nkx".
  EXPECT_EQ(fetch(https, server_.url("/Kick 01 (soft).nkx")).body, "kick");
  EXPECT_EQ(fetch(https, server_.url("/uc?export=download&id=1A_b 2")).body, "wallpaper");
  EXPECT_EQ(fetch(https, server_.url("/Already%20encoded.nkx")).body, "as is");

  const std::vector<Request> requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/Kick%2001%20(soft).nkx");
  EXPECT_EQ(requests[1].target, "/uc?export=download&id=1A_b%202");
  EXPECT_EQ(requests[2].target, "/Already%20encoded.nkx");
  for (const Request& request : requests) {
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.host, "localhost");
    EXPECT_EQ(request.header("Accept-Encoding"), "gzip, deflate, zstd");
  }
}

TEST_F(HttpsClientTest, RedirectsToHttpsAreFollowed) {
  const std::string elsewhere = "https://127.0.0.1:" + std::to_string(server_.port()) + "/moved-here";
  server_.set_route("/absolute", Route::redirect(301, elsewhere));
  server_.set_route("/relative", Route::redirect(302, "/moved-here"));
  server_.set_route("/moved-here", Route::ok("final body"));
  HttpsClient https = client();

  for (const char* start : {"/absolute", "/relative"}) {
    SCOPED_TRACE(start);
    const std::unique_ptr<HttpsResponse> response = https.get(server_.url(start));
    EXPECT_EQ(response->status(), 200);
    // The redirect's own headers must not leak into the final response.
    EXPECT_TRUE(response->header_values("Location").empty());
    EXPECT_EQ(read_all(*response).body, "final body");
  }
  const std::vector<Request> requests = server_.requests();
  // Two requests per start, the redirect and then its target, so indexes 1 and 3 are the followed
  // ones.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].target, "/moved-here");
  EXPECT_EQ(requests[1].host, "127.0.0.1");
  EXPECT_EQ(requests[3].target, "/moved-here");
}

TEST_F(HttpsClientTest, AtMostTenRedirectsAreFollowed) {
  // /hop/1 leads to /hop/2 and so on; /hop/N for N above the chain's length is the file itself.
  static const struct {
    int hops;
    bool succeeds;
  } kCases[] = {{10, true}, {11, false}};
  HttpsClient https = client();
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.hops << " redirects");
    // Takes the number behind "/hop/" and redirects to the next one until it exceeds the chain's
    // length. The length is captured by value, so the handler does not depend on the loop
    // variable.
    server_.set_fallback([hops = c.hops](const Request& request) -> std::optional<Route> {
      const int hop = std::atoi(request.target.c_str() + std::string("/hop/").size());
      if (hop > hops) return Route::ok("arrived");
      return Route::redirect(302, "/hop/" + std::to_string(hop + 1));
    });
    // The log keeps growing over both cases, so each case counts from its own starting point.
    const std::size_t before = server_.requests().size();

    const std::string error = error_of([&] { EXPECT_EQ(fetch(https, server_.url("/hop/1")).body, "arrived"); });
    if (c.succeeds) {
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error, "Maximum (10) redirects followed");
    }
    // Both chains cost 11 requests. With 10 hops, /hop/1 to /hop/10 redirect and /hop/11 delivers
    // the file. With 11 hops, /hop/11 redirects as well, and that eleventh redirect is refused
    // before /hop/12 is requested.
    EXPECT_EQ(server_.requests().size() - before, 11u);
  }
}

TEST_F(HttpsClientTest, RedirectToPlainHttpIsRefused) {
  // If it were followed, the plain port would log the request.
  const std::string plain = "http://127.0.0.1:" + std::to_string(server_.proxy_port()) + "/plain";
  server_.set_route("/to-http", Route::redirect(302, plain));
  HttpsClient https = client();

  const std::string error = error_of([&] { https.get(server_.url("/to-http")); });
  // Matches just the part that names the scheme, so the rest of libcurl's wording may vary.
  EXPECT_NE(error.find("Protocol \"http\""), std::string::npos) << error;
  const std::vector<Request> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/to-http");
}

TEST(HttpsClientCertificateTest, OnlyTheGivenCaListIsTrusted) {
  HttpsTestServerOptions options;
  // The server's certificate is signed by a second CA, which is not the one in server.ca_file().
  options.untrusted_signer = true;
  HttpsTestServer server(options);
  server.set_route("/file", Route::ok("signed by the other CA"));
  const std::filesystem::path other_ca = server.untrusted_ca().write_pem(server.ca_file().parent_path(), "other.pem");
  const std::filesystem::path other_folder = server.ca_file().parent_path() / "hashed";
  std::filesystem::create_directory(other_folder);
  // OpenSSL finds certificates in a folder by file names derived from a hash of the subject, so a
  // plain PEM file there would not be found and the SSL_CERT_DIR override would test nothing.
  server.untrusted_ca().write_hashed(other_folder);

  // The signer lies where OpenSSL and the curl tool would look for authorities, but not in the list given.
  ScopedEnv cert_file("SSL_CERT_FILE", other_ca.c_str());
  ScopedEnv cert_dir("SSL_CERT_DIR", other_folder.c_str());
  ScopedEnv bundle("CURL_CA_BUNDLE", other_ca.c_str());
  ScopedEnv proxy("https_proxy", nullptr);
  HttpsClient refusing(server.ca_file().string(), kTestLimits);
  std::vector<std::string> trace;
  // Set before the transfer, because libcurl reports its CA settings while it establishes the TLS
  // connection.
  refusing.set_trace([&trace](std::string_view line) { trace.emplace_back(line); });
  EXPECT_EQ(error_of([&] { refusing.get(server.url("/file")); }),
            "SSL certificate problem: unable to get local issuer certificate");
  // libcurl's built-in CA folder would hold the system's authorities.
  EXPECT_NE(std::find(trace.begin(), trace.end(), "CApath: none"), trace.end());

  // The counterpart to the refusal: the same server is accepted once its signer is on the given
  // list, so the certificate itself is sound and the list alone made the difference.
  HttpsClient trusting(other_ca.string(), kTestLimits);
  EXPECT_EQ(fetch(trusting, server.url("/file")).body, "signed by the other CA");
}

TEST(HttpsClientCertificateTest, HostNameMustMatchTheCertificate) {
  HttpsTestServerOptions options;
  // Leaves out "localhost", the name server.url() uses, but keeps 127.0.0.1. One server can then
  // show both a mismatch and a match.
  options.certificate_names = {"share.example.com", "127.0.0.1"};
  HttpsTestServer server(options);
  server.set_route("/file", Route::ok("named"));
  ScopedEnv proxy("https_proxy", nullptr);
  HttpsClient https(server.ca_file().string(), kTestLimits);

  EXPECT_EQ(error_of([&] { https.get(server.url("/file")); }),
            "SSL: no alternative certificate subject name matches target host name 'localhost'");
  EXPECT_EQ(fetch(https, "https://127.0.0.1:" + std::to_string(server.port()) + "/file").body, "named");
}

TEST_F(HttpsClientTest, BodyCutShortFails) {
  static const struct {
    const char* encoding;
    Framing framing;
    std::size_t cut_after;
    // Matched as a substring. With plain Content-Length framing the count is exact: 5000 bytes cut
    // after 1000 leave 4000. For gzip the remainder depends on the compressed size, so just the
    // end of the message is given.
    const char* error;
  } kCases[] = {
      {"", Framing::kContentLength, 1000, "transfer closed with 4000 bytes remaining to read"},
      {"", Framing::kContentLength, 0, "transfer closed with 5000 bytes remaining to read"},
      {"", Framing::kChunked, 1000, "transfer closed with outstanding read data remaining"},
      {"gzip", Framing::kContentLength, 100, "bytes remaining to read"},
  };
  HttpsClient https = client();
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "encoding \"" << c.encoding << "\", framing " << static_cast<int>(c.framing)
                                    << ", cut after " << c.cut_after);
    Route route = Route::ok(mixed_body(5000));
    route.content_encoding = c.encoding;
    route.framing = c.framing;
    route.cut_after = c.cut_after;
    server_.set_route("/cut", route);

    // Kept outside error_of because the headers arrive intact even when the cut comes after 0 body
    // bytes; the failure belongs to the reading.
    const std::unique_ptr<HttpsResponse> response = https.get(server_.url("/cut"));
    Fetched received;
    const std::string error = error_of([&] { read_into(*response, received); });
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_EQ(route.body.compare(0, received.body.size(), received.body), 0) << "what arrived is the body's start";
    // A failed response must repeat its error. An empty chunk here would look like the normal end
    // of a complete body.
    EXPECT_EQ(error_of([&] { response->next_chunk(); }), error) << "the failure stays";
  }
}

TEST_F(HttpsClientTest, StallFailsAfterTheStallLimit) {
  static const struct {
    const char* what;
    bool before_headers;
    std::size_t stall_after;
  } kCases[] = {
      {"nothing at all", true, 0},
      {"headers, then nothing", false, 0},
      {"headers and part of the body", false, 3000},
  };
  // Far below the connect limit of 5000 ms, so a failure at around 400 ms can be put down to the
  // stall limit.
  const milliseconds limit(400);
  HttpsClient https(server_.ca_file().string(), {milliseconds(5000), limit});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Route route = Route::ok(mixed_body(10000));
    route.stall_before_headers = c.before_headers;
    route.stall_after = c.stall_after;
    server_.set_route("/stall", route);

    const Clock::time_point start = Clock::now();
    std::unique_ptr<HttpsResponse> response;
    Fetched received;
    // Covers get() and the reading together, since the stall may hit either. The response is
    // assigned inside, so it stays null exactly when get() itself threw.
    const std::string error = error_of([&] {
      response = https.get(server_.url("/stall"));
      read_into(*response, received);
    });
    const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    EXPECT_EQ(error, "Operation too slow: nothing received for 400 ms");
    EXPECT_EQ(response == nullptr, c.before_headers);
    // Everything sent before the stall must have been delivered: 0 or 3000 bytes.
    EXPECT_EQ(received.body.size(), c.stall_after);
    EXPECT_GE(elapsed, limit);
    // The lower bound catches a limit that fires early. The upper one leaves 1500 ms of slack for
    // a busy machine.
    EXPECT_LT(elapsed, limit + milliseconds(1500));
  }
}

// Bytes that no callback of libcurl's shows yet (a header line, a chunk's size line) keep the transfer alive.
TEST_F(HttpsClientTest, EveryByteThatArrivesCountsAgainstTheStallLimit) {
  // This head is 38 bytes long. At 25 ms a byte it takes roughly 950 ms, several times the 150 ms
  // limit, so the transfer survives only if each arriving byte restarts the clock.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
  const std::string chunked_head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const struct {
    const char* what;
    std::string head;
    std::string wire;
    std::size_t trickle_after;   // bytes sent at once before the trickle
    std::size_t stall_after;     // 0: the whole wire body; else this many bytes of it, then nothing at all
    const char* error;           // nullptr: the body "ok" arrives
  } kCases[] = {
      {"the head a byte at a time", head, "ok", 0, 0, nullptr},
      {"a chunk's size line with an extension a byte at a time", chunked_head,
       "2;note=a-size-line-that-takes-its-time\r\nok\r\n0\r\n\r\n", chunked_head.size(), 0, nullptr},
      {"the head a byte at a time, then silence", head, "ok", 0, 1,
       "Operation too slow: nothing received for 150 ms"},
  };
  const milliseconds limit(150);
  HttpsClient https(server_.ca_file().string(), {milliseconds(5000), limit});
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Route route;
    route.head = c.head;
    route.wire = c.wire;
    route.trickle = milliseconds(25);
    route.trickle_after = c.trickle_after;
    // Zero is not passed on, because a stall after 0 bytes is a real setting that would hold back
    // the whole body.
    if (c.stall_after > 0) route.stall_after = c.stall_after;
    server_.set_route("/trickle", route);

    Fetched received;
    const std::string error = error_of([&] { read_into(*https.get(server_.url("/trickle")), received); });
    EXPECT_EQ(error, c.error ? c.error : "");
    // In the failing case one body byte is let through before the silence, so "o" must have
    // arrived.
    EXPECT_EQ(received.body, c.error ? "o" : "ok");
  }
}

TEST_F(HttpsClientTest, TlsHandshakeThatNeverEndsHitsTheConnectTimeout) {
  // A socket that is listened on but never accepted: the kernel completes TCP, nobody answers TLS.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  // Zero-initialised, so the port is 0 and bind lets the kernel pick a free one. getsockname below
  // then writes the chosen port back into this structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);

  // The stall limit is set to 10 s, so ending within 3 s shows that the connect limit also covers
  // a handshake that begins after TCP has connected.
  HttpsClient https(server_.ca_file().string(), {milliseconds(300), milliseconds(10000)});
  const Clock::time_point start = Clock::now();
  const std::string error =
      error_of([&] { https.get("https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/file"); });
  const auto elapsed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  close(listener);
  EXPECT_NE(error.find("timeout"), std::string::npos) << error;
  EXPECT_LT(elapsed, milliseconds(3000));
}

TEST_F(HttpsClientTest, ProxyFromTheEnvironmentCarriesTheRealAddresses) {
  server_.set_route("/Kick%2001.nkx", Route::ok("kick through the tunnel"));
  server_.set_route("/uc?export=download&id=abc", Route::ok("wallpaper"));
  static const struct {
    const char* variable;
    const char* url;
    const char* host;
    long status;
    const char* body;
  } kCases[] = {
      {"https_proxy", "https://corvalen-library.objects.example.net/Kick 01.nkx",
       "corvalen-library.objects.example.net", 200, "kick through the tunnel"},
      {"HTTPS_PROXY", "https://share.example.com/uc?export=download&id=abc", "share.example.com", 200, "wallpaper"},
      {"https_proxy", "https://corvalen-library.objects.example.net/missing.nkx",
       "corvalen-library.objects.example.net", 404, "Not Found\n"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    // Takes the place of the fixture's cleared variable for this iteration, and is set before the
    // client is built.
    ScopedEnv proxy(c.variable, server_.proxy_url().c_str());
    HttpsClient https = client();
    const std::size_t before = server_.requests().size();

    const std::unique_ptr<HttpsResponse> response = https.get(c.url);
    EXPECT_EQ(response->status(), c.status);
    EXPECT_TRUE(response->header_values("Proxy-Agent").empty()) << "the proxy's own reply is no response";
    EXPECT_EQ(read_all(*response).body, c.body);
    const std::vector<Request> requests = server_.requests();
    // One new entry per fetch: the CONNECT exchange with the proxy is not logged as a request of
    // its own but shows up in the request's tunnel field.
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().host, c.host);
    // The URLs give no port, so the tunnel must be asked for with the https default, 443. The host
    // is the one from the URL, not the proxy's.
    EXPECT_EQ(requests.back().tunnel, std::string(c.host) + ":443");
  }
}

TEST_F(HttpsClientTest, NoProxyListIsHonoured) {
  server_.set_route("/direct", Route::ok("direct"));
  ScopedEnv proxy("https_proxy", server_.proxy_url().c_str());
  // The proxy variable is set as well, so without this entry the request would go through the
  // tunnel. An empty tunnel field below shows a direct connection.
  ScopedEnv no_proxy("no_proxy", "localhost");
  HttpsClient https = client();

  EXPECT_EQ(fetch(https, server_.url("/direct")).body, "direct");
  const std::vector<Request> requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].tunnel, "");
}

// A proxy may end its own TLS session cleanly when the server's connection drops; that proves nothing of the body.
TEST_F(HttpsClientTest, OnlyTheServersCloseNotifyEndsABodyThroughAnHttpsProxy) {
  static const struct {
    // All four combinations are tried because the verdict must follow `cut` alone, however the
    // proxy says goodbye.
    bool proxy_close_notify;  // how the proxy ends its own session once the server's side has ended
    bool cut;                 // the server drops TCP without close_notify part-way
  } kCases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.proxy_close_notify ? "proxy with" : "proxy without")
                                      << " close_notify, " << (c.cut ? "cut" : "whole") << " body");
    TlsConnectProxy proxy(server_.ca(), server_.port(), c.proxy_close_notify);
    ScopedEnv via_proxy("https_proxy", proxy.url().c_str());
    Route route = Route::ok(mixed_body(40000));
    // With no length and no chunks, the end of the connection is the only end marker, so the
    // server's close_notify is all that tells a complete body from a cut one.
    route.framing = Framing::kClose;
    if (c.cut) {
      route.cut_after = 15000;
      route.close_notify = false;
    }
    server_.set_route("/far", route);
    HttpsClient https = client();
    // The proxy's certificate is checked against a CA list of its own, separate from the one given
    // to the constructor for the server.
    https.set_proxy_ca_file(server_.ca_file().string());

    Fetched received;
    const std::string error = error_of([&] { read_into(*https.get(server_.url("/far")), received); });
    // Confirms that the transfer really went through this proxy; a direct connection would make
    // the close_notify checks meaningless.
    EXPECT_EQ(proxy.tunnels(), 1u);
    if (c.cut) {
      EXPECT_EQ(error, "the connection ended without the server's TLS close_notify, so the body may be cut short");
      EXPECT_EQ(route.body.compare(0, received.body.size(), received.body), 0);
    } else {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(received.body == route.body) << received.body.size() << " bytes";
    }
  }
}

TEST_F(HttpsClientTest, ContentLengthIsCheckedBeforeTheBodyIsRead) {
  // Tells where a bad length is caught: libcurl rejects some values while get() reads the headers,
  // others pass it and are refused by announced_size, and the rest yield a size.
  enum Outcome { kSize, kGetFails, kAnnouncedSizeFails };
  static const struct {
    const char* what;
    std::vector<std::string> texts;  // empty: no Content-Length, the body ends with the connection
    std::size_t body_size;
    Outcome outcome;
    // An absent header and a header of "0" both give 0, so the size alone does not tell an unknown
    // length from an empty body.
    long long size_or_zero;
    const char* error;
  } kCases[] = {
      {"absent", {}, 11, kSize, 0, ""},
      {"zero", {"0"}, 0, kSize, 0, ""},
      {"blanks around", {" 12 "}, 12, kSize, 12, ""},
      {"plus sign", {"+7"}, 7, kSize, 7, ""},
      {"same value twice", {"7", "7"}, 7, kSize, 7, ""},
      {"underscore: libcurl frames 1 byte", {"1_000"}, 1000, kAnnouncedSizeFails, 0,
       "the response's Content-Length \"1_000\" does not match the body's framing on the wire (1 bytes)"},
      {"hexadecimal", {"0x10"}, 16, kAnnouncedSizeFails, 0,
       "the response's Content-Length \"0x10\" is not a whole number within 64 bits"},
      {"letters", {"abc"}, 3, kGetFails, 0, "Invalid Content-Length: value"},
      {"negative", {"-5"}, 5, kGetFails, 0, "Invalid Content-Length: value"},
      {"two different values", {"5", "7"}, 7, kAnnouncedSizeFails, 0,
       "the response announces two different Content-Length values: \"5\" and \"7\""},
      {"beyond 64 bits", {"99999999999999999999"}, 10, kAnnouncedSizeFails, 0,
       "the response's Content-Length \"99999999999999999999\" is not a whole number within 64 bits"},
  };
  HttpsClient https = client();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Route route = Route::ok(mixed_body(c.body_size));
    route.framing = c.texts.empty() ? Framing::kClose : Framing::kContentLength;
    route.content_length_texts = c.texts;
    server_.set_route("/sized", route);

    std::unique_ptr<HttpsResponse> response;
    const std::string get_error = error_of([&] { response = https.get(server_.url("/sized")); });
    if (c.outcome == kGetFails) {
      EXPECT_EQ(get_error, c.error);
      // get() threw, so the response is still null and must not be touched.
      continue;
    }
    ASSERT_EQ(get_error, "");
    // Starts at a value no case expects, so a size that was not assigned cannot pass for a genuine
    // 0.
    long long size = -1;
    const std::string size_error = error_of([&] { size = announced_size(*response); });
    if (c.outcome == kAnnouncedSizeFails) {
      EXPECT_EQ(size_error, c.error);
      continue;
    }
    EXPECT_EQ(size_error, "");
    EXPECT_EQ(size, c.size_or_zero);
    EXPECT_TRUE(read_all(*response).body == route.body);
  }
}

TEST_F(HttpsClientTest, CompressedBodyAnnouncesItsWireLength) {
  HttpsClient https = client();
  for (const char* encoding : {"gzip", "deflate", "zstd"}) {
    SCOPED_TRACE(encoding);
    Route route = Route::ok(mixed_body(50000));
    route.content_encoding = encoding;
    server_.set_route("/packed", route);

    const std::unique_ptr<HttpsResponse> response = https.get(server_.url("/packed"));
    // The announced size counts compressed bytes, not the 50000 decoded ones. Encoding the same
    // body again gives the expected figure, which relies on encode_content producing the same
    // length each time.
    EXPECT_EQ(announced_size(*response), static_cast<long long>(encode_content(encoding, route.body).size()));
    EXPECT_TRUE(read_all(*response).body == route.body);
  }
}

// The most memory a child process (a fork of this one) had resident while it ran `work`, in KiB, and what `work`
// returned: "" for success, else the failure's words.
struct ChildPeak {
  // Stays -1 when no reading could be taken.
  long kib = -1;
  std::string failure;
};

// Forks, runs `work` in the child and sends its peak and failure text back through a pipe as one
// string. The parent reads to the end of the pipe, reaps the child and splits the string at the
// first space.
ChildPeak peak_memory_of(const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return {-1, "pipe failed"};
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipe_fds[0]);
    // The peak so far is the parent's; from here on it is this child's.
    std::ofstream("/proc/self/clear_refs") << "5";
    std::string failure;
    // Nothing may escape into googletest's frames inside the child, which would then carry on as a
    // second copy of the test program. Exceptions become failure text instead.
    try {
      failure = work();
    } catch (const std::exception& e) {
      failure = e.what();
    }
    long kib = -1;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      // "VmHWM:" is the kernel's resident high-water mark. The number starts after those 6
      // characters; atol skips the blanks before it and stops at the unit behind it.
      if (line.rfind("VmHWM:", 0) == 0) kib = std::atol(line.c_str() + 6);
    }
    // A success at 20480 KiB reads "20480 " and a failure reads "20480 received 5 bytes". The
    // number comes first and holds no space, so the first space separates the two parts.
    const std::string report = std::to_string(kib) + " " + failure;
    if (write(pipe_fds[1], report.data(), report.size()) < 0) _exit(2);
    // _exit skips the exit handlers and static destructors, which belong to the parent's copy of
    // the program, and leaves its buffered output unflushed here.
    _exit(0);
  }
  // The parent has to drop its copy of the write end, or read() below would wait forever: a pipe
  // reports its end only once every writer has closed it.
  close(pipe_fds[1]);
  std::string report;
  char buffer[512];
  for (ssize_t got; (got = read(pipe_fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<size_t>(got));
  close(pipe_fds[0]);
  int status = 0;
  // Waits after the pipe is drained, so a child still writing its report cannot be left blocked
  // while the parent waits for it.
  waitpid(pid, &status, 0);
  if (report.empty()) return {-1, "the child ended without a report, status " + std::to_string(status)};
  const std::size_t space = report.find(' ');
  // atol stops at the space, and the text behind it is the failure, which is empty for a success.
  return {std::atol(report.c_str()), report.substr(space + 1)};
}

TEST_F(HttpsClientTest, MemoryStaysFlatForABodyThatDecodesToAGibibyte) {
  static const struct {
    const char* encoding;
    Framing framing;
  } kCases[] = {
      {"gzip", Framing::kContentLength},
      {"zstd", Framing::kChunked},
      {"deflate", Framing::kClose},
  };
  const std::size_t kZeroBytes = std::size_t{1} << 30;
  // 64 MiB is a sixteenth of the decoded body, so a client that gathered the whole body would go
  // far past it.
  const long kLimitKib = 64 * 1024;
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.encoding << ", framing " << static_cast<int>(c.framing));
    Route route;
    route.content_encoding = c.encoding;
    route.framing = c.framing;
    // Encoded here, ahead of the fork, so the work of compressing is not part of the child's
    // measured peak.
    route.wire = encode_zeros(c.encoding, kZeroBytes);
    server_.set_route("/bomb", route);

    const ChildPeak peak = peak_memory_of([&]() -> std::string {
      // Created in the child, so the client's connection and buffers are its own and count towards
      // its peak.
      HttpsClient https = client();
      const std::unique_ptr<HttpsResponse> response = https.get(server_.url("/bomb"));
      std::size_t received = 0;
      for (std::string_view chunk = response->next_chunk(); !chunk.empty(); chunk = response->next_chunk()) {
        if (chunk.size() > kMaxChunkSize) return "a chunk of " + std::to_string(chunk.size()) + " bytes";
        // Each chunk is checked and counted, then dropped. Collecting the body for one comparison
        // at the end would itself break the memory limit.
        if (chunk.find_first_not_of('\0') != std::string_view::npos) return "a byte that is not zero";
        received += chunk.size();
      }
      return received == kZeroBytes ? "" : "received " + std::to_string(received) + " bytes";
    });
    EXPECT_EQ(peak.failure, "");
    // Rules out -1, which means no reading and would otherwise slip under the upper limit.
    EXPECT_GT(peak.kib, 0);
    EXPECT_LT(peak.kib, kLimitKib);
    std::printf("%s: peak resident memory %.1f MiB\n", c.encoding, static_cast<double>(peak.kib) / 1024);
  }
}

TEST_F(HttpsClientTest, CodingsAreUndoneAsTheHeadersListThem) {
  static const struct {
    const char* what;
    const char* content_encoding;
    const char* transfer_coding;  // a second Transfer-Encoding header after "chunked"; nullptr: none
    // The codings in the order the sender applies them, so the client has to undo them from last
    // to first. For "gzip, zstd" the wire holds zstd around gzip, and zstd comes off first.
    std::vector<const char*> applied;
    const char* error;  // nullptr: the body arrives whole
  } kCases[] = {
      {"x-gzip", "x-gzip", nullptr, {"gzip"}, nullptr},
      {"identity", "identity", nullptr, {}, nullptr},
      {"gzip, then zstd", "gzip, zstd", nullptr, {"gzip", "zstd"}, nullptr},
      {"gzip as a transfer coding", "", "gzip", {"gzip"}, nullptr},
      {"zstd, then deflate as a transfer coding", "zstd", "deflate", {"zstd", "deflate"}, nullptr},
      {"a coding nobody offered", "br", nullptr, {}, "the response's content coding \"br\" cannot be decoded"},
  };
  HttpsClient https = client();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Route route = Route::ok(mixed_body(30000));
    route.content_encoding = c.content_encoding;
    std::string wire = route.body;
    for (const char* coding : c.applied) wire = encode_content(coding, wire);
    // Gives the server the exact bytes to send, while route.body keeps the plain text for the
    // comparison.
    route.wire = wire;
    if (c.transfer_coding != nullptr) {
      route.framing = Framing::kChunked;
      route.headers.emplace_back("Transfer-Encoding", c.transfer_coding);
    }
    server_.set_route("/coded", route);

    const std::unique_ptr<HttpsResponse> response = https.get(server_.url("/coded"));
    Fetched received;
    // get() sits outside this check, so an unsupported coding has to be reported when the body is
    // read, with the response already in hand.
    EXPECT_EQ(error_of([&] { read_into(*response, received); }), c.error ? c.error : "");
    if (c.error == nullptr) {
      EXPECT_TRUE(received.body == route.body) << received.body.size() << " bytes";
    }
  }
}

// CURL_CA_BUNDLE wins over SSL_CERT_FILE, which wins over the shipped list. An empty variable
// counts as unset: with "" and "cert-file.pem" the choice falls to the second.
TEST(ChooseCaFileTest, EnvironmentNamesAReplacementList) {
  static const struct {
    const char* curl_ca_bundle;
    const char* ssl_cert_file;
    const char* expected;
  } kCases[] = {
      {nullptr, nullptr, "shipped.pem"},
      {"", "", "shipped.pem"},
      {"bundle.pem", nullptr, "bundle.pem"},
      {"bundle.pem", "cert-file.pem", "bundle.pem"},
      {nullptr, "cert-file.pem", "cert-file.pem"},
      {"", "cert-file.pem", "cert-file.pem"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << (c.curl_ca_bundle ? c.curl_ca_bundle : "(unset)") << " / "
                                    << (c.ssl_cert_file ? c.ssl_cert_file : "(unset)"));
    // A null value clears the variable, so settings from the developer's own shell cannot
    // influence the rows marked as unset.
    ScopedEnv bundle("CURL_CA_BUNDLE", c.curl_ca_bundle);
    ScopedEnv cert_file("SSL_CERT_FILE", c.ssl_cert_file);
    EXPECT_EQ(choose_ca_file("shipped.pem"), c.expected);
  }
}

}  // namespace
}  // namespace corvalen
