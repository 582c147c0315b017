/*
 * Drives a libcurl multi handle step by step, so that the caller pulls the body instead of having
 * it pushed. get() configures a heap-held Transfer, whose address the C callbacks receive, and
 * pumps until the final header block is complete. The callbacks run inside pump() and share the
 * Transfer: header lines build a block, body bytes gather in a buffer, and an activity counter
 * feeds the stall clock. next_chunk() pumps again once that buffer has been handed out. Failures
 * surface as HttpsError, and those raised through fail() are also kept for later calls.
 */
#include "download/https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>

namespace corvalen {
namespace {

using Clock = std::chrono::steady_clock;

// Folds just A-Z, so the result does not depend on the locale; other bytes must match exactly.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The result is a view into `text` and must not outlive it. A line of "\r\n" trims to nothing,
// which is how take_header_line() recognises the end of a block.
std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Whole seconds read as seconds, the rest as milliseconds: 60000 gives "60 seconds", 1000 gives "1
// second", 1500 gives "1500 ms".
std::string describe(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

struct Header {
  std::string name;
  std::string value;
};

// One response's status line and headers; a transfer sees one per interim response and per redirect.
struct HeaderBlock {
  long status = 0;
  std::string reason;
  std::vector<Header> headers;

  bool has(std::string_view name) const {
    for (const Header& header : headers) {
      if (equals_ignoring_case(header.name, name)) return true;
    }
    return false;
  }
};

// `value` goes through a variadic C call that converts nothing, so its type must be exactly the
// one libcurl reads: hence the 1L literals and the casts to long in get(). Taking it by value also
// turns arrays into pointers.
template <typename T>
void set_option(CURL* easy, CURLoption option, const char* name, T value) {
  const CURLcode code = curl_easy_setopt(easy, option, value);
  if (code != CURLE_OK) throw HttpsError(std::string("cannot set ") + name + ": " + curl_easy_strerror(code));
}

#define CORVALEN_SET(easy, option, value) set_option(easy, option, #option, value)

}  // namespace

struct HttpsResponse::Transfer {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  bool added = false;
  char error[CURL_ERROR_SIZE] = {};
  std::chrono::milliseconds stall_timeout{0};
  std::function<void(std::string_view)> trace;

  HeaderBlock block;                 // the block being received
  // Once true, on_header() ignores further lines, so final_block no longer changes.
  bool headers_done = false;
  HeaderBlock final_block;

  std::string body;                  // decoded bytes not yet handed out
  std::size_t handed_out = 0;        // bytes at the front of body already handed out
  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<std::string> failure;
  std::uint64_t activity = 0;        // grows whenever a byte of the response arrives
  curl_off_t wire_bytes = 0;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    // The easy handle must leave the multi handle before either is released. `added` is false when
    // get() failed earlier, and there is then nothing to detach.
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  // Stores the words before throwing, so that next_chunk() can throw them again without touching
  // the ended transfer.
  [[noreturn]] void fail(std::string words) {
    failure = words;
    throw HttpsError(words);
  }

  void finish_headers() {
    final_block = std::move(block);
    headers_done = true;
  }

  void take_header_line(std::string_view line) {
    // A status line starts a new block and drops the headers of the previous response. "HTTP/1.1
    // 404 Not Found" leaves "404 Not Found" after the version, giving status 404 and reason "Not
    // Found"; with no second blank the reason stays empty.
    if (line.substr(0, 5) == "HTTP/") {
      block = HeaderBlock{};
      const std::size_t after_version = line.find(' ');
      const std::string_view rest = after_version == std::string_view::npos ? "" : trim(line.substr(after_version));
      const std::size_t space = rest.find(' ');
      block.status = std::strtol(std::string(rest.substr(0, space)).c_str(), nullptr, 10);
      if (space != std::string_view::npos) block.reason = std::string(trim(rest.substr(space)));
      return;
    }
    if (trim(line).empty()) {
      // A blank line ends a block, but not always the final one: a 1xx precedes the real response,
      // and a 3xx with a Location is followed by libcurl. A 3xx without a Location is final, as
      // nothing comes after it.
      const bool interim = block.status >= 100 && block.status < 200;
      const bool followed = block.status >= 300 && block.status < 400 && block.has("Location");
      if (!interim && !followed) finish_headers();
      return;
    }
    // A line that starts with a blank continues the previous header's value. front() is valid here
    // because empty lines have returned above.
    if ((line.front() == ' ' || line.front() == '\t') && !block.headers.empty()) {
      block.headers.back().value += ' ';
      block.headers.back().value += trim(line);
      return;
    }
    // Splitting at the first colon keeps later ones in the value, such as those of an address in
    // Location.
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    block.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    ++transfer->activity;
    // Lines after the final block are trailers of a chunked body.
    if (!transfer->headers_done) transfer->take_header_line(std::string_view(data, size * count));
    // Any other count than the one received would make libcurl abort the transfer.
    return size * count;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    ++transfer->activity;
    transfer->body.append(data, size * count);
    return size * count;
  }

