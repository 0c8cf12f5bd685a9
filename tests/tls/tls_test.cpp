// Version and cipher-suite names, contexts and handshakes over loopback.
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <set>

#include "test_util.h"
#include "tls/tls.h"

namespace crypto {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Checks the name tables against fixed values and against the suites OpenSSL and GnuTLS list, then
// runs real handshakes through plain asio::ssl streams, so that the contexts and SetServerName are
// what is being tested. Each handshake case derives a server and a client configuration from
// SelfSignedConfig, passes them to handshake() and inspects the Outcome it returns. The last tests
// load the built-in certificate into GnuTLS, expect bad configurations to be refused when the
// context is made, and check that changing a copied configuration leaves the original alone.
TEST(TLSVersionName, Table) {
  struct Case {
    uint16_t version;
    const char* name;
    const char* friendly;
  };
  // Zero gives an empty name, and a version without a name gives the same four lower-case hex
  // digits from both functions.
  const Case cases[] = {
      {0, "", ""},
      {0x0300, "SSL30", "SSL 3.0"},
      {0x0301, "TLS10", "TLS 1.0"},
      {0x0302, "TLS11", "TLS 1.1"},
      {0x0303, "TLS12", "TLS 1.2"},
      {0x0304, "TLS13", "TLS 1.3"},
      {0xfefd, "fefd", "fefd"},  // DTLS 1.2 is not ours
      {0x7f17, "7f17", "7f17"},
      {0x0001, "0001", "0001"},  // leading zeros kept
      {0xffff, "ffff", "ffff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TLSVersionName(c.version), c.name) << std::hex << c.version;
    EXPECT_EQ(TLSVersionFriendlyName(c.version), c.friendly) << std::hex << c.version;
  }
}

TEST(CipherSuiteName, KnownAndUnknown) {
  struct Case {
    uint16_t id;
    const char* name;
  };
  const Case cases[] = {
      {0x1301, "TLS_AES_128_GCM_SHA256"},
      {0x1302, "TLS_AES_256_GCM_SHA384"},
      {0x1303, "TLS_CHACHA20_POLY1305_SHA256"},
      {0x1305, "TLS_AES_128_CCM_8_SHA256"},
      {0xc02f, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"},
      {0xc02c, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384"},
      {0xcca8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {0x0005, "TLS_RSA_WITH_RC4_128_SHA"},
      {0xc012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA"},
      {0x009c, "TLS_RSA_WITH_AES_128_GCM_SHA256"},
      {0x0034, "TLS_DH_anon_WITH_AES_128_CBC_SHA"},
      {0x0000, "0x0000"},
      {0x5600, "0x5600"},  // the fallback signal is not a suite
      {0xfafa, "0xFAFA"},  // GREASE; upper-case hex like Go
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CipherSuiteName(c.id), c.name) << std::hex << c.id;
    // Only real names are looked up in reverse. The hex form is for display and does not parse
    // back to an id, as the check on 0xFAFA after the loop shows.
    if (std::string_view(c.name).substr(0, 2) != "0x") {
      EXPECT_EQ(CipherSuiteID(c.name), c.id) << c.name;
    }
  }
  EXPECT_FALSE(CipherSuiteID("0xFAFA"));
  EXPECT_FALSE(CipherSuiteID("TLS_NOT_A_SUITE"));
}

// Every suite either TLS library can negotiate must have a name.
TEST(CipherSuiteName, CoversOpenSSL) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_method()), SSL_CTX_free);
  ASSERT_TRUE(ctx);
  // COMPLEMENTOFALL adds the suites that ALL leaves out, such as those without encryption, and
  // security level 0 keeps weak ones from being filtered away, so the loop sees as much as this
  // OpenSSL build offers.
  ASSERT_EQ(SSL_CTX_set_cipher_list(ctx.get(), "ALL:COMPLEMENTOFALL:@SECLEVEL=0"), 1);
  STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(ctx.get());
  // A short list would let the loop pass while proving little.
  ASSERT_GT(sk_SSL_CIPHER_num(list), 100);
  for (int i = 0; i < sk_SSL_CIPHER_num(list); i++) {
    const SSL_CIPHER* c = sk_SSL_CIPHER_value(list, i);
    // The standard name OpenSSL knows is the IANA one.
    EXPECT_EQ(CipherSuiteName(CipherSuiteID(c)), SSL_CIPHER_standard_name(c)) << SSL_CIPHER_get_name(c);
  }
}

TEST(CipherSuiteName, CoversGnuTLS) {
  unsigned char id[2];
  std::set<uint16_t> seen;
  for (size_t i = 0;; i++) {
    const char* name = gnutls_cipher_suite_info(i, id, nullptr, nullptr, nullptr, nullptr);
    // GnuTLS has no count to ask for; a null name marks the end of its list.
    if (!name) break;
    // The id comes as two bytes, high byte first: 0x13 and 0x01 give 0x13 << 8 | 0x01 = 0x1301.
    uint16_t n = static_cast<uint16_t>(id[0] << 8 | id[1]);
    seen.insert(n);
    EXPECT_NE(CipherSuiteName(n).substr(0, 2), "0x") << name;
  }
  EXPECT_GT(seen.size(), 50u);
  EXPECT_TRUE(seen.count(0x1301));
}

// ---- handshakes over loopback

struct Outcome {
  boost::system::error_code client, server;
  long verifyResult = X509_V_OK;
  // These three keep their zero or empty values unless the client's handshake succeeds.
  uint16_t version = 0;
  uint16_t suite = 0;
  std::string alpn;
};

// One server (listening on `listen`) and one client handshake, both with
// contexts made from the configurations under test. The client connects
// under the configuration's ServerName, or connName when given. Contexts
// are dropped once the streams exist: connections must not depend on them.
Outcome handshake(const TLSConfig& serverConfig, const TLSConfig& clientConfig, const std::string& listen,
                  const char* connName = nullptr) {
  Outcome out;
  auto sr = NewServerContext(serverConfig);
  auto cr = NewClientContext(clientConfig);
  if (!sr || !cr) {
    ADD_FAILURE() << "context: " << sr.error().Message() << " / " << cr.error().Message();
    return out;
  }
  std::shared_ptr<asio::ssl::context> sctx = std::move(*sr), cctx = std::move(*cr);
  asio::io_context io;
  // Port 0 lets the system pick a free port, which the client reads back from local_endpoint().
  // The acceptor is listening before either coroutine starts, so the connect works whichever of
  // them runs first.
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address(listen), 0));
  auto server = [&]() -> asio::awaitable<void> {
    auto [ec, sock] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.server = ec;
      co_return;
    }
    asio::ssl::stream<tcp::socket> s(std::move(sock), *sctx);
    sctx.reset();
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
    out.server = hec;
  };
  auto client = [&]() -> asio::awaitable<void> {
    asio::ssl::stream<tcp::socket> s(io, *cctx);
    cctx.reset();
    // The name must be set before the handshake: it goes out in the ClientHello and is what the
    // server's certificate is checked against.
    if (auto err = SetServerName(s.native_handle(), connName ? connName : clientConfig.ServerName)) {
      ADD_FAILURE() << err.Message();
      co_return;
    }
    auto [ec] = co_await s.next_layer().async_connect(acceptor.local_endpoint(), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      out.client = ec;
      co_return;
    }
    auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
    out.client = hec;
    SSL* ssl = s.native_handle();
    // Read even when the handshake failed, because the error code only says that it did, while
    // this tells a wrong name from an unknown root.
    out.verifyResult = SSL_get_verify_result(ssl);
    if (!hec) {
      out.version = static_cast<uint16_t>(SSL_version(ssl));
      out.suite = CipherSuiteID(SSL_get_current_cipher(ssl));
      const unsigned char* p = nullptr;
      unsigned len = 0;
      // OpenSSL returns the protocol as a pointer and a length with no terminator; a length of 0
      // means none was agreed.
      SSL_get0_alpn_selected(ssl, &p, &len);
      out.alpn.assign(reinterpret_cast<const char*>(p), len);
    }
  };
  asio::co_spawn(io, server(), asio::detached);
  asio::co_spawn(io, client(), asio::detached);
  // Returns as soon as both coroutines have ended; the limit only stops a stuck handshake from
  // hanging the suite.
  io.run_for(std::chrono::seconds(20));
  return out;
}

