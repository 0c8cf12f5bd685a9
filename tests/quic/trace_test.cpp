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

}  // namespace
}  // namespace quic::testing
