/*
 * Turns HTTP/2 error codes into names and stream errors into message text.
 */
#include "h2/errors.h"

namespace h2 {

std::string ErrorCodeName(uint32_t code) {
  static const char* const names[] = {
      "NO_ERROR",       "PROTOCOL_ERROR", "INTERNAL_ERROR",     "FLOW_CONTROL_ERROR",
      "SETTINGS_TIMEOUT", "STREAM_CLOSED", "FRAME_SIZE_ERROR",  "REFUSED_STREAM",
      "CANCEL",         "COMPRESSION_ERROR", "CONNECT_ERROR",   "ENHANCE_YOUR_CALM",
      "INADEQUATE_SECURITY", "HTTP_1_1_REQUIRED"};
  // The table is indexed by code, so its order must follow the protocol's numbers: 0x8 gives
  // "CANCEL", while 0xe is past the end and gives "unknown error code 0xe".
  if (code < std::size(names)) return names[code];
  return base::Sprintf("unknown error code 0x%x", code);
}

std::string StreamError::Message() const {
  std::string m = base::Sprintf("stream error: stream ID %d; %s", streamID, ErrorCodeName(code).c_str());
  if (fromPeer) m += "; received from peer";
  return m;
}

base::Error NewStreamError(int32_t id, uint32_t code, bool fromPeer) {
  return base::Error(std::make_shared<StreamError>(id, code, fromPeer));
}

}  // namespace h2