  // Wire bytes of a compressed body can arrive long before they decode to anything.
  static int on_progress(void* self, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(self);
    // Progress calls also come while nothing arrives, so just a changed count is activity;
    // counting the calls themselves would keep the stall clock from ever running out.
    if (now_received != transfer->wire_bytes) {
      transfer->wire_bytes = now_received;
      ++transfer->activity;
    }
    return 0;
  }

  static int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    // Other types carry the headers and data themselves, which stay out of the trace.
    if (type == CURLINFO_TEXT && transfer->trace) transfer->trace(trim(std::string_view(data, size)));
    return 0;
  }

  [[noreturn]] void fail_with_result() {
    // The buffer may hold stale words of an earlier step, so it is read only for a failed transfer.
    fail(error[0] != '\0' ? std::string(error) : std::string(curl_easy_strerror(result)));
  }

  // Drives the transfer until `ready` holds or it ends; the stall clock starts anew on every call, so the
  // caller's own time between chunks never counts as a stall.
  template <typename Ready>
  void pump(Ready ready) {
    std::uint64_t seen = activity;
    Clock::time_point last_arrival = Clock::now();
    while (!finished && !ready()) {
      int running = 0;
      CURLMcode code = curl_multi_perform(multi, &running);
      if (code != CURLM_OK) fail(curl_multi_strerror(code));
      int queued = 0;
      // The result of an ended transfer is delivered through this queue, not by
      // curl_multi_perform's return code, which speaks for the multi handle alone.
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          finished = true;
          result = message->data.result;
        }
      }
      // Checked again before waiting, since the perform call above may have delivered what the
      // caller wants.
      if (finished || ready()) break;

      const Clock::time_point now = Clock::now();
      if (activity != seen) {
        seen = activity;
        last_arrival = now;
      }
      // Rounding down to whole milliseconds keeps the wait below at 1 ms or more. With a 60000 ms
      // limit and 59400 ms of quiet, the poll lasts at most 600 ms; early on it is capped at 1000
      // ms.
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_arrival);
      if (quiet >= stall_timeout) fail("Operation too slow: nothing received for " + describe(stall_timeout));
      const long long wait_ms = (stall_timeout - quiet).count();
      code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait_ms, 1000)), nullptr);
      if (code != CURLM_OK) fail(curl_multi_strerror(code));
    }
  }
};

HttpsResponse::HttpsResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

// Defined here because unique_ptr needs the complete Transfer type to destroy it.
HttpsResponse::~HttpsResponse() = default;

// final_block is already filled: get() returns a response only after headers_done is set.
long HttpsResponse::status() const { return transfer_->final_block.status; }

const std::string& HttpsResponse::reason() const { return transfer_->final_block.reason; }

std::vector<std::string> HttpsResponse::header_values(std::string_view name) const {
  std::vector<std::string> values;
  for (const Header& header : transfer_->final_block.headers) {
    if (equals_ignoring_case(header.name, name)) values.push_back(header.value);
  }
  return values;
}

