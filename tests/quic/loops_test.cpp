// A server that listens on several event loops (Endpoint::ListenEach): its
// connections are spread over the loops and each runs on its endpoint's
// loop; a path that moves (a NAT rebinding, which the kernel may hand to
// another endpoint's socket) still reaches its connection; and the group
// ends cleanly with connections open on every loop, closed first or not.
// The server runs on a pool of its own, the clients on the test's loop.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <memory>
#include <set>
#include <thread>

#include "base/loops.h"
#include "quic/errors.h"
#include "quic_fixture.h"

namespace quic::testing {
namespace {

constexpr int kLoops = 4;
constexpr std::size_t kPiece = 64 * 1024;

// What the server says about a stream once it has read all of it: the
// index of its endpoint, whether every byte came intact, whether it ran on
// the thread of its endpoint's loop.
struct Reply {
  uint8_t index = 0xff;
  bool intact = false;
  bool onItsLoop = false;
};

asio::awaitable<void> answer(std::shared_ptr<Connection> c, uint8_t index, std::thread::id loopThread) {
  for (;;) {
    auto st = co_await c->AcceptStream();
    if (!st) co_return;
    auto got = co_await ReceivePattern(*st);
    const char reply[3] = {static_cast<char>(index), static_cast<char>(got.intact && !got.err),
                           static_cast<char>(std::this_thread::get_id() == loopThread &&
                                             c->Executor() == st->Conn().Executor())};
    co_await st->Write({reply, sizeof reply});
    st->CloseWrite();
  }
}

// The accept loop of one endpoint, on its loop.
asio::awaitable<void> serveEach(std::shared_ptr<Endpoint> ep) {
  const auto loopThread = std::this_thread::get_id();
  for (;;) {
    auto c = co_await ep->Accept();
    if (!c) co_return;
    asio::co_spawn(ep->Executor(), answer(std::move(*c), static_cast<uint8_t>(ep->Index()), loopThread),
                   asio::detached);
  }
}

// A server on every loop of pool at addr, each endpoint accepting.
std::vector<std::shared_ptr<Endpoint>> listenOn(base::LoopPool& pool, const asio::ip::address& addr) {
  auto loops = pool.All();
  auto eps = Endpoint::ListenEach(loops, {addr, 0}, ServerConfig());
  if (!eps) {
    ADD_FAILURE() << "listen: " << eps.error().Message();
    return {};
  }
  for (auto& ep : *eps) asio::co_spawn(ep->Executor(), serveEach(ep), asio::detached);
  return std::move(*eps);
}

// Each endpoint closed on its own loop, as the servers do.
void closeEach(std::vector<std::shared_ptr<Endpoint>>& eps) {
  for (auto& ep : eps) {
    auto ex = ep->Executor();
    asio::post(ex, [ep = std::move(ep)] { ep->Close(); });
  }
  eps.clear();
}

// Sends a piece of the pattern on a new stream and reads the server's reply.
asio::awaitable<Reply> exchange(Connection& c) {
  Reply r;
  auto st = co_await c.OpenStream();
  if (!st) co_return r;
  if (auto err = co_await SendPattern(*st, kPiece, false)) co_return r;
  char buf[8];
  std::size_t got = 0;
  for (;;) {
    auto n = co_await st->Read({buf + got, sizeof buf - got});
    if (!n || *n == 0) break;
    got += *n;
  }
  if (got != 3) co_return r;
  co_return Reply{static_cast<uint8_t>(buf[0]), buf[1] != 0, buf[2] != 0};
}

class QuicLoops : public ::testing::TestWithParam<const char*> {};

// Clients from many ports (paths the kernel spreads over the sockets)
// land on more than one endpoint, every endpoint binds the one address,
// and each connection is served on its endpoint's loop.
TEST_P(QuicLoops, ConnectionsSpreadOverTheLoopsAndRunOnTheirEndpointsLoop) {
  const auto addr = asio::ip::make_address(GetParam());
  base::LoopPool pool(kLoops);
  auto eps = listenOn(pool, addr);
  ASSERT_EQ(eps.size(), static_cast<std::size_t>(kLoops));
  const auto server = eps[0]->LocalAddr();
  EXPECT_NE(server.port(), 0);
  for (auto& ep : eps) EXPECT_EQ(ep->LocalAddr(), server);
  std::set<int> used;
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // 16 paths: all on one of four sockets has a chance of 4^-15.
    for (int i = 0; i < 16; i++) {
      auto client = Endpoint::Client(ex, {addr, 0}, ClientConfig());
      CO_ASSERT_TRUE(client.ok());
      auto c = co_await (*client)->Dial(server);
      CO_ASSERT_TRUE(c.ok());
      auto r = co_await exchange(**c);
      EXPECT_TRUE(r.intact) << "connection " << i;
      EXPECT_TRUE(r.onItsLoop) << "connection " << i;
      EXPECT_LT(r.index, kLoops);
      used.insert(r.index);
      (*client)->Close();
    }
  });
  EXPECT_GT(used.size(), 1u);
  closeEach(eps);
}

// A relay between a client and the server whose side towards the server
// can move to a new port, as a NAT that rebinds: the server sees the
// connection's packets come from a new address.
class Relay {
 public:
  Relay(const asio::any_io_executor& ex, const asio::ip::address& addr, asio::ip::udp::endpoint server)
      : ex_(ex), addr_(addr), front_(ex, {addr, 0}), server_(server) {}
  asio::ip::udp::endpoint Address() const { return front_.local_endpoint(); }

