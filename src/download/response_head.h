// A response's head read line by line as libcurl hands the lines to its header callback: the status line and the
// fields of each block (interim, redirect, final). Only heads that libcurl and this reader cannot read apart are
// accepted. Pure; one reader per transfer, on one thread.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvalen {

class HeadError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct HeaderField {
  std::string name;
  std::string value;  // without the blanks around it
};

// One response's status line and fields; a transfer sees one per interim response and per redirect.
struct HeaderBlock {
  long status = 0;
  std::string reason;
  std::vector<HeaderField> fields;
  bool names_a_location = false;  // a Location libcurl follows on a 3xx: not empty

  // The values of the fields of that name (any case), in arrival order.
  std::vector<std::string> values(std::string_view name) const;
};

class ResponseHead {
 public:
  // One line, its line end included. Throws HeadError for a line that is not plain HTTP/1.x: a status line not of
  // the form "HTTP/1.x NNN reason", a field that is not `token ":" value`, a folded line, a control character
  // other than a tab. On each of these libcurl's reading could differ from ours on framing, codings or redirects.
  void take_line(std::string_view line);

  // The final block's blank line has been taken; lines after it are a chunked body's trailers, not the head's.
  bool complete() const { return complete_; }
  const HeaderBlock& final_block() const { return block_; }

 private:
  void take_status_line(std::string_view line);
  void end_block();

  HeaderBlock block_;
  bool in_block_ = false;  // the block's status line has been taken
  bool complete_ = false;
};

// `text` with every byte outside printable ASCII written as \xNN, cut after about `max` bytes with "..." after.
std::string printable(std::string_view text, std::size_t max = 80);

}  // namespace corvalen
