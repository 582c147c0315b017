// A response body's content codings (gzip, deflate, zstd, stacked as its headers list them) undone a bounded
// piece at a time, so that memory never follows what the body decodes to. One decoder per body, on one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvalen {

class DecodeError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

enum class Coding { kGzip, kDeflate, kZstd };

struct BodyCodings {
  std::vector<Coding> applied;  // in the order the server applied them
  bool chunked = false;         // Transfer-Encoding names chunked: the framing, no coding
  std::string refusal;          // why the codings cannot be undone; empty when they can
};

// The codings of a body: those of its Content-Encoding values, then those of its Transfer-Encoding values.
// "identity" adds none, "x-gzip" is gzip, names compare without regard to case. A name that cannot be decoded,
// more than five names in all or zstd named twice give a refusal; whether the body is chunked holds all the same.
BodyCodings parse_codings(const std::vector<std::string>& content_encoding,
                          const std::vector<std::string>& transfer_encoding);

// The largest zstd window a body may ask for, 8 MiB: the bound the zstd content coding sets for its senders.
inline constexpr int kZstdWindowLogMax = 23;

class BodyDecoder {
 public:
  explicit BodyDecoder(std::vector<Coding> codings);  // in the order applied; none: the wire bytes are the body
  ~BodyDecoder();
  BodyDecoder(const BodyDecoder&) = delete;
  BodyDecoder& operator=(const BodyDecoder&) = delete;

  bool plain() const;
  // Decodes wire bytes from the front of `wire`, dropping those it took, into `out`; returns the number of bytes
  // written, 0 once it needs more wire bytes. Throws DecodeError for a damaged body or bytes after its end.
  std::size_t decode(std::string_view& wire, std::span<char> out);
  // Every wire byte was given and decode() returned 0: throws DecodeError unless each stream ended exactly there.
  // A body of no bytes at all is empty, whatever its codings.
  void finish();

  class Stage;

 private:
  struct Pipe;
  std::size_t produce(std::size_t stage, std::string_view& wire, char* out, std::size_t capacity);

  std::vector<std::unique_ptr<Stage>> stages_;  // nearest the wire first
  std::vector<Pipe> pipes_;                     // pipes_[i]: what stage i made and stage i + 1 has not taken
};

}  // namespace corvalen
