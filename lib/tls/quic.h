// GnuTLS for QUIC: the credentials of an endpoint (built from the PEM texts
// of a crypto::TLSConfig), the session of each connection with ALPN, SNI and
// peer verification, and the facts of a finished handshake.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "quic/config.h"

namespace quic::tls {

// What an endpoint's sessions share: certificates, trusted roots, the ALPN
// list. Read-only once built.
class Credentials {
 public:
  // A server needs a certificate with its key; a client loads its roots
  // unless it skips verification.
  static base::Result<std::shared_ptr<Credentials>> Make(const Config& config, bool server);
  ~Credentials();
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;

  bool Server() const { return server_; }
  bool Verify() const { return verify_; }
  const std::vector<std::string>& ALPN() const { return alpn_; }

 private:
  Credentials() = default;
  friend class Session;
  gnutls_certificate_credentials_t cred_ = nullptr;
  std::vector<std::string> alpn_;
  std::vector<gnutls_datum_t> alpnData_;
  bool server_ = false;
  bool verify_ = true;
};

// One connection's TLS session. ref must outlive it: GnuTLS hands it to
// ngtcp2's crypto helpers to find the connection.
class Session {
 public:
  Session() = default;
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // serverName: SNI (not sent for an IP address) and the name the peer's
  // certificate is checked against; the client's only.
  base::Error Init(const Credentials& creds, ngtcp2_crypto_conn_ref* ref, const std::string& serverName);
  gnutls_session_t Native() const { return s_; }

  // Feeds handshake bytes to GnuTLS and, until done, moves the handshake
  // on (what ngtcp2's helper does, keeping GnuTLS's error): 0, with
  // *completed when the handshake just finished, or a GnuTLS error code
  // whose alert has been queued.
  int ReadWrite(ngtcp2_crypto_level level, const uint8_t* data, std::size_t len, bool done, bool* completed);
  // Our words for a handshake GnuTLS failed with code: the certificate
  // check's verdict, or GnuTLS's reason.
  std::string Failure(int code) const;

  std::string ALPN() const;
  uint16_t Version() const;      // 0x0304 for TLS 1.3
  uint16_t CipherSuite() const;  // IANA number
  std::string CipherName() const;  // IANA name ("TLS_AES_128_GCM_SHA256")

 private:
  gnutls_session_t s_ = nullptr;
  std::string serverName_;
};

}  // namespace quic::tls
