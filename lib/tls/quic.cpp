/*
 * Runs the TLS 1.3 side of QUIC connections through GnuTLS, with ngtcp2's helpers carrying the
 * handshake bytes. Credentials::Make turns a configuration into an object that many sessions
 * share; Session::Init ties one connection to it and must succeed before other session calls.
 * ReadWrite is then fed incoming handshake bytes until it reports completion, after which the
 * getters describe what was negotiated. A fatal code from ReadWrite goes to Failure for its text.
 * GnuTLS keeps a pointer to the credentials, so they must outlive each session made from them.
 */
#include "tls/quic.h"

#include <arpa/inet.h>
#include <gnutls/x509.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "tls/tls.h"

namespace quic::tls {

namespace {

// TLS 1.3 only, with the suites ngtcp2's GnuTLS helpers support; no
// middlebox compatibility records (QUIC has none).
constexpr const char* kPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "%DISABLE_TLS13_COMPAT_MODE";

// A view, not a copy: the string must stay alive and unchanged while the datum is in use. The
// const_cast is there because GnuTLS has no const form of the type.
gnutls_datum_t datum(const std::string& s) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(s.data())), static_cast<unsigned>(s.size())};
}

bool isIPAddress(const std::string& name) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

// A client that offers no ALPN at all gets the same alert as one whose
// protocols we do not speak (GnuTLS only checks an offered list).
int requireALPN(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
  gnutls_datum_t alpn;
  // Runs after GnuTLS has processed the ClientHello, so its choice is already known; an error
  // returned from the hook aborts the handshake.
  if (gnutls_alpn_get_selected_protocol(session, &alpn) != 0) return GNUTLS_E_NO_APPLICATION_PROTOCOL;
  return 0;
}

}  // namespace

base::Result<std::shared_ptr<Credentials>> Credentials::Make(const Config& config, bool server) {
  // The constructor is private, so std::make_shared can't be used. The shared pointer also lets
  // the destructor free the GnuTLS object on each early return below.
  std::shared_ptr<Credentials> c(new Credentials());
  c->server_ = server;
  // The QUIC list wins outright when set; the two are not merged. QUIC requires ALPN, so having
  // neither is an error.
  c->alpn_ = config.ALPN.empty() ? config.TLS.NextProtos : config.ALPN;
  if (c->alpn_.empty()) return base::NewError("quic: no ALPN protocol configured");
  for (const auto& p : c->alpn_) {
    if (p.empty() || p.size() > 255) return base::Errorf("quic: bad ALPN protocol %s", p.c_str());
    // Points into the strings of alpn_, so that vector must not change afterwards: a reallocation
    // would move short strings, whose bytes lie inside the string object.
    c->alpnData_.push_back(datum(p));
  }
  if (int rv = gnutls_certificate_allocate_credentials(&c->cred_); rv != 0) {
    return base::Errorf("quic: gnutls credentials: %s", gnutls_strerror(rv));
  }
  if (server) {
    if (config.TLS.Certificates.empty() || config.TLS.Certificates.front().empty()) {
      return base::NewError("quic: a server needs a certificate");
    }
    const auto& cert = config.TLS.Certificates.front();
    // crypto checks a pair when it loads one (the built-in pair is known to
    // match): GnuTLS's own check signs with the key, 10-20 ms for RSA-4096.
    gnutls_certificate_set_flags(c->cred_, GNUTLS_CERTIFICATE_SKIP_KEY_CERT_MATCH);
    gnutls_datum_t certPEM = datum(cert.CertPEM()), keyPEM = datum(cert.KeyPEM());
    if (int rv = gnutls_certificate_set_x509_key_mem2(c->cred_, &certPEM, &keyPEM, GNUTLS_X509_FMT_PEM, nullptr, 0);
        rv < 0) {
      return base::Errorf("quic: certificate and key: %s", gnutls_strerror(rv));
    }
    return c;
  }
  c->verify_ = !config.TLS.InsecureSkipVerify;
  if (!c->verify_) return c;
  const auto& pool = config.TLS.RootCAs;
  // No pool means system roots alone; a pool that includes them gets both; any other pool gives
  // its own certificates alone.
  if (!pool || pool->UsesSystemRoots()) {
    if (int rv = gnutls_certificate_set_x509_system_trust(c->cred_); rv < 0) {
      return base::Errorf("quic: system roots: %s", gnutls_strerror(rv));
    }
  }
  if (pool) {
    for (const auto& pem : pool->PEMs()) {
      gnutls_datum_t d = datum(pem);
      // The trust loaders return the number of certificates added, so only a negative value is a
      // failure.
      if (int rv = gnutls_certificate_set_x509_trust_mem(c->cred_, &d, GNUTLS_X509_FMT_PEM); rv < 0) {
        return base::Errorf("quic: root certificates: %s", gnutls_strerror(rv));
      }
    }
  }
  return c;
}

Credentials::~Credentials() {
  if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
}

Session::~Session() {
  if (s_ != nullptr) gnutls_deinit(s_);
}

