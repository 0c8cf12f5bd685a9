// The first flight of a TLS handshake, built and read by hand: a
// ClientHello that offers exactly one cipher suite, and the reading of the
// server's first answer (its ServerHello or an alert). A probe learns from
// them which suites a server accepts, whatever our own TLS library is
// willing to offer; no key exchange is ever completed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

// A ClientHello record that offers suite alone. With VersionTLS12 it is a
// TLS 1.2 hello with the extensions a server needs to choose an RSA or
// ECDHE suite (server name, groups, point formats, signature algorithms,
// renegotiation info, extended master secret); with VersionTLS13 it offers
// TLS 1.3 only, with an X25519 key share. The server name is left out when
// serverName is empty or an IP address.
std::vector<uint8_t> ClientHello(uint16_t version, uint16_t suite, std::string_view serverName);

// What the bytes received so far say about the server's first answer.
struct ServerAnswer {
  enum class Kind {
    NeedMore,     // nothing conclusive yet: read more
    ServerHello,  // the server chose version and cipherSuite
    Alert,        // the server refused with an alert
    Invalid,      // not a TLS answer, or one out of bounds
  };
  Kind kind = Kind::NeedMore;
  uint16_t version = 0;      // supported_versions when present, else the legacy version
  uint16_t cipherSuite = 0;  // the suite of the ServerHello
  bool helloRetry = false;   // a TLS 1.3 HelloRetryRequest (the suite is chosen all the same)
  uint8_t alertLevel = 0;
  uint8_t alertDescription = 0;
  std::string reason;        // why the answer is Invalid
};

// The largest answer worth reading: a ServerHello is a few hundred bytes,
// and anything past this without a conclusion is Invalid.
inline constexpr size_t kMaxServerAnswer = 32 * 1024;

// Reads the bytes the server sent from the start of the connection. Records
// may be split anywhere, and the ServerHello may be spread over several
// handshake records.
ServerAnswer ReadServerAnswer(std::span<const uint8_t> received);

}  // namespace crypto