// Returns its own copy of the built-in configuration, so a test can change any field without
// affecting later tests.
TLSConfig selfClient(std::string serverName) {
  TLSConfig c = SelfSignedConfig();  // a copy
  c.ServerName = std::move(serverName);
  return c;
}

TEST(SelfSignedHandshake, VerifiesUnderItsNamesOnly) {
  struct Case {
    const char* listen;
    const char* serverName;
    long verify;  // X509_V_OK when the handshake must succeed
  };
  const Case cases[] = {
      {"127.0.0.1", "localhost", X509_V_OK},
      {"127.0.0.1", "localhost.", X509_V_OK},
      {"127.0.0.1", "127.0.0.1", X509_V_OK},
      {"::1", "::1", X509_V_OK},
      {"::1", "localhost", X509_V_OK},
      {"127.0.0.1", "example.com", X509_V_ERR_HOSTNAME_MISMATCH},
      {"::1", "www.localhost", X509_V_ERR_HOSTNAME_MISMATCH},
      {"127.0.0.1", "127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH},
      {"127.0.0.1", "::2", X509_V_ERR_IP_ADDRESS_MISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " as " + c.serverName);
    Outcome o = handshake(SelfSignedConfig(), selfClient(c.serverName), c.listen);
    EXPECT_EQ(o.verifyResult, c.verify) << X509_verify_cert_error_string(o.verifyResult);
    if (c.verify == X509_V_OK) {
      EXPECT_FALSE(o.client) << o.client.message();
      EXPECT_FALSE(o.server) << o.server.message();
      EXPECT_EQ(o.version, VersionTLS13);
    } else {
      EXPECT_TRUE(o.client);
      // The server fails too, since the client gives up before sending the Finished message the
      // server is waiting for.
      EXPECT_TRUE(o.server);
    }
  }
}

// One context serves connections to several names; each is checked.
TEST(SelfSignedHandshake, NamePerConnection) {
  TLSConfig client = selfClient("localhost");
  // The configuration says localhost, which would pass; the failure shows that the connection's
  // own name is the one checked.
  Outcome o = handshake(SelfSignedConfig(), client, "127.0.0.1", "example.com");
  EXPECT_TRUE(o.client);
  EXPECT_EQ(o.verifyResult, X509_V_ERR_HOSTNAME_MISMATCH);
  o = handshake(SelfSignedConfig(), client, "127.0.0.1", "127.0.0.2");
  EXPECT_EQ(o.verifyResult, X509_V_ERR_IP_ADDRESS_MISMATCH);
  // The reverse case: the configured name would fail, but the connection's name ::1 replaces it
  // and the handshake succeeds.
  client.ServerName = "example.com";
  o = handshake(SelfSignedConfig(), client, "::1", "::1");
  EXPECT_FALSE(o.client) << o.client.message();
}

TEST(SelfSignedHandshake, NeedsOurRoot) {
  TLSConfig client = selfClient("localhost");
  // The system's roots do not include the built-in one, so the chain ends at an issuer that cannot
  // be found.
  client.RootCAs = CertPool::System();
  Outcome o = handshake(SelfSignedConfig(), client, "127.0.0.1");
  EXPECT_TRUE(o.client);
  EXPECT_EQ(o.verifyResult, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);

  // Same roots as before, so the only thing that can turn the failure into success is skipping
  // verification.
  client.InsecureSkipVerify = true;
  o = handshake(SelfSignedConfig(), client, "127.0.0.1");
  EXPECT_FALSE(o.client) << o.client.message();
}

TEST(SelfSignedHandshake, CipherSuitesAndVersions) {
  struct Case {
    std::vector<uint16_t> suites;
    uint16_t maxVersion;
    uint16_t wantSuite;
    uint16_t wantVersion;
  };
  // The client offers a single suite and the server is left unrestricted, so the agreed suite must
  // be that one. The first three exist only in TLS 1.2 and need the version capped; a maxVersion
  // of 0 sets no cap, and the 0x13xx suites then go with TLS 1.3.
  const Case cases[] = {
      {{0xc02f}, VersionTLS12, 0xc02f, VersionTLS12},
      {{0xcca8}, VersionTLS12, 0xcca8, VersionTLS12},
      {{0xc027}, VersionTLS12, 0xc027, VersionTLS12},
      {{0x1302}, 0, 0x1302, VersionTLS13},
      {{0x1303}, 0, 0x1303, VersionTLS13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(CipherSuiteName(c.wantSuite));
    TLSConfig client = selfClient("localhost");
    client.CipherSuites = c.suites;
    client.MaxVersion = c.maxVersion;
    Outcome o = handshake(SelfSignedConfig(), client, "127.0.0.1");
    ASSERT_FALSE(o.client) << o.client.message();
    EXPECT_EQ(o.suite, c.wantSuite) << CipherSuiteName(o.suite);
    EXPECT_EQ(o.version, c.wantVersion);
  }
}

TEST(SelfSignedHandshake, VersionBoundsMustOverlap) {
  TLSConfig server = SelfSignedConfig();
  server.MinVersion = VersionTLS13;
  TLSConfig client = selfClient("localhost");
  client.MaxVersion = VersionTLS12;
  // Each configuration is valid alone, so both contexts are made and the conflict, 1.3 at least
  // against 1.2 at most, only shows up in the handshake.
  Outcome o = handshake(server, client, "127.0.0.1");
  EXPECT_TRUE(o.client);
  EXPECT_TRUE(o.server);

  // Now the client's own bounds contradict each other, which is caught when the context is made,
  // before any connection.
  client.MinVersion = VersionTLS13;
  auto ctx = NewClientContext(client);
  ASSERT_FALSE(ctx);
  EXPECT_NE(ctx.error().Message().find("minimum version TLS 1.3 is above maximum version TLS 1.2"),
            std::string::npos);
}

TEST(SelfSignedHandshake, ALPN) {
  struct Case {
    std::vector<std::string> server, client;
    bool ok;
    const char* want;
  };
  // With no protocol in common the handshake fails, as with h3 against foo. It goes ahead without
  // a protocol when either side lists none, and in the one pairing of an h2 server with an
  // http/1.1 client.
  const Case cases[] = {
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, true, "h2"},  // the server's preference
      {{"http/1.1"}, {"h2", "http/1.1"}, true, "http/1.1"},
      {{"h2"}, {"http/1.1"}, true, ""},  // an HTTP/1.1 client still reaches an h2 server
      {{}, {"h2"}, true, ""},
      {{"h2"}, {}, true, ""},
      {{"h3"}, {"foo"}, false, ""},
  };
  for (const auto& c : cases) {
    TLSConfig server = SelfSignedConfig();
    server.NextProtos = c.server;
    TLSConfig client = selfClient("localhost");
    client.NextProtos = c.client;
    Outcome o = handshake(server, client, "127.0.0.1");
    // The error code is false on success, so !o.client reads as "the handshake succeeded".
    EXPECT_EQ(!o.client, c.ok) << o.client.message();
    EXPECT_EQ(o.alpn, c.want);
  }
}

// The QUIC side loads the same material into GnuTLS.
TEST(BuiltinMaterial, LoadsIntoGnuTLS) {
  const TLSConfig& c = SelfSignedConfig();
  const std::string& cert = c.Certificates.at(0).CertPEM();
  const std::string& key = c.Certificates.at(0).KeyPEM();
  gnutls_certificate_credentials_t cred;
  ASSERT_EQ(gnutls_certificate_allocate_credentials(&cred), 0);
  // gnutls_datum_t has no const form, hence the casts; GnuTLS only reads these bytes. The datums
  // point into strings owned by the shared configuration, which outlives them.
  gnutls_datum_t certDatum{reinterpret_cast<unsigned char*>(const_cast<char*>(cert.data())),
                           static_cast<unsigned>(cert.size())};
  gnutls_datum_t keyDatum{reinterpret_cast<unsigned char*>(const_cast<char*>(key.data())),
                          static_cast<unsigned>(key.size())};
  EXPECT_GE(gnutls_certificate_set_x509_key_mem2(cred, &certDatum, &keyDatum, GNUTLS_X509_FMT_PEM, nullptr, 0), 0);
  const std::string& root = c.RootCAs->PEMs().at(0);
  gnutls_datum_t rootDatum{reinterpret_cast<unsigned char*>(const_cast<char*>(root.data())),
                           static_cast<unsigned>(root.size())};
  // The return value is the number of certificates loaded, so 1 means the root was parsed and
  // added.
  EXPECT_EQ(gnutls_certificate_set_x509_trust_mem(cred, &rootDatum, GNUTLS_X509_FMT_PEM), 1);

  gnutls_x509_crt_t crt;
  ASSERT_EQ(gnutls_x509_crt_init(&crt), 0);
  ASSERT_EQ(gnutls_x509_crt_import(crt, &certDatum, GNUTLS_X509_FMT_PEM), 0);
  // Starts with every bit set, so the final check for 0 passes only if the verification wrote its
  // verdict here.
  unsigned status = ~0u;
  // A size of 0 tells GnuTLS that the host name is null-terminated.
  gnutls_typed_vdata_st host{GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(const_cast<char*>("localhost")),
                             0};
  gnutls_x509_trust_list_t list;
  ASSERT_EQ(gnutls_x509_trust_list_init(&list, 0), 0);
  ASSERT_EQ(gnutls_x509_trust_list_add_trust_mem(list, &rootDatum, nullptr, GNUTLS_X509_FMT_PEM, 0, 0), 1);
  // A return of 0 only says that the verification ran; whether the chain and the host name were
  // accepted is in status.
  EXPECT_EQ(gnutls_x509_trust_list_verify_crt2(list, &crt, 1, &host, 1, 0, &status, nullptr), 0);
  EXPECT_EQ(status, 0u);
  // The 1 also frees the root held by the list. crt was never added to it and is released
  // separately.
  gnutls_x509_trust_list_deinit(list, 1);
  gnutls_x509_crt_deinit(crt);
  gnutls_certificate_free_credentials(cred);
}

TEST(Contexts, RejectBadConfigurations) {
  TLSConfig empty;
  // A server cannot run without a certificate, so an empty configuration is refused here rather
  // than at the first connection.
  auto s = NewServerContext(empty);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "tls: neither Certificates, GetCertificate, nor GetConfigForClient set in Config");

  auto c = NewClientContext(empty);  // verification without a name to check
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(),
            "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");

  TLSConfig noSuite = selfClient("localhost");
  // An id with no known suite behind it. When nothing in the list is usable the context is
  // refused, instead of quietly falling back to the default suites.
  noSuite.CipherSuites = {0xfafa};
  auto n = NewClientContext(noSuite);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().Message(), "tls: no supported cipher suite among 0xFAFA");

  TLSConfig badProto = selfClient("localhost");
  // ALPN does not allow empty protocol names.
  badProto.NextProtos = {""};
  EXPECT_FALSE(NewClientContext(badProto));
}

TEST(TLSConfig, CopyIsIndependent) {
  const TLSConfig& shared = SelfSignedConfig();
  TLSConfig copy = shared;
  copy.NextProtos.push_back("h2");
  copy.ServerName = "x";
  ASSERT_TRUE(copy.RootCAs);
  // Goes through the pool itself, not just the field holding it: if the copy shared its pool with
  // the original, the original would end up with two PEMs and the last check would fail.
  copy.RootCAs->AddDeferredPEM(std::string(embedded::localhostCert()));
  copy.Certificates.clear();
  EXPECT_TRUE(shared.NextProtos.empty());
  EXPECT_TRUE(shared.ServerName.empty());
  ASSERT_EQ(shared.Certificates.size(), 1u);
  EXPECT_EQ(shared.RootCAs->PEMs().size(), 1u);
}

}  // namespace
}  // namespace crypto
