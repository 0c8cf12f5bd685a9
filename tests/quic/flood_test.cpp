// Floods of Initials at a server endpoint: senders that never finish a
// handshake must not keep honest clients out. Past a few half-open
// connections the server asks for a Retry round trip, keeps nothing for a
// sender until it echoes the token, bounds what one address holds, and
// closes at once on a token it did not make.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>

#include "quic_fixture.h"
#include "raw_client.h"

namespace quic::testing {
namespace {

using namespace asio::experimental::awaitable_operators;

struct FloodCase {
  const char* name;
  const char* from;  // the flooding address
  int burst;         // Initials sent at once, before the honest client comes
  int trickle;       // then this many more, 2 per millisecond, while it connects
  bool answerRetry;  // the flooder echoes our token (it owns its address)
  bool forgedToken;  // its Initials carry a Retry token we never made
  std::size_t maxHalfOpen;  // counting the honest client
};

// Reads what the server sent the flooder: Retry packets go to their client,
// which sends the Initial with the token at once (when answering); counts
// the rest.
struct Flooder {
  Flooder(const asio::any_io_executor& ex, const char* from) : sock(ex, {asio::ip::make_address(from), 0}) {}
  asio::ip::udp::socket sock;
  std::map<std::string, std::unique_ptr<RawClient>> clients;  // by our SCID
  bool answerRetry = false;
  int retries = 0, others = 0;

  // One more client's first Initial.
  bool Send(const tls::Credentials& creds, const SockAddr& local, const SockAddr& remote,
            std::span<const uint8_t> token, const asio::ip::udp::endpoint& server) {
    auto rc = RawClient::Make(creds, local, remote, token);
    if (!rc) return false;
    auto d = rc->Next();
    if (d.empty()) return false;
    ngtcp2_cid ids[4];
    std::size_t k = ngtcp2_conn_get_scid(rc->Raw(), ids);
    boost::system::error_code ec;
    sock.send_to(asio::buffer(d), server, 0, ec);
    if (k > 0) clients[std::string(reinterpret_cast<const char*>(ids[0].data), ids[0].datalen)] = std::move(rc);
    return true;
  }

  void Drain(const asio::ip::udp::endpoint& server) {
    sock.non_blocking(true);
    for (;;) {
      uint8_t buf[2048];
      asio::ip::udp::endpoint from;
      boost::system::error_code ec;
      std::size_t n = sock.receive_from(asio::buffer(buf), from, 0, ec);
      if (ec) return;
      ngtcp2_version_cid vc;
      if (ngtcp2_pkt_decode_version_cid(&vc, buf, n, 16) != 0) continue;
      bool retry = (buf[0] & 0xf0) == 0xf0;
      if (!retry) {
        others++;
        continue;
      }
      retries++;
      auto it = clients.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
      if (!answerRetry || it == clients.end()) continue;
      it->second->Read({buf, n});
      auto again = it->second->Next();
      if (!again.empty()) sock.send_to(asio::buffer(again), server, 0, ec);
    }
  }
};

// One flood against a fresh server, with an honest client connecting
// while it goes on and after it.
void runFlood(const FloodCase& c) {
  const std::vector<uint8_t> forged = [] {
    std::vector<uint8_t> t(80, 0x5a);
    t[0] = NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY;
    return t;
  }();
  const Config defaults;
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config client = ClientConfig();
    // Every handshake the flood makes the server finish costs it a
    // signature: it answers the honest client once through them.
    client.HandshakeTimeout = 5s;
    auto eps = Open(ex, ServerConfig(), client);
    CO_ASSERT_TRUE(eps);
    auto creds = tls::Credentials::Make(ClientConfig(), false);
    CO_ASSERT_TRUE(creds.ok());
    Flooder f(ex, c.from);
    f.answerRetry = c.answerRetry;
    const auto local = SockAddr::From(f.sock.local_endpoint());
    const auto server = SockAddr::From(eps.ServerAddr());
    std::size_t peakHalfOpen = 0;

    auto sendOne = [&]() {
      return f.Send(**creds, local, server, c.forgedToken ? std::span(forged) : std::span<const uint8_t>(),
                    eps.ServerAddr());
    };

    // The burst, in pieces the server's socket buffer takes.
    for (int sent = 0; sent < c.burst;) {
      for (int i = 0; i < 50 && sent < c.burst; i++, sent++) CO_ASSERT_TRUE(sendOne());
      co_await Sleep(2ms);
      f.Drain(eps.ServerAddr());
      peakHalfOpen = std::max(peakHalfOpen, eps.server->HalfOpen());
    }
    // The flood goes on while an honest client connects.
    bool flooding = true;
    auto trickle = [&]() -> asio::awaitable<void> {
      for (int sent = 0; sent < c.trickle; sent += 10) {
        for (int i = 0; i < 10; i++) sendOne();
        co_await Sleep(5ms);
        f.Drain(eps.ServerAddr());
        peakHalfOpen = std::max(peakHalfOpen, eps.server->HalfOpen());
      }
      flooding = false;
    };
    base::Error honest;
    auto connect = [&]() -> asio::awaitable<void> {
      auto p = co_await Connect(eps);
      if (!p) honest = p.error();
      if (p) p->client->Close();
    };
    co_await (trickle() && connect());
    EXPECT_FALSE(flooding);
    EXPECT_FALSE(honest) << "an honest client could not connect during the flood: " << honest.Message()
                         << " (connections " << eps.server->Connections() << ", half-open " << eps.server->HalfOpen()
                         << ", retries " << eps.server->RetriesSent() << ")";
    EXPECT_LE(peakHalfOpen, c.maxHalfOpen);
    if (c.forgedToken) {
      // Each forged token was answered with a close.
      EXPECT_GE(f.others, c.burst / 2);
    }
    if (!c.forgedToken && c.burst > static_cast<int>(defaults.RetryAbove)) {
      EXPECT_GT(f.retries, 0);
    }

    // And after it.
    auto p = co_await Connect(eps);
    EXPECT_TRUE(p.ok()) << (p ? "" : p.error().Message());
    f.clients.clear();
    eps.Close();
  });
}

TEST(QuicFlood, InitialsThatNeverFinishLeaveRoomForHonestClients) {
  const Config defaults;
  const FloodCase cases[] = {
      {"silent flood", "127.0.0.2", 1100, 600, false, false, defaults.RetryAbove + 1},
      {"flood that answers Retry", "127.0.0.2", 1100, 600, true, false, defaults.RetryAbove + defaults.MaxHalfOpenPerAddress + 1},
      {"forged tokens", "127.0.0.3", 200, 0, false, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runFlood(c);
  }
}

// A server that asks every client for a Retry: the client echoes the token,
// the handshake and a transfer go through, and the server checked the
// token's connection IDs (ngtcp2 refuses a handshake whose transport
// parameters do not match the Retry).
TEST(QuicFlood, ClientsProveTheirAddressThroughRetry) {
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config server = ServerConfig();
    server.RetryAbove = 0;
    auto eps = Open(ex, server);
    CO_ASSERT_TRUE(eps);
    auto p = co_await Connect(eps);
    CO_ASSERT_TRUE(p.ok());
    EXPECT_EQ(eps.server->RetriesSent(), 1u);
    co_await ExpectPatternArrives(*p->client, *p->server, 1 << 20);
    eps.Close();
  });
}

}  // namespace
}  // namespace quic::testing
