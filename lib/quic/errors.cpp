/*
 * Turns the ways a QUIC connection or stream can end into base::Error values with readable text.
 * The factories fill in a ConnectionError or StreamError and wrap it, and its Message() builds the
 * text from the stored fields when asked. Connection messages take the names of transport codes
 * from TransportErrorName and those of TLS alerts from GnuTLS.
 */
#include "quic/errors.h"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <cctype>
#include <cinttypes>


namespace quic {

// These are built during static initialisation, so static initialisers in other source files must
// not rely on them.
const base::Error ErrIdleTimeout = base::NewError("quic: idle timeout: no recent network activity");
const base::Error ErrHandshakeTimeout = base::NewError("quic: handshake did not complete in time");
const base::Error ErrEndpointClosed = base::NewError("quic: endpoint closed");
const base::Error ErrConnectionClosed = base::NewError("quic: connection closed");
const base::Error ErrTooMuchOutOfOrder = base::NewError("quic: peer's out-of-order data held too much memory");

std::string TransportErrorName(uint64_t code) {
  // Indexed by the code itself, so the order must not change: 0xa gives PROTOCOL_VIOLATION. A code
  // past the end and outside the TLS range is printed in hex, 0x11 as "0x11".
  static const char* const names[] = {
      "NO_ERROR",           "INTERNAL_ERROR",        "CONNECTION_REFUSED",        "FLOW_CONTROL_ERROR",
      "STREAM_LIMIT_ERROR", "STREAM_STATE_ERROR",    "FINAL_SIZE_ERROR",          "FRAME_ENCODING_ERROR",
      "TRANSPORT_PARAMETER_ERROR", "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION", "INVALID_TOKEN",
      "APPLICATION_ERROR",  "CRYPTO_BUFFER_EXCEEDED", "KEY_UPDATE_ERROR",         "AEAD_LIMIT_REACHED",
      "NO_VIABLE_PATH"};
  if (code < std::size(names)) return names[code];
  if (code >= kCryptoError && code <= 0x1ff) return "CRYPTO_ERROR";
  return base::Sprintf("0x%" PRIx64, code);
}

std::string ConnectionError::Message() const {
  std::string what;
  // Tested first because application codes have their own number space: an application code of
  // 0x12a is no TLS alert. As a transport code, 0x12a is alert 42 and reads "TLS alert
  // bad_certificate (42)".
  if (application) {
    what = base::Sprintf("application error 0x%" PRIx64, code);
  } else if (code >= kCryptoError && code <= 0x1ff) {
    // GnuTLS names alerts GNUTLS_A_BAD_CERTIFICATE; TLS says bad_certificate.
    auto alert = static_cast<gnutls_alert_description_t>(code - kCryptoError);
    // GnuTLS returns null for an alert it does not know; the number in the message still
    // identifies it.
    const char* raw = gnutls_alert_get_strname(alert);
    std::string name = raw != nullptr ? raw : "unknown";
    if (name.rfind("GNUTLS_A_", 0) == 0) name.erase(0, 9);
    // The cast to unsigned char matters, as tolower is undefined for negative values other than
    // EOF.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    what = base::Sprintf("TLS alert %s (%d)", name.c_str(), static_cast<int>(alert));
  } else {
    what = TransportErrorName(code);
  }
  std::string msg = remote ? "quic: connection closed by peer: " + what : "quic: connection closed: " + what;
  if (!reason.empty()) msg += ": " + reason;
  return msg;
}

base::Error NewConnectionError(bool application, uint64_t code, bool remote, std::string reason) {
  auto e = std::make_shared<ConnectionError>();
  e->application = application;
  e->code = code;
  e->remote = remote;
  e->reason = std::move(reason);
  return base::Error(std::move(e));
}

std::string StreamError::Message() const {
  switch (kind) {
    case ResetByPeer:
      return base::Sprintf("quic: stream %" PRId64 " reset by peer (code 0x%" PRIx64 ")", streamID, code);
    case StoppedByPeer:
      return base::Sprintf("quic: stream %" PRId64 ": peer stopped reading (code 0x%" PRIx64 ")", streamID, code);
    case Reset:
      return base::Sprintf("quic: stream %" PRId64 " was reset (code 0x%" PRIx64 ")", streamID, code);
    case Stopped:
      return base::Sprintf("quic: stream %" PRId64 ": reading was stopped (code 0x%" PRIx64 ")", streamID, code);
  }
  // Reached only if kind holds a value outside the enumeration.
  return "quic: stream error";
}

base::Error NewStreamError(int64_t id, StreamError::Kind kind, uint64_t code) {
  auto e = std::make_shared<StreamError>();
  e->streamID = id;
  e->kind = kind;
  e->code = code;
  return base::Error(std::move(e));
}

// The code is one of ngtcp2's own library results, not an error code from the wire, which
// TransportErrorName handles.
base::Error LibError(const char* what, int code) {
  return base::Errorf("quic: %s: %s", what, ngtcp2_strerror(code));
}

}  // namespace quic
