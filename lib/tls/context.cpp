// OpenSSL contexts (through asio::ssl) built from a TLSConfig.
#include <arpa/inet.h>

#include <boost/asio/ssl.hpp>
#include <openssl/err.h>

#include "tls/internal.h"
#include "tls/tls.h"

namespace crypto {

namespace asio = boost::asio;

namespace {

using ContextPtr = std::shared_ptr<asio::ssl::context>;

// asio reports a failed SSL_CTX creation by throwing; catching it here lets both builders return
// the failure as a Result like their other errors.
base::Result<ContextPtr> newContext(asio::ssl::context::method m) {
  try {
    return std::make_shared<asio::ssl::context>(m);
  } catch (const std::exception& e) {
    return base::Errorf("tls: can't create a context: %s", e.what());
  }
}

// The server's ALPN list lives in the SSL_CTX itself, so that it lasts as
// long as any connection made from it, whoever frees the context first.
void freeProtos(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::vector<std::string>*>(ptr);
}

// The function-local static registers the slot once per process, on first use, and safely under
// concurrent calls. Registering freeProtos with it makes OpenSSL delete the stored list when the
// SSL_CTX is freed; a context without a list passes null, which delete accepts.
int protosIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeProtos);
  return index;
}

// Decides whether a name is matched against a certificate's IP entries or its DNS names. The
// 16-byte buffer fits the larger IPv6 form, and its content is not used.
bool isIPAddress(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// Certificates and SNI carry names without the root dot, so "example.com." becomes "example.com".
// Only one dot goes: "a.." becomes "a.".
std::string stripTrailingDot(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

base::Error setVersions(SSL_CTX* ctx, const TLSConfig& c) {
  // Zero means unset, and the defaults apply before the comparison. A MaxVersion of TLS 1.1 with
  // no MinVersion therefore gives 1.2 above 1.1 and is an error, not a silently lowered minimum.
  uint16_t min = c.MinVersion ? c.MinVersion : VersionTLS12;
  uint16_t max = c.MaxVersion ? c.MaxVersion : VersionTLS13;
  if (min > max) {
    return base::Errorf("tls: minimum version %s is above maximum version %s",
                        TLSVersionFriendlyName(min).c_str(), TLSVersionFriendlyName(max).c_str());
  }
  // OpenSSL's default security level refuses the SHA-1 signatures of
  // TLS 1.0 and 1.1; asking for those versions means accepting them.
  if (min < VersionTLS12) SSL_CTX_set_security_level(ctx, 0);
  // The message is built from the bounds alone, so the queue is cleared; a leftover entry could
  // otherwise be taken for the cause of a later, unrelated failure.
  if (SSL_CTX_set_min_proto_version(ctx, min) != 1 || SSL_CTX_set_max_proto_version(ctx, max) != 1) {
    ERR_clear_error();
    return base::Errorf("tls: unsupported version bounds %s to %s", TLSVersionFriendlyName(min).c_str(),
                        TLSVersionFriendlyName(max).c_str());
  }
  return {};
}

// TLS 1.3 suites and older ones are two separate lists in OpenSSL; a kind
// the configuration does not name keeps its defaults.
base::Error setCipherSuites(SSL_CTX* ctx, const std::vector<uint16_t>& ids) {
  if (ids.empty()) return {};
  std::string tls13, tls12;
  std::vector<uint16_t> olderIDs;
  for (uint16_t id : ids) {
    // The high byte tells the kinds apart: 0x1301 gives 0x13 and goes to the TLS 1.3 list, while
    // 0xc02f gives 0xc0 and goes to the older one.
    if ((id >> 8) == 0x13) {
      if (!tls13.empty()) tls13 += ':';
      tls13 += CipherSuiteName(id);
    } else {
      olderIDs.push_back(id);
    }
  }
  if (!olderIDs.empty()) {
    // SSL_CIPHER_find knows every suite of the library, enabled or not.
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx), SSL_free);
    if (!ssl) return base::Errorf("tls: %s", internal::openSSLError().c_str());
    // The lookup wants the id as two big-endian bytes, 0xc02f as c0 2f. It yields OpenSSL's own
    // name, which the older cipher list expects. Ids the library doesn't know are skipped, and the
    // order of the rest is kept.
    for (uint16_t id : olderIDs) {
      const unsigned char bytes[2] = {static_cast<unsigned char>(id >> 8), static_cast<unsigned char>(id)};
      if (const SSL_CIPHER* c = SSL_CIPHER_find(ssl.get(), bytes)) {
        if (!tls12.empty()) tls12 += ':';
        tls12 += SSL_CIPHER_get_name(c);
      }
    }
    ERR_clear_error();
    // Unknown ids are an error only when none of the older ones was found. An empty list must not
    // reach OpenSSL as if the caller had asked for nothing.
    if (tls12.empty()) {
      return base::Errorf("tls: no supported cipher suite among %s%s", CipherSuiteName(olderIDs[0]).c_str(),
                          olderIDs.size() > 1 ? " and others" : "");
    }
    if (SSL_CTX_set_cipher_list(ctx, tls12.c_str()) != 1) {
      return base::Errorf("tls: can't use cipher suites %s: %s", tls12.c_str(), internal::openSSLError().c_str());
    }
  }
  if (!tls13.empty() && SSL_CTX_set_ciphersuites(ctx, tls13.c_str()) != 1) {
    return base::Errorf("tls: can't use cipher suites %s: %s", tls13.c_str(), internal::openSSLError().c_str());
  }
  return {};
}

