#include "download/content_decoder.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "download/https_client.h"
#include "support/download_fixture.h"
#include "support/https_test_server.h"
#include "support/throttled_relay.h"

namespace corvalen {
namespace {

TEST(ParseCodingsTest, HeadersNameTheCodingsInTheOrderApplied) {
  using C = Coding;
  static const struct {
    std::vector<std::string> content_encoding;
    std::vector<std::string> transfer_encoding;
    std::vector<Coding> applied;
    bool chunked;
    const char* error;  // the refusal; nullptr: none
  } kCases[] = {
      {{}, {}, {}, false, nullptr},
      {{"identity"}, {}, {}, false, nullptr},
      {{"X-GZIP"}, {}, {C::kGzip}, false, nullptr},
      {{" , gzip ,, "}, {}, {C::kGzip}, false, nullptr},
      {{"gzip, zstd"}, {}, {C::kGzip, C::kZstd}, false, nullptr},
      {{"deflate", "Zstd"}, {}, {C::kDeflate, C::kZstd}, false, nullptr},
      {{}, {"chunked"}, {}, true, nullptr},
      {{"gzip"}, {"zstd, Chunked"}, {C::kGzip, C::kZstd}, true, nullptr},
      {{"gzip, gzip, gzip, gzip, identity"}, {"chunked"}, {C::kGzip, C::kGzip, C::kGzip, C::kGzip}, true, nullptr},
      {{"br"}, {}, {}, false, "the response's content coding \"br\" cannot be decoded"},
      {{"gzip"}, {"compress, chunked"}, {}, true, "the response's content coding \"compress\" cannot be decoded"},
      {{"br"}, {"chunked"}, {}, true, "the response's content coding \"br\" cannot be decoded"},
      {{"gzip, gzip, gzip", "identity, gzip, gzip"}, {}, {}, false, "the response names more than 5 content codings"},
      {{"zstd, gzip"}, {"zstd, chunked"}, {}, true, "the response applies the zstd content coding more than once"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(::testing::Message() << ::testing::PrintToString(c.content_encoding) << " / "
                                      << ::testing::PrintToString(c.transfer_encoding));
    const BodyCodings codings = parse_codings(c.content_encoding, c.transfer_encoding);
    EXPECT_EQ(codings.refusal, c.error ? c.error : "");
    EXPECT_EQ(codings.applied, c.applied);
    EXPECT_EQ(codings.chunked, c.chunked);
  }
}

// Gives the decoder `wire` in pieces of `piece` bytes as they would arrive, taking its output `out_size` bytes at
// a time and asking again after each output, with nothing new as the client does, then finishes; returns the
// decoded body, or the DecodeError's words.
std::string decode_in_pieces(const std::vector<Coding>& codings, std::string_view wire, size_t piece,
                             size_t out_size) {
  BodyDecoder decoder(codings);
  std::string body;
  std::string arrived;
  std::vector<char> out(out_size);
  size_t at = 0;
  try {
    for (;;) {
      std::string_view in(arrived);
      const size_t made = decoder.decode(in, out);
      arrived.erase(0, arrived.size() - in.size());
      if (made > out_size) return "more than asked for";
      if (made > 0) {
        body.append(out.data(), made);
        continue;
      }
      if (at == wire.size()) break;
      const size_t size = std::min(piece, wire.size() - at);
      arrived.append(wire.substr(at, size));
      at += size;
    }
    decoder.finish();
  } catch (const DecodeError& e) {
    return e.what();
  }
  return body;
}

TEST(BodyDecoderTest, WholeStreamsDecodeHoweverTheyArriveAndOthersFail) {
  using C = Coding;
  enum Wire {
    kEncoded,        // the body in the row's codings, applied in order
    kTwoZstdFrames,  // the body as two zstd frames, one after the other
    kTwoGzipMembers,
    kRawDeflate,
    kRawPlusFour,    // raw deflate and four bytes more, as of a stray checksum
    kRawPlusFive,
    kZlibAsGzip,     // zlib data under the gzip label
    kDamaged,        // a byte in the middle changed
    kNothing,
    kHugeZstdWindow,  // a frame that asks for a 1 GiB window
    kInnerCut,        // gzip cut in half, then zstd
  };
  static const struct {
    const char* what;
    std::vector<Coding> codings;
    Wire wire;
    size_t piece;
    size_t out_size;
    const char* error;  // nullptr: the body comes out whole
  } kCases[] = {
      {"gzip, a byte at a time", {C::kGzip}, kEncoded, 1, 1, nullptr},
      {"gzip, large pieces", {C::kGzip}, kEncoded, 65536, 8192, nullptr},
      {"zlib deflate, a byte at a time", {C::kDeflate}, kEncoded, 1, 8192, nullptr},
      {"raw deflate, a byte at a time", {C::kDeflate}, kRawDeflate, 1, 8192, nullptr},
      {"raw deflate and four stray bytes", {C::kDeflate}, kRawPlusFour, 3, 8192, nullptr},
      {"raw deflate and five stray bytes", {C::kDeflate}, kRawPlusFive, 3, 8192,
       "the deflate body has bytes after the end of its stream"},
      {"zstd, a byte at a time, small output", {C::kZstd}, kEncoded, 1, 7, nullptr},
      {"two zstd frames", {C::kZstd}, kTwoZstdFrames, 1000, 8192, nullptr},
      {"gzip under zstd", {C::kGzip, C::kZstd}, kEncoded, 100, 8192, nullptr},
      {"zstd under deflate under gzip", {C::kZstd, C::kDeflate, C::kGzip}, kEncoded, 1, 5, nullptr},
      {"zlib data labelled gzip", {C::kGzip}, kZlibAsGzip, 512, 8192, nullptr},
      {"no bytes at all", {C::kGzip, C::kZstd}, kNothing, 1, 8192, nullptr},
      {"two gzip members", {C::kGzip}, kTwoGzipMembers, 4096, 8192,
       "the gzip body has bytes after the end of its stream"},
      {"damaged gzip", {C::kGzip}, kDamaged, 4096, 8192, "the gzip body cannot be decoded: "},
      {"zstd asking for a 1 GiB window", {C::kZstd}, kHugeZstdWindow, 4096, 8192,
       "the zstd body asks for a window above 8 MiB"},
      {"a whole zstd frame holding a cut gzip stream", {C::kGzip, C::kZstd}, kInnerCut, 4096, 8192,
       "the gzip body ended before the end of its stream"},
  };
  const std::string body = mixed_body(50000);
  const auto name = [](Coding coding) {
    return coding == Coding::kGzip ? "gzip" : coding == Coding::kDeflate ? "deflate" : "zstd";
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string wire = body;
    for (Coding coding : c.codings) wire = encode_content(name(coding), wire);
    std::string expected = body;
    switch (c.wire) {
      case kEncoded: break;
      case kTwoZstdFrames:
        wire = encode_content("zstd", body.substr(0, 20000)) + encode_content("zstd", body.substr(20000));
        break;
      case kTwoGzipMembers: wire += wire; break;
      case kRawDeflate: wire = encode_raw_deflate(body); break;
      case kRawPlusFour: wire = encode_raw_deflate(body) + "\x01\x02\x03\x04"; break;
      case kRawPlusFive: wire = encode_raw_deflate(body) + "\x01\x02\x03\x04\x05"; break;
      case kZlibAsGzip: wire = encode_content("deflate", body); break;
      case kDamaged: wire[wire.size() / 2] = static_cast<char>(wire[wire.size() / 2] ^ 0x55); break;
      case kNothing:
        wire.clear();
        expected.clear();
        break;
      case kHugeZstdWindow: wire = std::string("\x28\xb5\x2f\xfd\x00\xa0", 6) + std::string(100, '\x11'); break;
      case kInnerCut: {
        const std::string gzip = encode_content("gzip", body);
        wire = encode_content("zstd", gzip.substr(0, gzip.size() / 2));
        break;
      }
    }
    const std::string decoded = decode_in_pieces(c.codings, wire, c.piece, c.out_size);
    if (c.error == nullptr) {
      EXPECT_EQ(decoded.size(), expected.size());
      EXPECT_TRUE(decoded == expected) << decoded.substr(0, 200);
    } else {
      EXPECT_EQ(decoded.find(c.error), 0u) << decoded.substr(0, 200);
    }
  }
}

// `data` deflated by zlib in the form of `window_bits` (31: gzip, 15: zlib) and sync-flushed `flushes` times
// halfway, as by a sender that flushes what it has while the rest is not ready. zlib makes nothing of a flush
// without new input, so the flushes after the first are spliced in as the empty stored block each one ends with.
std::string deflate_flushed_halfway(std::string_view data, int window_bits, int flushes) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, window_bits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    ADD_FAILURE() << "deflateInit2";
    return "";
  }
  std::string out;
  const auto deflate_part = [&](std::string_view part, int flush) {
    std::string buffer(deflateBound(&stream, static_cast<uLong>(part.size())) + 64, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(part.data()));
    stream.avail_in = static_cast<uInt>(part.size());
    stream.next_out = reinterpret_cast<Bytef*>(buffer.data());
    stream.avail_out = static_cast<uInt>(buffer.size());
    const int status = deflate(&stream, flush);
    out.append(buffer.data(), buffer.size() - stream.avail_out);
    return status;
  };
  bool made = deflate_part(data.substr(0, data.size() / 2), Z_SYNC_FLUSH) == Z_OK;
  for (int i = 1; i < flushes; ++i) out.append("\x00\x00\x00\xff\xff", 5);
  made = deflate_part(data.substr(data.size() / 2), Z_FINISH) == Z_STREAM_END && made;
  deflateEnd(&stream);
  if (!made) ADD_FAILURE() << "deflate";
  return out;
}

TEST(BodyDecoderTest, EveryChainLandsWholeInPiecesOfAnySize) {
  using C = Coding;
  static const struct {
    const char* what;
    std::vector<Coding> codings;  // in the order applied
    int flushes;                  // the last coding applied is sync-flushed this many times halfway
  } kCases[] = {
      {"gzip", {C::kGzip}, 0},
      {"deflate", {C::kDeflate}, 0},
      {"zstd", {C::kZstd}, 0},
      {"gzip under zstd", {C::kGzip, C::kZstd}, 0},
      {"zstd under gzip", {C::kZstd, C::kGzip}, 0},
      {"zstd under deflate", {C::kZstd, C::kDeflate}, 0},
      {"deflate under gzip", {C::kDeflate, C::kGzip}, 0},
      {"zstd under deflate under gzip", {C::kZstd, C::kDeflate, C::kGzip}, 0},
      {"zstd under gzip, sync-flushed halfway", {C::kZstd, C::kGzip}, 1},
      {"zstd under gzip, sync-flushed 20 times halfway", {C::kZstd, C::kGzip}, 20},
      {"zstd under deflate, sync-flushed 20 times halfway", {C::kZstd, C::kDeflate}, 20},
      {"deflate under gzip, sync-flushed 20 times halfway", {C::kDeflate, C::kGzip}, 20},
  };
  const std::string body = mixed_body(50000);
  for (const auto& c : kCases) {
    std::string wire = body;
    for (size_t i = 0; i < c.codings.size(); ++i) {
      const Coding coding = c.codings[i];
      if (c.flushes > 0 && i + 1 == c.codings.size()) {
        wire = deflate_flushed_halfway(wire, coding == C::kGzip ? MAX_WBITS + 16 : MAX_WBITS, c.flushes);
      } else {
        wire = encode_content(coding == C::kGzip ? "gzip" : coding == C::kDeflate ? "deflate" : "zstd", wire);
      }
    }
    for (size_t piece : {1, 2, 7, 8192}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", pieces of " << piece);
      const std::string decoded = decode_in_pieces(c.codings, wire, piece, kMaxChunkSize);
      EXPECT_EQ(decoded.size(), body.size());
      EXPECT_TRUE(decoded == body) << decoded.substr(0, 200);
    }
  }
}

