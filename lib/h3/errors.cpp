/*
 * Turns HTTP/3 error codes into names and connection errors into values that callers can test and
 * print. FromConnectionError picks out a QUIC application close and passes its code, side and
 * reason to NewError, which wraps them in an Error; Message then prints that with the name from
 * ErrorCodeName.
 */
#include "h3/errors.h"

#include <cinttypes>

#include "quic/errors.h"

namespace h3 {

std::string ErrorCodeName(uint64_t code) {
  static const char* const names[] = {"H3_NO_ERROR",
                                      "H3_GENERAL_PROTOCOL_ERROR",
                                      "H3_INTERNAL_ERROR",
                                      "H3_STREAM_CREATION_ERROR",
                                      "H3_CLOSED_CRITICAL_STREAM",
                                      "H3_FRAME_UNEXPECTED",
                                      "H3_FRAME_ERROR",
                                      "H3_EXCESSIVE_LOAD",
                                      "H3_ID_ERROR",
                                      "H3_SETTINGS_ERROR",
                                      "H3_MISSING_SETTINGS",
                                      "H3_REQUEST_REJECTED",
                                      "H3_REQUEST_CANCELLED",
                                      "H3_REQUEST_INCOMPLETE",
                                      "H3_MESSAGE_ERROR",
                                      "H3_CONNECT_ERROR",
                                      "H3_VERSION_FALLBACK"};
  // The table is indexed by the distance from kNoError, so its order must follow the constants:
  // 0x10c gives index 12, H3_REQUEST_CANCELLED. 0x111 gives 17, past the last entry, and goes on
  // to the switch.
  if (code >= kNoError && code - kNoError < std::size(names)) return names[code - kNoError];
  switch (code) {
    case kQPACKDecompressionFailed: return "QPACK_DECOMPRESSION_FAILED";
    case kQPACKEncoderStreamError: return "QPACK_ENCODER_STREAM_ERROR";
    case kQPACKDecoderStreamError: return "QPACK_DECODER_STREAM_ERROR";
  }
  return base::Sprintf("0x%" PRIx64, code);
}

std::string Error::Message() const {
  std::string msg = remote ? "http3: connection closed by peer: " : "http3: connection closed: ";
  msg += base::Sprintf("%s (0x%" PRIx64 ")", ErrorCodeName(code).c_str(), code);
  if (!reason.empty()) msg += ": " + reason;
  return msg;
}

base::Error NewError(uint64_t code, bool remote, std::string reason, base::Error cause) {
  auto e = std::make_shared<Error>();
  e->code = code;
  e->remote = remote;
  e->reason = std::move(reason);
  e->cause = std::move(cause);
  return base::Error(std::move(e));
}

base::Error FromConnectionError(const base::Error& err) {
  const auto* ce = base::AsError<quic::ConnectionError>(err);
  // Only a close by the application carries an HTTP/3 code. Other errors pass unchanged, and a
  // converted one keeps err as its cause, so unwrapping still reaches the QUIC error.
  if (ce == nullptr || !ce->application) return err;
  return NewError(ce->code, ce->remote, ce->reason, err);
}

}  // namespace h3
