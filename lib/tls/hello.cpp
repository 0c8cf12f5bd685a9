#include "tls/hello.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/text.h"
#include "tls/tls.h"

namespace crypto {

namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kRecordAlert = 21;
constexpr uint8_t kClientHello = 1;
constexpr uint8_t kServerHello = 2;
// TLS records carry at most 2^14 bytes of plaintext; protected ones up to
// 2048 more.
constexpr size_t kMaxRecord = 16384 + 2048;
constexpr size_t kMaxHandshakeMessage = 16384;

constexpr uint16_t kExtServerName = 0x0000;
constexpr uint16_t kExtSupportedGroups = 0x000a;
constexpr uint16_t kExtPointFormats = 0x000b;
constexpr uint16_t kExtSignatureAlgorithms = 0x000d;
constexpr uint16_t kExtPadding = 0x0015;
constexpr uint16_t kExtExtendedMasterSecret = 0x0017;
constexpr uint16_t kExtSupportedVersions = 0x002b;
constexpr uint16_t kExtKeyShare = 0x0033;
constexpr uint16_t kExtRenegotiationInfo = 0xff01;

constexpr uint16_t kGroupX25519 = 0x001d;
// x25519, secp256r1, secp384r1, secp521r1, x448, ffdhe2048, ffdhe3072.
constexpr uint16_t kGroups[] = {kGroupX25519, 0x0017, 0x0018, 0x0019, 0x001e, 0x0100, 0x0101};
// ECDSA, EdDSA, RSA-PSS and RSA PKCS#1 with SHA-2, then the SHA-1 forms
// that old servers still sign with.
constexpr uint16_t kSignatureAlgorithms[] = {0x0403, 0x0503, 0x0603, 0x0807, 0x0808, 0x0804, 0x0805,
                                             0x0806, 0x0809, 0x080a, 0x080b, 0x0401, 0x0501, 0x0601,
                                             0x0203, 0x0201};

// The random of a ServerHello that is a HelloRetryRequest: SHA-256 of
// "HelloRetryRequest".
constexpr std::array<uint8_t, 32> kHelloRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

using Bytes = std::vector<uint8_t>;

void put8(Bytes& b, unsigned v) { b.push_back(static_cast<uint8_t>(v)); }
void put16(Bytes& b, unsigned v) {
  put8(b, v >> 8);
  put8(b, v);
}

// Appends what fill writes behind a big-endian length prefix of width bytes.
template <typename Fill>
void prefixed(Bytes& b, int width, Fill fill) {
  size_t at = b.size();
  b.insert(b.end(), static_cast<size_t>(width), 0);
  fill();
  size_t n = b.size() - at - static_cast<size_t>(width);
  for (int i = width - 1; i >= 0; i--, n >>= 8) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(n);
}

template <typename Fill>
void extension(Bytes& b, uint16_t type, Fill fill) {
  put16(b, type);
  prefixed(b, 2, fill);
}

void putRandom(Bytes& b, size_t n) {
  size_t at = b.size();
  b.resize(at + n);
  // The bytes only need to be fresh, not secret: zeros if the generator fails.
  (void)RAND_bytes(b.data() + at, static_cast<int>(n));
}

// The public half of a fresh X25519 key; random bytes when OpenSSL cannot
// make one (the server never gets to use it).
void putX25519Share(Bytes& b) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519"),
                                                           EVP_PKEY_free);
  std::array<uint8_t, 32> pub{};
  size_t len = pub.size();
  if (key && EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) == 1 && len == pub.size()) {
    b.insert(b.end(), pub.begin(), pub.end());
  } else {
    putRandom(b, 32);
  }
}

bool isIPLiteral(std::string_view name) {
  std::string s(name);
  std::array<uint8_t, 16> addr{};
  return inet_pton(AF_INET, s.c_str(), addr.data()) == 1 || inet_pton(AF_INET6, s.c_str(), addr.data()) == 1;
}

void putExtensions(Bytes& b, uint16_t version, std::string_view serverName) {
  if (!serverName.empty() && serverName.size() <= 255 && !isIPLiteral(serverName)) {
    extension(b, kExtServerName, [&] {
      prefixed(b, 2, [&] {
        put8(b, 0);  // host_name
        prefixed(b, 2, [&] { b.insert(b.end(), serverName.begin(), serverName.end()); });
      });
    });
  }
  extension(b, kExtSupportedGroups, [&] {
    prefixed(b, 2, [&] {
      for (uint16_t g : kGroups) put16(b, g);
    });
  });
  extension(b, kExtSignatureAlgorithms, [&] {
    prefixed(b, 2, [&] {
      for (uint16_t s : kSignatureAlgorithms) put16(b, s);
    });
  });
  if (version >= VersionTLS13) {
    extension(b, kExtSupportedVersions, [&] { prefixed(b, 1, [&] { put16(b, VersionTLS13); }); });
    extension(b, kExtKeyShare, [&] {
      prefixed(b, 2, [&] {
        put16(b, kGroupX25519);
        prefixed(b, 2, [&] { putX25519Share(b); });
      });
    });
  } else {
    extension(b, kExtPointFormats, [&] { prefixed(b, 1, [&] { put8(b, 0); }); });  // uncompressed
    extension(b, kExtRenegotiationInfo, [&] { prefixed(b, 1, [] {}); });
    extension(b, kExtExtendedMasterSecret, [] {});
  }
}