// ALPN stores each name behind a one-byte length, hence 1 to 255 bytes. selectALPN and alpnWire
// rely on this check having passed.
base::Error checkProtos(const std::vector<std::string>& protos) {
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) return base::Errorf("tls: invalid NextProtos value %s", p.c_str());
  }
  return {};
}

// Builds the list OpenSSL sends: {"h2", "http/1.1"} becomes 2, h2, 8, http/1.1, which is 3 + 9 =
// 12 bytes. The cast of the size loses nothing because checkProtos ran first.
std::vector<unsigned char> alpnWire(const std::vector<std::string>& protos) {
  std::vector<unsigned char> wire;
  for (const auto& p : protos) {
    wire.push_back(static_cast<unsigned char>(p.size()));
    wire.insert(wire.end(), p.begin(), p.end());
  }
  return wire;
}

// The server picks by its own order of preference. When there is no common
// protocol the handshake fails, except that an "http/1.1" client may talk
// to an "h2" server as if no protocol had been offered.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  const auto& ours = *static_cast<const std::vector<std::string>*>(arg);
  bool http11Fallback = false;
  // Our list is the outer loop, so our order decides: with {"h2", "http/1.1"} here, a client
  // sending "http/1.1" before "h2" still gets h2.
  for (const auto& s : ours) {
    for (unsigned int i = 0; i < inlen;) {
      unsigned int n = in[i];
      // A length byte that points past the end of the client's list ends the handshake before
      // anything is read beyond the buffer.
      if (i + 1 + n > inlen) return SSL_TLSEXT_ERR_ALERT_FATAL;
      std::string_view c(reinterpret_cast<const char*>(in + i + 1), n);
      if (c == s) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      // Only noted, not returned, because a later protocol of ours may still match exactly.
      if (s == "h2" && c == "http/1.1") http11Fallback = true;
      i += 1 + n;
    }
  }
  return http11Fallback ? SSL_TLSEXT_ERR_NOACK : SSL_TLSEXT_ERR_ALERT_FATAL;
}

// Steps shared by both sides. Renegotiation is turned off, and NextProtos is checked here so that
// callers can encode or store the list afterwards.
base::Error setCommon(SSL_CTX* ctx, const TLSConfig& c) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  if (auto err = setVersions(ctx, c)) return err;
  if (auto err = setCipherSuites(ctx, c.CipherSuites)) return err;
  return checkProtos(c.NextProtos);
}

}  // namespace

base::Result<ContextPtr> NewServerContext(const TLSConfig& config) {
  if (config.Certificates.empty()) {
    return base::NewError("tls: neither Certificates, GetCertificate, nor GetConfigForClient set in Config");
  }
  // Only the first certificate is used. Parsing it before creating the context lets a bad pair
  // fail early.
  auto pair = config.Certificates.front().Parse();
  if (!pair) return pair.error();
  auto context = newContext(asio::ssl::context::tls_server);
  if (!context) return context.error();
  SSL_CTX* ctx = (*context)->native_handle();
  if (auto err = setCommon(ctx, config)) return err;

  if (SSL_CTX_use_certificate(ctx, pair->Leaf.get()) != 1) {
    return base::Errorf("tls: can't use certificate: %s", internal::openSSLError().c_str());
  }
  // The leaf must already be set, since OpenSSL attaches chain certificates to the current
  // certificate. add1 takes its own reference, so the parsed pair can go away when this function
  // returns.
  for (const auto& c : pair->Chain) {
    if (SSL_CTX_add1_chain_cert(ctx, c.get()) != 1) {
      return base::Errorf("tls: can't use certificate chain: %s", internal::openSSLError().c_str());
    }
  }
  // Loaded after the leaf so that OpenSSL compares the key with it and refuses a mismatch.
  if (SSL_CTX_use_PrivateKey(ctx, pair->PrivateKey.get()) != 1) {
    return base::Errorf("tls: can't use private key: %s", internal::openSSLError().c_str());
  }
  if (!config.NextProtos.empty()) {
    // The copy belongs to this function until SSL_CTX_set_ex_data succeeds, then to the SSL_CTX.
    // Hence the delete on failure only; deleting it later would free it twice. The callback gets
    // the same pointer, valid as long as the context.
    auto* protos = new std::vector<std::string>(config.NextProtos);
    if (SSL_CTX_set_ex_data(ctx, protosIndex(), protos) != 1) {
      delete protos;
      return base::Errorf("tls: can't set application protocols: %s", internal::openSSLError().c_str());
    }
    SSL_CTX_set_alpn_select_cb(ctx, selectALPN, protos);
  }
  return *context;
}

