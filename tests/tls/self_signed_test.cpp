// The built-in material, the shared self-signed configuration with its
// environment overrides, and MakeTLSConfig.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "tls/tls.h"
#include "test_util.h"

namespace crypto {
namespace {

using testing::CertPEM;
using testing::KeyPEM;
using testing::NewCert;
using testing::NewECKey;
using testing::TempDir;

std::shared_ptr<X509> parseOne(std::string_view pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return std::shared_ptr<X509>(x, X509_free);
}

std::string nameEntry(X509_NAME* name, int nid) {
  char buf[256] = {0};
  X509_NAME_get_text_by_NID(name, nid, buf, sizeof buf);
  return buf;
}

int validityDays(X509* x) {
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(x), X509_get0_notAfter(x));
  return days;
}

std::string keyID(const ASN1_OCTET_STRING* s) {
  return s ? std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s)) : "";
}

// Critical flag and CA flag of the basic constraints, or -1 when absent.
std::pair<int, int> basicConstraints(X509* x) {
  int loc = X509_get_ext_by_NID(x, NID_basic_constraints, -1);
  if (loc < 0) return {-1, -1};
  int critical = X509_EXTENSION_get_critical(X509_get_ext(x, loc));
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, nullptr, nullptr));
  int ca = bc && bc->ca ? 1 : 0;
  BASIC_CONSTRAINTS_free(bc);
  return {critical, ca};
}

void expectRSA4096(X509* x) {
  EVP_PKEY* k = X509_get0_pubkey(x);
  ASSERT_EQ(EVP_PKEY_get_base_id(k), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(k), 4096);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(k, "e", &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  EXPECT_EQ(X509_get_signature_nid(x), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_get_version(x), 2);  // v3
  EXPECT_LT(X509_get_ext_by_NID(x, NID_key_usage, -1), 0);
  EXPECT_LT(X509_get_ext_by_NID(x, NID_ext_key_usage, -1), 0);
}

TEST(BuiltinMaterial, RootCertificate) {
  auto root = parseOne(embedded::rootCA());
  ASSERT_TRUE(root);
  X509_NAME* subject = X509_get_subject_name(root.get());
  EXPECT_EQ(nameEntry(subject, NID_commonName), "Tarvik Root CA");
  EXPECT_EQ(nameEntry(subject, NID_organizationName), "Tarvik");
  EXPECT_FALSE(nameEntry(subject, NID_countryName).empty());
  EXPECT_FALSE(nameEntry(subject, NID_stateOrProvinceName).empty());
  EXPECT_FALSE(nameEntry(subject, NID_localityName).empty());
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(root.get())), 0);
  EXPECT_EQ(X509_verify(root.get(), X509_get0_pubkey(root.get())), 1);  // self-signed
  expectRSA4096(root.get());
  EXPECT_EQ(validityDays(root.get()), 1826);
  EXPECT_EQ(basicConstraints(root.get()), std::make_pair(1, 1));
  ASSERT_FALSE(keyID(X509_get0_subject_key_id(root.get())).empty());
  EXPECT_EQ(keyID(X509_get0_subject_key_id(root.get())), keyID(X509_get0_authority_key_id(root.get())));
}

TEST(BuiltinMaterial, LocalhostCertificateAndKey) {
  auto root = parseOne(embedded::rootCA());
  auto leaf = parseOne(embedded::localhostCert());
  ASSERT_TRUE(root && leaf);
  EXPECT_EQ(nameEntry(X509_get_subject_name(leaf.get()), NID_commonName), "localhost");
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(leaf.get()), X509_get_subject_name(root.get())), 0);
  EXPECT_EQ(X509_verify(leaf.get(), X509_get0_pubkey(root.get())), 1);
  expectRSA4096(leaf.get());
  EXPECT_EQ(validityDays(leaf.get()), 36500);
  EXPECT_EQ(keyID(X509_get0_authority_key_id(leaf.get())), keyID(X509_get0_subject_key_id(root.get())));
  EXPECT_EQ(X509_check_host(leaf.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "::1", 0), 1);

  // Its key ships inside the program, so it must not be able to sign.
  EXPECT_EQ(basicConstraints(leaf.get()), std::make_pair(1, 0));
  EXPECT_EQ(X509_check_ca(leaf.get()), 0);

  std::string_view key = embedded::localhostKey();
  EXPECT_EQ(key.substr(0, 27), "-----BEGIN PRIVATE KEY-----");
  EXPECT_NE(key.find("-----END PRIVATE KEY-----"), std::string_view::npos);
  auto pair = X509KeyPair(std::string(embedded::localhostCert()), std::string(key));
  ASSERT_TRUE(pair) << pair.error().Message();
  EXPECT_EQ(EVP_PKEY_get_bits(pair->Parse()->PrivateKey.get()), 4096);
}

