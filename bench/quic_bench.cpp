// One QUIC stream over loopback between our server and client endpoints,
// each on an event loop of its own thread (as two processes would be): the
// server sends -size bytes of the shared payload (no copy), the client reads
// them to the FIN (or the other way round with -up). Prints the throughput
// and the CPU seconds per GB of each side.
//
//   quic_bench [-size 1073741824] [-mtu 0|1200|1452] [-gso 1] [-gro 1] [-up] [-cc cubic] [-streams 1]
//              [-onethread]
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "tls/tls.h"
#include "iobuffer/iobuffer.h"
#include "quic/endpoint.h"
#include "loops.h"

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The size is the total over the streams, 1 GiB by default. An mtu of 0 goes into the QUIC
// configuration as it is, and the two offload switches are stored here in the positive sense but
// handed over inverted, as DisableGSO and DisableGRO.
struct Options {
  uint64_t size = 1ull << 30;
  std::size_t mtu = 0;
  bool gso = true, gro = true, up = false, oneThread = false;
  int streams = 1;
  quic::CongestionControl cc = quic::CongestionControl::Cubic;
};

// Sends n payload bytes on the stream straight from the shared buffer.
asio::awaitable<void> sendAll(quic::Stream& s, uint64_t n) {
  // Each piece is a prefix of the same shared buffer, so a transfer larger than the buffer sends
  // it again from the start. With a buffer of P bytes and n of 2.5 P, the pieces are P, P and P/2.
  auto payload = iobuffer::Payload();
  std::span<const char> buf(reinterpret_cast<const char*>(payload.data()), payload.size());
  for (uint64_t off = 0; off < n;) {
    std::size_t k = static_cast<std::size_t>(std::min<uint64_t>(buf.size(), n - off));
    if (auto err = co_await s.WriteStable(buf.first(k))) bench::Fail("write", err);
    off += k;
  }
  // The end mark is what makes the peer's readAll see a read of 0 bytes; without it that loop
  // would go on waiting. The wait for acknowledgements then keeps the calling coroutine, and the
  // stream it owns, alive until the data has arrived.
  s.CloseWrite();
  if (auto err = co_await s.WaitAcked()) bench::Fail("wait for acknowledgements", err);
}

