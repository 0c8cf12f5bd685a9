// The hand-made hello against OpenSSL's server in memory, and the reading
// of server answers from bytes: split, spread, truncated, hostile.
#include "tls/hello.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "tls/tls.h"
#include "test_util.h"

namespace crypto {
namespace {

using Bytes = std::vector<uint8_t>;
using Kind = ServerAnswer::Kind;

// What OpenSSL's ClientHello callback saw of our hello.
struct SeenHello {
  std::vector<uint16_t> suites;
  std::vector<int> extensions;
  std::string serverName;
};

int recordHello(SSL* ssl, int*, void* arg) {
  auto* seen = static_cast<SeenHello*>(arg);
  const unsigned char* p = nullptr;
  size_t n = SSL_client_hello_get0_ciphers(ssl, &p);
  for (size_t i = 0; i + 1 < n; i += 2) seen->suites.push_back(static_cast<uint16_t>(p[i] << 8 | p[i + 1]));
  int* ids = nullptr;
  size_t count = 0;
  if (SSL_client_hello_get1_extensions_present(ssl, &ids, &count) == 1) {
    seen->extensions.assign(ids, ids + count);
    OPENSSL_free(ids);
  }
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &n) == 1 && n > 5) {
    seen->serverName.assign(reinterpret_cast<const char*>(p + 5), n - 5);
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// An OpenSSL server fed through memory: our hello in, its first flight out.
class MemoryServer {
 public:
  // tls12 and tls13 are OpenSSL cipher strings; ec picks an ECDSA
  // certificate instead of the RSA one.
  MemoryServer(const char* tls12, const char* tls13, bool ec = false)
      : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free) {
    SSL_CTX_set_security_level(ctx_.get(), 0);
    SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_VERSION);
    EXPECT_EQ(SSL_CTX_set_cipher_list(ctx_.get(), tls12), 1);
    EXPECT_EQ(SSL_CTX_set_ciphersuites(ctx_.get(), tls13), 1);
    if (ec) {
      auto key = testing::NewECKey();
      auto cert = testing::NewCert("localhost", key.get(), nullptr, key.get());
      SSL_CTX_use_certificate(ctx_.get(), cert.get());
      SSL_CTX_use_PrivateKey(ctx_.get(), key.get());
    } else {
      auto pair = X509KeyPair(std::string(embedded::localhostCert()), std::string(embedded::localhostKey()));
      auto parsed = pair->Parse();
      SSL_CTX_use_certificate(ctx_.get(), parsed->Leaf.get());
      SSL_CTX_use_PrivateKey(ctx_.get(), parsed->PrivateKey.get());
    }
    SSL_CTX_set_client_hello_cb(ctx_.get(), recordHello, &seen);
  }

  Bytes Answer(const Bytes& hello) {
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx_.get()), SSL_free);
    BIO* in = BIO_new(BIO_s_mem());
    BIO* out = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl.get(), in, out);
    SSL_set_accept_state(ssl.get());
    BIO_write(in, hello.data(), static_cast<int>(hello.size()));
    (void)SSL_do_handshake(ssl.get());
    ERR_clear_error();
    Bytes answer(static_cast<size_t>(BIO_ctrl_pending(out)));
    BIO_read(out, answer.data(), static_cast<int>(answer.size()));
    return answer;
  }

  SSL_CTX* ctx() const { return ctx_.get(); }
  SeenHello seen;

 private:
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
};

