/*
 * Gives a run of a server job a context that another thread can end, and turns a listen address
 * text into an IP address and port. beginRun stores the context, and Cancel and endRun reach it
 * under urlMu_. Once endRun has dropped it, Cancel does nothing.
 */
#include "tarvik/jobs/server_job.h"

#include <net/if.h>

#include <charconv>

#include "base/log.h"
#include "network/network.h"

namespace tarvik {

void ServerJob::Cancel() {
  std::lock_guard l(urlMu_);
  if (runCtx_) runCtx_->Cancel();
}

base::ContextPtr ServerJob::beginRun(const base::ContextPtr& parent, const boost::asio::any_io_executor& ex) {
  auto ctx = base::Context::WithCancel(parent);
  {
    std::lock_guard l(urlMu_);
    // The cancellable context is kept, not the timed one derived from it below: ending the parent
    // ends the timed child too.
    runCtx_ = ctx;
  }
  if (params_.RunDuration > base::Duration::zero()) {
    Logger().Debug().Msgf("server will shutdown in: %s", base::FormatDuration(params_.RunDuration).c_str());
    ctx = base::Context::WithTimeout(ctx, ex, params_.RunDuration);
  }
  return ctx;
}

void ServerJob::endRun() {
  std::lock_guard l(urlMu_);
  if (runCtx_) runCtx_->Cancel();
  runCtx_.reset();
}

base::Result<ListenAddress> ParseListenAddress(const std::string& network, const std::string& addr, int version) {
  auto fail = [&](const std::string& why) {
    return base::Errorf("listen %s %s: %s", network.c_str(), addr.c_str(), why.c_str());
  };
  auto hostPort = network::SplitHostPort(addr);
  if (!hostPort) return fail(hostPort.error().Message());
  const auto& [host, portText] = *hostPort;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a number: "80x" stops at the x, "" and "-1" do not parse, and 70000 is
  // too large. Port 0 passes.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535) return fail("invalid port");
  if (host.empty()) {
    if (version == 4) return ListenAddress{boost::asio::ip::address_v4::any(), static_cast<uint16_t>(port)};
    // Any version other than 4 gets the IPv6 wildcard.
    return ListenAddress{boost::asio::ip::address_v6::any(), static_cast<uint16_t>(port)};
  }
  auto ip = network::ParseAddr(host);
  if (!ip) return fail(ip.error().Message());
  if (ip->Is4()) return ListenAddress{boost::asio::ip::address_v4(ip->As4()), static_cast<uint16_t>(port)};
  boost::asio::ip::address_v6 v6(ip->bytes);
  if (!ip->zone.empty()) v6.scope_id(if_nametoindex(ip->zone.c_str()));
  return ListenAddress{v6, static_cast<uint16_t>(port)};
}

}  // namespace tarvik
