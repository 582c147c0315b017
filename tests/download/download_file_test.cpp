// One entry fetched by InstallerApp::download_file from the test server over real HTTPS:
// what lands on disk, what an older file of that name becomes, and the page's figures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "download/ui_tasks.h"
#include "support/download_fixture.h"
#include "support/https_test_server.h"
#include "support/tk_driver.h"
#include "wizard/installer_app.h"

namespace corvalen {
namespace {

using std::chrono::milliseconds;
using testing::EnvironmentOverride;
using testing::folder_entries;
using testing::read_file;
using testing::TempDir;
using testing::TkDriver;
using testing::write_file;

// Serves as the last part of dest and as the name handed to download_file. The folder listings are
// compared with it, so a leftover under any other name shows.
constexpr const char* kName = "Sample 01.nkx";
constexpr const char* kOlder = "the older file of that name";

// The three shapes of the time line: seconds alone, which may be negative, minutes with seconds,
// and hours with minutes. The figures depend on the clock, so the tests check the form and not the
// numbers.
const std::regex kTimeLine(
    "Velocidade: [0-9]+\\.[0-9]{2} MB/s  \\|  Tempo restante: (-?[0-9]+s|[0-9]+m [0-9]+s|[0-9]+h [0-9]+m)");

// Members are built in the order they are declared: server comes before direct, which takes its CA
// file, and dir before the paths made from it. Destruction runs the other way, so the driver goes
// while the server still exists.
class DownloadFileTest : public ::testing::Test {
 protected:
  DownloadFileTest() {
    testing::init_curl_once();
    app = &driver.start_app();
    // Set short so that the tests that stall a body end soon. FiguresMoveWhileTheBodyArrives waits
    // for its worker, and that transfer is over only once the stall is given up.
    app->download_limits.stall_timeout = milliseconds(500);
    std::filesystem::create_directories(folder);
  }

  // download_file as entry `index` of 51, on a worker while this thread runs the Tk loop.
  std::string fetch(const std::string& url, int index = 0) {
    // Callers read an empty result as success and anything else as the failure's description. The
    // arguments are captured by reference, so the worker has to be through with them before this
    // returns.
    return testing::run_on_worker(driver, [&] { app->download_file(url, dest, start, index, 51, kName); });
  }

  // Contents and listing are checked together, since intact contents alone would also pass with a
  // partial download lying beside them.
  void expect_older_file_intact() {
    EXPECT_EQ(read_file(dest), kOlder);
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{kName}) << "a temporary file was left";
  }

  // Takes a pointer to member and looks the widget up through app at each call, because showing a
  // step replaces the page's widgets.
  std::string text(PageWidget field) { return driver.text(*(app->*field)); }
  std::string bar() { return driver.option(*app->progress, "-value"); }

