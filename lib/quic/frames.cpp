/*
 * Steps over the frames of one payload, keeping nothing of them except the two numbers of a
 * STOP_SENDING. The cursor p goes by reference through the helpers, which move it past a field or
 * return false when the field would cross end. A failed helper may leave the cursor partway, so
 * the scan gives up at the first false. An empty payload is a success.
 */
#include "quic/frames.h"

namespace quic {

namespace {

// RFC 9000 16: the two top bits give the length.
bool varint(const uint8_t*& p, const uint8_t* end, uint64_t* v) {
  if (p >= end) return false;
  // Bytes 0x41 0x02: the top bits 01 give length 2, the low six bits start x at 1, and the second
  // byte makes it 258.
  std::size_t len = std::size_t{1} << (*p >> 6);
  if (static_cast<std::size_t>(end - p) < len) return false;
  uint64_t x = *p & 0x3f;
  for (std::size_t i = 1; i < len; i++) x = (x << 8) | p[i];
  p += len;
  *v = x;
  return true;
}

bool skipVarints(const uint8_t*& p, const uint8_t* end, int n) {
  uint64_t v;
  for (int i = 0; i < n; i++) {
    if (!varint(p, end, &v)) return false;
  }
  return true;
}

bool skipBytes(const uint8_t*& p, const uint8_t* end, uint64_t n) {
  // Compare before adding: n can be close to 2^62, and p + n would leave the buffer.
  if (static_cast<uint64_t>(end - p) < n) return false;
  p += n;
  return true;
}

// A length-prefixed run of bytes.
bool skipBlob(const uint8_t*& p, const uint8_t* end) {
  uint64_t len;
  return varint(p, end, &len) && skipBytes(p, end, len);
}

}  // namespace

bool ScanStopSending(const uint8_t* payload, std::size_t n, StopSendingFn onStopSending, void* ctx) {
  const uint8_t* p = payload;
  const uint8_t* end = payload + n;
  while (p < end) {
    uint64_t type;
    if (!varint(p, end, &type)) return false;
    bool ok = true;
    switch (type) {
      case 0x00:  // PADDING
      case 0x01:  // PING
      case 0x1e:  // HANDSHAKE_DONE
        break;
      case 0x02:  // ACK
      case 0x03: {
        uint64_t ranges;
        // The count precedes the first range, then come two varints per further range: 2 ranges
        // mean 4. The bound keeps 2 * ranges within int (at most 131070). Type 0x03 ends with
        // three ECN counts.
        ok = skipVarints(p, end, 2) && varint(p, end, &ranges) && skipVarints(p, end, 1) && ranges < (1u << 16) &&
             skipVarints(p, end, static_cast<int>(2 * ranges)) && (type == 0x02 || skipVarints(p, end, 3));
        break;
      }
      case 0x04:  // RESET_STREAM
        ok = skipVarints(p, end, 3);
        break;
      case 0x05: {  // STOP_SENDING
        uint64_t id, code;
        ok = varint(p, end, &id) && varint(p, end, &code);
        // Reported at once, so a call may already have been made when a later frame turns the
        // result false.
        if (ok) onStopSending(ctx, static_cast<int64_t>(id), code);
        break;
      }
      case 0x06:  // CRYPTO
        ok = skipVarints(p, end, 1) && skipBlob(p, end);
        break;
      case 0x07:  // NEW_TOKEN
        ok = skipBlob(p, end);
        break;
      case 0x10:  // MAX_DATA
      case 0x12:  // MAX_STREAMS
      case 0x13:
      case 0x14:  // DATA_BLOCKED
      case 0x16:  // STREAMS_BLOCKED
      case 0x17:
      case 0x19:  // RETIRE_CONNECTION_ID
        ok = skipVarints(p, end, 1);
        break;
      case 0x11:  // MAX_STREAM_DATA
      case 0x15:  // STREAM_DATA_BLOCKED
        ok = skipVarints(p, end, 2);
        break;
      case 0x18: {  // NEW_CONNECTION_ID
        ok = skipVarints(p, end, 2) && p < end;
        if (ok) {
          uint8_t len = *p++;
          // The connection ID and its 16-byte reset token: a length of 8 skips 24 bytes.
          ok = skipBytes(p, end, len + 16u);
        }
        break;
      }
      case 0x1a:  // PATH_CHALLENGE
      case 0x1b:  // PATH_RESPONSE
        ok = skipBytes(p, end, 8);
        break;
      case 0x1c:  // CONNECTION_CLOSE
        ok = skipVarints(p, end, 2) && skipBlob(p, end);
        break;
      case 0x1d:
        // Unlike 0x1c, this form carries no frame type before the reason.
        ok = skipVarints(p, end, 1) && skipBlob(p, end);
        break;
      case 0x30:  // DATAGRAM, to the end of the packet
        return true;
      case 0x31:
        ok = skipBlob(p, end);
        break;
      default:
        if (type >= 0x08 && type <= 0x0f) {  // STREAM
          // Bit 0x04 adds an offset after the stream ID, bit 0x02 a length before the data. So
          // 0x0a skips one varint and a blob, while 0x0c skips two varints and ends the scan.
          ok = skipVarints(p, end, (type & 0x04) ? 2 : 1);
          if (!ok) break;
          if ((type & 0x02) == 0) return true;  // its data runs to the end
          ok = skipBlob(p, end);
          break;
        }
        return false;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace quic