uint16_t get16(std::span<const uint8_t> b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

ServerAnswer invalid(std::string reason) {
  ServerAnswer a;
  a.kind = ServerAnswer::Kind::Invalid;
  a.reason = std::move(reason);
  return a;
}

// The body of a ServerHello (after its 4-byte header).
ServerAnswer readServerHello(std::span<const uint8_t> b) {
  constexpr size_t kFixed = 2 + 32 + 1;  // version, random, session id length
  if (b.size() < kFixed) return invalid("short server hello");
  ServerAnswer a;
  a.kind = ServerAnswer::Kind::ServerHello;
  a.version = get16(b, 0);
  a.helloRetry = std::equal(kHelloRetryRandom.begin(), kHelloRetryRandom.end(), b.begin() + 2);
  size_t at = kFixed + b[kFixed - 1];
  if (b[kFixed - 1] > 32 || b.size() < at + 3) return invalid("short server hello");
  a.cipherSuite = get16(b, at);
  at += 3;  // suite, compression method
  if (at == b.size()) return a;  // no extensions
  if (b.size() - at < 2 || get16(b, at) != b.size() - at - 2) return invalid("bad server hello extensions");
  for (at += 2; at < b.size();) {
    if (b.size() - at < 4) return invalid("bad server hello extensions");
    uint16_t type = get16(b, at), len = get16(b, at + 2);
    at += 4;
    if (b.size() - at < len) return invalid("bad server hello extensions");
    if (type == kExtSupportedVersions) {
      if (len != 2) return invalid("bad supported_versions");
      a.version = get16(b, at);
    }
    at += len;
  }
  return a;
}

}  // namespace

std::vector<uint8_t> ClientHello(uint16_t version, uint16_t suite, std::string_view serverName) {
  bool tls13 = version >= VersionTLS13;
  Bytes body;
  put16(body, VersionTLS12);  // a TLS 1.3 hello names 1.2 here and 1.3 in supported_versions
  putRandom(body, 32);
  // A TLS 1.3 hello carries a session id so that middleboxes see a resumption.
  prefixed(body, 1, [&] {
    if (tls13) putRandom(body, 32);
  });
  prefixed(body, 2, [&] { put16(body, suite); });
  prefixed(body, 1, [&] { put8(body, 0); });  // null compression
  prefixed(body, 2, [&] {
    putExtensions(body, version, serverName);
    // Some servers stall on hellos of 256 to 511 bytes: pad those to 512.
    size_t size = 4 + body.size();  // with the handshake header
    if (size >= 256 && size < 512) {
      size_t pad = 512 - size;
      pad = pad >= 5 ? pad - 4 : 1;
      extension(body, kExtPadding, [&] { body.insert(body.end(), pad, 0); });
    }
  });

  Bytes record;
  put8(record, kRecordHandshake);
  put16(record, VersionTLS10);  // what servers of every age accept on a first record
  prefixed(record, 2, [&] {
    put8(record, kClientHello);
    prefixed(record, 3, [&] { record.insert(record.end(), body.begin(), body.end()); });
  });
  return record;
}

ServerAnswer ReadServerAnswer(std::span<const uint8_t> in) {
  Bytes handshake;  // handshake bytes of the records read so far
  size_t at = 0;
  for (;;) {
    if (in.size() - at < 5) break;
    uint8_t type = in[at];
    size_t len = get16(in, at + 3);
    if (in[at + 1] != 3) return invalid("not a TLS record");
    if (type != kRecordHandshake && type != kRecordAlert) {
      return invalid(base::Sprintf("unexpected record type %d", type));
    }
    if (len == 0 || len > kMaxRecord) return invalid(base::Sprintf("bad record length %zu", len));
    if (in.size() - at - 5 < len) break;
    auto payload = in.subspan(at + 5, len);
    at += 5 + len;
    if (type == kRecordAlert) {
      if (!handshake.empty() || len != 2) return invalid("bad alert");
      ServerAnswer a;
      a.kind = ServerAnswer::Kind::Alert;
      a.alertLevel = payload[0];
      a.alertDescription = payload[1];
      return a;
    }
    handshake.insert(handshake.end(), payload.begin(), payload.end());
    if (handshake.size() < 4) continue;
    if (handshake[0] != kServerHello) return invalid(base::Sprintf("unexpected handshake message %d", handshake[0]));
    size_t msgLen = static_cast<size_t>(handshake[1]) << 16 | static_cast<size_t>(handshake[2]) << 8 | handshake[3];
    if (msgLen > kMaxHandshakeMessage) return invalid(base::Sprintf("server hello of %zu bytes", msgLen));
    if (handshake.size() >= 4 + msgLen) return readServerHello(std::span(handshake).subspan(4, msgLen));
  }
  if (in.size() >= kMaxServerAnswer) return invalid("no server hello in the first bytes");
  return ServerAnswer{};
}

}  // namespace crypto