// A certificate signed with the public localhost key must not chain to our
// root, or anybody could mint trusted certificates for any name.
TEST(BuiltinMaterial, LocalhostCannotIssue) {
  auto pair = SelfSignedConfig().Certificates.at(0).Parse();
  ASSERT_TRUE(pair) << pair.error().Message();
  auto key = NewECKey();
  auto forged = NewCert("example.com", key.get(), pair->Leaf.get(), pair->PrivateKey.get(), nullptr,
                        "DNS:example.com");
  ASSERT_TRUE(forged);

  auto store = SelfSignedConfig().RootCAs->Store();
  ASSERT_TRUE(store) << store.error().Message();
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> chain(sk_X509_new_null(),
                                                                   [](STACK_OF(X509)* s) { sk_X509_free(s); });
  sk_X509_push(chain.get(), pair->Leaf.get());
  auto verify = [&](X509* cert) {
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(ctx.get(), store->get(), cert, chain.get());
    X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
    X509_verify_cert(ctx.get());
    return X509_STORE_CTX_get_error(ctx.get());
  };
  EXPECT_EQ(verify(pair->Leaf.get()), X509_V_OK);  // the store itself is sound
  EXPECT_EQ(verify(forged.get()), X509_V_ERR_INVALID_CA);
}

// ---- environment overrides

class SelfSignedEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    clear();
    ASSERT_FALSE(InitSelfSignedConfig());
  }
  void TearDown() override {
    clear();
    EXPECT_FALSE(InitSelfSignedConfig());
    EXPECT_EQ(SelfSignedConfig().Certificates.at(0).CertPEM(), embedded::localhostCert());
  }
  static void clear() {
    for (const char* v : {kEnvSelfCert, kEnvSelfKey, kEnvSelfCA}) ::unsetenv(v);
  }

  TempDir dir;
};

TEST_F(SelfSignedEnv, BuiltinByDefault) {
  ASSERT_FALSE(InitSelfSignedConfig());
  const TLSConfig& c = SelfSignedConfig();
  ASSERT_EQ(c.Certificates.size(), 1u);
  EXPECT_EQ(c.Certificates[0].CertPEM(), embedded::localhostCert());
  EXPECT_EQ(c.Certificates[0].KeyPEM(), embedded::localhostKey());
  ASSERT_TRUE(c.RootCAs);
  ASSERT_EQ(c.RootCAs->PEMs().size(), 1u);
  EXPECT_EQ(c.RootCAs->PEMs()[0], embedded::rootCA());
  EXPECT_EQ(c.RootCAs->UsesSystemRoots(), CertPool::SystemRootsAvailable());
  // An empty variable counts as unset.
  ::setenv(kEnvSelfCert, "", 1);
  EXPECT_FALSE(InitSelfSignedConfig());
}

TEST_F(SelfSignedEnv, GoodFilesReplaceTheMaterial) {
  auto caKey = NewECKey();
  auto ca = NewCert("Test CA", caKey.get(), nullptr, caKey.get(), "critical,CA:true");
  auto leafKey = NewECKey();
  auto leaf = NewCert("localhost", leafKey.get(), ca.get(), caKey.get(), "critical,CA:false", "DNS:localhost");
  std::string certPEM = CertPEM(leaf.get()), keyPEM = KeyPEM(leafKey.get()), caPEM = CertPEM(ca.get());
  ::setenv(kEnvSelfCert, dir.Write("cert.pem", certPEM).c_str(), 1);
  ::setenv(kEnvSelfKey, dir.Write("key.pem", keyPEM).c_str(), 1);
  ::setenv(kEnvSelfCA, dir.Write("ca.pem", caPEM).c_str(), 1);
  auto err = InitSelfSignedConfig();
  ASSERT_FALSE(err) << err.Message();
  const TLSConfig& c = SelfSignedConfig();
  EXPECT_EQ(c.Certificates.at(0).CertPEM(), certPEM);
  EXPECT_EQ(c.Certificates.at(0).KeyPEM(), keyPEM);
  ASSERT_EQ(c.RootCAs->PEMs().size(), 1u);
  EXPECT_EQ(c.RootCAs->PEMs()[0], caPEM);

  // The copy MakeTLSConfig hands out is the replaced one too.
  auto made = TLSSettings{.ServeTLS = true, .UseTLSSelfConfig = true}.MakeTLSConfig();
  ASSERT_TRUE(made && *made);
  EXPECT_EQ((*made)->Certificates.at(0).CertPEM(), certPEM);
}

