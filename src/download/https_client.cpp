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
#include "download/response_head.h"

namespace corvalen {
namespace {

using Clock = std::chrono::steady_clock;

// Wire bytes held for the decoder at most, plus one delivery of libcurl's; past it receiving pauses.
constexpr std::size_t kWireWindow = 64 * 1024;

// The most bytes of header lines a response may send, interim blocks, redirects and trailers included.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

#ifdef CURL_WRITEFUNC_ERROR
constexpr std::size_t kWriteAbort = CURL_WRITEFUNC_ERROR;
#else
constexpr std::size_t kWriteAbort = 0;
#endif

// Whole seconds read as seconds, the rest as milliseconds: 60000 gives "60 seconds", 1000 gives "1
// second", 1500 gives "1500 ms".
std::string describe(std::chrono::milliseconds duration) {
  const long long ms = duration.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + (ms == 1000 ? " second" : " seconds");
  return std::to_string(ms) + " ms";
}

// The ex_data slot of an SSL_CTX that leads back to its transfer.
int transfer_slot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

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

  ResponseHead head;                 // complete once the final block's headers are in
  std::size_t header_bytes = 0;      // of every header line so far, trailers included
  // The TLS session with the server itself, not with a proxy; known once the final headers are in.
  const SSL* origin_tls = nullptr;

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
  std::uint64_t activity = 0;        // grows with every read of the TLS sessions that brings bytes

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

  // Runs in the header callback; libcurl hands over whole lines, the status lines and blank lines included.
  void take_header_line(std::string_view line) {
    header_bytes += line.size();
    // libcurl keeps every header line, and bounds only each line by itself.
    if (header_bytes > kMaxHeaderBytes) {
      throw HttpsError("the response's header lines pass " + std::to_string(kMaxHeaderBytes / 1024) + " KiB");
    }
    // Lines after the final block are trailers of a chunked body; libcurl acts on none of them.
    if (head.complete()) return;
    head.take_line(line);
    if (!head.complete()) return;
    curl_tlssessioninfo* tls = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &tls) == CURLE_OK && tls != nullptr &&
        tls->backend == CURLSSLBACKEND_OPENSSL) {
      origin_tls = static_cast<const SSL*>(tls->internals);
    }
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->guarded(kWriteAbort, [&] {
      transfer->take_header_line(std::string_view(data, size * count));
      return size * count;
    });
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) noexcept {
    auto* transfer = static_cast<Transfer*>(self);
    return transfer->guarded(kWriteAbort, [&]() -> std::size_t {
      Transfer& t = *transfer;
      // The body of a block that is not the final one is nobody's.
      if (!t.head.complete()) return size * count;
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

  static Transfer* of(const SSL* ssl) {
    return static_cast<Transfer*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), transfer_slot()));
  }

  static void on_tls_info(const SSL* ssl, int where, int value) noexcept {
    Transfer* transfer = of(ssl);
    if (transfer == nullptr) return;
    // The session's reads are libcurl's own BIO's; watching them counts bytes that no callback of libcurl's
    // shows, such as a header line or a chunk's size line still on its way.
    if ((where & SSL_CB_HANDSHAKE_START) != 0) {
      BIO* reads = SSL_get_rbio(ssl);
      if (reads != nullptr && BIO_get_callback_ex(reads) == nullptr) {
        BIO_set_callback_arg(reads, reinterpret_cast<char*>(transfer));
        BIO_set_callback_ex(reads, &on_tls_read);
      }
    }
    // libcurl's reads take an end of TCP without close_notify for a clean one, which would make a cut
    // close-delimited body whole; only the alert itself tells them apart. A proxy's TLS session ends on its own
    // terms, so only the server's counts.
    if ((where & SSL_CB_READ_ALERT) == SSL_CB_READ_ALERT && (value & 0xff) == SSL_AD_CLOSE_NOTIFY &&
        ssl == transfer->origin_tls) {
      transfer->close_notify = true;
    }
  }

  static long on_tls_read(BIO* bio, int operation, const char*, std::size_t, int, long, int result,
                          std::size_t* processed) noexcept {
    if (operation == (BIO_CB_READ | BIO_CB_RETURN) && result > 0 && processed != nullptr && *processed > 0) {
      ++reinterpret_cast<Transfer*>(BIO_get_callback_arg(bio))->activity;
    }
    return result;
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

  const HeaderBlock& final_block() const { return head.final_block(); }

  void start_body() {
    const long status = final_block().status;
    BodyCodings codings;
    // libcurl reads no body for these, whatever their headers say.
    const bool bodiless = status < 200 || status == 204 || status == 304;
    if (!bodiless) {
      codings = parse_codings(final_block().values("Content-Encoding"), final_block().values("Transfer-Encoding"));
      if (!codings.refusal.empty()) undecodable = codings.refusal;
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

// Defined here because unique_ptr needs the complete Transfer type to destroy it.
HttpsResponse::~HttpsResponse() = default;

long HttpsResponse::status() const { return transfer_->final_block().status; }

const std::string& HttpsResponse::reason() const { return transfer_->final_block().reason; }

std::vector<std::string> HttpsResponse::header_values(std::string_view name) const {
  return transfer_->final_block().values(name);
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

void HttpsClient::set_proxy_ca_file(std::string ca_file) { proxy_ca_file_ = std::move(ca_file); }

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
  if (!proxy_ca_file_.empty()) CORVALEN_SET(easy, CURLOPT_PROXY_CAINFO, proxy_ca_file_.c_str());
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

  t.pump([&t] { return t.head.complete(); });
  if (!t.head.complete()) {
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