  HttpsTestServer server;
  testing::DirectEnvironment direct{server.ca_file().string()};
  TkDriver driver;
  InstallerApp* app = nullptr;
  TempDir dir;
  const std::string folder = dir.path() + "/Corvalen Pro/Samples";
  const std::string dest = folder + "/" + kName;
  // Seconds since the epoch by the system clock, taken once as the fixture is built; download_file
  // gets it as the start of the run.
  const double start = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
};

TEST_F(DownloadFileTest, BodyLandsWholeForEveryChunkingAndEncoding) {
  // Some write sizes sit at or one past a multiple of 8192, namely 8192, 8193 and 16385, where a
  // mistake at a chunk's edge would lose or repeat bytes. The encodings are crossed with different
  // framings because the decoded length then differs from the length on the wire.
  static const struct {
    const char* encoding;
    Framing framing;
    size_t write_size;
    size_t body_size;
  } kCases[] = {
      {"", Framing::kContentLength, 0, 100000},   {"", Framing::kContentLength, 1, 500},
      {"", Framing::kContentLength, 8192, 8192},  {"", Framing::kContentLength, 8193, 40000},
      {"", Framing::kChunked, 3000, 30000},       {"", Framing::kClose, 16385, 50000},
      {"gzip", Framing::kContentLength, 0, 100000}, {"gzip", Framing::kChunked, 100, 20000},
      {"deflate", Framing::kContentLength, 700, 60000}, {"deflate", Framing::kClose, 0, 20000},
      {"zstd", Framing::kContentLength, 0, 100000}, {"zstd", Framing::kChunked, 5000, 30000},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "encoding \"" << c.encoding << "\", framing " << static_cast<int>(c.framing)
                                      << ", writes of " << c.write_size << ", " << c.body_size << " bytes");
    Route route = Route::ok(mixed_body(c.body_size));
    route.content_encoding = c.encoding;
    route.framing = c.framing;
    route.write_size = c.write_size;
    server.set_route("/body", route);
    // The older file is put back for each case, so a body that did not land shows as the old text
    // and not as the previous case's bytes.
    write_file(dest, kOlder);

    EXPECT_EQ(fetch(server.url("/body")), "");
    const std::string written = read_file(dest);
    EXPECT_EQ(written.size(), route.body.size());
    // Compared as a bool, so that a mismatch does not print up to 100000 bytes of binary; the size
    // check before it gives the readable hint.
    EXPECT_TRUE(written == route.body);
    EXPECT_EQ(folder_entries(folder), std::vector<std::string>{kName});
  }
}

TEST_F(DownloadFileTest, ContentLengthDecidesWhatLandsOnDisk) {
  // Being readable as a number is not enough to land: parse_content_length turns "-5" and "1_000"
  // into -5 and 1000, yet both are refused here. With "1_000" the value and libcurl's framing of
  // one byte disagree.
  static const struct {
    const char* what;
    std::vector<std::string> texts;  // none: the body ends with the connection
    size_t body_size;
    bool lands;  // the whole body replaces the older file; else the older file stays
  } kCases[] = {
      {"absent", {}, 3000, true},
      {"zero, empty body", {"0"}, 0, true},
      {"blanks around", {" 12 "}, 12, true},
      {"plus sign", {"+7"}, 7, true},
      {"negative", {"-5"}, 5, false},
      {"underscore, framed by libcurl as 1 byte", {"1_000"}, 1000, false},
      {"hexadecimal", {"0x10"}, 16, false},
      {"letters", {"abc"}, 3, false},
      {"two different values", {"5", "7"}, 7, false},
      {"beyond 64 bits", {"99999999999999999999"}, 10, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // Where a refused text has a lenient reading, the body has that size, such as 16 bytes for
    // "0x10". The refusal then cannot be put down to a body of the wrong length.
    Route route = Route::ok(mixed_body(c.body_size));
    route.framing = c.texts.empty() ? Framing::kClose : Framing::kContentLength;
    route.content_length_texts = c.texts;
    server.set_route("/sized", route);
    write_file(dest, kOlder);

    const std::string error = fetch(server.url("/sized"));
    if (c.lands) {
      EXPECT_EQ(error, "");
      EXPECT_TRUE(read_file(dest) == route.body);
      EXPECT_EQ(folder_entries(folder), std::vector<std::string>{kName});
    } else {
      // The message must name the header, so that a failure for some unrelated reason does not
      // pass as a refusal of the length.
      EXPECT_NE(error.find("Content-Length"), std::string::npos) << error;
      expect_older_file_intact();
    }
  }
}

TEST_F(DownloadFileTest, FailedTransferKeepsTheOlderFile) {
  static const struct {
    const char* what;
    int status;
    const char* reason;
    size_t cut_after;    // 0: the whole body is sent
    size_t stall_after;  // 0: no stall
    bool redirect_to_http;
    const char* error;  // contained in the failure's description
  } kCases[] = {
      {"404", 404, "Not Found", 0, 0, false, "HTTP 404 Not Found"},
      {"500", 500, "Internal Server Error", 0, 0, false, "HTTP 500 Internal Server Error"},
      {"body cut short", 200, "OK", 20000, 0, false, "30000 bytes remaining to read"},
      {"stall in the body", 200, "OK", 0, 20000, false, "Operation too slow"},
      {"redirect to http", 302, "Found", 0, 0, true, "Protocol \"http\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    // The size is tied to the expected text of the cut case: 50000 bytes announced less 20000 sent
    // leaves the 30000 named in the error.
    Route route = Route::ok(mixed_body(50000));
    route.status = c.status;
    route.reason = c.reason;
    if (c.cut_after > 0) route.cut_after = c.cut_after;
    if (c.stall_after > 0) route.stall_after = c.stall_after;
    if (c.redirect_to_http) {
      // Replaces the whole route, so the body and reason set above do not count here. The expected
      // error is about the protocol: the redirect must be refused for its scheme, whatever would
      // answer at that port.
      route = Route::redirect(c.status, "http://127.0.0.1:" + std::to_string(server.proxy_port()) + "/plain");
    }
    server.set_route("/failing", route);
    write_file(dest, kOlder);
    const std::string error = fetch(server.url("/failing"));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    expect_older_file_intact();
  }
}

// Whether the file at `path` holds exactly `size` zero bytes, read a piece at a time.
bool holds_zeros(const std::string& path, size_t size) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> piece(1 << 20);
  size_t seen = 0;
  while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    const auto got = static_cast<size_t>(in.gcount());
    if (std::any_of(piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(got), [](char c) { return c != 0; }))
      return false;
    seen += got;
  }
  return seen == size;
}

