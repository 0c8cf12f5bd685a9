// The errors of the QUIC layer: why a connection ended (idle timeout, a
// CONNECTION_CLOSE of either side with its code, the endpoint going away)
// and why a stream direction ended (a reset or STOP_SENDING of either side
// with its application code, a deadline).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace quic {

// Sentinels, compared with base::IsError.
extern const base::Error ErrIdleTimeout;       // "quic: idle timeout: no recent network activity"
extern const base::Error ErrHandshakeTimeout;  // "quic: handshake did not complete in time"
extern const base::Error ErrEndpointClosed;    // "quic: endpoint closed"
extern const base::Error ErrConnectionClosed;  // "quic: connection closed" (our own Close)
// The peer sent stream data so scattered that holding it for reassembly
// would cost far more than it sent (we close with INTERNAL_ERROR).
extern const base::Error ErrTooMuchOutOfOrder;  // "quic: peer's out-of-order data held too much memory"

// Transport error codes of RFC 9000 used here.
inline constexpr uint64_t kNoError = 0x0;
inline constexpr uint64_t kInternalError = 0x1;
inline constexpr uint64_t kConnectionRefused = 0x2;
inline constexpr uint64_t kCryptoError = 0x100;  // + the TLS alert

// "PROTOCOL_VIOLATION" and the like; "CRYPTO_ERROR" for 0x100-0x1ff;
// "0x%x" for an unknown code.
std::string TransportErrorName(uint64_t code);

// A connection ended by a CONNECTION_CLOSE frame, sent by the peer (remote)
// or by us. Application codes belong to the protocol on top (HTTP/3,
// layer-4); transport codes to QUIC, a TLS alert being 0x100 + the alert.
struct ConnectionError : base::ErrorImpl {
  bool application = false;
  uint64_t code = 0;
  bool remote = false;
  std::string reason;  // the frame's reason phrase, or our own words
  std::string Message() const override;
};
base::Error NewConnectionError(bool application, uint64_t code, bool remote, std::string reason);

// A stream direction ended before its end: the peer reset the stream
// (reads fail) or asked us to stop sending (writes fail), or we did either.
struct StreamError : base::ErrorImpl {
  enum Kind { ResetByPeer, StoppedByPeer, Reset, Stopped };
  int64_t streamID = 0;
  uint64_t code = 0;
  Kind kind = ResetByPeer;
  std::string Message() const override;
};
base::Error NewStreamError(int64_t id, StreamError::Kind kind, uint64_t code);

// ngtcp2's words for one of its error codes: "quic: <what>: <reason>".
base::Error LibError(const char* what, int code);

}  // namespace quic
