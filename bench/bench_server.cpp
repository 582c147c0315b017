// The server side of ./dev bench, a process of its own so that the bench measures the
// wizard's memory alone: the HTTPS test server on loopback answering every address of the
// real manifest with bench_body's bytes, until its standard input closes. Prints the two
// environment settings that route a client to it, one per line.
// Usage: bench_server [--unannounced] [--encoding NAME] [--zeros NAME] BYTES [FIRST-BYTES]: every
// entry BYTES long, the first FIRST-BYTES; --unannounced sends no Content-Length, so the wizard
// shows no per-chunk figures; --encoding sends every entry with that Content-Encoding; --zeros
// makes the first entry FIRST-BYTES zero bytes with that Content-Encoding, a body that decodes to
// about a thousand times its size.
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
  bool unannounced = false;
  std::string encoding;
  std::string zeros;
  for (;;) {
    const std::string option = argc > 1 ? argv[1] : "";
    if (option == "--unannounced") {
      unannounced = true;
    } else if ((option == "--encoding" || option == "--zeros") && argc > 2) {
      (option == "--encoding" ? encoding : zeros) = argv[2];
      --argc;
      ++argv;
    } else {
      break;
    }
    --argc;
    ++argv;
  }
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_server [--unannounced] [--encoding NAME] [--zeros NAME] BYTES [FIRST-BYTES]\n");
    return 2;
  }
  try {
    const std::size_t size = std::strtoull(argv[1], nullptr, 10);
    const std::size_t first_size = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : size;
    corvalen::HttpsTestServer server;
    for (std::size_t i = 0; i < corvalen::DOWNLOAD_FILES.size(); ++i) {
      corvalen::Route route;
      if (i == 0 && !zeros.empty()) {
        route.content_encoding = zeros;
        route.wire = corvalen::encode_zeros(zeros, first_size);
      } else {
        route.content_encoding = encoding;
        route.body = corvalen::bench::entry_body(i, i == 0 ? first_size : size);
        // Encoded once here, not for every request.
        if (!encoding.empty()) {
          route.wire = corvalen::encode_content(encoding, route.body);
          route.body = std::string();
        }
      }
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
