/*
 * Serves TLS on a loopback port, answers CONNECT and then copies bytes between the client and one
 * origin port, with a thread per connection. open_sockets_ holds the descriptors in use:
 * accept_loop enters the client, tunnel enters the origin and removes both as it closes them. The
 * destructor shuts down what is registered to end blocking TLS calls, and signals the eventfd to
 * end waits in poll.
 */
#include "support/tls_connect_proxy.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "support/loopback.h"

namespace corvalen {
namespace {

// Reads the CONNECT request up to its blank line a byte at a time, so that nothing of the tunnel is taken.
bool read_connect_request(SSL* ssl) {
  std::string head;
  char byte = 0;
  // A head that reaches 16384 bytes without its blank line is refused.
  while (head.size() < 16384) {
    if (SSL_read(ssl, &byte, 1) != 1) return false;
    head += byte;
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (head.size() >= 4 && head.compare(head.size() - 4, 4, "\r\n\r\n") == 0) return head.rfind("CONNECT ", 0) == 0;
  }
  return false;
}

bool write_all(SSL* ssl, const char* data, std::size_t size) {
  while (size > 0) {
    const int written = SSL_write(ssl, data, static_cast<int>(size));
    if (written <= 0) return false;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

}  // namespace

TlsConnectProxy::TlsConnectProxy(const TestCa& ca, int origin_port, bool close_notify)
    : origin_port_(origin_port), close_notify_(close_notify), tls_(server_context(ca.issue({"127.0.0.1"}))) {
  listener_ = listen_on_loopback(&port_);
  stop_event_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_event_ < 0) throw std::runtime_error("proxy: eventfd");
  acceptor_ = std::thread([this] { accept_loop(); });
}

TlsConnectProxy::~TlsConnectProxy() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    // Shut down but not closed, since tunnel still uses the descriptors and closes them itself. A
    // thread inside SSL_accept or SSL_read does not watch stop_event_.
    for (int fd : open_sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  // Without this wake-up accept_loop could stay in poll and the join would not return.
  if (::write(stop_event_, &one, sizeof one) != sizeof one) std::abort();
  acceptor_.join();
  for (std::thread& thread : threads_) thread.join();
  ::close(listener_);
  ::close(stop_event_);
  SSL_CTX_free(tls_);
}

std::string TlsConnectProxy::url() const { return "https://127.0.0.1:" + std::to_string(port_); }

std::size_t TlsConnectProxy::tunnels() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tunnels_;
}

void TlsConnectProxy::accept_loop() {
  for (;;) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {stop_event_, POLLIN, 0}};
    if (::poll(watched, 2, -1) < 0) continue;
    if (watched[1].revents != 0) return;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(mutex_);
    // The destructor has already gone through open_sockets_ by now, so a client added here would
    // not be shut down and its thread could hold up the join.
    if (stopping_) {
      ::close(client);
      return;
    }
    open_sockets_.insert(client);
    threads_.emplace_back([this, client] { tunnel(client); });
  }
}

void TlsConnectProxy::tunnel(int client) {
  SSL* ssl = SSL_new(tls_);
  int origin = -1;
  bool origin_ended = false;
  // origin stays -1 if any earlier condition fails, and the closing loop skips it.
  if (ssl != nullptr && SSL_set_fd(ssl, client) == 1 && SSL_accept(ssl) == 1 && read_connect_request(ssl) &&
      (origin = connect_to_loopback(origin_port_)) >= 0) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_sockets_.insert(origin);
      ++tunnels_;
    }
    static const char kEstablished[] = "HTTP/1.1 200 Connection established\r\n\r\n";
    char buffer[16384];
    bool open = write_all(ssl, kEstablished, sizeof kEstablished - 1);
    while (open) {
      // Bytes OpenSSL already holds would not wake poll.
      if (SSL_pending(ssl) == 0) {
        pollfd watched[3] = {{client, POLLIN, 0}, {origin, POLLIN, 0}, {stop_event_, POLLIN, 0}};
        if (::poll(watched, 3, -1) < 0) continue;
        if (watched[2].revents != 0) break;
        if (watched[1].revents != 0) {
          const ssize_t got = ::recv(origin, buffer, sizeof buffer, 0);
          if (got <= 0) {
            // A failed recv counts as the origin's end too. A stop or the client's own end leaves
            // this false, and no close_notify is sent.
            origin_ended = true;
            break;
          }
          open = write_all(ssl, buffer, static_cast<std::size_t>(got));
        }
        if (watched[0].revents == 0) continue;
      }
      const int got = SSL_read(ssl, buffer, sizeof buffer);
      open = got > 0 && send_all(origin, buffer, static_cast<std::size_t>(got));
    }
  }
  if (ssl != nullptr) {
    if (origin_ended && close_notify_) SSL_shutdown(ssl);
    SSL_free(ssl);
  }
  ERR_clear_error();
  std::lock_guard<std::mutex> lock(mutex_);
  for (int fd : {client, origin}) {
    if (fd < 0) continue;
    // Erased and closed under one lock: a closed number can be reused at once, and the destructor
    // must not shut down its next owner.
    open_sockets_.erase(fd);
    ::close(fd);
  }
}

}  // namespace corvalen
