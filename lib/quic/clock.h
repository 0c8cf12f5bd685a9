// The clock of QUIC's deadlines and timers.
#pragma once

#include <cstdint>

#include "mux/waker.h"

namespace quic {

using Clock = mux::Clock;

// ngtcp2's timestamps: Clock in nanoseconds.
uint64_t NowNs();

}  // namespace quic
