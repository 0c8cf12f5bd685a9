// TLS configuration shared by every client and server: certificates, root
// pools, protocol versions, cipher-suite names, the server's TLS settings and
// the built-in self-signed material.
//
// A TLSConfig is a plain value: copying it is the clone every user takes of
// the shared self-signed configuration. Parsed OpenSSL objects inside it are
// immutable and shared between copies; PEM texts stay available for GnuTLS
// (QUIC), which loads its credentials from memory.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "base/result.h"

namespace boost::asio::ssl {
class context;
}

namespace crypto {

// Protocol versions as they appear on the TLS record layer.
inline constexpr uint16_t VersionSSL30 = 0x0300;
inline constexpr uint16_t VersionTLS10 = 0x0301;
inline constexpr uint16_t VersionTLS11 = 0x0302;
inline constexpr uint16_t VersionTLS12 = 0x0303;
inline constexpr uint16_t VersionTLS13 = 0x0304;

// "TLS13" and the like; "" for 0; "%04x" for anything else.
std::string TLSVersionName(uint16_t version);
// "TLS 1.3" and the like; "" for 0; "%04x" for anything else.
std::string TLSVersionFriendlyName(uint16_t version);

// The IANA name of a cipher suite ("TLS_AES_128_GCM_SHA256"); "0x%04X" for
// an id not in the table.
std::string CipherSuiteName(uint16_t id);
// The id of an IANA cipher-suite name, if the table knows it.
std::optional<uint16_t> CipherSuiteID(std::string_view name);
// The id of a suite OpenSSL negotiated (SSL_get_current_cipher).
uint16_t CipherSuiteID(const SSL_CIPHER* cipher);

// What a TLS handshake settled, in IANA numbers: the one reading of them
// for OpenSSL connections (QUIC's GnuTLS sessions get their own).
struct TLSFacts {
  uint16_t version = 0;      // 0x0303 for TLS 1.2
  uint16_t cipherSuite = 0;
  std::string alpn;          // the negotiated application protocol, empty when none
};
TLSFacts FactsOf(const SSL* ssl);

// A certificate chain with its private key. The PEM texts are kept; the
// parsed form is built on first use and shared by every copy.
struct ParsedCertificate {
  std::shared_ptr<X509> Leaf;
  std::vector<std::shared_ptr<X509>> Chain;  // certificates after the leaf
  std::shared_ptr<EVP_PKEY> PrivateKey;
};

class Certificate {
 public:
  Certificate() = default;
  // Keeps both texts and parses them when first needed; for material known
  // to be good (the built-in one). X509KeyPair checks at once.
  Certificate(std::string certPEM, std::string keyPEM);

  const std::string& CertPEM() const;
  const std::string& KeyPEM() const;
  bool empty() const { return state_ == nullptr; }

  // The parsed pair, with the key checked against the leaf's public key.
  base::Result<ParsedCertificate> Parse() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A certificate pair from PEM texts, parsed and checked now. Error texts
// follow the usual "tls: ..." forms.
base::Result<Certificate> X509KeyPair(std::string certPEM, std::string keyPEM);
// The same from two files; a file that cannot be read gives
// "open <path>: <reason>" with the system error kept as the cause.
base::Result<Certificate> LoadX509KeyPair(const std::string& certFile, const std::string& keyFile);

// A pool of trusted root certificates: optionally the system's roots, plus
// certificates added from PEM. The OpenSSL store built from it is made once
// and shared by copies; adding to a copy never changes the original.
class CertPool {
 public:
  CertPool() = default;  // empty, without the system's roots
  // The system's roots, loaded lazily when the first store is built.
  static CertPool System();
  // True when the platform has a root bundle or directory to load from.
  static bool SystemRootsAvailable();

  bool UsesSystemRoots() const;
  // The PEM texts added to the pool, in order.
  const std::vector<std::string>& PEMs() const;

  // Parses pem now and adds it when it holds at least one certificate;
  // false (and no change) otherwise.
  bool AppendCertsFromPEM(std::string_view pem);
  // Adds pem unparsed; it is parsed when the store is built.
  void AddDeferredPEM(std::string pem);

  // The OpenSSL store: the system roots (lazily: hashed directory lookups
  // where the platform has them) and every added certificate.
  base::Result<std::shared_ptr<X509_STORE>> Store() const;

 private:
  struct State;
  static base::Result<std::shared_ptr<X509_STORE>> buildStore(const State& s);
  std::shared_ptr<const State> state_;
};

// A TLS configuration in the manner of Go's tls.Config: copying it is a
// clone. Client and server code turn it into OpenSSL contexts below; the
// QUIC layer reads the PEM texts into GnuTLS credentials.
struct TLSConfig {
  std::vector<Certificate> Certificates;  // the server presents the first
  std::optional<CertPool> RootCAs;        // none: the system's roots
  std::vector<std::string> NextProtos;    // ALPN, in order of preference
  std::string ServerName;                 // name checked (and sent as SNI) by a client
  bool InsecureSkipVerify = false;
  std::vector<uint16_t> CipherSuites;  // empty: the library's defaults
  uint16_t MinVersion = 0;             // 0: TLS 1.2
  uint16_t MaxVersion = 0;             // 0: TLS 1.3
};

// An OpenSSL server context: the first certificate, ALPN selection in our
// order of preference, version bounds and suites.
base::Result<std::shared_ptr<boost::asio::ssl::context>> NewServerContext(const TLSConfig& config);
// An OpenSSL client context: peer verification against RootCAs with a
// host-name or IP check against ServerName unless InsecureSkipVerify, ALPN,
// version bounds and suites. SNI is per connection: call SetServerName.
base::Result<std::shared_ptr<boost::asio::ssl::context>> NewClientContext(const TLSConfig& config);
// Per connection: sends name as SNI (unless it is an IP address) and checks
// the peer's certificate against it.
base::Error SetServerName(SSL* ssl, std::string_view name);

// The built-in material: root CA, localhost certificate and its key (PEM).
namespace embedded {
std::string_view rootCA();
std::string_view localhostCert();
std::string_view localhostKey();
}  // namespace embedded

// Environment variables that replace the built-in PEM files at start-up.
inline constexpr const char* kEnvSelfCert = "TARVIK_SELF_CERT";
inline constexpr const char* kEnvSelfKey = "TARVIK_SELF_KEY";
inline constexpr const char* kEnvSelfCA = "TARVIK_SELF_CA";

// Prepares the shared self-signed configuration; run once at start-up,
// before anything reads it. Cheap: the built-in material is parsed when
// first used; overrides named by the environment are read and checked now.
base::Error InitSelfSignedConfig();
// The shared self-signed configuration (read-only; take a copy to change
// it). Prepared from the built-in material alone, without the environment's
// overrides, if InitSelfSignedConfig has not run successfully.
const TLSConfig& SelfSignedConfig();

// The TLS part of a server's settings.
struct TLSSettings {
  bool ServeTLS = false;
  bool UseTLSSelfConfig = false;
  std::string TLSCertFile;
  std::string TLSKeyFile;
  bool SkipTLSCheck = false;

  // A copy of the shared self-signed configuration with -self; none
  // without TLS; otherwise the configuration of the certificate files.
  base::Result<std::optional<TLSConfig>> MakeTLSConfig() const;
};

}  // namespace crypto
