// An HTTPS proxy of the tests' own on 127.0.0.1: the client speaks TLS to it, asks for a tunnel with CONNECT, and
// every tunnel leads to one local port whatever host it names. When that port's side of a tunnel ends, the proxy
// ends its own TLS session with close_notify or with TCP alone, as chosen. Runs on its own threads from
// construction to destruction; every public method may be called from any thread.
#pragma once

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_ca.h"

struct ssl_ctx_st;

namespace corvalen {

class TlsConnectProxy {
 public:
  // The proxy's certificate, for 127.0.0.1, is signed by `ca`.
  TlsConnectProxy(const TestCa& ca, int origin_port, bool close_notify);
  // Stops promptly, also in the middle of a tunnel.
  ~TlsConnectProxy();
  TlsConnectProxy(const TlsConnectProxy&) = delete;
  TlsConnectProxy& operator=(const TlsConnectProxy&) = delete;

  std::string url() const;  // "https://127.0.0.1:<port>", for https_proxy
  std::size_t tunnels() const;  // the CONNECTs answered so far

 private:
  void accept_loop();
  void tunnel(int client);

  const int origin_port_;
  const bool close_notify_;
  ssl_ctx_st* tls_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  int stop_event_ = -1;  // becomes readable, for good, when the proxy stops

  mutable std::mutex mutex_;  // guards everything below
  std::size_t tunnels_ = 0;
  std::set<int> open_sockets_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;

  std::thread acceptor_;
};

}  // namespace corvalen
