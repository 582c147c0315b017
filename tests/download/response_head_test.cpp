/*
 * Checks how a response's head, given line by line, is turned into a final block or refused. The
 * first three tests build a fresh reader for a row of their table and push the row's text through
 * one helper, which turns a thrown HeadError into a string to compare. They cover the block that
 * counts after interim answers and redirects, the lines that are refused with their exact
 * messages, and the accepted form of the status line. The last test calls the escaping function
 * directly, without a reader.
 */
#include "download/response_head.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace corvalen {
namespace {

// Feeds `head` a line at a time, as libcurl's header callback would; "" when every line was taken, else the
// HeadError's words.
std::string feed(ResponseHead& reader, std::string_view head) {
  try {
    while (!head.empty()) {
      const std::size_t end = head.find('\n');
      // The line feed stays on the piece, so "HTTP/1.1 204\r\n\r\n" goes in as "HTTP/1.1 204\r\n"
      // and then "\r\n". A tail without a line feed is passed as it is, which the row "a line
      // without its end" relies on. The size is at least 1, so the loop always advances.
      const std::size_t size = end == std::string_view::npos ? head.size() : end + 1;
      reader.take_line(head.substr(0, size));
      head.remove_prefix(size);
    }
  } catch (const HeadError& error) {
    // The first refusal ends the feeding: the lines after it never reach the reader.
    return error.what();
  }
  return "";
}

TEST(ResponseHeadTest, FinalBlockIsTheOneLibcurlHandsOn) {
  static const struct {
    const char* what;
    std::string head;
    // False where the last block is a 3xx with a Location that is not blank, since the block of
    // the next answer is still to come.
    bool complete;
    long status;
    const char* reason;
    std::vector<std::string> encodings;  // the final block's Content-Encoding values
  } kCases[] = {
      {"one block", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n", true, 200, "OK", {"gzip"}},
      {"bare line feeds", "HTTP/1.0 404 Not Found\ncontent-encoding:zstd\n\n", true, 404, "Not Found", {"zstd"}},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", true, 204, "", {}},
      {"blanks and tabs around values", "HTTP/1.1 200 OK\r\nContent-Encoding: \t gzip, zstd \t\r\n\r\n", true, 200,
       "OK", {"gzip, zstd"}},
      {"obs-text in a value", "HTTP/1.1 200 OK\r\nX-Name: caf\xc3\xa9\r\n\r\n", true, 200, "OK", {}},
      {"interim blocks first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nContent-Encoding: br\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n",
       true, 200, "OK", {"gzip"}},
      {"101 without an upgrade asked for is final", "HTTP/1.1 101 Switching Protocols\r\n\r\n", true, 101,
       "Switching Protocols", {}},
      {"redirect, then the file", "HTTP/1.1 302 Found\r\nLocation: /b\r\n\r\nHTTP/1.1 200 OK\r\n\r\n", true, 200,
       "OK", {}},
      {"redirect not yet answered", "HTTP/1.1 301 Moved Permanently\r\nlocation: https://a.example/b\r\n\r\n", false,
       301, "Moved Permanently", {}},
      {"empty Location: not followed", "HTTP/1.1 302 Found\r\nLocation: \t \r\n\r\n", true, 302, "Found", {}},
      {"an empty Location, then another", "HTTP/1.1 302 Found\r\nLocation:\r\nLocation: /b\r\n\r\n", false, 302,
       "Found", {}},
      {"Location outside a 3xx", "HTTP/1.1 200 OK\r\nLocation: /b\r\n\r\n", true, 200, "OK", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ResponseHead reader;
    EXPECT_EQ(feed(reader, c.head), "");
    EXPECT_EQ(reader.complete(), c.complete);
    // Holds for incomplete heads too: the unanswered redirect already shows its 301.
    EXPECT_EQ(reader.final_block().status, c.status);
    EXPECT_EQ(reader.final_block().reason, c.reason);
    // Asked for in capitals although the heads write "Content-Encoding" or "content-encoding", so
    // the lookup must ignore case. The "br" of the 103 block must be gone by now, and "gzip, zstd"
    // stays one value, trimmed but not split.
    EXPECT_EQ(reader.final_block().values("CONTENT-ENCODING"), c.encodings);
  }
}

// Heads on which libcurl's reading of the framing, the codings or a redirect could differ from a lenient reader's.
TEST(ResponseHeadTest, LinesThatCouldBeReadApartAreRefused) {
  static const struct {
    const char* what;
    // A std::string rather than a char pointer, because one row holds a NUL, at which a C string
    // would end.
    std::string head;
    // The whole message, quoting the refused line without its line end and with control bytes
    // escaped. A leading tab counts as a fold, not as a control character.
    const char* error;
  } kCases[] = {
      {"a blank before the colon", "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\n\r\n",
       "the response's head has a header name that is not a token: \"Transfer-Encoding : chunked\""},
      {"a folded value", "HTTP/1.1 200 OK\r\nTransfer-Encoding:\r\n chunked\r\n\r\n",
       "the response's head continues a field on a folded line: \" chunked\""},
      {"a tab-folded value", "HTTP/1.1 200 OK\r\nX-A: b\r\n\tc\r\n\r\n",
       "the response's head continues a field on a folded line: \"\\x09c\""},
      {"a status line inside a block", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nHTTP/1.1 200 OK: x\r\n\r\n",
       "the response's head has a header name that is not a token: \"HTTP/1.1 200 OK: x\""},
      {"a vertical tab for a Location", "HTTP/1.1 302 Found\r\nLocation: \v\r\n\r\n",
       "the response's head has a control character in a line: \"Location: \\x0b\""},
      {"a form feed for a Location", "HTTP/1.1 302 Found\r\nLocation: \f\r\n\r\n",
       "the response's head has a control character in a line: \"Location: \\x0c\""},
      {"a line that merely starts with CR", "HTTP/1.1 200 OK\r\n\rX-A: b\r\n\r\n",
       "the response's head has a control character in a line: \"\\x0dX-A: b\""},
      {"a NUL in a value", std::string("HTTP/1.1 200 OK\r\nX-A: b") + '\0' + "c\r\n\r\n",
       "the response's head has a control character in a line: \"X-A: b\\x00c\""},
      {"DEL in a value", "HTTP/1.1 200 OK\r\nX-A: b\x7f\r\n\r\n",
       "the response's head has a control character in a line: \"X-A: b\\x7f\""},
      {"a line without a colon", "HTTP/1.1 200 OK\r\nchunked\r\n\r\n",
       "the response's head has a line that is not a header field: \"chunked\""},
      {"an empty name", "HTTP/1.1 200 OK\r\n: chunked\r\n\r\n",
       "the response's head has a line that is not a header field: \": chunked\""},
      {"a line without its end", "HTTP/1.1 200 OK\r\nX-A: b",
       "the response's head has a line without its line end: \"X-A: b\""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    ResponseHead reader;
    EXPECT_EQ(feed(reader, c.head), c.error);
    // Feeding stopped at the refused line, so the block's closing blank line was never taken.
    EXPECT_FALSE(reader.complete());
  }
}

TEST(ResponseHeadTest, StatusLineIsHttpOneVersionAndThreeDigits) {
  static const struct {
    const char* line;
    // The reason may be empty if the space is there, as in "200 ". The code may be as high as 999,
    // but 099 is refused.
    bool taken;
  } kCases[] = {
      {"HTTP/1.1 200 OK\r\n", true},       {"HTTP/1.0 999 Whatever\r\n", true},
      {"HTTP/1.1 200 \r\n", true},         {"HTTP/2 200\r\n", false},
      {"HTTP/1.2 200 OK\r\n", false},      {"HTTP/1.1 20\r\n", false},
      {"HTTP/1.1 2000 OK\r\n", false},     {"HTTP/1.1 200OK\r\n", false},
      {"HTTP/1.1  200 OK\r\n", false},     {" HTTP/1.1 200 OK\r\n", false},
      {"HTTP/1.1 099 Low\r\n", false},     {"http/1.1 200 OK\r\n", false},
      {"\r\n", false},                     {"ICY 200 OK\r\n", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    ResponseHead reader;
    // A lone status line with no blank line after it, so the block stays open and completeness is
    // not checked here.
    const std::string error = feed(reader, c.line);
    if (c.taken) {
      EXPECT_EQ(error, "");
    } else {
      // rfind from position 0 can match only at the start, which makes this a prefix test; the
      // quoted line that follows differs from row to row.
      EXPECT_EQ(error.rfind("the response's head has a status line that is not \"HTTP/1.x NNN reason\": ", 0), 0u)
          << error;
    }
  }
}

TEST(PrintableTest, EscapesAndCuts) {
  static const struct {
    std::string text;
    // Limits the escaped text, not the input bytes: "\x01\x02" is two bytes but eight characters
    // once escaped, so a limit of 4 keeps the first escape and cuts the second. The dots come on
    // top of the limit, and text of exactly that length gets none.
    std::size_t max;
    const char* shown;
  } kCases[] = {
      {"plain text", 80, "plain text"},
      {"tab\there", 80, "tab\\x09here"},
      {"\xc3\xa9", 80, "\\xc3\\xa9"},
      {"abcdef", 4, "abcd..."},
      {"abcd", 4, "abcd"},
      {"\x01\x02", 4, "\\x01..."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(printable(c.text, c.max), c.shown);
  }
}

}  // namespace
}  // namespace corvalen