// For a compressed body this counts the bytes on the wire, so it can differ from the sum of the
// decoded chunks.
long long HttpsResponse::framed_length() const {
  curl_off_t length = -1;
  if (curl_easy_getinfo(transfer_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
  return length;
}

std::string_view HttpsResponse::next_chunk() {
  Transfer& t = *transfer_;
  if (t.failure) throw HttpsError(*t.failure);
  // The transfer is pumped only when the buffer is used up, so a chunk's view stays valid until
  // the next call and unread data does not pile up. A buffer of 20000 bytes goes out as 8192, 8192
  // and 3616.
  if (t.handed_out == t.body.size()) {
    t.body.clear();
    t.handed_out = 0;
    t.pump([&t] { return !t.body.empty(); });
    if (t.body.empty()) {
      // Tested after the buffer is empty, so bytes that arrived before a failure are handed out
      // first.
      if (t.result != CURLE_OK) t.fail_with_result();
      return {};
    }
  }
  const std::size_t size = std::min(kMaxChunkSize, t.body.size() - t.handed_out);
  const std::string_view chunk(t.body.data() + t.handed_out, size);
  t.handed_out += size;
  return chunk;
}

HttpsClient::HttpsClient(std::string ca_file, HttpsLimits limits)
    : ca_file_(std::move(ca_file)), limits_(limits) {}

void HttpsClient::set_trace(std::function<void(std::string_view)> trace) { trace_ = std::move(trace); }

std::unique_ptr<HttpsResponse> HttpsClient::get(const std::string& url) {
  auto transfer = std::make_unique<HttpsResponse::Transfer>();
  HttpsResponse::Transfer& t = *transfer;
  t.stall_timeout = limits_.stall_timeout;
  // A copy, so a later set_trace() does not affect a transfer under way.
  t.trace = trace_;
  t.easy = curl_easy_init();
  t.multi = curl_multi_init();
  // If just one handle was made, the Transfer's destructor releases it.
  if (t.easy == nullptr || t.multi == nullptr) throw HttpsError("libcurl could not make a transfer handle");

  CURL* easy = t.easy;
  const std::string wire_url = encode_blanks(url);
  CORVALEN_SET(easy, CURLOPT_ERRORBUFFER, t.error);
  CORVALEN_SET(easy, CURLOPT_URL, wire_url.c_str());
  CORVALEN_SET(easy, CURLOPT_PROTOCOLS_STR, "https");
  // Redirects have their own list, so an https address cannot lead on to plain http.
  CORVALEN_SET(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  CORVALEN_SET(easy, CURLOPT_FOLLOWLOCATION, 1L);
  CORVALEN_SET(easy, CURLOPT_MAXREDIRS, 10L);
  CORVALEN_SET(easy, CURLOPT_NOSIGNAL, 1L);
  CORVALEN_SET(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  CORVALEN_SET(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  CORVALEN_SET(easy, CURLOPT_CAINFO, ca_file_.c_str());
  // libcurl's built-in CA folder would add the system's authorities to the list we ship.
  CORVALEN_SET(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  CORVALEN_SET(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  CORVALEN_SET(easy, CURLOPT_ACCEPT_ENCODING, "gzip, deflate, zstd");
  // HTTP/2 has no reason phrases, and the failure texts name them.
  CORVALEN_SET(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // Connecting does not raise the activity counter, so the stall clock runs meanwhile; with the
  // defaults this limit of 30 s ends a stuck connect before the 60 s stall limit.
  CORVALEN_SET(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()));
  CORVALEN_SET(easy, CURLOPT_HEADERFUNCTION, &HttpsResponse::Transfer::on_header);
  CORVALEN_SET(easy, CURLOPT_HEADERDATA, &t);
  CORVALEN_SET(easy, CURLOPT_WRITEFUNCTION, &HttpsResponse::Transfer::on_body);
  CORVALEN_SET(easy, CURLOPT_WRITEDATA, &t);
  CORVALEN_SET(easy, CURLOPT_XFERINFOFUNCTION, &HttpsResponse::Transfer::on_progress);
  CORVALEN_SET(easy, CURLOPT_XFERINFODATA, &t);
  // Progress calls are off by default, and on_progress() would not run without this.
  CORVALEN_SET(easy, CURLOPT_NOPROGRESS, 0L);
  if (t.trace) {
    CORVALEN_SET(easy, CURLOPT_DEBUGFUNCTION, &HttpsResponse::Transfer::on_debug);
    CORVALEN_SET(easy, CURLOPT_DEBUGDATA, &t);
    CORVALEN_SET(easy, CURLOPT_VERBOSE, 1L);
  }

  const CURLMcode added = curl_multi_add_handle(t.multi, easy);
  if (added != CURLM_OK) throw HttpsError(curl_multi_strerror(added));
  t.added = true;

  t.pump([&t] { return t.headers_done; });
  // A transfer may end in failure after its headers; the response is then still returned, and
  // next_chunk() reports the failure.
  if (!t.headers_done) {
    if (t.result != CURLE_OK) t.fail_with_result();
    // libcurl reports success here, so its own error text would explain nothing.
    t.fail("the response ended before its final headers");
  }
  return std::unique_ptr<HttpsResponse>(new HttpsResponse(std::move(transfer)));
}

std::string choose_ca_file(const std::string& shipped) {
  for (const char* variable : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && *value != '\0') return value;
  }
  return shipped;
}

// A blank would break the request line. "Bass Sustain C1.nkx" becomes "Bass%20Sustain%20C1.nkx";
// an existing "%20" is left as it is, not encoded twice.
std::string encode_blanks(std::string_view url) {
  std::string encoded;
  encoded.reserve(url.size());
  for (char c : url) {
    if (c == ' ') {
      encoded += "%20";
    } else {
      encoded += c;
    }
  }
  return encoded;
}

}  // namespace corvalen
