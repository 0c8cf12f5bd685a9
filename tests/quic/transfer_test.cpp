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

// Three connections share the client's one socket; each carries four
// streams at once, every stream moving its own bytes both ways.
TEST(QuicTransfer, StreamsAndConnectionsAtOnce) {
  constexpr int kConns = 3, kStreams = 4;
  constexpr uint64_t kSize = 3'000'000;
  RunLoop([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto eps = Open(co_await asio::this_coro::executor);
    CO_ASSERT_TRUE(eps);
    std::vector<ConnPair> conns;
    for (int i = 0; i < kConns; i++) {
      auto p = co_await Connect(eps);
      CO_ASSERT_TRUE(p.ok());
      EXPECT_EQ(p->client->LocalAddr().port(), eps.client->LocalAddr().port());
      conns.push_back(*p);
    }
    EXPECT_EQ(eps.server->Connections(), static_cast<std::size_t>(kConns));
    EXPECT_EQ(eps.client->Connections(), static_cast<std::size_t>(kConns));

    std::vector<Received> atServer(kConns * kStreams), atClient(kConns * kStreams);
    std::vector<asio::awaitable<void>> tasks;
    for (int c = 0; c < kConns; c++) {
      for (int k = 0; k < kStreams; k++) {
        Received* mine = &atClient[c * kStreams + k];
        tasks.push_back([](std::shared_ptr<Connection> conn, Received* got, bool stable) -> asio::awaitable<void> {
          auto st = co_await conn->OpenStream();
          CO_ASSERT_TRUE(st.ok());
          auto [err, r] = co_await (SendPattern(*st, kSize, stable, 100'000) && ReceivePattern(*st, 64 * 1024));
          CO_ASSERT_OK(err);
          *got = r;
        }(conns[c].client, mine, k % 2 == 0));
        tasks.push_back(serveDuplex(conns[c].server, kSize, k % 2 == 1, &atServer[c * kStreams + k]));
      }
    }
    co_await All(std::move(tasks));
    for (int i = 0; i < kConns * kStreams; i++) {
      EXPECT_EQ(atClient[i].bytes, kSize) << i;
      EXPECT_TRUE(atClient[i].intact) << i;
      EXPECT_EQ(atServer[i].bytes, kSize) << i;
      EXPECT_TRUE(atServer[i].intact) << i;
    }
    eps.Close();
  });
}

// A writer the peer's window holds back waits, and its deadline ends the
// wait with what went out counted; a read deadline ends an idle read, and
// moved away the stream reads on; the held-back bytes flow once the peer
// reads.
TEST(QuicTransfer, FlowControlHoldsWritersAndDeadlinesEndWaits) {
  constexpr uint64_t kWindow = 256 * 1024, kSize = 1'000'000;
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config server = ServerConfig();
    server.StreamWindow = kWindow;
    auto eps = Open(ex, server);
    CO_ASSERT_TRUE(eps);
    auto p = co_await Connect(eps);
    CO_ASSERT_TRUE(p.ok());
    auto st = co_await p->client->OpenStream();
    CO_ASSERT_TRUE(st.ok());

    st->SetWriteDeadline(Stream::Clock::now() + 300ms);
    auto err = co_await st->WriteStable(ThePattern().At(0, kSize));
    EXPECT_TRUE(base::IsError(err, base::ErrDeadlineExceeded)) << err.Message();
    // What was written stays queued: the stream goes on up to the window
    // (a loaded machine may need more than the deadline's time for the
    // slow start), and there it stops.
    for (int i = 0; i < 200 && st->BytesSent() < kWindow; i++) co_await Sleep(50ms);
    co_await Sleep(100ms);
    EXPECT_EQ(st->BytesSent(), kWindow);
    EXPECT_LE(st->BytesAcked(), st->BytesSent());

    char small[16];
    st->SetReadDeadline(Stream::Clock::now() + 100ms);
    auto n = co_await st->Read(small);
    EXPECT_TRUE(!n && base::IsError(n.error(), base::ErrDeadlineExceeded));

    auto peer = co_await p->server->AcceptStream();
    CO_ASSERT_TRUE(peer.ok());
    CO_ASSERT_OK(co_await peer->Write(std::string_view("hello")));
    st->SetReadDeadline(Stream::Clock::time_point::max());
    n = co_await st->Read(small);
    CO_ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string_view(small, *n), "hello");

    std::vector<char> buf(kSize);
    std::size_t got = 0;
    while (got < kSize) {
      auto k = co_await peer->Read({buf.data() + got, buf.size() - got});
      CO_ASSERT_TRUE(k.ok() && *k > 0);
      got += *k;
    }
    EXPECT_TRUE(ThePattern().Matches(0, buf));
    st->SetWriteDeadline(Stream::Clock::time_point::max());
    CO_ASSERT_OK(co_await st->WaitAcked());
    EXPECT_EQ(st->BytesAcked(), kSize);
    eps.Close();
  });
}

// A read given up from outside (the other side of `||` won) leaves the
// stream as it was: what arrives later goes to the next read, not into
// the buffer of the one that ended.
TEST(QuicTransfer, CancelledReadLosesNothing) {
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto eps = Open(ex);
    CO_ASSERT_TRUE(eps);
    auto p = co_await Connect(eps);
    CO_ASSERT_TRUE(p.ok());
    auto st = co_await p->client->OpenStream();
    CO_ASSERT_TRUE(st.ok());
    CO_ASSERT_OK(co_await st->Write(std::string_view("?")));
    auto peer = co_await p->server->AcceptStream();
    CO_ASSERT_TRUE(peer.ok());

    {
      std::vector<char> doomed(64);
      auto first = co_await (st->Read(doomed) || Sleep(50ms));
      EXPECT_EQ(first.index(), 1u);
    }
    CO_ASSERT_OK(co_await peer->Write(std::string_view("hello")));
    co_await Sleep(50ms);  // it arrives while nobody reads
    char buf[16];
    st->SetReadDeadline(Stream::Clock::now() + 2s);
    auto n = co_await st->Read(buf);
    CO_ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string_view(buf, *n), "hello");
    eps.Close();
  });
}

}  // namespace
}  // namespace quic::testing
