// A made-up library for the real manifest: one deterministic body per entry, of varied sizes
// and content encodings, served by the test server or written out as a folder tree for
// another server. Pure data once built; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/https_test_server.h"

namespace corvalen {

struct LibraryFile {
  std::string name;      // the manifest entry's name
  std::string url;       // its address, as in the manifest
  std::string host;
  std::string target;    // path and query as requested: blanks as "%20"
  std::string body;      // what the file on disk must hold
  std::string encoding;  // Content-Encoding on the wire: "", "gzip", "deflate" or "zstd"
  Framing framing = Framing::kContentLength;
};

// One file for every entry of DOWNLOAD_FILES, in manifest order: sizes from 0 to a few
// hundred KiB, every encoding and framing among them, the same bytes on every call.
std::vector<LibraryFile> generated_library();

// The index of the largest plain body framed by Content-Length: a file whose transfer can
// be watched part-way.
std::size_t largest_plain_file(const std::vector<LibraryFile>& files);

// Routes every file on `server` under its target.
void serve_library(HttpsTestServer& server, const std::vector<LibraryFile>& files);

// The route of one file, as serve_library sets it.
Route library_route(const LibraryFile& file);

// The path below a server's document root that a request target names: "%20" decoded,
// the query dropped.
std::filesystem::path target_path(const std::string& target);

}  // namespace corvalen