// What lands on disk for a body whose end is unclear, whose stream is damaged, or that decodes to far more than
// it is on the wire.
TEST_F(DownloadFileTest, OnlyABodyProvenWholeLandsOnDisk) {
  enum Wire { kWhole, kFirstHalf, kNoGzipTrailer, kGarbageAfter, kRawDeflate, kRawDeflateCut, kZeros, kStalls };
  static const struct {
    const char* what;
    const char* encoding;
    Wire wire;
    Framing framing;
    bool close_notify;
    const char* error;  // contained in the failure's description; nullptr: the body lands whole
  } kCases[] = {
      {"gzip cut in the middle, Content-Length the cut size", "gzip", kFirstHalf, Framing::kContentLength, true,
       "the gzip body ended before the end of its stream"},
      {"deflate cut in the middle, chunked", "deflate", kFirstHalf, Framing::kChunked, true,
       "the deflate body ended before the end of its stream"},
      {"zstd cut in the middle", "zstd", kFirstHalf, Framing::kContentLength, true,
       "the zstd body ended before the end of its stream"},
      {"raw deflate cut in the middle", "deflate", kRawDeflateCut, Framing::kContentLength, true,
       "the deflate body ended before the end of its stream"},
      {"gzip without its 8-byte trailer", "gzip", kNoGzipTrailer, Framing::kContentLength, true,
       "the gzip body ended before the end of its stream"},
      {"garbage after a whole gzip stream", "gzip", kGarbageAfter, Framing::kContentLength, true,
       "the gzip body has bytes after the end of its stream"},
      {"garbage after a whole zstd frame", "zstd", kGarbageAfter, Framing::kChunked, true,
       "the zstd body cannot be decoded"},
      {"ends with the connection, cut, no close_notify", "", kFirstHalf, Framing::kClose, false,
       "the connection ended without the server's TLS close_notify"},
      {"ends with the connection, whole, no close_notify", "", kWhole, Framing::kClose, false,
       "the connection ended without the server's TLS close_notify"},
      {"gzip ending with the connection, no close_notify", "gzip", kWhole, Framing::kClose, false,
       "the connection ended without the server's TLS close_notify"},
      {"ends with the connection and close_notify", "", kWhole, Framing::kClose, true, nullptr},
      {"Content-Length, then a close without close_notify", "", kWhole, Framing::kContentLength, false, nullptr},
      {"chunked, then a close without close_notify", "zstd", kWhole, Framing::kChunked, false, nullptr},
      {"raw deflate", "deflate", kRawDeflate, Framing::kContentLength, true, nullptr},
      {"302 with an empty Location: final, its body never read", "", kStalls, Framing::kContentLength, true,
       "HTTP 302 Found"},
      {"256 MiB of zeros as gzip, Content-Length", "gzip", kZeros, Framing::kContentLength, true, nullptr},
      {"256 MiB of zeros as deflate, chunked", "deflate", kZeros, Framing::kChunked, true, nullptr},
      {"256 MiB of zeros as zstd, ending with the connection", "zstd", kZeros, Framing::kClose, true, nullptr},
  };
  const size_t kZeroBytes = size_t{256} << 20;
  static std::map<std::string, std::string> zeros;  // made once per test run: compressing takes a moment
  const std::string body = mixed_body(20000);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Route route = Route::ok(body);
    route.content_encoding = c.encoding;
    route.framing = c.framing;
    route.close_notify = c.close_notify;
    std::string wire = encode_content(c.encoding, body);
    switch (c.wire) {
      case kWhole: break;
      case kFirstHalf: wire.resize(wire.size() / 2); break;
      case kNoGzipTrailer: wire.resize(wire.size() - 8); break;
      case kGarbageAfter: wire += "trailing garbage"; break;
      case kRawDeflate: wire = encode_raw_deflate(body); break;
      case kRawDeflateCut:
        wire = encode_raw_deflate(body);
        wire.resize(wire.size() / 2);
        break;
      case kZeros:
        if (!zeros.contains(c.encoding)) zeros[c.encoding] = encode_zeros(c.encoding, kZeroBytes);
        wire = zeros[c.encoding];
        break;
      case kStalls:
        route.status = 302;
        route.reason = "Found";
        route.headers.emplace_back("Location", "");
        route.stall_after = 1000;
        break;
    }
    route.wire = wire;
    server.set_route("/hostile", route);
    write_file(dest, kOlder);

    const auto began = std::chrono::steady_clock::now();
    const std::string error = fetch(server.url("/hostile"));
    if (c.error == nullptr) {
      EXPECT_EQ(error, "");
      if (c.wire == kZeros) {
        EXPECT_TRUE(holds_zeros(dest, kZeroBytes));
      } else {
        EXPECT_TRUE(read_file(dest) == body);
      }
      EXPECT_EQ(folder_entries(folder), std::vector<std::string>{kName});
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      expect_older_file_intact();
    }
    if (c.wire == kStalls) {
      EXPECT_LT(std::chrono::steady_clock::now() - began, app->download_limits.stall_timeout) << "the body was awaited";
    }
  }
}

