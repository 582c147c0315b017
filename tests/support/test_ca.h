// A certificate authority made at run time with OpenSSL, and the server certificates it signs, for tests that
// run HTTPS servers on loopback. Any thread may use an object once it is constructed; signing is const.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

struct evp_pkey_st;
struct ssl_ctx_st;
struct x509_st;

namespace corvalen {

struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};

class TestCa {
 public:
  explicit TestCa(const std::string& common_name);
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& cert_pem() const { return cert_pem_; }

  // A server certificate valid for `names`: host names, and IP addresses written as such ("127.0.0.1", "::1").
  TestCertificate issue(const std::vector<std::string>& names) const;

  // Writes the CA certificate as PEM to folder/file_name and returns that path.
  std::filesystem::path write_pem(const std::filesystem::path& folder, const std::string& file_name) const;

  // Writes it as folder/<subject hash>.0, the name under which a CA folder (CURLOPT_CAPATH,
  // SSL_CERT_DIR) is searched, and returns that path.
  std::filesystem::path write_hashed(const std::filesystem::path& folder) const;

 private:
  evp_pkey_st* key_ = nullptr;
  x509_st* cert_ = nullptr;
  std::string cert_pem_;
};

// A TLS server context (TLS 1.2 at least) that presents `leaf`; the caller frees it with SSL_CTX_free.
ssl_ctx_st* server_context(const TestCertificate& leaf);

}  // namespace corvalen
