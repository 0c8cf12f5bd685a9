// How streams and connections end: resets and STOP_SENDING with their codes
// on both sides, a peer that vanishes, handshakes that fail.
#include <gtest/gtest.h>

#include "quic/errors.h"
#include "quic_fixture.h"

namespace quic::testing {
namespace {

// A stream both sides have used once in each direction.
struct Streams {
  Stream client, server;
};
asio::awaitable<base::Result<Streams>> openedStream(const ConnPair& p) {
  // Any failure in here comes back as an error instead of a test assertion, so the caller decides
  // whether it is fatal.
  auto c = co_await p.client->OpenStream();
  if (!c) co_return c.error();
  // The client has to write before the server accepts: in QUIC the peer learns of a new stream
  // only when a frame for it arrives.
  if (auto err = co_await c->Write(std::string_view("x"))) co_return err;
  auto s = co_await p.server->AcceptStream();
  if (!s) co_return s.error();
  char b;
  // A successful read of zero bytes counts as a failure too, so both the error and the length are
  // checked.
  if (auto n = co_await s->Read({&b, 1}); !n || *n != 1) co_return base::NewError("no first byte at the server");
  if (auto err = co_await s->Write(std::string_view("y"))) co_return err;
  if (auto n = co_await c->Read({&b, 1}); !n || *n != 1) co_return base::NewError("no first byte at the client");
  co_return Streams{std::move(*c), std::move(*s)};
}

// Writes until a write fails (the peer's STOP_SENDING has to arrive first).
asio::awaitable<base::Error> writeUntilError(Stream& s) {
  // The bound keeps the loop finite: 10000 writes of 64 KiB are 625 MiB. If none of them fails,
  // the caller gets an empty error.
  for (int i = 0; i < 10000; i++) {
    if (auto err = co_await s.Write(ThePattern().At(0, 64 * 1024))) co_return err;
  }
  co_return base::Error();
}

void expectStreamError(const base::Error& err, StreamError::Kind kind, uint64_t code) {
  const auto* se = base::AsError<StreamError>(err);
  // The assertion guards the dereferences below. It returns from this helper only, so the calling
  // coroutine carries on after a failure.
  ASSERT_NE(se, nullptr) << err.Message();
  EXPECT_EQ(se->kind, kind) << err.Message();
  EXPECT_EQ(se->code, code) << err.Message();
}

TEST(QuicEnding, ResetAndStopSendingReachThePeerWithTheirCodes) {
  struct Case {
    const char* name;
    bool clientActs;
    bool reset;  // else STOP_SENDING
    // In QUIC's variable-length encoding 0x11, 0x22 and 0x33 fit one byte (up to 63), while 0x1f4,
    // which is 500, needs two.
    uint64_t code;
    const char* peerSees;
  } cases[] = {
      {"client resets", true, true, 0x11, "reset by peer (code 0x11)"},
      {"client stops reading", true, false, 0x22, "peer stopped reading (code 0x22)"},
      {"server resets", false, true, 0x33, "reset by peer (code 0x33)"},
      {"server stops reading", false, false, 0x1f4, "peer stopped reading (code 0x1f4)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto eps = Open(ex);
      // The CO_ form is needed because gtest's ASSERT macros use a plain return, which a coroutine
      // does not allow.
      CO_ASSERT_TRUE(eps);
      auto p = co_await Connect(eps);
      CO_ASSERT_TRUE(p.ok());
      auto ss = co_await openedStream(*p);
      CO_ASSERT_TRUE(ss.ok());
      // These are references into ss, so ss has to outlive their use.
      Stream& actor = c.clientActs ? ss->client : ss->server;
      Stream& peer = c.clientActs ? ss->server : ss->client;
      char b[16];
      if (c.reset) {
        actor.Reset(c.code);
        // openedStream already consumed the one byte sent each way, so no data is left for this
        // read and it can only report the reset.
        auto n = co_await peer.Read(b);
        CO_ASSERT_TRUE(!n.ok());
        expectStreamError(n.error(), StreamError::ResetByPeer, c.code);
        EXPECT_NE(n.error().Message().find(c.peerSees), std::string::npos) << n.error().Message();
        // The side that reset gets the same code with kind Reset, not ResetByPeer, so a caller can
        // tell who ended the stream.
        expectStreamError(co_await actor.Write(std::string_view("z")), StreamError::Reset, c.code);
      } else {
        // This ends the direction from peer to actor, so the peer notices it in its writes and the
        // actor in its own reads.
        actor.StopSending(c.code);
        auto err = co_await writeUntilError(peer);
        expectStreamError(err, StreamError::StoppedByPeer, c.code);
        EXPECT_NE(err.Message().find(c.peerSees), std::string::npos) << err.Message();
        auto n = co_await actor.Read(b);
        CO_ASSERT_TRUE(!n.ok());
        expectStreamError(n.error(), StreamError::Stopped, c.code);
      }
      // The connection lives on: another stream works.
      auto again = co_await openedStream(*p);
      EXPECT_TRUE(again.ok()) << again.error().Message();
      eps.Close();
    });
  }
}

// The server's endpoint goes away without a word: the client's read
// fails at the idle timeout, and so does the connection.
TEST(QuicEnding, VanishedPeerEndsReadsAtTheIdleTimeout) {
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Config server = ServerConfig(), client = ClientConfig();
    // QUIC uses the smaller of the two advertised timeouts; setting both makes one second the
    // value either way.
    server.IdleTimeout = client.IdleTimeout = 1s;
    auto eps = Open(ex, server, client);
    CO_ASSERT_TRUE(eps);
    auto p = co_await Connect(eps);
    CO_ASSERT_TRUE(p.ok());
    auto ss = co_await openedStream(*p);
    CO_ASSERT_TRUE(ss.ok());

    eps.server->Abort();
    char b[16];
    // The read has nothing to return and stays suspended until the idle timer ends it.
    auto n = co_await ss->client.Read(b);
    CO_ASSERT_TRUE(!n.ok());
    EXPECT_TRUE(base::IsError(n.error(), ErrIdleTimeout)) << n.error().Message();
    EXPECT_EQ(n.error().Message(), "quic: idle timeout: no recent network activity");
    EXPECT_TRUE(base::IsError(co_await p->client->Wait(), ErrIdleTimeout));
    // The server's side ended with its endpoint.
    EXPECT_TRUE(base::IsError(p->server->Err(), ErrEndpointClosed));
    // The client endpoint has dropped the dead connection although p still holds a handle to it.
    EXPECT_EQ(eps.client->Connections(), 0u);
    eps.client->Close();
  });
}

