// A reader of the frames of a decrypted QUIC packet payload that reports
// STOP_SENDING frames. ngtcp2 0.12 answers a peer's STOP_SENDING by
// resetting the stream itself and tells the application nothing (its
// stream_stop_sending callback is about our own), so the connection reads
// the code here, as each packet is decrypted.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quic {

using StopSendingFn = void (*)(void* ctx, int64_t id, uint64_t code);

// Walks the frames of payload and calls onStopSending(ctx, streamID, code) for
// each STOP_SENDING. Stops at the first frame it cannot read (a truncated
// or unknown frame; ngtcp2 refuses such a packet on its own): false then.
bool ScanStopSending(const uint8_t* payload, std::size_t n, StopSendingFn onStopSending, void* ctx);

}  // namespace quic
