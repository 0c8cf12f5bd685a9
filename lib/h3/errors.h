// HTTP/3 error codes (RFC 9114 and QPACK's) and the error of a connection
// that ended with one of them: what callers of either side test for.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace h3 {

inline constexpr uint64_t kNoError = 0x100;
inline constexpr uint64_t kGeneralProtocolError = 0x101;
inline constexpr uint64_t kInternalError = 0x102;
inline constexpr uint64_t kStreamCreationError = 0x103;
inline constexpr uint64_t kClosedCriticalStream = 0x104;
inline constexpr uint64_t kFrameUnexpected = 0x105;
inline constexpr uint64_t kFrameError = 0x106;
inline constexpr uint64_t kExcessiveLoad = 0x107;
inline constexpr uint64_t kIDError = 0x108;
inline constexpr uint64_t kSettingsError = 0x109;
inline constexpr uint64_t kMissingSettings = 0x10a;
inline constexpr uint64_t kRequestRejected = 0x10b;
inline constexpr uint64_t kRequestCancelled = 0x10c;
inline constexpr uint64_t kRequestIncomplete = 0x10d;
inline constexpr uint64_t kMessageError = 0x10e;
inline constexpr uint64_t kConnectError = 0x10f;
inline constexpr uint64_t kVersionFallback = 0x110;
inline constexpr uint64_t kQPACKDecompressionFailed = 0x200;
inline constexpr uint64_t kQPACKEncoderStreamError = 0x201;
inline constexpr uint64_t kQPACKDecoderStreamError = 0x202;

// "H3_REQUEST_CANCELLED" for 0x10c and the like; "0x%x" for a code that is
// not an HTTP/3 one.
std::string ErrorCodeName(uint64_t code);

// A connection ended by a CONNECTION_CLOSE that carried an HTTP/3 code,
// sent by the peer (remote) or by us; the QUIC layer's error is its cause.
struct Error : base::ErrorImpl {
  uint64_t code = 0;
  bool remote = false;
  std::string reason;
  base::Error cause;
  std::string Message() const override;
  base::Error Unwrap() const override { return cause; }
};
base::Error NewError(uint64_t code, bool remote, std::string reason, base::Error cause = {});

// The error of a connection as HTTP/3 users see it: an application close
// of the QUIC layer becomes an Error with its code; anything else stays as
// it is.
base::Error FromConnectionError(const base::Error& err);

}  // namespace h3
