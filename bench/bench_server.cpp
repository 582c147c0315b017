// The server side of ./dev bench, a process of its own so that the bench measures the
// wizard's memory alone: the HTTPS test server on loopback answering every address of the
// real manifest with bench_body's bytes, until its standard input closes. Prints the two
// environment settings that route a client to it, one per line.
// Usage: bench_server [--unannounced] BYTES [FIRST-BYTES]: every entry BYTES long, the first
// FIRST-BYTES; --unannounced sends no Content-Length, so the wizard shows no per-chunk figures.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "bench_body.h"
#include "download/manifest.h"
#include "support/download_fixture.h"
#include "support/https_test_server.h"

int main(int argc, char** argv) {
  const bool unannounced = argc > 1 && std::string(argv[1]) == "--unannounced";
  if (unannounced) {
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_server [--unannounced] BYTES [FIRST-BYTES]\n");
    return 2;
  }
  try {
    const std::size_t size = std::strtoull(argv[1], nullptr, 10);
    const std::size_t first_size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : size;
    corvalen::HttpsTestServer server;
    for (std::size_t i = 0; i < corvalen::DOWNLOAD_FILES.size(); ++i) {
      corvalen::Route route = corvalen::Route::ok(corvalen::bench::entry_body(i, i == 0 ? first_size : size));
      // The server hands each write to TLS with an int length.
      route.write_size = 1 << 20;
      if (unannounced) route.framing = corvalen::Framing::kClose;
      server.set_route(corvalen::testing::wire_target(corvalen::DOWNLOAD_FILES[i].url), std::move(route));
    }
    std::printf("https_proxy=%s\nSSL_CERT_FILE=%s\n", server.proxy_url().c_str(), server.ca_file().c_str());
    std::fflush(stdout);
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_server: %s\n", e.what());
    return 1;
  }
  return 0;
}
