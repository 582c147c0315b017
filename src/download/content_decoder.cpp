#include "download/content_decoder.h"

#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

#include "download/header_text.h"

namespace corvalen {
namespace {

constexpr std::size_t kMaxCodings = 5;
constexpr std::size_t kPipeSize = 16384;
// A raw deflate stream may be followed by a stray checksum of up to this many bytes; it is no body data.
constexpr std::size_t kRawDeflateSlack = 4;

// The two bytes that open a zlib stream: deflate with a window of at most 32 KiB and a valid check.
bool opens_zlib_stream(std::string_view in) {
  const auto first = static_cast<unsigned char>(in[0]);
  const auto second = static_cast<unsigned char>(in[1]);
  return (first & 0x0f) == Z_DEFLATED && (first >> 4) <= 7 && ((first << 8) | second) % 31 == 0;
}

}  // namespace

BodyCodings parse_codings(const std::vector<std::string>& content_encoding,
                          const std::vector<std::string>& transfer_encoding) {
  BodyCodings result;
  std::size_t names = 0;
  const auto refuse = [&result](std::string why) {
    if (result.refusal.empty()) result.refusal = std::move(why);
  };
  const auto take = [&](const std::string& value, bool transfer) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t comma = rest.find(',');
      const std::string_view name = trim(rest.substr(0, comma));
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      if (name.empty()) continue;
      const auto is = [name](std::string_view coding) { return equals_ignoring_case(name, coding); };
      // The framing is libcurl's to undo, whatever the codings around it.
      if (transfer && is("chunked")) {
        result.chunked = true;
        continue;
      }
      if (++names > kMaxCodings) {
        refuse("the response names more than " + std::to_string(kMaxCodings) + " content codings");
      } else if (is("identity")) {
        // adds no coding
      } else if (is("gzip") || is("x-gzip")) {
        result.applied.push_back(Coding::kGzip);
      } else if (is("deflate")) {
        result.applied.push_back(Coding::kDeflate);
      } else if (is("zstd")) {
        // Each zstd coding may hold a window of 8 MiB; one is all that memory allows a body.
        if (std::find(result.applied.begin(), result.applied.end(), Coding::kZstd) != result.applied.end()) {
          refuse("the response applies the zstd content coding more than once");
        }
        result.applied.push_back(Coding::kZstd);
      } else {
        refuse("the response's content coding \"" + std::string(name) + "\" cannot be decoded");
      }
    }
  };
  for (const std::string& value : content_encoding) take(value, false);
  for (const std::string& value : transfer_encoding) take(value, true);
  if (!result.refusal.empty()) result.applied.clear();
  return result;
}

class BodyDecoder::Stage {
 public:
  explicit Stage(const char* name) : name_(name) {}
  virtual ~Stage() = default;
  Stage(const Stage&) = delete;
  Stage& operator=(const Stage&) = delete;

  // As BodyDecoder::decode for this one coding: returns 0 only once `in` is all taken.
  virtual std::size_t decode(std::string_view& in, char* out, std::size_t capacity) = 0;

  void finish() const {
    if (started_ && !ended_) throw DecodeError("the " + std::string(name_) + " body ended before the end of its stream");
  }

 protected:
  [[noreturn]] void damaged(const char* why) const {
    throw DecodeError("the " + std::string(name_) + " body cannot be decoded: " + why);
  }
  [[noreturn]] void bytes_after_end() const {
    throw DecodeError("the " + std::string(name_) + " body has bytes after the end of its stream");
  }

  const char* name_;
  bool started_ = false;  // it was given a byte
  bool ended_ = false;    // its stream has ended, nothing of it is left to hand out
};

namespace {

class ZlibStage final : public BodyDecoder::Stage {
 public:
  explicit ZlibStage(Coding coding) : Stage(coding == Coding::kGzip ? "gzip" : "deflate"), gzip_(coding == Coding::kGzip) {}
  ~ZlibStage() override {
    if (initialised_) inflateEnd(&z_);
  }

  std::size_t decode(std::string_view& in, char* out, std::size_t capacity) override {
    if (!in.empty()) started_ = true;
    if (ended_) {
      skip_after_end(in);
      return 0;
    }
    if (!initialised_) {
      // Which of the two forms a deflate body takes shows in its first two bytes.
      if (in.empty() || (!gzip_ && in.size() < 2)) return 0;
      // gzip also takes a zlib stream, as servers mislabel them.
      const int window_bits = gzip_ ? MAX_WBITS + 32 : opens_zlib_stream(in) ? MAX_WBITS : -MAX_WBITS;
      raw_ = window_bits < 0;
      if (inflateInit2(&z_, window_bits) != Z_OK) throw std::bad_alloc();
      initialised_ = true;
    }
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size(), UINT_MAX));
    z_.next_out = reinterpret_cast<Bytef*>(out);
    z_.avail_out = static_cast<uInt>(std::min<std::size_t>(capacity, UINT_MAX));
    const uInt offered = z_.avail_in;
    const int status = inflate(&z_, Z_NO_FLUSH);
    in.remove_prefix(offered - z_.avail_in);
    const std::size_t made = capacity - z_.avail_out;
    switch (status) {
      case Z_OK:
      case Z_BUF_ERROR:  // no progress was possible: it needs input
        break;
      case Z_STREAM_END:
        ended_ = true;
        skip_after_end(in);
        break;
      case Z_MEM_ERROR:
        throw std::bad_alloc();
      case Z_NEED_DICT:
        damaged("it needs a preset dictionary");
      default:
        damaged(z_.msg != nullptr ? z_.msg : "invalid compressed data");
    }
    return made;
  }

 private:
  void skip_after_end(std::string_view& in) {
    if (in.empty()) return;
    if (raw_ && slack_ + in.size() <= kRawDeflateSlack) {
      slack_ += in.size();
      in = {};
      return;
    }
    bytes_after_end();
  }

  const bool gzip_;
  bool initialised_ = false;
  bool raw_ = false;
  std::size_t slack_ = 0;  // bytes skipped after a raw stream's end
  z_stream z_{};
};

