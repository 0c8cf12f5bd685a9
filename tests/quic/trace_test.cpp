// The program's view of a running connection: the tracer's events and the
// qlog files written per connection.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "quic_fixture.h"

namespace quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

struct Seen {
  int started = 0;
  asio::ip::udp::endpoint local, remote;
  int metrics = 0;
  ConnectionStats last;
};

class RecordingTracer final : public Tracer {
 public:
  explicit RecordingTracer(Seen& seen) : seen_(seen) {}
  void Started(const asio::ip::udp::endpoint& local, const asio::ip::udp::endpoint& remote) override {
    seen_.started++;
    seen_.local = local;
    seen_.remote = remote;
  }
  void MetricsUpdated(const ConnectionStats& s) override {
    seen_.metrics++;
    seen_.last = s;
  }

 private:
  Seen& seen_;
};

// Splits a JSON text sequence (RFC 7464: each record starts with 0x1e).
std::vector<std::string> records(const std::string& text) {
  std::vector<std::string> out;
  std::size_t at = text.find('\x1e');
  while (at != std::string::npos) {
    std::size_t next = text.find('\x1e', at + 1);
    out.push_back(text.substr(at + 1, next == std::string::npos ? std::string::npos : next - at - 1));
    at = next;
  }
  return out;
}

TEST(QuicTrace, TracerSeesStartAndCongestionAndQlogIsWrittenPerConnection) {
  auto dir = std::filesystem::temp_directory_path() /
             ("tarvik-qlog-" + std::to_string(::getpid())) / "nested";  // made on demand
  std::filesystem::remove_all(dir.parent_path());
  Seen seen;
  auto client = ClientConfig();
  client.NewTracer = [&](bool server) -> std::shared_ptr<Tracer> {
    EXPECT_FALSE(server);
    return std::make_shared<RecordingTracer>(seen);
  };
  auto server = ServerConfig();
  server.QlogDir = dir.string();

  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto eps = Open(ex, server, client);
    auto pair = co_await Connect(eps);
    CO_ASSERT_TRUE(pair.ok());
    auto send = [&]() -> asio::awaitable<void> {
      auto st = co_await pair->client->OpenStream();
      CO_ASSERT_TRUE(st.ok());
      CO_ASSERT_OK(co_await SendPattern(*st, 20'000'000, true));
      CO_ASSERT_OK(co_await st->WaitAcked());
    };
    auto receive = [&]() -> asio::awaitable<void> {
      auto st = co_await pair->server->AcceptStream();
      CO_ASSERT_TRUE(st.ok());
      auto r = co_await ReceivePattern(*st);
      EXPECT_EQ(r.bytes, 20'000'000u);
    };
    co_await (send() && receive());
    EXPECT_EQ(seen.local.port(), eps.client->LocalAddr().port());
    EXPECT_EQ(seen.remote, eps.ServerAddr());
    eps.Close();
  });

  EXPECT_EQ(seen.started, 1);
  EXPECT_GT(seen.metrics, 0);
  EXPECT_GT(seen.last.smoothedRTT.count(), 0);
  EXPECT_GT(seen.last.cwnd, 0u);

  // One file for the server's one connection; none for the client, whose
  // configuration asked for none. Every record is a JSON object and the
  // trace ends with the connection.
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].filename().string().ends_with("_server.sqlog")) << files[0];
  std::ifstream in(files[0]);
  std::stringstream text;
  text << in.rdbuf();
  auto recs = records(text.str());
  ASSERT_GT(recs.size(), 10u);
  for (const auto& r : recs) {
    ASSERT_FALSE(r.empty());
    EXPECT_EQ(r.front(), '{') << r.substr(0, 80);
    EXPECT_EQ(r.find_last_not_of("\n"), r.rfind('}')) << r.substr(0, 80);
  }
  EXPECT_NE(recs[0].find("\"qlog_format\":\"JSON-SEQ\""), std::string::npos) << recs[0].substr(0, 200);
  EXPECT_NE(text.str().find("transport:packet_received"), std::string::npos);
  std::filesystem::remove_all(dir.parent_path());
}

// Forwards datagrams between one client and the server, dropping every
// dropEvery-th datagram of stream data (large ones) the client sends while
// dropping is on.
class LossyRelay {
 public:
  LossyRelay(const asio::any_io_executor& ex, asio::ip::udp::endpoint server, int dropEvery)
      : front_(ex, {kLoopback, 0}), back_(ex, {kLoopback, 0}), server_(server), dropEvery_(dropEvery) {}
  asio::ip::udp::endpoint Addr() const { return front_.local_endpoint(); }
  // Runs until cancelled (the other side of an `||`).
  asio::awaitable<void> Run() { co_await (forward() && backward()); }
  bool dropping = true;
  int dropped = 0;

