/*
 * Stands in for the API without serving anything: APIRun fails with ErrUnknownAPICommand wrapped
 * around the command, while Init, Run and CmdAPIParse return errors of their own. Handle and mount
 * do nothing, so no route is registered and no reply is written.
 */
#include "tarvik/api.h"

#include "tarvik/http_server.h"

namespace tarvik {

const base::Error ErrUnknownAPICommand = base::NewError("unknown API command");

boost::asio::awaitable<base::Result<std::string>> APIRun(base::ContextPtr, const Options&, const std::string& cmd,
                                                         const Args&, base::Writer*, const std::string&, bool) {
  co_return base::Wrapf(ErrUnknownAPICommand, "%w: %s", cmd.c_str());
}

APIHost::APIHost(HostParameters params, JobHTTPServer* server) : params_(std::move(params)), server_(server) {}
APIHost::~APIHost() = default;

// An attached server's parameters win over params_, which counts only for a host without a server.
// The reference is to the live object, so a change made through it reaches the server.
HostParameters& APIHost::Parameters() { return server_ ? server_->Parameters() : params_; }

std::string APIHost::GetTarget() const { return {}; }
std::string APIHost::GoString() const { return {}; }
std::string APIHost::PrintString(bool, bool) const { return {}; }
base::Error APIHost::Init(const Options&) { return base::NewError("API: not built yet"); }
boost::asio::awaitable<RunResult> APIHost::Run(base::ContextPtr, base::WaitGroup&, Options) {
  co_return RunResult{nullptr, base::NewError("API: no server")};
}
base::Error APIHost::PostRun(base::ContextPtr) { return base::Error(); }
boost::asio::awaitable<void> APIHost::Handle(http::ServerRequest&, http::ResponseWriter&) { co_return; }
void APIHost::mount(http::Mux&) {}

base::Result<Args> CmdAPIParse(const std::string& name, const Args&, JobList&, base::Writer*) {
  return base::Errorf("command %s is not implemented yet", name.c_str());
}

}  // namespace tarvik