TEST_F(SelfSignedEnv, BadFilesNameTheVariable) {
  auto otherKey = NewECKey();
  auto other = NewCert("localhost", otherKey.get(), nullptr, otherKey.get());
  std::string garbage = dir.Write("garbage.pem", "not a pem file\n");
  std::string keyOnly = dir.Write("key.pem", KeyPEM(otherKey.get()));
  std::string certOnly = dir.Write("cert.pem", CertPEM(other.get()));
  std::string missing = dir.path() + "/missing.pem";
  struct Case {
    const char* var;
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {kEnvSelfKey, missing, "TARVIK_SELF_KEY: can't read " + missing + ": No such file or directory"},
      {kEnvSelfCert, missing, "TARVIK_SELF_CERT: can't read " + missing + ": No such file or directory"},
      {kEnvSelfCA, dir.path(), "TARVIK_SELF_CA: can't read " + dir.path() + ": Is a directory"},
      {kEnvSelfCert, garbage, "TARVIK_SELF_CERT: no certificate found in " + garbage},
      {kEnvSelfCert, keyOnly, "TARVIK_SELF_CERT: no certificate found in " + keyOnly},
      {kEnvSelfKey, certOnly, "TARVIK_SELF_KEY: no private key found in " + certOnly},
      {kEnvSelfCA, garbage, "TARVIK_SELF_CA: no certificate found in " + garbage},
      // Half a pair: the new certificate does not match the built-in key.
      {kEnvSelfCert, certOnly, "TARVIK_SELF_CERT: tls: private key does not match public key"},
      {kEnvSelfKey, keyOnly, "TARVIK_SELF_KEY: tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    clear();
    ::setenv(c.var, c.path.c_str(), 1);
    auto err = InitSelfSignedConfig();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), c.want);
    // A failed preparation leaves the shared configuration as it was.
    EXPECT_EQ(SelfSignedConfig().Certificates.at(0).CertPEM(), embedded::localhostCert());
  }
}

// ---- MakeTLSConfig

class MakeTLSConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    certFile = dir.Write("cert.pem", std::string(embedded::localhostCert()));
    keyFile = dir.Write("key.pem", std::string(embedded::localhostKey()));
    auto k = NewECKey();
    otherKeyFile = dir.Write("other.key", KeyPEM(k.get()));
    garbageFile = dir.Write("garbage.pem", "garbage\n");
    missingFile = dir.path() + "/missing.pem";
  }
  TempDir dir;
  std::string certFile, keyFile, otherKeyFile, garbageFile, missingFile;
};

TEST_F(MakeTLSConfigTest, DecisionOrder) {
  const std::string& selfCert = SelfSignedConfig().Certificates.at(0).CertPEM();
  struct Case {
    const char* what;
    TLSSettings settings;
    bool wantConfig;
    bool wantSelf;
  };
  const Case cases[] = {
      {"self wins over files that cannot be opened", {true, true, missingFile, missingFile}, true, true},
      {"self without ServeTLS", {false, true, "", ""}, true, true},
      {"no TLS ignores files", {false, false, missingFile, missingFile}, false, false},
      {"no TLS at all", {}, false, false},
      {"certificate files", {true, false, certFile, keyFile}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = c.settings.MakeTLSConfig();
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->has_value(), c.wantConfig);
    if (!c.wantConfig) continue;
    const TLSConfig& cfg = **r;
    ASSERT_EQ(cfg.Certificates.size(), 1u);
    EXPECT_EQ(cfg.RootCAs.has_value(), c.wantSelf);
    EXPECT_TRUE(cfg.NextProtos.empty());
    if (c.wantSelf) {
      EXPECT_EQ(cfg.Certificates[0].CertPEM(), selfCert);
    } else {
      EXPECT_EQ(cfg.Certificates[0].CertPEM(), embedded::localhostCert());
      EXPECT_TRUE(cfg.Certificates[0].Parse());
    }
  }
}

TEST_F(MakeTLSConfigTest, BadFilesWrapTheLoaderError) {
  struct Case {
    std::string cert, key;
    std::string want;
  };
  const Case cases[] = {
      {missingFile, keyFile, "LoadX509KeyPair: open " + missingFile + ": No such file or directory"},
      {certFile, missingFile, "LoadX509KeyPair: open " + missingFile + ": No such file or directory"},
      {"", "", "LoadX509KeyPair: open : No such file or directory"},
      {garbageFile, keyFile, "LoadX509KeyPair: tls: failed to find any PEM data in certificate input"},
      {certFile, garbageFile, "LoadX509KeyPair: tls: failed to find any PEM data in key input"},
      {keyFile, keyFile, "LoadX509KeyPair: tls: failed to find any PEM data in certificate input"},
      {certFile, certFile, "LoadX509KeyPair: tls: failed to find any PEM data in key input"},
      {certFile, otherKeyFile, "LoadX509KeyPair: tls: private key does not match public key"},
  };
  for (const auto& c : cases) {
    TLSSettings s{.ServeTLS = true, .TLSCertFile = c.cert, .TLSKeyFile = c.key};
    auto r = s.MakeTLSConfig();
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
    ASSERT_TRUE(r.error().Unwrap());  // the loader's error stays the cause
    EXPECT_EQ(r.error().Unwrap().Message(), c.want.substr(std::string("LoadX509KeyPair: ").size()));
  }
  auto r = TLSSettings{.ServeTLS = true, .TLSCertFile = missingFile, .TLSKeyFile = keyFile}.MakeTLSConfig();
  EXPECT_EQ(r.error().Code(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace crypto
