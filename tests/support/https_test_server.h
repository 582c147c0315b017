// An HTTPS server of the tests' own on 127.0.0.1 that serves scripted routes by request target, and a plain port
// that opens CONNECT tunnels and speaks TLS inside them as the host asked for, so that fixed https:// addresses
// reach it through https_proxy. Runs on its own threads from construction to destruction; every public method
// may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_ca.h"

struct ssl_ctx_st;

namespace corvalen {

// How the end of a response body is made known to the client.
enum class Framing {
  kContentLength,  // Content-Length: the true wire length, unless Route::content_length_texts replaces it
  kClose,          // no Content-Length: the body ends when the connection closes
  kChunked,        // Transfer-Encoding: chunked, one chunk per write (see Route::write_size)
};

// What the server does for one request.
struct Route {
  int status = 200;
  std::string reason = "OK";
  std::string body;                  // as the client should see it once decoded
  std::string content_encoding;      // "", "gzip", "deflate" or "zstd": the body is compressed on the wire
  // Sent as it is in place of `body` encoded: prepared wire bytes, any Content-Encoding text naming them.
  std::optional<std::string> wire;
  // Sent as it is in place of the head the server would build: the status line to the blank line, line ends
  // included. content_encoding, framing, content_length_texts, headers and interim_status then play no part.
  std::optional<std::string> head;
  Framing framing = Framing::kContentLength;
  // With kContentLength and not empty: sent as they are, one header each, in place of the true length.
  std::vector<std::string> content_length_texts;
  std::vector<std::pair<std::string, std::string>> headers;  // sent after the framing headers, e.g. Location
  int interim_status = 0;            // above 0: an interim block of this status (with "X-Interim: yes") first
  std::size_t write_size = 0;        // the wire body goes out in writes (TLS records) of this size; 0: one write
  std::optional<std::size_t> cut_after;    // send this many wire bytes of the body, then close the connection
  std::optional<std::size_t> stall_after;  // send this many wire bytes of the body, then nothing at all
  bool stall_before_headers = false;       // read the request and send nothing at all
  bool close_notify = true;                // false: the connection ends with TCP alone, without TLS close_notify
  // Above 0: the head and the wire body go out a byte per write (TLS record), this long apart, but for the first
  // `trickle_after` bytes, which go out at once.
  std::chrono::milliseconds trickle{0};
  std::size_t trickle_after = 0;

  static Route ok(std::string body);
  static Route redirect(int status, std::string location);  // e.g. 301 or 302; the reason follows the status
  static Route error(int status, std::string reason);       // with a short text body
};

// One request as it arrived.
struct Request {
  std::string host;     // the host asked for: the CONNECT's, else the TLS server name, else Host's (no port)
  std::string tunnel;   // "host:port" of the CONNECT that carried the request; empty when sent directly
  bool tls = true;      // false for a plain request on the proxy port that was not a CONNECT (answered 400)
  std::string method;
  std::string target;   // the raw request target, e.g. "/Kick%2001.nkx"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order, values without outer blanks

  std::string header(std::string_view name) const;  // the first value of that name, any case; "" when absent
};

// The names the server certificate covers by default: both real hosts of the manifest and loopback.
std::vector<std::string> default_certificate_names();

struct HttpsTestServerOptions {
  std::filesystem::path folder;  // where the CA file is written; empty: a fresh temporary folder, removed at stop
  std::vector<std::string> certificate_names = default_certificate_names();
  bool untrusted_signer = false;  // sign the server certificate with untrusted_ca() instead of ca()
};

// `size` bytes of every value with runs of text among them, so that the encodings have something to compress;
// the same for the same size.
std::string mixed_body(std::size_t size);

// The body's bytes on the wire for a Content-Encoding of "", "gzip", "deflate" (zlib format) or "zstd".
std::string encode_content(std::string_view encoding, std::string_view body);

// Deflate without the zlib wrapper, as some servers send "deflate".
std::string encode_raw_deflate(std::string_view body);

// encode_content of `size` zero bytes, made without holding them: a body that decodes to far more than it is.
std::string encode_zeros(std::string_view encoding, std::size_t size);

class HttpsTestServer {
 public:
  explicit HttpsTestServer(HttpsTestServerOptions options = {});
  // Stops promptly, also while a connection is stalled.
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  int port() const { return tls_port_; }          // speaks TLS directly
  int proxy_port() const { return proxy_port_; }  // plain HTTP: CONNECT only
  std::string url(std::string_view target) const;  // "https://localhost:<port>" followed by target
  std::string proxy_url() const;                   // "http://127.0.0.1:<proxy_port>", for https_proxy

  // The trusted test CA as a PEM file: for SSL_CERT_FILE or an HttpsClient's CA list.
  const std::filesystem::path& ca_file() const { return ca_file_; }
  const TestCa& ca() const { return ca_; }
  const TestCa& untrusted_ca() const { return untrusted_ca_; }

  // Routes match the raw request target exactly, query included. Unknown targets get 404 Not Found.
  void set_route(std::string target, Route route);
  // Asked for targets without a route; nullopt gives 404.
  void set_fallback(std::function<std::optional<Route>(const Request&)> fallback);

  std::vector<Request> requests() const;
  // True once at least `count` requests have arrived, false when `timeout` passed first.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  class Connection;

  void accept_loop();
  void serve(int fd, bool on_tls_port);
  void respond(Connection& connection, const Route& route);
  Route route_for(const Request& request);
  void log(Request request);
  void wait_until_closed_or_stopped(int fd) const;
  bool pause_unless_stopped(std::chrono::milliseconds pause) const;  // false once the server stops

  TestCa ca_;
  TestCa untrusted_ca_;
  std::filesystem::path folder_;
  bool owns_folder_ = false;
  std::filesystem::path ca_file_;
  ssl_ctx_st* tls_ = nullptr;
  int tls_listener_ = -1;
  int proxy_listener_ = -1;
  int tls_port_ = 0;
  int proxy_port_ = 0;
  int stop_event_ = -1;  // becomes readable, for good, when the server stops

  mutable std::mutex mutex_;  // guards everything below
  mutable std::condition_variable request_arrived_;
  std::map<std::string, Route> routes_;
  std::function<std::optional<Route>(const Request&)> fallback_;
  std::vector<Request> requests_;
  std::set<int> open_connections_;
  std::vector<std::thread> connection_threads_;
  bool stopping_ = false;

  std::thread acceptor_;
};

}  // namespace corvalen
