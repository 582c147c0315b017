/*
 * Builds a self-signed CA in memory, signs server certificates with its key, and loads such a
 * certificate into an OpenSSL server context. The CA constructor and issue share one path: make a
 * key, fill an unsigned certificate, set the issuer, add extensions, sign, then turn the result
 * into PEM. Signing comes last because the signature covers everything set before it. OpenSSL
 * objects sit in owning pointers while a step can still fail, since failures are thrown as
 * std::runtime_error.
 */
#include "support/test_ca.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace corvalen {
namespace {

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("test CA: " + what); }

// Turns an OpenSSL free function into a stateless deleter type, so the pointers below release
// their object on every exit, a throw from fail included.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

KeyPtr make_key() {
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail("cannot make a key");
  return key;
}

// The buffer holds the larger result, 16 bytes for IPv6; only the success of the parse matters,
// not the address.
bool is_ip_address(const std::string& name) {
  unsigned char address[16];
  return inet_pton(AF_INET, name.c_str(), address) == 1 || inet_pton(AF_INET6, name.c_str(), address) == 1;
}

// The context lets OpenSSL work out values that depend on the certificates, such as "hash" from
// the subject's key and "keyid" from the issuer. X509_add_ext stores a copy, so the local
// extension is still freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
  ExtPtr extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str()));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) fail("cannot add extension " + value);
}

// A certificate for `key` named `common_name`; the issuer's name and signature are added by the caller.
CertPtr make_certificate(EVP_PKEY* key, const std::string& common_name, long valid_seconds) {
  CertPtr cert(X509_new());
  if (!cert) fail("cannot make a certificate");
  unsigned char serial_bytes[16];
  if (RAND_bytes(serial_bytes, sizeof serial_bytes) != 1) fail("no random serial");
  serial_bytes[0] &= 0x7f;  // a positive serial
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) fail("serial");
  // Version numbers count from zero, so 2 means X.509 v3, which extensions need. Validity starts
  // an hour in the past, so a slightly slow clock does not reject a new certificate.
  if (X509_set_version(cert.get(), 2) != 1 || X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), valid_seconds) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1) {
    fail("cannot fill a certificate");
  }
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0) != 1) {
    fail("cannot name a certificate");
  }
  return cert;
}

std::string to_pem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) fail("cannot write a certificate");
  char* data = nullptr;
  // The pointer leads into the BIO's own memory, so the text is copied into a string before the
  // BIO is freed.
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("cannot write a key");
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing before the check flushes the buffer, so a write that fails only at that point is
  // reported too.
  out.close();
  if (!out) fail("cannot write " + path.string());
}

constexpr long kDay = 24L * 60 * 60;

}  // namespace

TestCa::TestCa(const std::string& common_name) {
  KeyPtr key = make_key();
  CertPtr cert = make_certificate(key.get(), common_name, 30 * kDay);
  // Issuer and subject are the same name, which together with signing by its own key makes this a
  // self-signed root.
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) fail("issuer");
  add_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_extension(cert.get(), cert.get(), NID_subject_key_identifier, "hash");
  // Must follow the subject key identifier: "keyid:always" copies that value from the issuer, here
  // the same certificate, and fails if it is absent.
  add_extension(cert.get(), cert.get(), NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) fail("cannot sign the CA certificate");
  cert_pem_ = to_pem(cert.get());
  // Ownership moves to the raw members only after the last step that can throw, because the
  // destructor does not run for a constructor that fails.
  key_ = key.release();
  cert_ = cert.release();
}

TestCa::~TestCa() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

// Each call makes a new key and returns it with the certificate as PEM; the CA itself is not
// changed. The first name also becomes the common name.
TestCertificate TestCa::issue(const std::vector<std::string>& names) const {
  if (names.empty()) fail("a server certificate needs a name");
  KeyPtr key = make_key();
  CertPtr cert = make_certificate(key.get(), names.front(), 7 * kDay);
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert_)) != 1) fail("issuer");
  std::string alt_names;
  for (const std::string& name : names) {
    if (!alt_names.empty()) alt_names += ',';
    alt_names += (is_ip_address(name) ? "IP:" : "DNS:") + name;
  }
  add_extension(cert.get(), cert_, NID_basic_constraints, "critical,CA:FALSE");
  add_extension(cert.get(), cert_, NID_key_usage, "critical,digitalSignature");
  add_extension(cert.get(), cert_, NID_ext_key_usage, "serverAuth");
  add_extension(cert.get(), cert_, NID_subject_alt_name, alt_names);
  add_extension(cert.get(), cert_, NID_authority_key_identifier, "keyid:always");
  if (X509_sign(cert.get(), key_, EVP_sha256()) == 0) fail("cannot sign a server certificate");
  return {to_pem(cert.get()), to_pem(key.get())};
}

std::filesystem::path TestCa::write_pem(const std::filesystem::path& folder, const std::string& file_name) const {
  std::filesystem::path path = folder / file_name;
  write_file(path, cert_pem_);
  return path;
}

std::filesystem::path TestCa::write_hashed(const std::filesystem::path& folder) const {
  char name[16];
  // The hash is zero-padded to eight hex digits, so 0x1a2b3c gives "001a2b3c.0"; the suffix
  // numbers certificates whose subjects share a hash.
  std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert_));
  return write_pem(folder, name);
}

ssl_ctx_st* server_context(const TestCertificate& leaf) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (context == nullptr) fail("SSL_CTX_new");
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // The BIO reads the caller's string in place, so leaf must outlive the parsing but not the
  // returned context.
  BioPtr cert_bio(BIO_new_mem_buf(leaf.cert_pem.data(), static_cast<int>(leaf.cert_pem.size())));
  CertPtr cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
  BioPtr key_bio(BIO_new_mem_buf(leaf.key_pem.data(), static_cast<int>(leaf.key_pem.size())));
  KeyPtr key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
  // The context takes its own references to certificate and key, so the local pointers can let go
  // of theirs. The context is a raw pointer and has to be freed by hand before fail throws.
  if (!cert || !key || SSL_CTX_use_certificate(context, cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(context, key.get()) != 1) {
    SSL_CTX_free(context);
    fail("cannot load a server certificate");
  }
  return context;
}

}  // namespace corvalen