  void Start() {
    asio::co_spawn(ex_, toServer(), asio::detached);
    Move();
  }
  // From now on the server sees a new port (the old one is gone).
  void Move() {
    if (back_) back_->close();
    back_ = std::make_shared<asio::ip::udp::socket>(ex_, asio::ip::udp::endpoint(addr_, 0));
    asio::co_spawn(ex_, toClient(back_), asio::detached);
  }
  void Stop() {
    boost::system::error_code ec;
    front_.close(ec);
    if (back_) back_->close(ec);
  }

 private:
  asio::awaitable<void> toServer() {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      asio::ip::udp::endpoint from;
      auto [ec, n] = co_await front_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !front_.is_open()) co_return;
      if (ec) continue;
      client_ = from;
      boost::system::error_code ignored;
      back_->send_to(asio::buffer(buf.data(), n), server_, 0, ignored);
    }
  }
  asio::awaitable<void> toClient(std::shared_ptr<asio::ip::udp::socket> back) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto [ec, n] = co_await back->async_receive(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || !back->is_open()) co_return;
      if (ec) continue;
      boost::system::error_code ignored;
      front_.send_to(asio::buffer(buf.data(), n), client_, 0, ignored);
    }
  }

  asio::any_io_executor ex_;
  asio::ip::address addr_;
  asio::ip::udp::socket front_;
  std::shared_ptr<asio::ip::udp::socket> back_;
  asio::ip::udp::endpoint server_, client_;
};

uint64_t forwarded(const std::vector<std::shared_ptr<Endpoint>>& eps) {
  uint64_t n = 0;
  for (const auto& ep : eps) n += ep->Forwarded();
  return n;
}

// A connection whose path moves until the kernel gives the new path to
// another endpoint's socket: that one hands the datagrams over by the
// connection ID, and every exchange still completes on the connection's
// own endpoint.
TEST_P(QuicLoops, APathThatMovesToAnotherSocketStillReachesItsConnection) {
  const auto addr = asio::ip::make_address(GetParam());
  base::LoopPool pool(kLoops);
  auto eps = listenOn(pool, addr);
  ASSERT_EQ(eps.size(), static_cast<std::size_t>(kLoops));
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    Relay relay(ex, addr, eps[0]->LocalAddr());
    relay.Start();
    auto client = Endpoint::Client(ex, {addr, 0}, ClientConfig());
    CO_ASSERT_TRUE(client.ok());
    auto c = co_await (*client)->Dial(relay.Address());
    CO_ASSERT_TRUE(c.ok());
    auto first = co_await exchange(**c);
    CO_ASSERT_TRUE(first.intact);
    // Each new port lands on another socket with a chance of 3 in 4.
    for (int move = 0; move < 16 && forwarded(eps) == 0; move++) {
      relay.Move();
      auto r = co_await exchange(**c);
      EXPECT_TRUE(r.intact) << "after move " << move;
      EXPECT_TRUE(r.onItsLoop) << "after move " << move;
      EXPECT_EQ(r.index, first.index) << "after move " << move;
    }
    EXPECT_GT(forwarded(eps), 0u);
    EXPECT_FALSE((*c)->Ended());
    (*client)->Close();
    relay.Stop();
  });
  closeEach(eps);
}

// Connections with transfers under way on every loop when the group ends:
// closed endpoint by endpoint on their loops (the clients learn it), or
// the loops stopped and destroyed with everything still open, as at the
// exit of the program. Neither may touch what another loop freed
// (AddressSanitizer runs this test too).
TEST_P(QuicLoops, TheGroupEndsWithConnectionsOpenOnManyLoops) {
  const auto addr = asio::ip::make_address(GetParam());
  for (bool closeFirst : {true, false}) {
    SCOPED_TRACE(closeFirst ? "closed first" : "loops destroyed");
    auto pool = std::make_unique<base::LoopPool>(kLoops);
    auto eps = listenOn(*pool, addr);
    ASSERT_EQ(eps.size(), static_cast<std::size_t>(kLoops));
    const auto server = eps[0]->LocalAddr();
    std::set<int> used;
    RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
      std::vector<std::shared_ptr<Endpoint>> clients;
      std::vector<std::shared_ptr<Connection>> conns;
      for (int i = 0; i < 12; i++) {
        auto client = Endpoint::Client(ex, {addr, 0}, ClientConfig());
        CO_ASSERT_TRUE(client.ok());
        auto c = co_await (*client)->Dial(server);
        CO_ASSERT_TRUE(c.ok());
        auto r = co_await exchange(**c);
        used.insert(r.index);
        clients.push_back(*client);
        conns.push_back(*c);
      }
      // Streams that are still sending when the end comes.
      std::vector<Stream> open;
      for (auto& c : conns) {
        auto st = co_await c->OpenStream();
        CO_ASSERT_TRUE(st.ok());
        auto chunk = ThePattern().At(0, kPiece);
        CO_ASSERT_OK(co_await st->Write(chunk));
        open.push_back(std::move(*st));
      }
      if (closeFirst) {
        closeEach(eps);
        for (auto& c : conns) {
          auto err = co_await c->Wait();
          auto* ce = base::AsError<ConnectionError>(err);
          EXPECT_TRUE(ce != nullptr && ce->application && ce->remote && ce->code == 0) << err.Message();
        }
      } else {
        eps.clear();
        pool.reset();
      }
      for (auto& cl : clients) cl->Abort();
    });
    EXPECT_GT(used.size(), 1u);
    closeEach(eps);
    pool.reset();
  }
}

INSTANTIATE_TEST_SUITE_P(Addresses, QuicLoops, ::testing::Values("127.0.0.1", "::1"),
                         [](const auto& info) { return std::string(info.index == 0 ? "IPv4" : "IPv6"); });

}  // namespace
}  // namespace quic::testing