// Heads on which libcurl and the client could disagree over the framing, the codings or a redirect fail before any
// file is opened; heads they read alike, however odd, are judged as libcurl reads them.
TEST_F(DownloadFileTest, HeadsReadAsLibcurlReadsThem) {
  const std::string body = mixed_body(5000);
  const std::string gzip = encode_content("gzip", body);
  std::string filler;
  while (filler.size() < 300 * 1024) filler += "X-Filler: " + std::string(70, 'f') + "\r\n";
  const struct {
    const char* what;
    std::string head;
    std::string wire;
    bool close_notify;
    const char* error;  // contained in the failure's description; nullptr: `lands` replaces the older file
    const char* lands;
  } kCases[] = {
      {"a blank before the colon of Transfer-Encoding, cut without close_notify",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n", body, false, "a header name that is not a token",
       nullptr},
      {"Transfer-Encoding folded onto a second line, cut without close_notify",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\n\r\n", body, false, "a folded line", nullptr},
      {"a blank before the colon of Transfer-Encoding, a whole chunked body",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n", true,
       "a header name that is not a token", nullptr},
      {"a status line after the coding",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(gzip.size()) +
           "\r\nHTTP/1.1 200 OK: x\r\n\r\n",
       gzip, true, "a header name that is not a token", nullptr},
      {"a 302 whose Location is a vertical tab", "HTTP/1.1 302 Found\r\nLocation: \v\r\nContent-Length: 5\r\n\r\n",
       "moved", true, "a control character", nullptr},
      {"a 302 whose Location is a form feed", "HTTP/1.1 302 Found\r\nLocation: \f\r\nContent-Length: 5\r\n\r\n",
       "moved", true, "a control character", nullptr},
      {"a 101 that no upgrade asked for", "HTTP/1.1 101 Switching Protocols\r\n\r\n", "", true,
       "HTTP 101 Switching Protocols", nullptr},
      {"header lines past 256 KiB", "HTTP/1.1 200 OK\r\n" + filler + "Content-Length: 5\r\n\r\n", "hello", true,
       "the response's header lines pass 256 KiB", nullptr},
      {"trailers past 256 KiB", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
       "5\r\nhello\r\n0\r\n" + filler + "\r\n", true, "the response's header lines pass 256 KiB", nullptr},
      {"an empty chunked body with a coding nobody offered, closed without close_notify",
       "HTTP/1.1 200 OK\r\nContent-Encoding: br\r\nTransfer-Encoding: chunked\r\n\r\n", "0\r\n\r\n", false, nullptr,
       ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    Route route;
    route.head = c.head;
    route.wire = c.wire;
    route.close_notify = c.close_notify;
    server.set_route("/head", route);
    write_file(dest, kOlder);

    const std::string error = fetch(server.url("/head"));
    if (c.error == nullptr) {
      EXPECT_EQ(error, "");
      EXPECT_EQ(read_file(dest), c.lands);
      EXPECT_EQ(folder_entries(folder), std::vector<std::string>{kName});
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
      expect_older_file_intact();
    }
  }
}

// The counterpart of the refused redirect to http: the target's scheme decides. The bytes on disk
// must be those of the second route.
TEST_F(DownloadFileTest, RedirectToHttpsIsFollowed) {
  server.set_route("/moved", Route::redirect(301, server.url("/here")));
  server.set_route("/here", Route::ok("the file itself"));
  EXPECT_EQ(fetch(server.url("/moved")), "");
  EXPECT_EQ(read_file(dest), "the file itself");
}

TEST_F(DownloadFileTest, UntrustedOrMisnamedCertificateIsRefused) {
  static const struct {
    const char* what;
    bool untrusted_signer;
    const char* certificate_name;  // nullptr: the default names, "localhost" among them
    // Fragments of libcurl's messages, different for the two cases, so that each is shown to fail
    // for its own reason, the signer or the name.
    const char* error;
  } kCases[] = {
      {"signed by an authority not in the list", true, nullptr, "SSL certificate problem"},
      {"made out for another host", false, "elsewhere.example.org", "matches target host name 'localhost'"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    HttpsTestServerOptions options;
    options.untrusted_signer = c.untrusted_signer;
    if (c.certificate_name) options.certificate_names = {c.certificate_name};
    // Built anew for each case because the signer and the names are given at construction. It is
    // declared before the override that uses its CA file, so the override is destroyed first.
    HttpsTestServer other(options);
    other.set_route("/file", Route::ok("must not land"));
    // Its own authority is trusted: only the signature or the name can be at fault.
    EnvironmentOverride trusted("SSL_CERT_FILE", other.ca_file().c_str());
    write_file(dest, kOlder);
    const std::string error = fetch(other.url("/file"));
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    expect_older_file_intact();
  }
}

TEST_F(DownloadFileTest, NewFileGetsItsFoldersAndTheModeOfAPlainCreate) {
  server.set_route("/file", Route::ok("deep"));
  // Neither "new" nor "deeper" exists yet, so the call has to make both levels.
  const std::string folder_made = dir.path() + "/new/deeper";
  const std::string deep = folder_made + "/" + kName;
  // Calls download_file directly because fetch is tied to dest, whose folder the fixture has
  // already made.
  EXPECT_EQ(testing::run_on_worker(driver, [&] { app->download_file(server.url("/file"), deep, start, 0, 51, kName); }),
            "");
  EXPECT_EQ(read_file(deep), "deep");
  write_file(folder_made + "/plain", "made by an ordinary create");
  // Compared with a sibling created in the same folder and not with a fixed mode, which would
  // depend on the umask. A file that kept the owner-only mode common for temporary files would
  // fail here.
  EXPECT_EQ(std::filesystem::status(deep).permissions(), std::filesystem::status(folder_made + "/plain").permissions());
}

// The figures the page shows once a file of announced size has arrived whole.
TEST_F(DownloadFileTest, PageShowsTheFiguresOfTheLastChunk) {
  static const struct {
    int index;
    const char* encoding;
    const char* total_line;  // nullptr: worked out from the decoded-to-wire ratio below
  } kCases[] = {
      {0, "", "Progresso total: 2%"},    // 1 of 51 is 1.96
      {50, "", "Progresso total: 100%"},  // 51 of 51
      {1, "gzip", nullptr},              // more bytes decoded than announced
  };
  app->show_step(3);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.index);
    // The long run of one letter compresses well, so the gzip form is shorter than the 50000
    // decoded bytes and the percent passes 100.
    Route route = Route::ok(std::string(30000, 'a') + mixed_body(20000));
    route.content_encoding = c.encoding;
    route.write_size = 4096;
    server.set_route("/file", route);

    EXPECT_EQ(fetch(server.url("/file"), c.index), "");
    const double wire = static_cast<double>(encode_content(c.encoding, route.body).size());
    // Divides first, then multiplies and truncates, the order that the cases of file_percent
    // expect; whole-number arithmetic can come out one higher.
    const long long percent = static_cast<long long>(static_cast<double>(route.body.size()) / wire * 100);
    char total_line[64];
    // Whole entries before this one plus this one's share, over 51, rounded by the format. At 250
    // percent for index 1 that would be 3.5 / 51 * 100 = 6.86, shown as 7%.
    std::snprintf(total_line, sizeof total_line, "Progresso total: %.0f%%",
                  (c.index + static_cast<double>(percent) / 100) / 51 * 100);
    if (c.total_line == nullptr) {
      EXPECT_GT(percent, 100);
    }
    EXPECT_EQ(bar(), std::to_string(percent));
    EXPECT_EQ(text(&InstallerApp::progress_percent), std::to_string(percent) + "%");
    EXPECT_EQ(text(&InstallerApp::global_label), c.total_line ? c.total_line : total_line);
    const std::string time_line = text(&InstallerApp::time_label);
    EXPECT_TRUE(std::regex_match(time_line, kTimeLine)) << time_line;
  }
}

TEST_F(DownloadFileTest, FiguresMoveWhileTheBodyArrives) {
  app->show_step(3);
  Route route = Route::ok(mixed_body(10000));
  route.stall_after = 5700;  // 0.57 * 100 is just below 57 in double precision
  server.set_route("/file", route);
  write_file(dest, kOlder);

  std::atomic<bool> done{false};
  // A thread of its own instead of fetch, which comes back only after the transfer: this test has
  // to look at the page in the middle of it.
  std::thread worker([&] {
    // The stall ends the transfer with an exception. Were it to leave the thread's function, it
    // would end the whole test program.
    try {
      app->download_file(server.url("/file"), dest, start, 0, 51, kName);
    } catch (const std::exception&) {
    }
    done = true;
  });
  // A chunk's writes come one task at a time: wait until each shows its final value.
  EXPECT_TRUE(driver.pump_until([&] {
    // A transfer that ends too early also ends the wait, and the checks after it then show which
    // figure is wrong.
    return done || (bar() == "56" && text(&InstallerApp::progress_percent) == "56%" &&
                    text(&InstallerApp::global_label) == "Progresso total: 1%");
  }));
  EXPECT_EQ(bar(), "56");
  EXPECT_EQ(text(&InstallerApp::progress_percent), "56%");
  // 0.56 of the first entry gives 0.56 / 51 * 100 = 1.1, shown as 1%.
  EXPECT_EQ(text(&InstallerApp::global_label), "Progresso total: 1%");
  const std::string time_line = text(&InstallerApp::time_label);
  EXPECT_TRUE(std::regex_match(time_line, kTimeLine)) << time_line;
  // The loop must go on running until the worker is done, since its page updates are carried out
  // on this thread. Joining first could leave both waiting for each other.
  driver.pump_until([&] { return done.load(); });
  worker.join();
  expect_older_file_intact();
}

TEST_F(DownloadFileTest, UnannouncedSizeLeavesThePageAlone) {
  app->show_step(3);
  // Marker values set by hand, so that a write to the bar or to one of the lines shows as a
  // change.
  app->progress->configure("-value", 33);
  const PageWidget lines[] = {&InstallerApp::progress_percent, &InstallerApp::time_label, &InstallerApp::global_label};
  for (PageWidget field : lines) (app->*field)->configure("-text", "as it was");
  Route route = Route::ok(mixed_body(40000));
  // Ends the body with the connection and announces no length, so there is no total to work a
  // percent from.
  route.framing = Framing::kClose;
  server.set_route("/file", route);

  EXPECT_EQ(fetch(server.url("/file"), 3), "");
  EXPECT_TRUE(read_file(dest) == route.body);
  EXPECT_EQ(bar(), "33");
  for (PageWidget field : lines) EXPECT_EQ(text(field), "as it was");
}

TEST_F(DownloadFileTest, PageThatIsNotShownIsNoFailure) {
  app->show_step(3);
  app->show_step(2);  // the page's fields now name destroyed widgets
  Route route = Route::ok(mixed_body(40000));
  route.write_size = 4096;
  server.set_route("/file", route);
  // Updates aimed at destroyed widgets have to be dropped on the way: an error from one of them
  // would come back here as text.
  EXPECT_EQ(fetch(server.url("/file")), "");
  EXPECT_TRUE(read_file(dest) == route.body);
  EXPECT_TRUE(driver.boxes().empty());
}

TEST_F(DownloadFileTest, ExitDuringATransferRemovesItsFileAndReplacesNothing) {
  server.set_route("/file", Route::ok(mixed_body(50000)));
  write_file(dest, kOlder);
  // Lists what lies in the folder beside the older file, which during a transfer is the temporary
  // file.
  auto temp_files = [&] {
    std::vector<std::string> others;
    for (const std::string& name : folder_entries(folder))
      if (name != kName) others.push_back(name);
    return others;
  };

  // Without the Tk loop running here, the worker stops at its first page update, with
  // its temporary file open.
  std::atomic<bool> done{false};
  // A plain string shared between two threads: the worker writes it before setting done, and this
  // thread reads it only after the join.
  std::string error;
  std::thread worker([&] {
    try {
      app->download_file(server.url("/file"), dest, start, 0, 51, kName);
    } catch (const std::exception& e) {
      error = e.what();
    }
    done = true;
  });
  // Sleeps instead of pumping, because running the Tk loop would let the worker get past its first
  // page update. The deadline keeps a transfer that never opens its file from hanging the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (temp_files().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(2));
  ASSERT_EQ(temp_files().size(), 1u);

  app->prepare_exit();
  // The file must be gone as soon as prepare_exit returns, while the worker has not yet been
  // joined: a program about to end may not give the worker time to clean up.
  EXPECT_TRUE(temp_files().empty());
  driver.pump_until([&] { return done.load(); });
  worker.join();
  EXPECT_EQ(error, "the program is ending");
  expect_older_file_intact();

  // No new transfer writes anything once the program is ending.
  EXPECT_EQ(fetch(server.url("/file")), "the program is ending");
  expect_older_file_intact();
}

}  // namespace
}  // namespace corvalen
