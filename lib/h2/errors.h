// HTTP/2 error codes and the error of a stream that a reset ended: what
// callers of either side test for, without the session machinery.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace h2 {

// HTTP/2 error codes used here.
inline constexpr uint32_t kNoError = 0x0;
inline constexpr uint32_t kProtocolError = 0x1;
inline constexpr uint32_t kInternalError = 0x2;
inline constexpr uint32_t kStreamClosed = 0x5;
inline constexpr uint32_t kRefusedStream = 0x7;
inline constexpr uint32_t kCancel = 0x8;
inline constexpr uint32_t kEnhanceYourCalm = 0xb;

// "INTERNAL_ERROR" and the like; "unknown error code 0x%x" otherwise.
std::string ErrorCodeName(uint32_t code);

// A stream ended by RST_STREAM, or a connection ended by GOAWAY, with its
// code; the text is "stream error: stream ID 3; INTERNAL_ERROR; received
// from peer" (fromPeer) or without the last part when we reset it.
struct StreamError : base::ErrorImpl {
  StreamError(int32_t id, uint32_t code, bool fromPeer) : streamID(id), code(code), fromPeer(fromPeer) {}
  std::string Message() const override;
  int32_t streamID;
  uint32_t code;
  bool fromPeer;
};
base::Error NewStreamError(int32_t id, uint32_t code, bool fromPeer);

}  // namespace h2