base::Result<ContextPtr> NewClientContext(const TLSConfig& config) {
  // Verification needs a name to compare with the certificate, so an empty one is accepted only
  // when verification is skipped.
  if (config.ServerName.empty() && !config.InsecureSkipVerify) {
    return base::NewError("tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  }
  auto context = newContext(asio::ssl::context::tls_client);
  if (!context) return context.error();
  SSL_CTX* ctx = (*context)->native_handle();
  if (auto err = setCommon(ctx, config)) return err;

  if (!config.NextProtos.empty()) {
    auto wire = alpnWire(config.NextProtos);
    // Unlike most OpenSSL setters used here, this one returns 0 on success.
    if (SSL_CTX_set_alpn_protos(ctx, wire.data(), static_cast<unsigned>(wire.size())) != 0) {
      return base::Errorf("tls: can't set application protocols: %s", internal::openSSLError().c_str());
    }
  }
  // A client presents a certificate only when asked; OpenSSL sends the first.
  if (!config.Certificates.empty()) {
    auto pair = config.Certificates.front().Parse();
    if (!pair) return pair.error();
    if (SSL_CTX_use_certificate(ctx, pair->Leaf.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, pair->PrivateKey.get()) != 1) {
      return base::Errorf("tls: can't use client certificate: %s", internal::openSSLError().c_str());
    }
    for (const auto& c : pair->Chain) SSL_CTX_add1_chain_cert(ctx, c.get());
  }

  // Returns before roots are loaded or a name is set, so a broken root store can't fail a client
  // that doesn't verify.
  if (config.InsecureSkipVerify) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    return *context;
  }
  // A configured pool replaces the system roots unless it includes them itself; without a pool the
  // system's are used.
  auto store = config.RootCAs ? config.RootCAs->Store() : CertPool::System().Store();
  if (!store) return store.error();
  // set1 adds a reference, so the store may be shared with the pool and other contexts.
  SSL_CTX_set1_cert_store(ctx, store->get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);

  // Connections inherit this check; SetServerName changes it per connection.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  // Partial wildcards such as "f*.example.com" don't match, and the subject's common name is never
  // consulted: the name must be among the subject alternative names.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  std::string name = stripTrailingDot(config.ServerName);
  int ok = isIPAddress(name) ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str())
                             : X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size());
  if (ok != 1) return base::Errorf("tls: invalid server name %s", config.ServerName.c_str());
  return *context;
}

// Call it before the handshake starts, since SNI travels in the ClientHello. It changes this
// connection's copy of the parameters and leaves the context's alone.
base::Error SetServerName(SSL* ssl, std::string_view serverName) {
  std::string name = stripTrailingDot(serverName);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
  int ok;
  if (isIPAddress(name)) {
    // No SNI for addresses (RFC 6066); the address must be in the certificate.
    ok = X509_VERIFY_PARAM_set1_host(param, nullptr, 0) == 1 && X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) == 1;
  } else {
    // The context may have set an expected address. Clearing it matters because OpenSSL checks
    // host and address both when both are set, and the old one would fail the new peer. The
    // address branch clears the host likewise. An empty name sends no SNI.
    ok = X509_VERIFY_PARAM_set1_ip(param, nullptr, 0) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) == 1 &&
         (name.empty() || SSL_set_tlsext_host_name(ssl, name.c_str()) == 1);
  }
  if (!ok) {
    ERR_clear_error();
    return base::Errorf("tls: invalid server name %s", std::string(serverName).c_str());
  }
  return {};
}

}  // namespace crypto
