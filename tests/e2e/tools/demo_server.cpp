// The development aid behind ./dev demo: serves a generated library for the real manifest
// from the HTTPS test server on loopback, slowed down so that the files can be watched as
// they arrive, until SIGINT or SIGTERM. Prints the two environment settings that route the
// wizard to it, one per line. Usage: demo_server [BYTES-PER-SECOND] (default 500000; 0: no limit).
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "support/generated_library.h"
#include "support/https_test_server.h"
#include "support/throttled_relay.h"

int main(int argc, char** argv) {
  // Blocked before any thread starts, so that only the sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  try {
    const std::size_t rate = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 500000;
    corvalen::HttpsTestServer server;
    corvalen::serve_library(server, corvalen::generated_library());
    corvalen::ThrottledRelay relay(server.proxy_port());
    relay.set_rate(rate);
    std::printf("https_proxy=http://127.0.0.1:%d\nSSL_CERT_FILE=%s\n", relay.port(), server.ca_file().c_str());
    std::fflush(stdout);
    int signal_number = 0;
    sigwait(&stop, &signal_number);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "demo_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
