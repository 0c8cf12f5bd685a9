/*
 * Describes the layer-4 server job as text built from its parameters, while Init and Run both turn
 * the job away with the same error, so nothing here opens a socket.
 */
#include "tarvik/l4_server.h"

#include "base/log.h"
#include "base/text.h"
#include "humanize/humanize.h"

namespace tarvik {

std::string L4Server::GetTarget() const {
  return base::Sprintf("%s server %s:%d (IP version: %d)", params_.Protocol.c_str(),
                       params_.Host.c_str(), params_.Port, params_.IPVersion);
}

std::string L4Server::GoString() const {
  // A global log level of Warn or higher gets the short form with protocol, host and port; the
  // full list of parameters appears only at lower levels.
  if (base::log::GlobalLevel() >= base::log::Level::Warn) {
    return base::Sprintf("%s server %s:%d", params_.Protocol.c_str(), params_.Host.c_str(),
                         params_.Port);
  }
  return base::Sprintf(
      "%s server {Address: %s, port: %d, IPversion: %d, max_size: %s, max_request, "
      "max duration: %s, UseTLS: %s, maxruns: %d, max life: %s}",
      params_.Protocol.c_str(), base::Quote(params_.Host).c_str(), params_.Port,
      params_.IPVersion, humanize::ByteCountDecimal(params_.MaxBodySize).c_str(),
      base::FormatDuration(params_.MaxDuration).c_str(), params_.ServeTLS ? "true" : "false",
      params_.MaxRequests, base::FormatDuration(params_.RunDuration).c_str());
}

std::string L4Server::PrintString(bool, bool) const {
  return params_.Protocol + " server " + ID();
}

base::Error L4Server::Init(const Options&) {
  return base::NewError("the layer-4 server is not part of this build yet");
}

boost::asio::awaitable<RunResult> L4Server::Run(base::ContextPtr, base::WaitGroup& ready,
                                                Options) {
  // Signalled before the error is returned: whoever waits on the group for this job to be ready
  // would otherwise keep waiting for a server that never listens.
  ready.Done();
  // The result carries no metric, so a caller has to look at the error before it uses the pointer.
  co_return RunResult{nullptr, base::NewError("the layer-4 server is not part of this build yet")};
}

}  // namespace tarvik
