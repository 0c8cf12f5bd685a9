#include "tarvik/http_server.h"

#include "base/log.h"
#include "base/text.h"
#include "humanize/humanize.h"

namespace tarvik {

namespace {

// A byte count in decimal units with upper-case prefixes: "40.0 GB", "512 B".
std::string decimalBytes(int64_t n) {
  auto [number, prefix] = humanize::byteCount(n, 1000, "kMGTPE");
  return number + " " + prefix + "B";
}

}  // namespace

JobHTTPServer::JobHTTPServer(HostParameters params, JobList* list) : params_(std::move(params)) {
  setJobList(list);
}

std::string JobHTTPServer::GetTarget() const {
  return base::Sprintf("server %s:%d (IP version: %d)", params_.Host.c_str(), params_.Port,
                       params_.IPVersion);
}

std::string JobHTTPServer::GoString() const {
  if (base::log::GlobalLevel() >= base::log::Level::Warn) {
    return base::Sprintf("HTTP server %s:%d", params_.Host.c_str(), params_.Port);
  }
  return base::Sprintf(
      "HTTP server {Address: %s, port: %d, IPversion: %d, max_size: %s, max_request, "
      "max duration: %s, UseTLS: %s, H2C: %s, maxruns: %d, max life: %s}",
      base::Quote(params_.Host).c_str(), params_.Port, params_.IPVersion,
      decimalBytes(params_.MaxBodySize).c_str(), base::FormatDuration(params_.MaxDuration).c_str(),
      params_.ServeTLS ? "true" : "false", params_.H2C ? "true" : "false", params_.MaxRequests,
      base::FormatDuration(params_.RunDuration).c_str());
}

std::string JobHTTPServer::PrintString(bool, bool) const { return "HTTP SERVER " + ID(); }

base::Error JobHTTPServer::Init(const Options&) {
  return base::NewError("the HTTP server is not part of this build yet");
}

boost::asio::awaitable<RunResult> JobHTTPServer::Run(base::ContextPtr, base::WaitGroup& ready,
                                                     Options) {
  // The runner waits for every infinite job to be ready, failed ones too.
  ready.Done();
  co_return RunResult{nullptr, base::NewError("the HTTP server is not part of this build yet")};
}

}  // namespace tarvik