// Returns the number of bytes up to the end of the stream. Each read overwrites the same 1 MiB
// buffer: the bytes are counted, not compared with the payload.
asio::awaitable<uint64_t> readAll(quic::Stream& s) {
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (;;) {
    auto n = co_await s.Read(buf);
    if (!n) bench::Fail("read", n.error());
    if (*n == 0) co_return total;
    total += *n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // Takes the option's value by advancing i, so the loop does not see it as an option. When the
    // value is left out at the end of the line the result is empty: numbers then parse as 0, while
    // -gso and -gro stay on because only "0" turns them off.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "-size") o.size = std::strtoull(next().c_str(), nullptr, 10);
    else if (a == "-mtu") o.mtu = std::strtoul(next().c_str(), nullptr, 10);
    else if (a == "-gso") o.gso = next() != "0";
    else if (a == "-gro") o.gro = next() != "0";
    else if (a == "-up") o.up = true;
    else if (a == "-onethread") o.oneThread = true;
    else if (a == "-streams") o.streams = std::atoi(next().c_str());
    else if (a == "-cc") {
      std::string v = next();
      // Any other name, a misspelled one included, selects Cubic.
      o.cc = v == "reno" ? quic::CongestionControl::Reno
             : v == "bbr" ? quic::CongestionControl::BBR
             : v == "bbr2" ? quic::CongestionControl::BBR2
                           : quic::CongestionControl::Cubic;
    } else {
      std::fprintf(stderr, "usage: quic_bench [-size N] [-mtu N] [-gso 0|1] [-gro 0|1] [-up] [-streams N] [-cc X]\n");
      return 1;
    }
  }
  iobuffer::InitPayload();

  quic::Config sc;
  sc.TLS.Certificates = crypto::SelfSignedConfig().Certificates;
  sc.ALPN = {"tarvik-bench"};
  sc.MaxUDPPayloadSize = o.mtu;
  sc.DisableGSO = !o.gso;
  sc.DisableGRO = !o.gro;
  sc.CC = o.cc;
  // The client starts as a copy so that ALPN, datagram size, offloads and congestion control match
  // the server's. Its TLS part is then emptied, which drops the server's certificates, and filled
  // with the embedded root. The server name is set by hand because the client dials a numeric
  // address.
  quic::Config cc = sc;
  cc.TLS = {};
  crypto::CertPool pool;
  pool.AppendCertsFromPEM(crypto::embedded::rootCA());
  cc.TLS.RootCAs = pool;
  cc.TLS.ServerName = "localhost";

  bench::Side server("server"), client("client");
  // -onethread: both endpoints on one loop (no wake-ups across threads).
  asio::io_context& sio = server.io;
  // With -onethread the client's Side is never started, so its CPU time and sleep count stay 0 and
  // the server's figures cover both endpoints.
  asio::io_context& cio = o.oneThread ? server.io : client.io;
  auto loopback = asio::ip::make_address("127.0.0.1");
  // Port 0 lets the system choose a free port; the client learns it from srv->LocalAddr() when it
  // dials.
  auto sep = quic::Endpoint::Listen(sio.get_executor(), {loopback, 0}, sc);
  if (!sep) bench::Fail("listen", sep.error());
  auto cep = quic::Endpoint::Client(cio.get_executor(), {loopback, 0}, cc);
  if (!cep) bench::Fail("client endpoint", cep.error());
  auto srv = *sep;
  auto cli = *cep;
  // The division drops a remainder: 1073741824 bytes over 3 streams are 357913941 each, 1073741823
  // in total. The exit status is therefore checked against perStream times the streams, not
  // against the size asked for.
  const uint64_t perStream = o.size / static_cast<uint64_t>(o.streams);
  // These are atomic because the receiving side updates them, which is the client's thread on a
  // download and the server's on an upload, while the server's loop polls streamsDone in both
  // cases.
  std::atomic<Clock::rep> endAt{0};
  std::atomic<uint64_t> received{0};
  std::atomic<int> streamsDone{0};
  Clock::time_point start;

  // Called by the receiver of each stream. The bytes are added before the stream is counted, so
  // once streamsDone reaches the total, received is complete. The last stream to finish sets the
  // end time, which leaves the later acknowledgements and closing out of the measurement.
  auto finished = [&](uint64_t n) {
    received += n;
    if (++streamsDone == o.streams) endAt = Clock::now().time_since_epoch().count();
  };

  // Server: every stream of the connection moves perStream bytes.
  asio::co_spawn(
      sio,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await srv->Accept();
        if (!conn) bench::Fail("accept", conn.error());
        for (int i = 0; i < o.streams; i++) {
          auto st = co_await (*conn)->AcceptStream();
          if (!st) bench::Fail("accept stream", st.error());
          // Each stream gets a coroutine of its own, so the streams move data side by side. The
          // stream is moved into the closure because st ends with this loop pass.
          asio::co_spawn(
              sio,
              [&, s = std::move(*st)]() mutable -> asio::awaitable<void> {
                if (o.up) {
                  finished(co_await readAll(s));
                } else {
                  co_await sendAll(s, perStream);
                }
              },
              asio::detached);
        }
        int tick = 0;
        // Polls every 20 ms until the receiving side has finished every stream. With
        // QUIC_BENCH_TRACE set, every fifth tick prints the connection's state, about every 100
        // ms; without it tick does not advance.
        while (streamsDone < o.streams) {
          asio::steady_timer t(sio, std::chrono::milliseconds(20));
          co_await t.async_wait(asio::use_awaitable);
          if (getenv("QUIC_BENCH_TRACE") && ++tick % 5 == 0) {
            auto s = (*conn)->Stats();
            std::fprintf(stderr, "server: rtt %.0f us min %.0f us cwnd %lu ssthresh %lu inflight %lu sent %lu\n",
                         s.smoothedRTT.count() / 1e3, s.minRTT.count() / 1e3, (unsigned long)s.cwnd,
                         (unsigned long)s.ssthresh, (unsigned long)s.bytesInFlight, (unsigned long)s.packetsSent);
          }
        }
        // The client ends the connection once its own streams are done. Closing the endpoint only
        // after that leaves the server's loop without work, so that its thread can be joined.
        co_await (*conn)->Wait();
        srv->Close();
      },
      asio::detached);

  asio::co_spawn(
      cio,
      [&]() -> asio::awaitable<void> {
        auto conn = co_await cli->Dial(srv->LocalAddr());
        if (!conn) bench::Fail("dial", conn.error());
        // Taken after the dial, so setting up the connection does not count as transfer time.
        start = Clock::now();
        // A plain int is enough: only coroutines on the client's loop touch it, and one thread
        // runs that loop.
        int left = o.streams;
        for (int i = 0; i < o.streams; i++) {
          auto st = co_await (*conn)->OpenStream();
          if (!st) bench::Fail("open stream", st.error());
          asio::co_spawn(
              cio,
              [&, s = std::move(*st)]() mutable -> asio::awaitable<void> {
                if (o.up) {
                  co_await sendAll(s, perStream);
                } else {
                  // The stream reaches the server with its first bytes.
                  if (auto err = co_await s.Write(std::span<const char>("go", 2))) bench::Fail("write", err);
                  finished(co_await readAll(s));
                }
                left--;
              },
              asio::detached);
        }
        // The stream coroutines refer to left, which lives in this coroutine's frame, so this one
        // must not return before the last of them has counted down. On an upload that also means
        // every byte was acknowledged before the connection is closed.
        while (left > 0) {
          asio::steady_timer t(cio, std::chrono::milliseconds(5));
          co_await t.async_wait(asio::use_awaitable);
        }
        auto stats = (*conn)->Stats();
        std::fprintf(stderr, "client: rtt %.0f us, cwnd %lu, packets sent %lu received %lu, payload %zu\n",
                     stats.smoothedRTT.count() / 1e3, static_cast<unsigned long>(stats.cwnd),
                     static_cast<unsigned long>(stats.packetsSent), static_cast<unsigned long>(stats.packetsReceived),
                     stats.maxUDPPayload);
        (*conn)->Close();
        cli->Close();
      },
      asio::detached);

  rusage r0, r1;
  getrusage(RUSAGE_SELF, &r0);
  // The coroutines spawned above do not run until a loop starts here.
  server.Start();
  if (!o.oneThread) client.Start();
  if (!o.oneThread) client.t.join();
  // After the joins, start and the CPU figures, which are plain variables written on the loop
  // threads, can be read without a race.
  server.t.join();
  getrusage(RUSAGE_SELF, &r1);

  double secs = std::chrono::duration<double>(Clock::time_point(Clock::duration(endAt.load())) - start).count();
  // A GB is 1e9 bytes here: 1073741824 bytes in 0.5 s are 1.074 GB and print as 17.18 gbps.
  double gb = static_cast<double>(received.load()) / 1e9;
  auto& ss = srv->SocketStats();
  auto& cs = cli->SocketStats();
  std::printf(
      "quic %s mtu=%zu gso=%s gro=%s streams=%d bytes=%lu secs=%.3f gbps=%.2f cpu_server_s_per_gb=%.2f "
      "cpu_client_s_per_gb=%.2f\n",
      o.up ? "up" : "down", o.mtu, srv->GSO() ? "on" : "off", srv->GRO() ? "on" : "off", o.streams,
      static_cast<unsigned long>(received.load()), secs, gb * 8 / secs, server.cpu / gb, client.cpu / gb);
  std::fprintf(stderr, "sleeps: server %ld, client %ld\n", server.switches, client.switches);
  std::fprintf(stderr,
               "server socket: %lu sends for %lu packets, %lu receive calls for %lu datagrams (%lu bytes)\n"
               "client socket: %lu sends for %lu packets, %lu receive calls for %lu datagrams\n",
               static_cast<unsigned long>(ss.sendCalls), static_cast<unsigned long>(ss.packetsSent),
               static_cast<unsigned long>(ss.recvCalls), static_cast<unsigned long>(ss.datagramsReceived),
               static_cast<unsigned long>(ss.bytesReceived),
               static_cast<unsigned long>(cs.sendCalls), static_cast<unsigned long>(cs.packetsSent),
               static_cast<unsigned long>(cs.recvCalls), static_cast<unsigned long>(cs.datagramsReceived));
  return received.load() == perStream * static_cast<uint64_t>(o.streams) ? 0 : 1;
}