TEST(QuicEnding, FailedHandshakesSayWhy) {
  struct Case {
    const char* name;
    // Applied to a fresh ClientConfig, so each case differs from a working client in one setting.
    std::function<void(Config&)> client;
    // Each fragment must occur in the error. The address fragment stops before the port, which is
    // known only at run time. The first case is refused by the server's alert, the other two by
    // the client's own certificate check.
    std::vector<std::string> says;
  } cases[] = {
      {"no common ALPN", [](Config& c) { c.ALPN = {"h3", "other"}; },
       {"handshake with 127.0.0.1:", "closed by peer: TLS alert no_application_protocol (120)"}},
      {"unknown root", [](Config& c) { c.TLS.RootCAs = crypto::CertPool(); },
       {"quic: TLS handshake failed: certificate verification failed", "issuer is unknown"}},
      {"other name", [](Config& c) { c.TLS.ServerName = "example.com"; },
       {"certificate verification failed", "does not match"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      Config bad = ClientConfig();
      c.client(bad);
      auto eps = Open(ex, ServerConfig(), bad);
      CO_ASSERT_TRUE(eps);
      auto conn = co_await eps.client->Dial(eps.ServerAddr());
      CO_ASSERT_TRUE(!conn.ok());
      for (const auto& part : c.says) {
        EXPECT_NE(conn.error().Message().find(part), std::string::npos) << conn.error().Message();
      }
      // The server is none the worse: a good client gets through.
      auto good = Endpoint::Client(ex, {kLoopback, 0}, ClientConfig());
      CO_ASSERT_TRUE(good.ok());
      auto ok = co_await (*good)->Dial(eps.ServerAddr());
      EXPECT_TRUE(ok.ok()) << ok.error().Message();
      auto accepted = co_await eps.server->Accept();
      CO_ASSERT_TRUE(accepted.ok());
      // Matching addresses show that the accepted connection is the good client's, and that the
      // failed attempt was not handed out ahead of it.
      EXPECT_EQ((*accepted)->RemoteAddr(), (*good)->LocalAddr());
      (*good)->Close();
      eps.Close();
    });
  }
}

}  // namespace
}  // namespace quic::testing
