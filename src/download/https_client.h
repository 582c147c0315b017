// A pull-style HTTPS GET over libcurl for the download worker: the body is handed out in chunks as it arrives.
// One HttpsClient per thread; not thread-safe. curl_global_init must have run before the first get().
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace corvalen {

struct HttpsLimits {
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds stall_timeout{60000};   // nothing received for this long fails as stalled
};

class HttpsError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The largest chunk next_chunk() hands out.
inline constexpr std::size_t kMaxChunkSize = 8192;

// One GET in flight: owns its libcurl handles and is released when destroyed (which may abandon the body).
class HttpsResponse {
 public:
  ~HttpsResponse();
  HttpsResponse(const HttpsResponse&) = delete;
  HttpsResponse& operator=(const HttpsResponse&) = delete;

  long status() const;                       // final status code
  const std::string& reason() const;         // its reason phrase, e.g. "Not Found"
  // Raw values of the final response's headers of that name (any case), in arrival order.
  std::vector<std::string> header_values(std::string_view name) const;
  // The length libcurl frames the body by (CURLINFO_CONTENT_LENGTH_DOWNLOAD_T), -1 if none.
  long long framed_length() const;
  // 1..kMaxChunkSize bytes of decoded body, valid until the next call; empty at the end of the body.
  // Throws HttpsError when the transfer fails or stalls; every later call throws the same.
  std::string_view next_chunk();

 private:
  friend class HttpsClient;
  struct Transfer;
  explicit HttpsResponse(std::unique_ptr<Transfer> transfer);

  std::unique_ptr<Transfer> transfer_;
};

class HttpsClient {
 public:
  explicit HttpsClient(std::string ca_file, HttpsLimits limits = {});

  // Returns when the final status line and headers have arrived, redirects followed; throws HttpsError.
  std::unique_ptr<HttpsResponse> get(const std::string& url);

  // Receives libcurl's informational lines of every later transfer, for diagnosis; empty to stop.
  void set_trace(std::function<void(std::string_view)> trace);

  // The CA list that verifies an HTTPS proxy named in the environment, for tests that run one; unset, it is
  // libcurl's own default list.
  void set_proxy_ca_file(std::string ca_file);

 private:
  std::string ca_file_;
  std::string proxy_ca_file_;
  HttpsLimits limits_;
  std::function<void(std::string_view)> trace_;
};

// The CA list to trust: $CURL_CA_BUNDLE, else $SSL_CERT_FILE (each only when non-empty), else `shipped`.
std::string choose_ca_file(const std::string& shipped);

// The address as it goes on the wire: every blank written as "%20", every other character unchanged.
std::string encode_blanks(std::string_view url);

}  // namespace corvalen
