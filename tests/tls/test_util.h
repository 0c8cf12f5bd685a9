// Small certificate factory and temporary files for the crypto tests.
#pragma once

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace crypto::testing {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Builds throwaway P-256 keys, certificates and files for tests. Keys and certificates come back
// in smart pointers that free them through OpenSSL, and the PEM functions turn them into strings,
// which TempDir can put on disk for code that loads from a path. For a chain, make the issuer's
// key and certificate first, then hand both to NewCert for the leaf.
inline KeyPtr NewECKey() { return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free); }

// A certificate for `cn` with `subjectKey`, signed by `issuerKey` in the
// name of `issuer` (self-signed when issuer is null).
inline CertPtr NewCert(const char* cn, EVP_PKEY* subjectKey, X509* issuer, EVP_PKEY* issuerKey,
                       const char* basicConstraints = nullptr, const char* san = nullptr) {
  CertPtr x(X509_new(), X509_free);
  // X.509 counts versions from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 42);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 86400);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x.get(), issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(x.get(), subjectKey);
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer ? issuer : x.get(), x.get(), nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    if (!value) return;
    X509_EXTENSION* e = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so e is still ours to free.
    X509_add_ext(x.get(), e, -1);
    X509_EXTENSION_free(e);
  };
  add(NID_basic_constraints, basicConstraints);
  add(NID_subject_alt_name, san);
  // Signing comes last because the signature covers the fields and extensions set above.
  X509_sign(x.get(), issuerKey, EVP_sha256());
  return x;
}

inline std::string CertPEM(X509* x) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  // The bytes belong to the BIO, so they are copied before it is freed.
  std::string s(p, n);
  BIO_free(b);
  return s;
}

inline std::string KeyPEM(EVP_PKEY* k) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
  char* p;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, n);
  BIO_free(b);
  return s;
}

// A directory removed with its files at the end of the test.
class TempDir {
 public:
  TempDir() {
    // mkdtemp fills in the X's in place, so this must be a writable array.
    char tmpl[] = "/tmp/tarvik-crypto-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  std::string Write(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The temporary stream closes at the semicolon, so the content is flushed before the path is
    // returned.
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace crypto::testing