base::Error Session::Init(const Credentials& creds, ngtcp2_crypto_conn_ref* ref, const std::string& serverName) {
  // Automatic session tickets are turned off on the server. The end-of-early-data message is
  // disabled for both sides because QUIC doesn't use it.
  unsigned flags = creds.Server() ? GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET : GNUTLS_CLIENT;
  if (int rv = gnutls_init(&s_, flags | GNUTLS_NO_END_OF_EARLY_DATA); rv != 0) {
    // Keeps the destructor from releasing a session that was never set up.
    s_ = nullptr;
    return base::Errorf("quic: gnutls_init: %s", gnutls_strerror(rv));
  }
  int rv = creds.Server() ? ngtcp2_crypto_gnutls_configure_server_session(s_)
                          : ngtcp2_crypto_gnutls_configure_client_session(s_);
  if (rv != 0) return base::NewError("quic: cannot set up the TLS session for QUIC");
  if (rv = gnutls_priority_set_direct(s_, kPriority, nullptr); rv != 0) {
    return base::Errorf("quic: TLS priorities: %s", gnutls_strerror(rv));
  }
  // ngtcp2's callbacks get only the GnuTLS session and find the connection through this pointer,
  // so it must be set before the handshake starts.
  gnutls_session_set_ptr(s_, ref);
  if (rv = gnutls_credentials_set(s_, GNUTLS_CRD_CERTIFICATE, creds.cred_); rv != 0) {
    return base::Errorf("quic: TLS credentials: %s", gnutls_strerror(rv));
  }
  // Mandatory makes a handshake without a common protocol fail; with server precedence our order
  // decides, not the client's.
  unsigned alpnFlags = GNUTLS_ALPN_MANDATORY | (creds.Server() ? GNUTLS_ALPN_SERVER_PRECEDENCE : 0);
  gnutls_alpn_set_protocols(s_, creds.alpnData_.data(), static_cast<unsigned>(creds.alpnData_.size()), alpnFlags);
  if (creds.Server()) {
    gnutls_handshake_set_hook_function(s_, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, requireALPN);
    return {};
  }
  // GnuTLS keeps the pointer to the name it verifies, so the session holds its own copy and the
  // caller's string may go away.
  serverName_ = serverName;
  if (!serverName.empty() && !isIPAddress(serverName)) {
    gnutls_server_name_set(s_, GNUTLS_NAME_DNS, serverName.data(), serverName.size());
  }
  if (creds.Verify()) {
    // The chain against the roots and the name (an IP address is checked
    // against the certificate's addresses).
    gnutls_session_set_verify_cert(s_, serverName.empty() ? nullptr : serverName_.c_str(), 0);
  }
  return {};
}

int Session::ReadWrite(ngtcp2_crypto_level level, const uint8_t* data, std::size_t len, bool done,
                       bool* completed) {
  *completed = false;
  if (len > 0) {
    int rv = gnutls_handshake_write(s_, ngtcp2_crypto_gnutls_from_ngtcp2_level(level), data, len);
    // A non-fatal result is not reported: the handshake call below gets its turn as usual.
    if (rv != 0 && gnutls_error_is_fatal(rv)) {
      gnutls_alert_send_appropriate(s_, rv);
      return rv;
    }
  }
  // After the handshake, messages such as session tickets only need to be written in; starting
  // gnutls_handshake again would be wrong.
  if (done) return 0;
  int rv = gnutls_handshake(s_);
  if (rv < 0) {
    // Non-fatal means GnuTLS is waiting for more bytes from the peer. The caller sees 0 with
    // *completed still false and calls again when they arrive.
    if (!gnutls_error_is_fatal(rv)) return 0;
    gnutls_alert_send_appropriate(s_, rv);
    return rv;
  }
  *completed = true;
  return 0;
}

// code must come from ReadWrite on this same session, since the verification details are read from
// the session and not from the code.
std::string Session::Failure(int code) const {
  if (code == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    unsigned status = gnutls_session_get_verify_cert_status(s_);
    gnutls_datum_t out{};
    std::string words = "certificate verification failed";
    // GnuTLS allocates the text, hence gnutls_free. If it can't be produced, the general sentence
    // stands alone.
    if (gnutls_certificate_verification_status_print(status, GNUTLS_CRT_X509, &out, 0) == 0) {
      words += ": ";
      words.append(reinterpret_cast<const char*>(out.data), out.size);
      gnutls_free(out.data);
      while (!words.empty() && (words.back() == ' ' || words.back() == '\0')) words.pop_back();
    }
    return words;
  }
  return gnutls_strerror(code);
}

// Empty until a protocol has been agreed.
std::string Session::ALPN() const {
  gnutls_datum_t alpn;
  if (gnutls_alpn_get_selected_protocol(s_, &alpn) != 0) return {};
  return std::string(reinterpret_cast<const char*>(alpn.data), alpn.size);
}

// Returns the wire number, or 0 for a version not listed here.
uint16_t Session::Version() const {
  switch (gnutls_protocol_get_version(s_)) {
    case GNUTLS_TLS1_3:
      return crypto::VersionTLS13;
    case GNUTLS_TLS1_2:
      return crypto::VersionTLS12;
    default:
      return 0;
  }
}

std::string Session::CipherName() const {
  const char* name = gnutls_ciphersuite_get(s_);
  return name != nullptr ? name : "";
}

// Looks up GnuTLS's name in crypto's table: "TLS_AES_128_GCM_SHA256" is 0x1301. No suite yet, or
// an unknown name, gives 0.
uint16_t Session::CipherSuite() const { return crypto::CipherSuiteID(CipherName()).value_or(0); }

}  // namespace quic::tls
