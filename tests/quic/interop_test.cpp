// Handshakes with the ngtcp2 example tools (HTTP/3, ALPN "h3") in both
// roles, with the built-in localhost certificate. HTTP/3 itself is not
// spoken here: an application that takes the peer's streams and answers
// nothing keeps the tools content long enough to check the handshake.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <csignal>
#include <map>

#include "peers.h"
#include "quic/errors.h"
#include "quic_fixture.h"
#include "raw_client.h"

namespace quic::testing {
namespace {

Config h3(Config c) {
  c.ALPN = {"h3"};
  return c;
}

int freeUDPPort() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(kLoopback, 0));
  return s.local_endpoint().port();
}

TEST(QuicInterop, OurClientAndGtlsserver) {
  int port = freeUDPPort();
  testsupport::Background server("gtlsserver", {"-q", "127.0.0.1", std::to_string(port),
                                                testsupport::certPath("localhost.key"),
                                                testsupport::certPath("localhost.pem")});
  std::map<int64_t, uint64_t> got;
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ep = Endpoint::Client(ex, {kLoopback, 0}, h3(ClientConfig()));
    CO_ASSERT_TRUE(ep.ok());
    (*ep)->SetApplicationFactory([&](Connection& c) { return std::make_unique<Sink>(c, &got); });
    // The server may still be starting: the handshake's retransmissions
    // reach it once it listens.
    co_await Sleep(200ms);
    auto conn = co_await (*ep)->Dial({kLoopback, static_cast<unsigned short>(port)}, "localhost");
    CO_ASSERT_TRUE(conn.ok());
    EXPECT_EQ((*conn)->ALPN(), "h3");
    EXPECT_EQ((*conn)->TLSVersion(), crypto::VersionTLS13);
    EXPECT_FALSE((*conn)->CipherName().empty());
    // The server opens its HTTP/3 control stream (3) and says SETTINGS.
    for (int i = 0; i < 100 && got[3] == 0 && !(*conn)->Ended(); i++) co_await Sleep(10ms);
    EXPECT_GT(got[3], 0u);
    EXPECT_FALSE((*conn)->Ended()) << (*conn)->Err().Message();
    (*conn)->Close(0x100);  // H3_NO_ERROR
    (*ep)->Close();
  });
}

TEST(QuicInterop, GtlsclientAndOurServer) {
  std::map<int64_t, uint64_t> got;
  std::unique_ptr<testsupport::Background> client;
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ep = Endpoint::Listen(ex, {kLoopback, 0}, h3(ServerConfig()));
    CO_ASSERT_TRUE(ep.ok());
    (*ep)->SetApplicationFactory([&](Connection& c) { return std::make_unique<Sink>(c, &got); });
    auto port = std::to_string((*ep)->LocalAddr().port());
    client = std::make_unique<testsupport::Background>(
        "gtlsclient", std::vector<std::string>{"-q", "--exit-on-all-streams-close", "127.0.0.1", port,
                                               "https://localhost:" + port + "/"});
    auto conn = co_await (*ep)->Accept();
    CO_ASSERT_TRUE(conn.ok());
    EXPECT_EQ((*conn)->ALPN(), "h3");
    EXPECT_EQ((*conn)->TLSVersion(), crypto::VersionTLS13);
    // Its request arrives on stream 0, through the application hook.
    for (int i = 0; i < 100 && got[0] == 0 && !(*conn)->Ended(); i++) co_await Sleep(10ms);
    EXPECT_GT(got[0], 0u);
    (*conn)->Close(0x100);
    co_await Sleep(50ms);
    (*ep)->Close();
  });
  // Our close ends it.
  ASSERT_TRUE(client);
  EXPECT_NE(client->WaitExit(10), -1);
}

// gtlsclient connects while Initials that never finish flood our server:
// it is asked for a Retry, echoes the token, and its request arrives.
TEST(QuicInterop, GtlsclientGetsInDuringAFloodOfInitials) {
  std::map<int64_t, uint64_t> got;
  std::unique_ptr<testsupport::Background> client;
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto ep = Endpoint::Listen(ex, {kLoopback, 0}, h3(ServerConfig()));
    CO_ASSERT_TRUE(ep.ok());
    (*ep)->SetApplicationFactory([&](Connection& c) { return std::make_unique<Sink>(c, &got); });
    auto creds = tls::Credentials::Make(h3(ClientConfig()), false);
    CO_ASSERT_TRUE(creds.ok());
    asio::ip::udp::socket flood(ex, {asio::ip::make_address("127.0.0.2"), 0});
    std::vector<std::unique_ptr<RawClient>> half;
    for (std::size_t i = 0; i < 3 * (*ep)->Settings().RetryAbove; i++) {
      auto rc = RawClient::Make(**creds, SockAddr::From(flood.local_endpoint()), SockAddr::From((*ep)->LocalAddr()));
      CO_ASSERT_TRUE(rc != nullptr);
      auto d = rc->Next();
      flood.send_to(asio::buffer(d), (*ep)->LocalAddr());
      half.push_back(std::move(rc));
      if (i % 20 == 19) co_await Sleep(2ms);
    }
    co_await Sleep(50ms);
    EXPECT_GE((*ep)->HalfOpen(), (*ep)->Settings().RetryAbove);
    auto port = std::to_string((*ep)->LocalAddr().port());
    client = std::make_unique<testsupport::Background>(
        "gtlsclient", std::vector<std::string>{"-q", "--exit-on-all-streams-close", "127.0.0.1", port,
                                               "https://localhost:" + port + "/"});
    auto conn = co_await (*ep)->Accept();
    CO_ASSERT_TRUE(conn.ok());
    EXPECT_GE((*ep)->RetriesSent(), 1u);
    for (int i = 0; i < 300 && got[0] == 0 && !(*conn)->Ended(); i++) co_await Sleep(10ms);
    EXPECT_GT(got[0], 0u);
    (*conn)->Close(0x100);
    co_await Sleep(50ms);
    (*ep)->Close();
  });
  ASSERT_TRUE(client);
  EXPECT_NE(client->WaitExit(10), -1);
}

}  // namespace
}  // namespace quic::testing
