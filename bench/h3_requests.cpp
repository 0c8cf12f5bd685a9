// Many small HTTP/3 requests against a server of another process, as
// h2load does for HTTP/2 (it has no HTTP/3 here): -c connections, each its
// own client transport, with -m requests on their way on each at any time,
// until -n requests are answered; the client's loops run on -t threads.
// The connections are all up before the clock starts. Every answer must be
// complete. Prints the rate, the failures, the client's CPU time per
// request and, given the server's process id, the server's (its CPU over
// the requests alone, without the handshakes).
//
//   h3_requests -url https://127.0.0.1:PORT/1k [-n 100000] [-c 100] [-m 10] [-t 2] [-server-pid PID]
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unistd.h>
#include <memory>
#include <string>
#include <vector>

#include "http/client/http3_client.h"
#include "tls/tls.h"
#include "loops.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

struct Options {
  std::string url;
  int64_t requests = 100000;
  int connections = 100, streams = 10, threads = 2;
  int serverPID = 0;
};

struct Counts {
  std::atomic<int64_t> started{0}, done{0}, failed{0};
  int64_t total = 0;
  std::atomic<int> connecting{0};  // connections not up yet
};

// The CPU seconds a process has used (user and system), 0 when unknown.
double processCPU(int pid) {
  if (pid <= 0) return 0;
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!f) return 0;
  char buf[4096];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  // The fields after the command's closing parenthesis: utime is the 12th.
  const char* p = std::strrchr(buf, ')');
  unsigned long long utime = 0, stime = 0;
  if (!p || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One of the requests on their way on a connection: the next request once
// the last is answered, until the run's count is reached.
asio::awaitable<void> requestLoop(std::shared_ptr<http::H3Transport> transport, std::string url, Counts& counts) {
  std::vector<char> buf(64 * 1024);
  while (counts.started.fetch_add(1) < counts.total) {
    http::HTTPRequest req;
    req.url = boost::urls::url(url);
    auto res = co_await transport->RoundTrip(base::Context::Background(), req, nullptr);
    bool ok = static_cast<bool>(res) && (*res)->status == 200;
    if (res) {
      for (;;) {
        auto r = co_await (*res)->ReadSome(buf);
        if (!r) {
          ok = false;
          break;
        }
        if (*r == 0) break;
      }
      (*res)->Close();
    }
    (ok ? counts.done : counts.failed).fetch_add(1);
  }
}

// A connection's requests; the transport closes after the last.
// The moment the requests began, and the server's CPU then: taken once, by
// the first connection to begin.
std::once_flag started;
Clock::time_point startedAt;
double serverCPUAtStart = 0;
int serverPID = 0;
void onStart() {
  std::call_once(started, [] {
    startedAt = Clock::now();
    serverCPUAtStart = processCPU(serverPID);
  });
}

asio::awaitable<void> connection(std::shared_ptr<http::H3Transport> transport, std::string url, int streams,
                                 Counts& counts) {
  // The connection first: the handshake is not what is measured.
  {
    http::HTTPRequest warm;
    warm.url = boost::urls::url(url);
    auto w = co_await transport->RoundTrip(base::Context::Background(), warm, nullptr);
    if (!w) bench::Fail("connect", w.error());
    (*w)->Close();
  }
  auto ex = co_await asio::this_coro::executor;
  // The requests begin once every connection is up.
  --counts.connecting;
  asio::steady_timer wait(ex);
  while (counts.connecting.load() > 0) {
    wait.expires_after(std::chrono::milliseconds(1));
    co_await wait.async_wait(asio::use_awaitable);
  }
  onStart();
  auto left = std::make_shared<std::atomic<int>>(streams);
  for (int i = 0; i < streams; i++) {
    asio::co_spawn(ex, requestLoop(transport, url, counts), [transport, left](std::exception_ptr) {
      if (--*left == 0) (void)transport->Close();
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-url")
      o.url = next();
    else if (a == "-n")
      o.requests = std::strtoll(next().c_str(), nullptr, 10);
    else if (a == "-c")
      o.connections = std::atoi(next().c_str());
    else if (a == "-m")
      o.streams = std::atoi(next().c_str());
    else if (a == "-t")
      o.threads = std::atoi(next().c_str());
    else if (a == "-server-pid")
      o.serverPID = std::atoi(next().c_str());
    else
      o.url.clear(), i = argc;
  }
  if (o.url.empty() || o.connections < 1 || o.streams < 1 || o.threads < 1) {
    std::fprintf(stderr, "usage: h3_requests -url URL [-n requests] [-c connections] [-m streams] [-t threads]\n");
    return 1;
  }

  // The server's built-in certificate (tarvik server -self).
  quic::Config qc;
  crypto::CertPool pool;
  pool.AppendCertsFromPEM(crypto::embedded::rootCA());
  qc.TLS.RootCAs = pool;
  qc.TLS.ServerName = "localhost";

  std::vector<std::unique_ptr<bench::Side>> sides;
  for (int t = 0; t < o.threads; t++) sides.push_back(std::make_unique<bench::Side>("client"));
  Counts counts;
  counts.total = o.requests;
  counts.connecting = o.connections;
  serverPID = o.serverPID;
  for (int c = 0; c < o.connections; c++) {
    http::H3TransportConfig tc;
    tc.quic = qc;
    auto transport = std::make_shared<http::H3Transport>(tc);
    asio::co_spawn(sides[c % o.threads]->io, connection(transport, o.url, o.streams, counts), asio::detached);
  }
  for (auto& s : sides) s->Start();
  for (auto& s : sides) s->t.join();
  double secs = std::chrono::duration<double>(Clock::now() - startedAt).count();
  double serverCPU = processCPU(o.serverPID) - serverCPUAtStart;
  // The client's CPU includes its handshakes: a small part of a long run.
  double cpu = 0;
  for (auto& s : sides) cpu += s->cpu;
  int64_t done = counts.done.load(), failed = counts.failed.load();
  double per = 1e6 / static_cast<double>(std::max<int64_t>(done, 1));
  std::printf("requests=%lld failed=%lld secs=%.3f rate=%.0f client_cpu_us_per_request=%.1f "
              "server_cpu_us_per_request=%.1f\n",
              static_cast<long long>(done), static_cast<long long>(failed), secs,
              static_cast<double>(done) / secs, cpu * per, serverCPU * per);
  return failed == 0 && done == o.requests ? 0 : 1;
}
