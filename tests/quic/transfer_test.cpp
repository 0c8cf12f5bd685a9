// Connections and streams between our own endpoints over loopback: the
// handshake and its facts, bulk transfers checked byte by byte, many
// streams and many connections at once.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "quic/errors.h"
#include "quic_fixture.h"

namespace quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

struct Endpoints {
  std::shared_ptr<Endpoint> server, client;
  asio::ip::udp::endpoint ServerAddr() const { return server->LocalAddr(); }
  void Close() {
    client->Close();
    server->Close();
  }
};

Endpoints Open(const asio::any_io_executor& ex, Config server = ServerConfig(), Config client = ClientConfig()) {
  auto s = Endpoint::Listen(ex, {kLoopback, 0}, std::move(server));
  auto c = Endpoint::Client(ex, {kLoopback, 0}, std::move(client));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  EXPECT_TRUE(c.ok()) << c.error().Message();
  return {*s, *c};
}

// Echo-free full duplex: the peer of each stream sends n pattern bytes
// back while it receives n.
asio::awaitable<void> serveDuplex(std::shared_ptr<Connection> conn, uint64_t n, bool stable, Received* got) {
  auto st = co_await conn->AcceptStream();
  CO_ASSERT_TRUE(st.ok());
  auto [err, r] = co_await (SendPattern(*st, n, stable) && ReceivePattern(*st));
  CO_ASSERT_OK(err);
  *got = r;
  CO_ASSERT_OK(co_await st->WaitAcked());
}

TEST(QuicTransfer, HandshakeFactsAnd100MBEachWay) {
  constexpr uint64_t kSize = 100'000'000;
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto eps = Open(ex);
    auto dial = co_await eps.client->Dial(eps.ServerAddr());
    CO_ASSERT_TRUE(dial.ok());
    auto conn = *dial;
    auto accepted = co_await eps.server->Accept();
    CO_ASSERT_TRUE(accepted.ok());
    auto sconn = *accepted;

    for (auto* c : {conn.get(), sconn.get()}) {
      EXPECT_EQ(c->ALPN(), "tarvik-test");
      EXPECT_EQ(c->TLSVersion(), crypto::VersionTLS13);
      EXPECT_EQ(c->CipherName(), crypto::CipherSuiteName(c->CipherSuite()));
      EXPECT_FALSE(c->CipherName().empty());
    }
    EXPECT_EQ(conn->RemoteAddr(), eps.ServerAddr());
    EXPECT_EQ(sconn->RemoteAddr().port(), eps.client->LocalAddr().port());
    EXPECT_EQ(sconn->LocalAddr(), eps.ServerAddr());

    // The client sends through its copying Write, the server from its stable
    // buffer; both at once on one stream.
    Received atServer, atClient;
    auto client = [&]() -> asio::awaitable<void> {
      auto st = co_await conn->OpenStream();
      CO_ASSERT_TRUE(st.ok());
      auto [err, r] = co_await (SendPattern(*st, kSize, false) && ReceivePattern(*st));
      CO_ASSERT_OK(err);
      atClient = r;
      CO_ASSERT_OK(co_await st->WaitAcked());
      EXPECT_EQ(st->BytesSent(), kSize);
      EXPECT_EQ(st->BytesAcked(), kSize);
      EXPECT_EQ(st->BytesRead(), kSize);
    };
    co_await (client() && serveDuplex(sconn, kSize, true, &atServer));

    EXPECT_EQ(atClient.bytes, kSize);
    EXPECT_TRUE(atClient.intact);
    EXPECT_FALSE(atClient.err) << atClient.err.Message();
    EXPECT_EQ(atServer.bytes, kSize);
    EXPECT_TRUE(atServer.intact);
    EXPECT_GT(conn->SmoothedRTT().count(), 0);
    eps.Close();
  });
}

}  // namespace
}  // namespace quic::testing
