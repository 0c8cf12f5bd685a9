#include "tarvik/jobs/congestion.h"

#include "network/transport_stats.h"

namespace tarvik {

base::Error CheckCongestion(const std::string& name, bool tcp, bool quic) {
  auto quicErr = [&]() -> base::Error {
    auto cc = quic::CongestionControlByName(name);
    return cc ? base::Error() : cc.error();
  };
  if (tcp || quic) {
    if (tcp) {
      if (base::Error e = network::CheckTCPCongestion(name)) return e;
    }
    return quic ? quicErr() : base::Error();
  }
  base::Error q = quicErr();
  if (!q) return {};
  base::Error t = network::CheckTCPCongestion(name);
  if (!t) return {};
  return base::NewError(t.Message() + "; " + q.Message());
}

void ChooseQUICCongestion(quic::Config& config, const std::string& name) {
  if (name.empty()) return;
  if (auto cc = quic::CongestionControlByName(name)) config.CC = *cc;
}

}  // namespace tarvik