 private:
  asio::awaitable<void> forward() {
    std::vector<uint8_t> buf(65536);
    for (int n = 0;;) {
      auto [ec, len] = co_await front_.async_receive_from(asio::buffer(buf), client_, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      if (dropping && len > 1000 && ++n % dropEvery_ == 0) {
        dropped++;
        continue;
      }
      co_await back_.async_send_to(asio::buffer(buf.data(), len), server_, asio::as_tuple(asio::use_awaitable));
    }
  }
  asio::awaitable<void> backward() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, len] = co_await back_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await front_.async_send_to(asio::buffer(buf.data(), len), client_, asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::ip::udp::socket front_, back_;
  asio::ip::udp::endpoint server_, client_;
  int dropEvery_;
};

// The records' view of a connection: round trips, window and congestion
// controller, and the packets of ours that were lost, still counted once
// the stream that carried them is gone.
TEST(QuicTrace, TransportStatsCountLostPacketsPastTheirStream) {
  constexpr uint64_t kSize = 4'000'000;
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto server = ServerConfig();
    server.CC = CongestionControl::BBR2;
    auto eps = Open(ex, server);
    CO_ASSERT_TRUE(eps);
    LossyRelay relay(ex, eps.ServerAddr(), 25);
    auto test = [&]() -> asio::awaitable<void> {
      auto c = co_await eps.client->Dial(relay.Addr());
      CO_ASSERT_TRUE(c.ok());
      auto s = co_await eps.server->Accept();
      CO_ASSERT_TRUE(s.ok());
      auto client = *c, srv = *s;
      auto st = co_await client->OpenStream();
      CO_ASSERT_TRUE(st.ok());
      int64_t id = st->ID();
      // The stream's own count is read while it is open; then the server
      // ends its side too: the client's data all acknowledged and the
      // server's end read, ngtcp2 closes (and forgets) the stream.
      int64_t ofStream = -1;
      auto send = [&]() -> asio::awaitable<void> {
        CO_ASSERT_OK(co_await SendPattern(*st, kSize, true));
        CO_ASSERT_OK(co_await st->WaitAcked());
        ofStream = static_cast<int64_t>(ngtcp2_conn_get_stream_loss_count(client->Raw(), id));
        auto end = co_await ReceivePattern(*st);
        EXPECT_FALSE(end.err);
      };
      auto receive = [&]() -> asio::awaitable<void> {
        auto in = co_await srv->AcceptStream();
        CO_ASSERT_TRUE(in.ok());
        auto r = co_await ReceivePattern(*in);
        EXPECT_EQ(r.bytes, kSize);
        EXPECT_TRUE(r.intact);
        while (ofStream < 0) co_await Sleep(1ms);
        in->CloseWrite();
        CO_ASSERT_OK(co_await in->WaitAcked());
      };
      co_await (send() && receive());
      EXPECT_GT(ofStream, 0);
      relay.dropping = false;
      for (int i = 0; i < 200 && ngtcp2_conn_get_stream_loss_count(client->Raw(), id) != 0; i++) co_await Sleep(10ms);
      EXPECT_EQ(ngtcp2_conn_get_stream_loss_count(client->Raw(), id), 0u) << "the stream is still open";

      auto t = client->TransportStats();
      CO_ASSERT_TRUE(t.lostPackets);
      EXPECT_GE(*t.lostPackets, static_cast<uint64_t>(ofStream));
      EXPECT_LE(*t.lostPackets, static_cast<uint64_t>(relay.dropped));
      EXPECT_GT(t.rtt.count(), 0);
      EXPECT_GT(t.rttVar.count(), 0);
      EXPECT_GT(t.minRTT.count(), 0);
      EXPECT_LE(t.minRTT, t.rtt + 4 * t.rttVar);
      EXPECT_GT(t.cwnd, 0u);
      EXPECT_TRUE(t.bytesInFlight);
      EXPECT_EQ(t.congestion, "cubic");
      EXPECT_FALSE(t.retransmits);
      // The server sent no stream data, and lost none of its packets.
      auto atServer = srv->TransportStats();
      EXPECT_EQ(atServer.lostPackets, 0u);
      EXPECT_EQ(atServer.congestion, "bbr2");
      EXPECT_GT(atServer.rtt.count(), 0);
    };
    co_await (test() || relay.Run());
    eps.Close();
  });
}

}  // namespace
}  // namespace quic::testing
