#include "download/https_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <utility>

#include "download/content_decoder.h"
#include "download/header_text.h"

namespace corvalen {
namespace {

using Clock = std::chrono::steady_clock;

// Wire bytes held for the decoder at most, plus one delivery of libcurl's; past it receiving pauses.
constexpr std::size_t kWireWindow = 64 * 1024;

#ifdef CURL_WRITEFUNC_ERROR
constexpr std::size_t kWriteAbort = CURL_WRITEFUNC_ERROR;
#else
constexpr std::size_t kWriteAbort = 0;
#endif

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
  bool names_a_location = false;  // a Location libcurl follows on a 3xx: written "Location:" and not empty
};

// The ex_data slot of an SSL_CTX that leads back to its transfer.
int transfer_slot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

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
  bool headers_done = false;
  HeaderBlock final_block;

  // Wire bytes of the final body that the decoder has not taken: those before wire_begin are taken.
  std::string wire;
  std::size_t wire_begin = 0;
  bool paused = false;               // the write callback paused receiving, the window being full
  std::optional<BodyDecoder> decoder;  // made when the body is first asked for
  std::optional<std::string> undecodable;  // why the body's codings cannot be undone, for its first byte
  std::unique_ptr<char[]> decoded;   // the chunk handed out, for a body with codings
  bool close_delimited = false;      // only the connection's end ends the body
  bool close_notify = false;         // the server's TLS close_notify arrived after the final headers

