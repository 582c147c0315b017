/*
 * Builds one file per manifest entry by index alone, so each call yields the same sizes,
 * encodings, framings and bytes. The entry's name seeds its body, and the encoded address supplies
 * host and target. library_route then turns a file into a server route, while target_path maps the
 * same target to a place in a folder tree.
 */
#include "support/generated_library.h"

#include <cstdint>
#include <stdexcept>

#include "download/https_client.h"
#include "download/manifest.h"

namespace corvalen {
namespace {

// Sizes around the 8192-byte chunk and the TLS record, an empty file, and a few large ones.
constexpr std::size_t kSizes[] = {
    0,      1,      517,    8191,   8192,   8193,   16384,  40000,  65536,  99999,
    150000, 210000, 310000, 2,      4095,   24000,  123457, 77777,  5000,   33333,
    180000, 260000, 12,     9000,   56000,  140000, 3000,   48000,  111111, 64,
    20000,  90000,  160000, 7000,   30000,  250000, 600,    45000,  70000,  13000,
    100000, 1500,   37000,  82000,  220000, 4000,   27000,  60000,  8000,   19000,
    350000};

constexpr const char* kEncodings[] = {"", "gzip", "deflate", "zstd"};

std::uint64_t fnv1a(const std::string& text) {
  std::uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Runs of words between stretches of noise, so that every encoding has something to do
// and no two files are alike.
std::string body_for(const std::string& name, std::size_t size) {
  std::string body;
  body.reserve(size + 64);
  // The low bit is forced on because a xorshift state of zero would stay zero forever.
  std::uint64_t state = fnv1a(name) | 1;
  while (body.size() < size) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    if (state % 3 == 0) {
      body += name;
      body += " sample frame ";
    } else {
      // Appends the eight bytes of the state three times over, lowest byte first.
      for (int k = 0; k < 24; ++k) body.push_back(static_cast<char>(state >> (k % 8 * 8)));
    }
  }
  // The last piece may run past the requested size; this cuts it off. For size 0 the loop never
  // runs.
  body.resize(size);
  return body;
}

}  // namespace

std::vector<LibraryFile> generated_library() {
  static_assert(std::size(kSizes) == 51);
  if (DOWNLOAD_FILES.size() != std::size(kSizes)) throw std::logic_error("the manifest is not 51 entries long");
  std::vector<LibraryFile> files;
  for (std::size_t i = 0; i < DOWNLOAD_FILES.size(); ++i) {
    const ManifestEntry& entry = DOWNLOAD_FILES[i];
    LibraryFile file;
    file.name = entry.name;
    file.url = entry.url;
    // Blanks are encoded before splitting, so the target equals what a client sends. Each address
    // needs a path: without one, the substr for the target would throw.
    const std::string wire = encode_blanks(entry.url);
    const std::size_t host_start = wire.find("://") + 3;
    const std::size_t path_start = wire.find('/', host_start);
    file.host = wire.substr(host_start, path_start - host_start);
    file.target = wire.substr(path_start);
    file.body = body_for(entry.name, kSizes[i]);
    // Entry 5 is 8193 bytes, gzip and chunked; entry 7 is 40000 bytes, zstd and ended by closing.
    // Both framing conditions first meet at index 59, beyond the table.
    file.encoding = kEncodings[i % 4];
    if (i % 9 == 5) file.framing = Framing::kChunked;
    if (i % 13 == 7) file.framing = Framing::kClose;
    files.push_back(std::move(file));
  }
  return files;
}

std::size_t largest_plain_file(const std::vector<LibraryFile>& files) {
  // In the generated library, file 0 is plain and empty, a valid first candidate, and the answer
  // is index 12 with 310000 bytes. Equal sizes keep the earlier index.
  std::size_t best = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const LibraryFile& f = files[i];
    if (!f.encoding.empty() || f.framing != Framing::kContentLength) continue;
    if (f.body.size() > files[best].body.size()) best = i;
  }
  return best;
}

Route library_route(const LibraryFile& file) {
  Route route = Route::ok(file.body);
  route.content_encoding = file.encoding;
  route.framing = file.framing;
  // Also the chunk size when the framing is chunked.
  route.write_size = 16384;
  return route;
}

void serve_library(HttpsTestServer& server, const std::vector<LibraryFile>& files) {
  for (const LibraryFile& file : files) server.set_route(file.target, library_route(file));
}

std::filesystem::path target_path(const std::string& target) {
  std::string path = target.substr(0, target.find('?'));
  std::string decoded;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path.compare(i, 3, "%20") == 0) {
      decoded.push_back(' ');
      i += 2;
    } else {
      decoded.push_back(path[i]);
    }
  }
  // "/a%20b/c.bin?x=1" gives "a b/c.bin". The leading slash must go, since appending an absolute
  // path to a root would replace the root.
  return std::filesystem::path(decoded).relative_path();
}

}  // namespace corvalen
