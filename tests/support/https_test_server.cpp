/*
 * Answers HTTPS requests on loopback with the routes a test has set, either on a TLS port or
 * through a proxy port whose CONNECT tunnels end in this same server. One thread accepts; each
 * connection gets its own thread, which reads one request, logs it, finds its route and plays it
 * out, with any cut, stall or slow writing the route asks for. mutex_ guards the routes, the log,
 * the open sockets and the thread list. The destructor wakes every wait and joins all threads
 * before it frees what they use.
 */
#include "support/https_test_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "support/loopback.h"

namespace corvalen {
namespace {

// Being noreturn, it can end functions such as encode_content() that have no value left to return.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test server: " + what); }

// A head that reaches 65,536 bytes without its blank line is treated like a peer that closed.
constexpr std::size_t kMaxHead = 64 * 1024;

// Changes ASCII letters only, whatever the locale, which is enough for comparing header names.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The result is a view into the argument, so it must be copied before that text goes away, as
// parse_head() does.
std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// "localhost:8443" gives "localhost" and a name without a colon comes back whole. A bracketed IPv6
// address is handled first because it has colons of its own: in "[::1]:443" the bracket closes at
// index 4, so three characters from index 1 give "::1".
std::string without_port(std::string_view authority) {
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    return std::string(authority.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  return std::string(authority.substr(0, authority.rfind(':')));
}

std::string reason_for(int status) {
  switch (status) {
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    default: return "Redirect";
  }
}

// `window_bits` picks the wrapper as zlib defines it: 15 for a zlib header, 15 + 16 for gzip, -15
// for a raw stream without header or checksum.
std::string zlib_encode(std::string_view body, int window_bits) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    fail("deflateInit2");
  }
  // deflateBound() is an upper limit for compressing everything in one call, so a single deflate()
  // with Z_FINISH must reach the end of the stream.
  std::string out(deflateBound(&stream, static_cast<uLong>(body.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  stream.avail_in = static_cast<uInt>(body.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  // Tested only after deflateEnd(), so that zlib's state is freed on failure too.
  if (result != Z_STREAM_END) fail("deflate");
  return out;
}

std::string zstd_encode(std::string_view body) {
  // With the buffer at the bound, the compressed frame fits whatever the body holds.
  std::string out(ZSTD_compressBound(body.size()), '\0');
  const std::size_t size = ZSTD_compress(out.data(), out.size(), body.data(), body.size(), 3);
  if (ZSTD_isError(size)) fail(std::string("zstd: ") + ZSTD_getErrorName(size));
  out.resize(size);
  return out;
}

// Compresses `size` zero bytes a block at a time with the coder `step` (true once its stream has ended).
template <typename Step>
std::string compress_zeros(std::size_t size, Step step) {
  // Input is fed from this one block of 1 MiB, so a huge `size` never needs its plain bytes in
  // memory: 2.5 MiB goes in as 1, 1 and 0.5 MiB. `step` must remove from its view what it has
  // consumed and set `made` to the bytes it wrote.
  const std::string zeros(1 << 20, '\0');
  std::string out;
  std::string buffer(1 << 16, '\0');
  std::size_t left = size;
  bool ended = false;
  while (!ended) {
    const std::size_t block = std::min(left, zeros.size());
    left -= block;
    std::string_view in(zeros.data(), block);
    // The body runs at least once, so a `size` of 0 still yields a complete, empty stream. After
    // the last block the loop goes on until the coder has written out its ending, which can take
    // several buffers.
    do {
      std::size_t made = 0;
      ended = step(in, left == 0, buffer, made);
      out.append(buffer, 0, made);
    } while (!in.empty() || (left == 0 && !ended));
  }
  return out;
}

// Ten bytes in chunks of 4 become chunks of 4, 4 and 2, then the closing zero chunk; sizes are in
// hexadecimal, so 26 is written "1a". A chunk size of 0 sends everything as one chunk, and an
// empty body is just the closing chunk.
std::string chunked(std::string_view wire, std::size_t chunk_size) {
  std::string out;
  if (chunk_size == 0) chunk_size = std::max<std::size_t>(wire.size(), 1);
  char size_line[32];
  for (std::size_t at = 0; at < wire.size(); at += chunk_size) {
    const std::string_view chunk = wire.substr(at, chunk_size);
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    out += size_line;
    out += chunk;
    out += "\r\n";
  }
  out += "0\r\n\r\n";
  return out;
}

struct ParsedHead {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

// An empty head gives an empty method, by which serve() knows that no request came.
ParsedHead parse_head(const std::string& head) {
  ParsedHead parsed;
  std::size_t at = 0;
  bool first = true;
  while (at < head.size()) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    const std::string_view line(head.data() + at, end - at);
    at = end + 2;
    if (line.empty()) break;
    if (first) {
      first = false;
      const std::size_t space = line.find(' ');
      // In "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the two characters from
      // index 4. Without a second space the target runs to the end of the line.
      const std::size_t second = line.find(' ', space + 1);
      parsed.method = std::string(line.substr(0, space));
      if (space != std::string_view::npos) parsed.target = std::string(line.substr(space + 1, second - space - 1));
      continue;
    }
    // Only the first colon splits, so "Host: localhost:8443" keeps its port. Repeated headers are
    // all kept, in order.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    parsed.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                std::string(trim(line.substr(colon + 1))));
  }
  return parsed;
}

}  // namespace

// One accepted socket, first plain and possibly TLS after start_tls().
class HttpsTestServer::Connection {
 public:
  // The socket still belongs to the caller: nothing here closes it, and serve() does so only after
  // the destructor has had its chance to send close_notify.
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() {
    if (ssl_ != nullptr) {
      // A clean close_notify lets the client tell a short body from a broken connection.
      if (handshake_done_ && close_notify_) SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  int fd() const { return fd_; }

  bool start_tls(SSL_CTX* context) {
    // From here on read() and write() go through TLS, even if the handshake fails; after a false
    // result the object is only fit to be destroyed.
    ssl_ = SSL_new(context);
    if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1) return false;
    if (SSL_accept(ssl_) != 1) {
      // OpenSSL's error queue belongs to the thread; old entries could confuse a later call on it.
      ERR_clear_error();
      return false;
    }
    handshake_done_ = true;
    // Null when the client named no host in the handshake.
    const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
    if (name != nullptr) server_name_ = name;
    return true;
  }

  const std::string& server_name() const { return server_name_; }
  void skip_close_notify() { close_notify_ = false; }

  // The request line and headers up to the blank line; "" when the peer closed first.
  std::string read_head() {
    std::string head;
    char byte = 0;
    // Byte by byte, so that nothing after the head (the TLS handshake of a tunnel) is consumed.
    while (head.size() < kMaxHead) {
      // Covers an orderly close as well as an error; part of a head is dropped.
      if (read(&byte, 1) != 1) return "";
      head += byte;
      if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head;
    }
    return "";
  }

  // A socket may take only part of the data, so the rest is offered again until it is gone. False
  // means that the peer can no longer be written to.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const long written = write(data.data(), data.size());
      if (written <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }

 private:
  long read(char* buffer, std::size_t size) {
    if (ssl_ != nullptr) return SSL_read(ssl_, buffer, static_cast<int>(size));
    return recv(fd_, buffer, size, 0);
  }
  long write(const char* data, std::size_t size) {
    if (ssl_ != nullptr) return SSL_write(ssl_, data, static_cast<int>(size));
    // The flag turns a vanished peer into an error return. SSL_write has no such flag, which is
    // why the constructor ignores SIGPIPE for the whole process.
    return send(fd_, data, size, MSG_NOSIGNAL);
  }

  int fd_;
  SSL* ssl_ = nullptr;
  bool handshake_done_ = false;
  bool close_notify_ = true;
  std::string server_name_;
};

Route Route::ok(std::string body) {
  Route route;
  route.body = std::move(body);
  return route;
}

Route Route::redirect(int status, std::string location) {
  Route route;
  route.status = status;
  route.reason = reason_for(status);
  route.headers.emplace_back("Location", std::move(location));
  route.body = "moved\n";
  return route;
}

Route Route::error(int status, std::string reason) {
  Route route;
  route.status = status;
  // Built first, because the next line moves `reason` away.
  route.body = reason + "\n";
  route.reason = std::move(reason);
  return route;
}

// Names match without regard to case and the first match wins. An absent header and an empty one
// both give "".
std::string Request::header(std::string_view name) const {
  const std::string wanted = lower(name);
  for (const auto& [key, value] : headers) {
    if (lower(key) == wanted) return value;
  }
  return "";
}

// url() addresses the server as localhost, so that name has to stay in the list for direct
// connections to verify.
std::vector<std::string> default_certificate_names() {
  return {"corvalen-library.objects.example.net", "share.example.com", "localhost", "127.0.0.1"};
}

std::string mixed_body(std::size_t size) {
  std::string body;
  body.reserve(size);
  // The fixed seed makes the bytes depend on `size` alone, and a shorter body is the start of a
  // longer one. The high bits of the state are used because the low bits of such a generator
  // repeat quickly.
  std::uint32_t state = 12345;
  while (body.size() < size) {
    state = state * 1103515245u + 12345u;
    if ((state >> 16) % 4 == 0) {
      body += "Corvalen Pro sample block ";
    } else {
      body += static_cast<char>(state >> 24);
    }
  }
  // The last phrase may overshoot by up to 25 bytes; this cuts the body to the exact size.
  body.resize(size);
  return body;
}

std::string encode_content(std::string_view encoding, std::string_view body) {
  if (encoding.empty()) return std::string(body);
  if (encoding == "gzip") return zlib_encode(body, 15 + 16);
  // As a content encoding, "deflate" means the zlib wrapper; encode_raw_deflate() makes the bare
  // form that some servers send under the same name.
  if (encoding == "deflate") return zlib_encode(body, 15);
  if (encoding == "zstd") return zstd_encode(body);
  fail("unknown content encoding " + std::string(encoding));
}

std::string encode_raw_deflate(std::string_view body) { return zlib_encode(body, -15); }

std::string encode_zeros(std::string_view encoding, std::size_t size) {
  if (encoding == "gzip" || encoding == "deflate") {
    z_stream stream{};
    // Level 1 reaches the same ratio on zeros as any other level, fastest.
    if (deflateInit2(&stream, 1, Z_DEFLATED, encoding == "gzip" ? 15 + 16 : 15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      fail("deflateInit2");
    }
    std::string out = compress_zeros(size, [&](std::string_view& in, bool last, std::string& buffer, std::size_t& made) {
      // Both ends are set again on every step, since the view has advanced and the output buffer
      // is reused from its start.
      stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
      stream.avail_in = static_cast<uInt>(in.size());
      stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
      stream.avail_out = static_cast<uInt>(buffer.size());
      const int result = deflate(&stream, last ? Z_FINISH : Z_NO_FLUSH);
      // Z_BUF_ERROR is let through: it only says that this call could make no progress.
      if (result == Z_STREAM_ERROR) fail("deflate");
      in.remove_prefix(in.size() - stream.avail_in);
      made = buffer.size() - stream.avail_out;
      return result == Z_STREAM_END;
    });
    deflateEnd(&stream);
    return out;
  }
  if (encoding == "zstd") {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    if (context == nullptr) fail("ZSTD_createCCtx");
    // Lets the frame header state the unpacked size. The bytes fed in must add up to exactly this,
    // or zstd reports an error at the end.
    ZSTD_CCtx_setPledgedSrcSize(context, size);
    std::string out = compress_zeros(size, [&](std::string_view& in, bool last, std::string& buffer, std::size_t& made) {
      ZSTD_inBuffer input{in.data(), in.size(), 0};
      ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
      const std::size_t left = ZSTD_compressStream2(context, &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(left)) fail(std::string("zstd: ") + ZSTD_getErrorName(left));
      in.remove_prefix(input.pos);
      made = output.pos;
      // Zero means that the frame is complete only under ZSTD_e_end; under ZSTD_e_continue the
      // value is a mere hint, hence the test of `last`.
      return last && left == 0;
    });
    ZSTD_freeCCtx(context);
    return out;
  }
  fail("no way to encode zeros as " + std::string(encoding));
}

HttpsTestServer::HttpsTestServer(HttpsTestServerOptions options)
    : ca_("Corvalen Test CA"), untrusted_ca_("Corvalen Untrusted Test CA"), folder_(std::move(options.folder)) {
  // A client that leaves mid-response must not end the test process through SIGPIPE of an SSL_write.
  std::signal(SIGPIPE, SIG_IGN);

  // A folder made here is removed by the destructor; one passed in by the caller is left alone.
  if (folder_.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "corvalen-https-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) fail("cannot make a temporary folder");
    folder_ = pattern;
    owns_folder_ = true;
  }
  ca_file_ = ca_.write_pem(folder_, "test-ca.pem");

  // ca_file() names the trusted CA in either case, so with `untrusted_signer` a client that checks
  // against it must refuse the certificate.
  tls_ = server_context((options.untrusted_signer ? untrusted_ca_ : ca_).issue(options.certificate_names));

  tls_listener_ = listen_on_loopback(&tls_port_);
  proxy_listener_ = listen_on_loopback(&proxy_port_);
  // Written once and never read, the event stays readable, so a single write wakes every thread
  // that polls it, now or later.
  stop_event_ = eventfd(0, EFD_CLOEXEC);
  if (stop_event_ < 0) fail("eventfd");
  // Started last, because the loop uses the listeners, the event and the TLS context at once.
  acceptor_ = std::thread([this] { accept_loop(); });
}

HttpsTestServer::~HttpsTestServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // accept_loop() tests this flag under the same lock before it registers a socket, so each
    // socket is either in the set shut down here or closed by the loop itself.
    stopping_ = true;
    // Unblocks every read and write in progress; the stall waits see the stop event.
    for (int fd : open_connections_) shutdown(fd, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  // Without this write the joins below could wait forever, so a failure ends the process instead.
  // An eventfd takes exactly eight bytes.
  if (::write(stop_event_, &one, sizeof one) != sizeof one) std::abort();
  // Joined before the list is taken, so that no connection thread can be added afterwards.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The threads are joined without the lock, because each one takes mutex_ as it ends.
    threads.swap(connection_threads_);
  }
  // This also waits for a fallback that is still running; one that blocks has to be let go by the
  // test, as the stop event does not reach it.
  for (std::thread& thread : threads) thread.join();
  close(tls_listener_);
  close(proxy_listener_);
  close(stop_event_);
  SSL_CTX_free(tls_);
  if (owns_folder_) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

std::string HttpsTestServer::url(std::string_view target) const {
  return "https://localhost:" + std::to_string(tls_port_) + std::string(target);
}

std::string HttpsTestServer::proxy_url() const { return "http://127.0.0.1:" + std::to_string(proxy_port_); }

void HttpsTestServer::set_route(std::string target, Route route) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces an earlier route for the same target; an answer already under way keeps its own copy.
  routes_[std::move(target)] = std::move(route);
}

// The function is called on connection threads, possibly several at once, so whatever it shares
// needs its own locking.
void HttpsTestServer::set_fallback(std::function<std::optional<Route>(const Request&)> fallback) {
  std::lock_guard<std::mutex> lock(mutex_);
  fallback_ = std::move(fallback);
}

std::vector<Request> HttpsTestServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

bool HttpsTestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  // Counts every request since the start, not just new ones. A request is logged before its
  // answer, so true does not mean that anything has been answered.
  return request_arrived_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

void HttpsTestServer::accept_loop() {
  pollfd watched[3] = {{tls_listener_, POLLIN, 0}, {proxy_listener_, POLLIN, 0}, {stop_event_, POLLIN, 0}};
  while (true) {
    // A negative result, such as an interruption by a signal, just polls again.
    if (poll(watched, 3, -1) < 0) continue;
    if (watched[2].revents != 0) return;
    for (int i = 0; i < 2; ++i) {
      if ((watched[i].revents & POLLIN) == 0) continue;
      const int fd = accept4(watched[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      const int yes = 1;
      // Sends small writes at once, so that trickled bytes are not gathered into larger packets.
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) {
        close(fd);
        return;
      }
      open_connections_.insert(fd);
      // The thread object stays in the list after its work is done, until the destructor joins it.
      // Index 0 is the TLS listener.
      connection_threads_.emplace_back([this, fd, tls = i == 0] { serve(fd, tls); });
    }
  }
}

void HttpsTestServer::serve(int fd, bool on_tls_port) {
  {
    Connection connection(fd);
    std::string tunnel;
    bool usable = true;
    if (!on_tls_port) {
      const ParsedHead head = parse_head(connection.read_head());
      if (head.method == "CONNECT") {
        // Nothing is forwarded: whichever host the client names, the TLS handshake that follows is
        // answered here. "share.example.com:443" is kept as the tunnel and later gives the
        // request's host.
        tunnel = head.target;
        usable = connection.write_all("HTTP/1.1 200 Connection established\r\nProxy-Agent: corvalen-test\r\n\r\n");
      } else {
        // Logged as well, so that a test can see a client that used the proxy without a tunnel.
        if (!head.method.empty()) {
          Request request{"", "", false, head.method, head.target, head.headers};
          request.host = without_port(request.header("Host"));
          log(request);
        }
        connection.write_all("HTTP/1.1 400 Bad Request\r\nContent-Length: 12\r\nConnection: close\r\n\r\n"
                             "Bad Request\n");
        usable = false;
      }
    }
    if (usable && connection.start_tls(tls_)) {
      const std::string raw = connection.read_head();
      if (!raw.empty()) {
        const ParsedHead head = parse_head(raw);
        Request request{"", tunnel, true, head.method, head.target, head.headers};
        // The CONNECT target comes first, then the name from the TLS handshake, and the Host
        // header only when neither is there.
        if (!tunnel.empty()) {
          request.host = without_port(tunnel);
        } else if (!connection.server_name().empty()) {
          request.host = connection.server_name();
        } else {
          request.host = without_port(request.header("Host"));
        }
        // Logged before the route is looked up, so that wait_for_requests() returns even while the
        // answer is held or stalled.
        log(request);
        try {
          respond(connection, route_for(request));
        } catch (const std::exception& error) {
          // A broken route ends only its own connection; the test sees the failed transfer.
          std::cerr << "test server: " << request.target << ": " << error.what() << '\n';
        }
      }
    }
  }
  // The inner block has ended, so close_notify is out before the socket closes. Erasing and
  // closing under one lock keeps the destructor from shutting down a descriptor number that has
  // been reused.
  std::lock_guard<std::mutex> lock(mutex_);
  open_connections_.erase(fd);
  close(fd);
}

Route HttpsTestServer::route_for(const Request& request) {
  std::function<std::optional<Route>(const Request&)> fallback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The whole target must match, query included.
    const auto found = routes_.find(request.target);
    if (found != routes_.end()) return found->second;
    // Copied so that it can be called without the lock; a fallback that waits would otherwise
    // block every other connection and the test's own calls.
    fallback = fallback_;
  }
  if (fallback) {
    if (std::optional<Route> route = fallback(request)) return *route;
  }
  return Route::error(404, "Not Found");
}

void HttpsTestServer::respond(Connection& connection, const Route& route) {
  if (route.stall_before_headers) {
    wait_until_closed_or_stopped(connection.fd());
    return;
  }
  if (!route.close_notify) connection.skip_close_notify();
  // `wire` replaces the encoded body, but the Content-Encoding header below still follows
  // `content_encoding`, so a route can announce one coding and send other bytes.
  std::string wire = route.wire ? *route.wire : encode_content(route.content_encoding, route.body);
  std::string head;
  if (route.head) {
    // Sent exactly as given, so it must bring its own blank line; status, headers and framing are
    // not applied.
    head = *route.head;
  } else {
    if (route.interim_status > 0) {
      head += "HTTP/1.1 " + std::to_string(route.interim_status) + " Interim\r\nX-Interim: yes\r\n\r\n";
    }
    head += "HTTP/1.1 " + std::to_string(route.status) + " " + route.reason + "\r\n";
    if (!route.content_encoding.empty()) head += "Content-Encoding: " + route.content_encoding + "\r\n";
    switch (route.framing) {
      case Framing::kContentLength:
        // Given texts take the place of the true length, one header for each, which allows wrong,
        // malformed or repeated lengths.
        if (route.content_length_texts.empty()) {
          head += "Content-Length: " + std::to_string(wire.size()) + "\r\n";
        }
        for (const std::string& text : route.content_length_texts) head += "Content-Length: " + text + "\r\n";
        break;
      case Framing::kChunked:
        head += "Transfer-Encoding: chunked\r\n";
        // From here on `wire` includes the chunk sizes and line ends, so cut_after and stall_after
        // count those bytes too.
        wire = chunked(wire, route.write_size);
        break;
      // No length is announced; the end of the connection ends the body.
      case Framing::kClose:
        break;
    }
    for (const auto& [name, value] : route.headers) head += name + ": " + value + "\r\n";
    head += "Connection: close\r\n\r\n";
  }

  // The smallest limit wins, while the head still announces the full length: of 1000 bytes with
  // cut_after 400, the client gets 400 and then the close.
  std::size_t end = wire.size();
  if (route.cut_after) end = std::min(end, *route.cut_after);
  if (route.stall_after) end = std::min(end, *route.stall_after);
  if (route.trickle.count() > 0) {
    const std::string all = head + wire.substr(0, end);
    // Here the count includes the head: with a head of 120 bytes, a body of 50 and trickle_after
    // 100, the first 100 go at once and the other 70 one by one, each after a pause.
    const std::size_t at_once = std::min(route.trickle_after, all.size());
    if (!connection.write_all(std::string_view(all).substr(0, at_once))) return;
    for (std::size_t at = at_once; at < all.size(); ++at) {
      if (!pause_unless_stopped(route.trickle) || !connection.write_all(std::string_view(all).substr(at, 1))) return;
    }
  } else {
    if (!connection.write_all(head)) return;
    // At least 1, so that the loop always advances; an `end` of 0 writes no body at all.
    const std::size_t step = route.write_size == 0 ? std::max<std::size_t>(end, 1) : route.write_size;
    for (std::size_t at = 0; at < end; at += step) {
      if (!connection.write_all(std::string_view(wire).substr(at, std::min(step, end - at)))) return;
    }
  }
  if (route.stall_after) wait_until_closed_or_stopped(connection.fd());
}

// Works as a sleep that the destructor can cut short: poll() returns 0 when the time ran out and 1
// once the stop event is readable.
bool HttpsTestServer::pause_unless_stopped(std::chrono::milliseconds pause) const {
  pollfd watched{stop_event_, POLLIN, 0};
  return poll(&watched, 1, static_cast<int>(pause.count())) == 0;
}

void HttpsTestServer::log(Request request) {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.push_back(std::move(request));
  request_arrived_.notify_all();
}

void HttpsTestServer::wait_until_closed_or_stopped(int fd) const {
  // POLLIN also reports the end of the stream, so a client that hangs up ends the wait, as does
  // one that sends more.
  pollfd watched[2] = {{fd, POLLIN, 0}, {stop_event_, POLLIN, 0}};
  while (poll(watched, 2, -1) < 0) {
  }
}

}  // namespace corvalen