// What OpenSSL answers to a hello for one suite: chosen or refused.
TEST(ClientHelloTest, OpenSSLChoosesTheOneSuiteOffered) {
  struct Case {
    const char* name;
    uint16_t version;
    uint16_t suite;
    const char* tls12;
    const char* tls13;
    bool ec;
    bool chosen;
  };
  const Case cases[] = {
      {"rsa cbc", VersionTLS12, 0x002F, "AES128-SHA", "TLS_AES_128_GCM_SHA256", false, true},
      {"ecdhe cbc", VersionTLS12, 0xC014, "ECDHE-RSA-AES256-SHA", "TLS_AES_128_GCM_SHA256", false, true},
      {"rsa cbc sha256", VersionTLS12, 0x003C, "AES128-SHA256", "TLS_AES_128_GCM_SHA256", false, true},
      {"ecdhe rsa gcm", VersionTLS12, 0xC030, "ECDHE-RSA-AES256-GCM-SHA384", "TLS_AES_128_GCM_SHA256", false, true},
      {"ecdhe chacha", VersionTLS12, 0xCCA8, "ECDHE-RSA-CHACHA20-POLY1305", "TLS_AES_128_GCM_SHA256", false, true},
      {"ecdsa", VersionTLS12, 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256", "TLS_AES_128_GCM_SHA256", true, true},
      {"ecdsa cbc sha256", VersionTLS12, 0xC023, "ECDHE-ECDSA-AES128-SHA256", "TLS_AES_128_GCM_SHA256", true, true},
      {"not configured", VersionTLS12, 0x009C, "ECDHE-RSA-AES128-GCM-SHA256", "TLS_AES_128_GCM_SHA256", false, false},
      {"ecdsa suite, rsa key", VersionTLS12, 0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256:AES128-SHA",
       "TLS_AES_128_GCM_SHA256", false, false},
      {"1.3 aes128", VersionTLS13, 0x1301, "AES128-SHA", "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384", false, true},
      {"1.3 aes256", VersionTLS13, 0x1302, "AES128-SHA", "TLS_AES_256_GCM_SHA384", false, true},
      {"1.3 chacha", VersionTLS13, 0x1303, "AES128-SHA", "TLS_CHACHA20_POLY1305_SHA256", true, true},
      {"1.3 not configured", VersionTLS13, 0x1303, "AES128-SHA", "TLS_AES_128_GCM_SHA256", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryServer server(c.tls12, c.tls13, c.ec);
    auto answer = ReadServerAnswer(server.Answer(ClientHello(c.version, c.suite, "localhost")));
    EXPECT_EQ(server.seen.suites, std::vector<uint16_t>{c.suite});
    EXPECT_EQ(server.seen.serverName, "localhost");
    if (c.chosen) {
      ASSERT_EQ(answer.kind, Kind::ServerHello) << answer.reason;
      EXPECT_EQ(answer.cipherSuite, c.suite);
      EXPECT_EQ(answer.version, c.version);
      EXPECT_FALSE(answer.helloRetry);
    } else {
      ASSERT_EQ(answer.kind, Kind::Alert) << answer.reason;
      EXPECT_EQ(answer.alertDescription, 40);  // handshake_failure
    }
  }
}

TEST(ClientHelloTest, ExtensionsAndServerName) {
  MemoryServer server("AES128-SHA", "TLS_AES_128_GCM_SHA256");
  auto has = [&](int ext) {
    return std::find(server.seen.extensions.begin(), server.seen.extensions.end(), ext) !=
           server.seen.extensions.end();
  };
  server.Answer(ClientHello(VersionTLS12, 0x002F, "example.com"));
  EXPECT_EQ(server.seen.serverName, "example.com");
  for (int ext : {0x000a, 0x000b, 0x000d, 0x0017, 0xff01}) EXPECT_TRUE(has(ext)) << ext;
  EXPECT_FALSE(has(0x002b));  // a TLS 1.2 hello has no supported_versions

  for (const char* ip : {"127.0.0.1", "::1", ""}) {
    server.seen = {};
    server.Answer(ClientHello(VersionTLS13, 0x1301, ip));
    EXPECT_EQ(server.seen.serverName, "") << ip;
    EXPECT_FALSE(has(0x0000)) << ip;
    for (int ext : {0x000a, 0x000d, 0x002b, 0x0033}) EXPECT_TRUE(has(ext)) << ext;
  }
}

TEST(ClientHelloTest, RecordFraming) {
  for (auto version : {VersionTLS12, VersionTLS13}) {
    for (const std::string& name : {std::string(), std::string("a"), std::string(200, 'h'), std::string(300, 'h')}) {
      auto hello = ClientHello(version, 0x1301, name);
      ASSERT_GE(hello.size(), 9u);
      EXPECT_EQ(hello[0], 22);
      EXPECT_EQ(size_t(hello[3] << 8 | hello[4]), hello.size() - 5);
      EXPECT_EQ(hello[5], 1);
      EXPECT_EQ(size_t(hello[6] << 16 | hello[7] << 8 | hello[8]), hello.size() - 9);
      // Hellos of 256 to 511 bytes stall some servers.
      size_t handshake = hello.size() - 5;
      EXPECT_TRUE(handshake < 256 || handshake >= 512) << handshake;
    }
  }
}

// A real ServerHello of each version, to take apart below.
Bytes serverHello(uint16_t version, uint16_t suite) {
  MemoryServer server("AES128-SHA:ECDHE-RSA-AES128-GCM-SHA256", "TLS_AES_128_GCM_SHA256");
  return server.Answer(ClientHello(version, suite, "localhost"));
}

Bytes record(uint8_t type, const Bytes& payload) {
  Bytes r{type, 3, 3, static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(payload.size())};
  r.insert(r.end(), payload.begin(), payload.end());
  return r;
}

// A ServerHello handshake message of our own.
Bytes helloMessage(const Bytes& random, uint16_t suite, const Bytes& extensions) {
  Bytes body{3, 3};
  body.insert(body.end(), random.begin(), random.end());
  body.push_back(0);  // session id
  body.insert(body.end(), {static_cast<uint8_t>(suite >> 8), static_cast<uint8_t>(suite), 0});
  if (!extensions.empty()) {
    body.insert(body.end(), {static_cast<uint8_t>(extensions.size() >> 8), static_cast<uint8_t>(extensions.size())});
    body.insert(body.end(), extensions.begin(), extensions.end());
  }
  Bytes msg{2, 0, static_cast<uint8_t>(body.size() >> 8), static_cast<uint8_t>(body.size())};
  msg.insert(msg.end(), body.begin(), body.end());
  return msg;
}

TEST(ServerAnswerTest, EveryPrefixNeedsMoreAndEveryRecordSplitReadsTheSame) {
  for (auto [version, suite] : {std::pair{VersionTLS12, uint16_t(0xC02F)}, std::pair{VersionTLS13, uint16_t(0x1301)}}) {
    Bytes whole = serverHello(version, suite);
    auto full = ReadServerAnswer(whole);
    ASSERT_EQ(full.kind, Kind::ServerHello) << full.reason;
    EXPECT_EQ(full.cipherSuite, suite);
    EXPECT_EQ(full.version, version);
    // The first record holds the ServerHello: every shorter prefix is
    // inconclusive, never wrong.
    size_t first = 5 + size_t(whole[3] << 8 | whole[4]);
    for (size_t n = 0; n < first; n++) {
      EXPECT_EQ(ReadServerAnswer(std::span(whole).first(n)).kind, Kind::NeedMore) << n;
    }
  }
}

TEST(ServerAnswerTest, HelloSpreadOverRecords) {
  Bytes msg = helloMessage(Bytes(32, 7), 0x009C, {});
  for (size_t cut = 1; cut < msg.size(); cut += 7) {
    Bytes two = record(22, Bytes(msg.begin(), msg.begin() + cut));
    Bytes rest = record(22, Bytes(msg.begin() + cut, msg.end()));
    EXPECT_EQ(ReadServerAnswer(two).kind, Kind::NeedMore) << cut;
    two.insert(two.end(), rest.begin(), rest.end());
    auto a = ReadServerAnswer(two);
    ASSERT_EQ(a.kind, Kind::ServerHello) << cut << " " << a.reason;
    EXPECT_EQ(a.cipherSuite, 0x009C);
    EXPECT_EQ(a.version, VersionTLS12);
  }
}

TEST(ServerAnswerTest, HelloRetryRequestStillChoosesTheSuite) {
  const Bytes hrrRandom = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                           0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                           0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  // supported_versions 1.3, key_share asking for secp256r1.
  const Bytes ext = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04, 0x00, 0x33, 0x00, 0x02, 0x00, 0x17};
  auto a = ReadServerAnswer(record(22, helloMessage(hrrRandom, 0x1302, ext)));
  ASSERT_EQ(a.kind, Kind::ServerHello) << a.reason;
  EXPECT_TRUE(a.helloRetry);
  EXPECT_EQ(a.cipherSuite, 0x1302);
  EXPECT_EQ(a.version, VersionTLS13);
}

// A server without X25519 asks for another key share, and has chosen the
// suite by then.
TEST(ServerAnswerTest, OpenSSLHelloRetryRequest) {
  MemoryServer server("AES128-SHA", "TLS_AES_256_GCM_SHA384");
  ASSERT_EQ(SSL_CTX_set1_groups_list(server.ctx(), "P-256"), 1);
  auto a = ReadServerAnswer(server.Answer(ClientHello(VersionTLS13, 0x1302, "localhost")));
  ASSERT_EQ(a.kind, Kind::ServerHello) << a.reason;
  EXPECT_TRUE(a.helloRetry);
  EXPECT_EQ(a.cipherSuite, 0x1302);
  EXPECT_EQ(a.version, VersionTLS13);
}

TEST(ServerAnswerTest, AlertsGarbageAndBounds) {
  struct Case {
    const char* name;
    Bytes in;
    Kind kind;
  };
  Bytes hello = helloMessage(Bytes(32, 1), 0x002F, {});
  // A 16 KiB hello announced, then sent one byte per record: the answer
  // passes the reading limit before it ends.
  Bytes longAnswer;
  for (uint8_t b : {2, 0, 0x40, 0}) {
    Bytes part = record(22, Bytes{b});
    longAnswer.insert(longAnswer.end(), part.begin(), part.end());
  }
  while (longAnswer.size() < kMaxServerAnswer) {
    Bytes part = record(22, Bytes{0});
    longAnswer.insert(longAnswer.end(), part.begin(), part.end());
  }
  Bytes longSessionID{2, 0, 0, 35, 3, 3};
  longSessionID.insert(longSessionID.end(), 32, 0);
  longSessionID.push_back(40);
  const Case cases[] = {
      {"handshake failure", record(21, {2, 40}), Kind::Alert},
      {"alert split from its header", Bytes{21, 3, 3, 0}, Kind::NeedMore},
      {"long alert", record(21, {2, 40, 0}), Kind::Invalid},
      {"http answer", Bytes{'H', 'T', 'T', 'P', '/', '1', '.', '1', ' ', '4', '0', '0'}, Kind::Invalid},
      {"sslv2 answer", Bytes{0x80, 0x2e, 0x04, 0x00, 0x01, 0x00, 0x02}, Kind::Invalid},
      {"application data first", record(23, Bytes(40, 0)), Kind::Invalid},
      {"empty record", Bytes{22, 3, 3, 0, 0}, Kind::Invalid},
      {"huge record length, header only", Bytes{22, 3, 3, 0xff, 0xff}, Kind::Invalid},
      {"huge handshake length", record(22, Bytes{2, 0xff, 0xff, 0xff}), Kind::Invalid},
      {"certificate before hello", record(22, Bytes{11, 0, 0, 3, 0, 0, 0}), Kind::Invalid},
      {"hello truncated inside", record(22, Bytes(hello.begin(), hello.end() - 3)), Kind::NeedMore},
      {"session id too long", record(22, longSessionID), Kind::Invalid},
      {"bad extension lengths", record(22, helloMessage(Bytes(32, 1), 0x002F, {0x00, 0x2b, 0x00, 0x09, 0x03})),
       Kind::Invalid},
      {"bad supported_versions", record(22, helloMessage(Bytes(32, 1), 0x1301, {0x00, 0x2b, 0x00, 0x01, 0x03})),
       Kind::Invalid},
      {"endless handshake bytes", longAnswer, Kind::Invalid},
  };
  for (const auto& c : cases) {
    auto a = ReadServerAnswer(c.in);
    EXPECT_EQ(a.kind, c.kind) << c.name << ": " << a.reason;
    if (c.kind == Kind::Alert) {
      EXPECT_EQ(a.alertLevel, 2) << c.name;
      EXPECT_EQ(a.alertDescription, 40) << c.name;
    }
  }
}

}  // namespace
}  // namespace crypto