class ZstdStage final : public BodyDecoder::Stage {
 public:
  ZstdStage() : Stage("zstd"), context_(ZSTD_createDCtx()) {
    if (context_ == nullptr) throw std::bad_alloc();
    // The decoder allocates what a frame's header asks for; a hostile one asks for gigabytes.
    if (ZSTD_isError(ZSTD_DCtx_setParameter(context_, ZSTD_d_windowLogMax, kZstdWindowLogMax))) {
      ZSTD_freeDCtx(context_);
      throw DecodeError("the zstd decoder cannot bound its window");
    }
  }
  ~ZstdStage() override { ZSTD_freeDCtx(context_); }

  std::size_t decode(std::string_view& in, char* out, std::size_t capacity) override {
    if (!in.empty()) started_ = true;
    // Without input libzstd can only hand out what it holds, and it holds nothing once a call left room in the
    // output. Asked anyway it counts a call without progress, and it fails the frame at the 16th in a row: as many
    // wire pieces as an outer stream's flushes and block headers may take while they decode to nothing.
    if (in.empty() && !holding_) return 0;
    ZSTD_inBuffer input{in.data(), in.size(), 0};
    ZSTD_outBuffer output{out, capacity, 0};
    for (;;) {
      const std::size_t took = input.pos;
      const std::size_t made = output.pos;
      const std::size_t hint = ZSTD_decompressStream(context_, &output, &input);
      if (ZSTD_isError(hint)) {
        if (ZSTD_getErrorCode(hint) == ZSTD_error_frameParameter_windowTooLarge) {
          throw DecodeError("the zstd body asks for a window above 8 MiB");
        }
        damaged(ZSTD_getErrorName(hint));
      }
      ended_ = hint == 0;  // a frame is whole and all of it handed out
      const bool stuck = input.pos == took && output.pos == made;
      if (output.pos > 0 || input.pos == input.size || stuck) break;
    }
    holding_ = !ended_ && output.pos == output.size;
    in.remove_prefix(input.pos);
    return output.pos;
  }

 private:
  ZSTD_DCtx* context_;
  bool holding_ = false;  // the last call filled the output, so decoded bytes may wait inside
};

}  // namespace

struct BodyDecoder::Pipe {
  std::unique_ptr<char[]> bytes{new char[kPipeSize]};
  std::size_t begin = 0;
  std::size_t end = 0;
};

BodyDecoder::BodyDecoder(std::vector<Coding> codings) {
  // The last coding applied is the first to undo.
  for (auto coding = codings.rbegin(); coding != codings.rend(); ++coding) {
    if (*coding == Coding::kZstd) {
      stages_.push_back(std::make_unique<ZstdStage>());
    } else {
      stages_.push_back(std::make_unique<ZlibStage>(*coding));
    }
  }
  if (!stages_.empty()) pipes_.resize(stages_.size() - 1);
}

BodyDecoder::~BodyDecoder() = default;

bool BodyDecoder::plain() const { return stages_.empty(); }

std::size_t BodyDecoder::decode(std::string_view& wire, std::span<char> out) {
  if (stages_.empty()) {
    const std::size_t size = std::min(wire.size(), out.size());
    std::memcpy(out.data(), wire.data(), size);
    wire.remove_prefix(size);
    return size;
  }
  return produce(stages_.size() - 1, wire, out.data(), out.size());
}

std::size_t BodyDecoder::produce(std::size_t stage, std::string_view& wire, char* out, std::size_t capacity) {
  if (stage == 0) return stages_[0]->decode(wire, out, capacity);
  Pipe& pipe = pipes_[stage - 1];
  for (;;) {
    std::string_view in(pipe.bytes.get() + pipe.begin, pipe.end - pipe.begin);
    const std::size_t made = stages_[stage]->decode(in, out, capacity);
    pipe.begin = pipe.end - in.size();
    if (made > 0) return made;
    std::memmove(pipe.bytes.get(), pipe.bytes.get() + pipe.begin, pipe.end - pipe.begin);
    pipe.end -= pipe.begin;
    pipe.begin = 0;
    const std::size_t more = produce(stage - 1, wire, pipe.bytes.get() + pipe.end, kPipeSize - pipe.end);
    if (more == 0) return 0;
    pipe.end += more;
  }
}

void BodyDecoder::finish() {
  for (const auto& stage : stages_) stage->finish();
}

}  // namespace corvalen
