// The congestion controller a command asks for (-cc): one name for the TCP
// connections (the kernel's controllers) and the QUIC ones (the engine's),
// checked before anything runs.
#pragma once

#include <string>

#include "base/error.h"
#include "quic/config.h"

namespace tarvik {

// Whether name suits the transports a command runs on: each of them when
// tcp or quic is set, either when neither is known yet. The error says what
// the machine (TCP) and the engine (QUIC) offer, or that the kernel does
// not let this process choose the name.
base::Error CheckCongestion(const std::string& name, bool tcp, bool quic);

// The QUIC settings with the controller name chooses (checked before);
// an empty name keeps the engine's default.
void ChooseQUICCongestion(quic::Config& config, const std::string& name);

}  // namespace tarvik