  bool finished = false;
  CURLcode result = CURLE_OK;
  std::optional<std::string> failure;
  // A callback's failure, kept without allocating; libcurl was told to abort.
  bool callback_failed = false;
  char callback_words[256] = {};
  std::uint64_t activity = 0;        // grows whenever a byte of the response arrives
  curl_off_t wire_bytes = 0;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }

  [[noreturn]] void fail(std::string words) {
    failure = words;
    throw HttpsError(words);
  }

  void record_callback_failure(const char* words) noexcept {
    callback_failed = true;
    std::strncpy(callback_words, words, sizeof callback_words - 1);
  }

  // Runs a callback's work so that nothing unwinds into libcurl: a failure is kept for get() and next_chunk(), and
  // libcurl gets `abort` from this and every later callback.
  template <typename Result, typename Work>
  Result guarded(Result abort, Work work) noexcept {
    if (callback_failed) return abort;
    try {
      return work();
    } catch (const std::bad_alloc&) {
      record_callback_failure("out of memory while receiving the response");
    } catch (const std::exception& e) {
      record_callback_failure(e.what());
    } catch (...) {
      record_callback_failure("an unknown failure while receiving the response");
    }
    return abort;
  }

  std::size_t pending() const { return wire.size() - wire_begin; }

  void finish_headers() {
    final_block = std::move(block);
    headers_done = true;
  }

  void take_header_line(std::string_view line) {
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
      const bool interim = block.status >= 100 && block.status < 200;
      // libcurl ignores an empty Location and hands such a block on as the final one, body and all.
      const bool followed = block.status >= 300 && block.status < 400 && block.names_a_location;
      if (!interim && !followed) finish_headers();
      return;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !block.headers.empty()) {
      block.headers.back().value += ' ';
      block.headers.back().value += trim(line);
      return;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    block.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
    if (colon == 8 && equals_ignoring_case(line.substr(0, colon), "Location") && !block.headers.back().value.empty()) {
      block.names_a_location = true;
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->guarded(kWriteAbort, [&] {
      ++transfer->activity;
      // Lines after the final block are trailers of a chunked body.
      if (!transfer->headers_done) transfer->take_header_line(std::string_view(data, size * count));
      return size * count;
    });
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->guarded(kWriteAbort, [&]() -> std::size_t {
      ++transfer->activity;
      Transfer& t = *transfer;
      // The body of a block that is not the final one is nobody's.
      if (!t.headers_done) return size * count;
      if (t.pending() >= kWireWindow) {
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      if (t.wire.capacity() < kWireWindow + CURL_MAX_WRITE_SIZE) t.wire.reserve(kWireWindow + CURL_MAX_WRITE_SIZE);
      t.wire.erase(0, t.wire_begin);
      t.wire_begin = 0;
      t.wire.append(data, size * count);
      return size * count;
    });
  }

  // Wire bytes of a compressed body can arrive long before they decode to anything.
  static int on_progress(void* self, curl_off_t, curl_off_t now_received, curl_off_t, curl_off_t) noexcept {
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->guarded(1, [&] {
      if (now_received != transfer->wire_bytes) {
        transfer->wire_bytes = now_received;
        ++transfer->activity;
      }
      return 0;
    });
  }

  // libcurl ignores what this returns; a failure aborts the transfer at the next callback.
  static int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* self) noexcept {
    auto* transfer = static_cast<Transfer*>(self);
    transfer->guarded(0, [&] {
      if (type == CURLINFO_TEXT && transfer->trace) transfer->trace(trim(std::string_view(data, size)));
      return 0;
    });
    return 0;
  }

  // libcurl gives every connection an SSL_CTX of its own and calls this before the handshake.
  static CURLcode on_ssl_context(CURL*, void* context, void* self) noexcept {
    auto* tls = static_cast<SSL_CTX*>(context);
    if (transfer_slot() < 0 || SSL_CTX_set_ex_data(tls, transfer_slot(), self) != 1) return CURLE_OUT_OF_MEMORY;
    SSL_CTX_set_info_callback(tls, &on_tls_info);
    return CURLE_OK;
  }

  // libcurl's reads take an end of TCP without close_notify for a clean one, which would make a cut close-delimited
  // body whole; only the alert itself tells them apart.
  static void on_tls_info(const SSL* ssl, int where, int value) noexcept {
    if ((where & SSL_CB_READ_ALERT) != SSL_CB_READ_ALERT || (value & 0xff) != SSL_AD_CLOSE_NOTIFY) return;
    auto* transfer = static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transfer_slot()));
    if (transfer != nullptr && transfer->headers_done) transfer->close_notify = true;
  }

  [[noreturn]] void fail_with_result() {
    if (callback_failed) fail(callback_words);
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
      if (callback_failed) fail(callback_words);
      if (code != CURLM_OK) fail(curl_multi_strerror(code));
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
          finished = true;
          result = message->data.result;
        }
      }
      if (finished || ready()) break;

      const Clock::time_point now = Clock::now();
      if (activity != seen) {
        seen = activity;
        last_arrival = now;
      }
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_arrival);
      if (quiet >= stall_timeout) fail("Operation too slow: nothing received for " + describe(stall_timeout));
      const long long wait_ms = (stall_timeout - quiet).count();
      code = curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::min<long long>(wait_ms, 1000)), nullptr);
      if (code != CURLM_OK) fail(curl_multi_strerror(code));
    }
  }

  long long framed_length() const {
    curl_off_t length = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK) return -1;
    return length;
  }

  std::vector<std::string> final_values(std::string_view name) const {
    std::vector<std::string> values;
    for (const Header& header : final_block.headers) {
      if (equals_ignoring_case(header.name, name)) values.push_back(header.value);
    }
    return values;
  }

  void start_body() {
    const long status = final_block.status;
    BodyCodings codings;
    // libcurl reads no body for these, whatever their headers say.
    const bool bodiless = status < 200 || status == 204 || status == 304;
    if (!bodiless) {
      try {
        codings = parse_codings(final_values("Content-Encoding"), final_values("Transfer-Encoding"));
      } catch (const DecodeError& e) {
        undecodable = e.what();
        codings = {};
      }
    }
    decoder.emplace(codings.applied);
    if (!decoder->plain()) decoded.reset(new char[kMaxChunkSize]);
    close_delimited = !bodiless && framed_length() < 0 && !codings.chunked;
  }

  void resume() {
    paused = false;
    // Hands over what libcurl held back at once, through on_body.
    const CURLcode code = curl_easy_pause(easy, CURLPAUSE_CONT);
    if (callback_failed) fail(callback_words);
    if (code != CURLE_OK) fail(curl_easy_strerror(code));
  }

  void end_body() {
    if (result != CURLE_OK) fail_with_result();
    decoder->finish();
    if (close_delimited && !close_notify) {
      fail("the connection ended without the server's TLS close_notify, so the body may be cut short");
    }
  }

  std::string_view next_chunk() {
    if (!decoder) start_body();
    for (;;) {
      std::string_view in(wire.data() + wire_begin, pending());
      if (undecodable && !in.empty()) fail(*undecodable);
      if (decoder->plain()) {
        if (!in.empty()) {
          const std::size_t size = std::min(kMaxChunkSize, in.size());
          wire_begin += size;
          return in.substr(0, size);
        }
      } else {
        const std::size_t made = decoder->decode(in, {decoded.get(), kMaxChunkSize});
        wire_begin = wire.size() - in.size();
        if (made > 0) return {decoded.get(), made};
      }
      // The decoder has taken what it can and waits for more wire bytes.
      if (wire_begin == wire.size()) {
        wire.clear();
        wire_begin = 0;
      }
      const std::size_t had = pending();
      if (paused) resume();
      if (pending() > had) continue;
      if (finished) {
        end_body();
        return {};
      }
      pump([this, had] { return pending() > had; });
    }
  }
};

