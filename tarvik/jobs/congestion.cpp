/*
 * Looks a controller name up in the kernel and the QUIC engine, and applies the engine's match to
 * a configuration.
 */
#include "tarvik/jobs/congestion.h"

#include "network/transport_stats.h"

namespace tarvik {

base::Error CheckCongestion(const std::string& name, bool tcp, bool quic) {
  auto q = quic::CongestionControlByName(name);
  if (!tcp && !quic) {
    if (q) return base::Error();
    // QUIC lacks the name here, so TCP alone decides and q.error() may be read.
    base::Error t = network::CheckTCPCongestion(name);
    return t ? base::NewError(t.Message() + "; " + q.error().Message()) : base::Error();
  }
  if (tcp) {
    if (base::Error e = network::CheckTCPCongestion(name)) return e;
  }
  return quic && !q ? q.error() : base::Error();
}

void ChooseQUICCongestion(quic::Config& config, const std::string& name) {
  if (name.empty()) return;
  // An unknown name leaves config.CC unchanged and reports nothing.
  if (auto cc = quic::CongestionControlByName(name)) config.CC = *cc;
}

}  // namespace tarvik