// The client's own road at a trickle of 1-byte TLS records. The flushes halfway decode to nothing while the zstd
// frame inside stays open; the relay lets a slice through every 50 ms, so they reach the decoder in some 40 pieces,
// and a body that repeats itself keeps the rest of the wire short.
TEST(BodyDecoderTest, ZstdUnderGzipLandsWholeAtATrickle) {
  testing::init_curl_once();
  HttpsTestServer server;
  testing::DirectEnvironment direct(server.ca_file().string());
  std::string body;
  while (body.size() < 200000) body += mixed_body(1000);
  Route route = Route::ok(body);
  route.wire = deflate_flushed_halfway(encode_content("zstd", body), MAX_WBITS + 16, 100);
  route.headers = {{"Content-Encoding", "zstd, gzip"}};
  route.write_size = 1;
  server.set_route("/trickle", route);
  ThrottledRelay relay(server.port());
  relay.set_rate(6000);

  HttpsClient client(server.ca_file().string(), {std::chrono::seconds(5), std::chrono::seconds(5)});
  std::string received;
  std::string error;
  try {
    const auto response = client.get("https://localhost:" + std::to_string(relay.port()) + "/trickle");
    for (std::string_view chunk = response->next_chunk(); !chunk.empty(); chunk = response->next_chunk()) {
      received += chunk;
    }
  } catch (const HttpsError& e) {
    error = e.what();
  }
  EXPECT_EQ(error, "");
  EXPECT_EQ(received.size(), body.size());
  EXPECT_TRUE(received == body);
}

}  // namespace
}  // namespace corvalen