HttpsResponse::HttpsResponse(std::unique_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}

HttpsResponse::~HttpsResponse() = default;

long HttpsResponse::status() const { return transfer_->final_block.status; }

const std::string& HttpsResponse::reason() const { return transfer_->final_block.reason; }

std::vector<std::string> HttpsResponse::header_values(std::string_view name) const {
  return transfer_->final_values(name);
}

long long HttpsResponse::framed_length() const { return transfer_->framed_length(); }

std::string_view HttpsResponse::next_chunk() {
  Transfer& t = *transfer_;
  if (t.failure) throw HttpsError(*t.failure);
  try {
    return t.next_chunk();
  } catch (const DecodeError& error) {
    t.fail(error.what());
  } catch (const std::bad_alloc&) {
    t.fail("out of memory while decoding the response's body");
  }
}

HttpsClient::HttpsClient(std::string ca_file, HttpsLimits limits)
    : ca_file_(std::move(ca_file)), limits_(limits) {}

void HttpsClient::set_trace(std::function<void(std::string_view)> trace) { trace_ = std::move(trace); }

std::unique_ptr<HttpsResponse> HttpsClient::get(const std::string& url) {
  auto transfer = std::make_unique<HttpsResponse::Transfer>();
  HttpsResponse::Transfer& t = *transfer;
  t.stall_timeout = limits_.stall_timeout;
  t.trace = trace_;
  t.easy = curl_easy_init();
  t.multi = curl_multi_init();
  if (t.easy == nullptr || t.multi == nullptr) throw HttpsError("libcurl could not make a transfer handle");

  CURL* easy = t.easy;
  const std::string wire_url = encode_blanks(url);
  CORVALEN_SET(easy, CURLOPT_ERRORBUFFER, t.error);
  CORVALEN_SET(easy, CURLOPT_URL, wire_url.c_str());
  CORVALEN_SET(easy, CURLOPT_PROTOCOLS_STR, "https");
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
  // libcurl would decode a whole network read at once, however large it decodes to, and never checks that a
  // stream ended; the body is decoded here, a bounded piece per chunk.
  CORVALEN_SET(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // HTTP/2 has no reason phrases, and the failure texts name them.
  CORVALEN_SET(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  CORVALEN_SET(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits_.connect_timeout.count()));
  CORVALEN_SET(easy, CURLOPT_HEADERFUNCTION, &HttpsResponse::Transfer::on_header);
  CORVALEN_SET(easy, CURLOPT_HEADERDATA, &t);
  CORVALEN_SET(easy, CURLOPT_WRITEFUNCTION, &HttpsResponse::Transfer::on_body);
  CORVALEN_SET(easy, CURLOPT_WRITEDATA, &t);
  CORVALEN_SET(easy, CURLOPT_XFERINFOFUNCTION, &HttpsResponse::Transfer::on_progress);
  CORVALEN_SET(easy, CURLOPT_XFERINFODATA, &t);
  CORVALEN_SET(easy, CURLOPT_NOPROGRESS, 0L);
  CORVALEN_SET(easy, CURLOPT_SSL_CTX_FUNCTION, &HttpsResponse::Transfer::on_ssl_context);
  CORVALEN_SET(easy, CURLOPT_SSL_CTX_DATA, &t);
  if (t.trace) {
    CORVALEN_SET(easy, CURLOPT_DEBUGFUNCTION, &HttpsResponse::Transfer::on_debug);
    CORVALEN_SET(easy, CURLOPT_DEBUGDATA, &t);
    CORVALEN_SET(easy, CURLOPT_VERBOSE, 1L);
  }

  const CURLMcode added = curl_multi_add_handle(t.multi, easy);
  if (added != CURLM_OK) throw HttpsError(curl_multi_strerror(added));
  t.added = true;

  t.pump([&t] { return t.headers_done; });
  if (!t.headers_done) {
    if (t.result != CURLE_OK) t.fail_with_result();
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
