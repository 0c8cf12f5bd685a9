// Clients that break HTTP/3 on purpose, written byte by byte on a QUIC
// connection of our own: garbage and malformed frames on a request stream,
// a peer that vanishes in the middle of a download. The server ends what
// the peer broke (the stream or that connection) and keeps answering
// everyone else.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <random>

#include "h3/errors.h"
#include "h3_fixture.h"
#include "quic/errors.h"

namespace h3test {
namespace {

std::string varint(uint64_t v) {
  if (v < 64) return std::string(1, static_cast<char>(v));
  if (v < 16384) return {static_cast<char>(0x40 | (v >> 8)), static_cast<char>(v)};
  std::string s(4, 0);
  for (int i = 3; i >= 0; i--, v >>= 8) s[i] = static_cast<char>(v);
  s[0] = static_cast<char>(s[0] | 0x80);
  return s;
}

std::string frame(uint64_t type, const std::string& payload) {
  return varint(type) + varint(payload.size()) + payload;
}

// A HEADERS frame of a GET for path, encoded with QPACK's static table.
std::string requestHeaders(const std::string& path) {
  std::string block = {0x00, 0x00};       // no dynamic table
  block += static_cast<char>(0xc0 | 17);  // :method GET
  block += static_cast<char>(0xc0 | 23);  // :scheme https
  block += static_cast<char>(0x50 | 0);   // :authority, literal value
  block += static_cast<char>(9);
  block += "localhost";
  block += static_cast<char>(0x50 | 1);  // :path, literal value
  block += static_cast<char>(path.size());
  block += path;
  return frame(0x01, block);
}

// A QUIC client of our own that speaks HTTP/3 by hand.
struct RawClient {
  std::shared_ptr<quic::Endpoint> ep;
  std::shared_ptr<quic::Connection> conn;

  // Waits (at most limit) for the server to close the connection with the
  // HTTP/3 error code.
  asio::awaitable<void> ExpectClosedWith(uint64_t code, std::chrono::seconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    timer.async_wait([c = conn](boost::system::error_code ec) {
      if (!ec) c->Close();
    });
    auto err = co_await conn->Wait();
    timer.cancel();
    const auto* ce = base::AsError<quic::ConnectionError>(err);
    if (ce == nullptr) {
      ADD_FAILURE() << err.Message();
    } else {
      EXPECT_TRUE(ce->remote && ce->application) << err.Message();
      EXPECT_EQ(ce->code, code) << err.Message();
    }
  }
};

// The application of a raw client: takes the server's streams like Sink,
// and sends what the test puts on unidirectional streams of its own
// (control, QPACK encoder), which it may reset.
class UniWriter final : public Sink {
 public:
  explicit UniWriter(quic::Connection& c) : Sink(c), conn_(c) {}

  // Opens a stream that sends bytes (kept until the connection ends), and
  // ends it after them with fin.
  int64_t Open(std::string bytes, bool fin = false) {
    int64_t id = -1;
    if (ngtcp2_conn_open_uni_stream(conn_.Raw(), &id, nullptr) != 0) return -1;
    out_[id] = {std::move(bytes), 0, fin};
    conn_.Kick();
    return id;
  }
  // Ends the stream after what it was given.
  void End(int64_t id) {
    if (auto it = out_.find(id); it != out_.end()) it->second.fin = true;
    conn_.Kick();
  }
  void Reset(int64_t id, uint64_t code) {
    ngtcp2_conn_shutdown_stream_write(conn_.Raw(), id, code);
    out_.erase(id);
    conn_.Kick();
  }

  long NextStreamData(int64_t* id, bool* fin, std::span<ngtcp2_vec> vec) override {
    *id = -1;
    *fin = false;
    for (auto& [sid, o] : out_) {
      if (o.sent == o.bytes.size() && (!o.fin || o.finSent)) continue;
      *id = sid;
      *fin = o.fin;
      vec[0] = {reinterpret_cast<uint8_t*>(o.bytes.data() + o.sent), o.bytes.size() - o.sent};
      return 1;
    }
    return 0;
  }
  int WroteStreamData(int64_t id, std::size_t n) override {
    if (auto it = out_.find(id); it != out_.end()) {
      it->second.sent += n;
      if (it->second.fin && it->second.sent == it->second.bytes.size()) it->second.finSent = true;
    }
    return 0;
  }

 private:
  struct Out {
    std::string bytes;
    std::size_t sent;
    bool fin;
    bool finSent = false;
  };
  quic::Connection& conn_;
  std::map<int64_t, Out> out_;
};

asio::awaitable<base::Result<RawClient>> dialRaw(asio::any_io_executor ex, unsigned short port) {
  auto cfg = ClientConfig();
  cfg.ALPN = {"h3"};
  auto ep = quic::Endpoint::Client(ex, {kLoopback, 0}, cfg);
  if (!ep) co_return ep.error();
  (*ep)->SetApplicationFactory([](quic::Connection& c) { return std::make_unique<UniWriter>(c); });
  auto conn = co_await (*ep)->Dial({kLoopback, port});
  if (!conn) co_return conn.error();
  co_return RawClient{*ep, *conn};
}

TEST(HTTP3Hostile, BrokenRequestStreamsEndWhatTheyBrokeOnly) {
  std::mt19937 rng(11);
  std::string garbage(4096, 0);
  for (auto& c : garbage) c = static_cast<char>(rng());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"random bytes", garbage},
      {"DATA before HEADERS", frame(0x00, "abc")},
      {"a header block that is not QPACK", frame(0x01, "\xff\xff\xff\xff")},
      {"a request cut inside a frame", requestHeaders("/1000") + frame(0x00, "abcdef").substr(0, 3)},
      {"an unknown frame longer than the stream", varint(0x21) + varint(1 << 20) + "xyz"},
      {"a request with a body beyond its length",
       requestHeaders("/1000") + frame(0x00, std::string(10, 'b'))},
  };
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server(ex);
    CO_ASSERT_TRUE(server);
    auto client = Client();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto raw = co_await dialRaw(ex, server.port);
      CO_ASSERT_TRUE(raw.ok());
      auto s = co_await raw->conn->OpenStream();
      CO_ASSERT_TRUE(s.ok());
      CO_ASSERT_OK(co_await s->Write(c.bytes));
      s->CloseWrite();
      // The server answers with a reset, a close of that connection, or
      // (for what it can still serve) an answer.
      char buf[4096];
      s->SetReadDeadline(quic::Clock::now() + 5s);
      for (;;) {
        auto n = co_await s->Read(buf);
        if (!n || *n == 0) {
          EXPECT_FALSE(!n && n.error() == base::ErrDeadlineExceeded) << "no answer";
          break;
        }
      }
      // Everyone else is served as before.
      co_await ExpectServed(*client, server);
      raw->ep->Close();
    }
    client->Close();
    co_await server.Stop();
  });
}

TEST(HTTP3Hostile, AHeadThatNeverEndsIsDroppedAtTheHeaderTimeLimit) {
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server(ex);
    CO_ASSERT_TRUE(server);
    server.config->readHeaderTimeout = 300ms;
    auto raw = co_await dialRaw(ex, server.port);
    CO_ASSERT_TRUE(raw.ok());
    // A HEADERS frame said to be 100 bytes long, of which the first 10 of a
    // good header block come, and nothing more.
    auto s = co_await raw->conn->OpenStream();
    CO_ASSERT_TRUE(s.ok());
    std::string block = requestHeaders("/1000").substr(2, 10);
    CO_ASSERT_OK(co_await s->Write(varint(0x01) + varint(100) + block));
    s->SetReadDeadline(quic::Clock::now() + 5s);
    char buf[64];
    auto t0 = quic::Clock::now();
    auto n = co_await s->Read(buf);
    CO_ASSERT_TRUE(!n.ok());
    const auto* se = base::AsError<quic::StreamError>(n.error());
    if (se == nullptr) {
      ADD_FAILURE() << n.error().Message();
      co_return;
    }
    EXPECT_EQ(se->code, h3::kRequestCancelled);
    EXPECT_LT(quic::Clock::now() - t0, 3s);
    EXPECT_FALSE(raw->conn->Ended());
    auto client = Client();
    co_await ExpectServed(*client, server);
    raw->ep->Close();
    client->Close();
    co_await server.Stop();
  });
}

TEST(HTTP3Hostile, APeerThatVanishesMidTransferLeavesTheServerServing) {
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server(ex, 3s);
    CO_ASSERT_TRUE(server);
    auto raw = co_await dialRaw(ex, server.port);
    CO_ASSERT_TRUE(raw.ok());
    auto s = co_await raw->conn->OpenStream();
    CO_ASSERT_TRUE(s.ok());
    CO_ASSERT_OK(co_await s->Write(requestHeaders("/endless")));
    s->CloseWrite();
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    while (got < (4u << 20)) {
      auto n = co_await s->Read(buf);
      CO_ASSERT_TRUE(n.ok() && *n > 0);
      got += *n;
    }
    // Gone without a word: nothing more is acknowledged.
    raw->ep->Abort();
    auto client = Client();
    auto t0 = quic::Clock::now();
    auto f = co_await Fetch(*client, Request("GET", server.URL("/1000000")));
    EXPECT_TRUE(f.err.ok()) << f.err.Message();
    EXPECT_EQ(f.bytes, 1000000);
    // Long before the abandoned response's deadline.
    EXPECT_LT(quic::Clock::now() - t0, 2s);
    // That response ends at its deadline.
    for (int i = 0; i < 500 && server.seen.ended < 2; i++) co_await Sleep(10ms);
    EXPECT_EQ(server.seen.ended, 2);
    EXPECT_EQ(server.seen.writeErr.Message(), "i/o timeout");
    client->Close();
    co_await server.Stop();
  });
}

// A body that the handler does not read (a download asked for with a body)
// is not kept while the answer waits for the client: once the answer
// begins, the client is told to stop sending it (STOP_SENDING with
// H3_NO_ERROR) long before the stream's window of 32 MiB would stop it.
TEST(HTTP3Hostile, ABodyNobodyReadsIsRefused) {
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server(ex);
    CO_ASSERT_TRUE(server);
    for (const char* path : {"/endless", "/1000"}) {
      SCOPED_TRACE(path);
      auto raw = co_await dialRaw(ex, server.port);
      CO_ASSERT_TRUE(raw.ok());
      auto s = co_await raw->conn->OpenStream();
      CO_ASSERT_TRUE(s.ok());
      CO_ASSERT_OK(co_await s->Write(requestHeaders(path)));
      // The answer has begun.
      char buf[64];
      s->SetReadDeadline(quic::Clock::now() + 5s);
      auto n = co_await s->Read(buf);
      CO_ASSERT_TRUE(n.ok() && *n > 0);
      std::string body = frame(0x00, std::string(1 << 20, 'b'));
      base::Error err;
      s->SetWriteDeadline(quic::Clock::now() + 5s);
      for (int i = 0; i < 12 && !err; i++) err = co_await s->Write(body);
      const auto* se = base::AsError<quic::StreamError>(err);
      if (se == nullptr) {
        ADD_FAILURE() << "12 MiB taken: " << err.Message();
      } else {
        EXPECT_EQ(se->kind, quic::StreamError::StoppedByPeer) << err.Message();
        EXPECT_EQ(se->code, h3::kNoError) << err.Message();
      }
      raw->ep->Close();
    }
    auto client = Client();
    co_await ExpectServed(*client, server);
    // An upload is read as before.
    auto res = co_await client->RoundTrip(base::Context::Background(), Upload(server.URL("/"), 3 << 20, true),
                                          nullptr);
    CO_ASSERT_TRUE(res.ok());
    EXPECT_EQ(co_await Text(**res), std::to_string(3 << 20));
    client->Close();
    co_await server.Stop();
  });
}

// The client's control stream (and its QPACK streams) live as long as the
// connection: one that is reset, or ends, closes the connection with
// H3_CLOSED_CRITICAL_STREAM.
TEST(HTTP3Hostile, TheEndOfACriticalStreamClosesTheConnection) {
  struct Case {
    const char* name;
    std::string opening;  // the stream type and what follows it
    bool reset;           // reset, or ended with FIN
  } cases[] = {
      {"control stream reset", std::string(1, '\0') + frame(0x04, ""), true},
      {"control stream ended", std::string(1, '\0') + frame(0x04, ""), false},
      {"QPACK encoder stream reset", "\x02", true},
      {"QPACK decoder stream ended", "\x03", false},
  };
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server(ex);
    CO_ASSERT_TRUE(server);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto raw = co_await dialRaw(ex, server.port);
      CO_ASSERT_TRUE(raw.ok());
      auto* app = static_cast<UniWriter*>(raw->conn->App());
      if (c.opening[0] != 0) app->Open(std::string(1, '\0') + frame(0x04, ""));
      int64_t id = app->Open(c.opening);
      // The stream is known to the server before it ends.
      auto s = co_await raw->conn->OpenStream();
      CO_ASSERT_TRUE(s.ok());
      CO_ASSERT_OK(co_await s->Write(requestHeaders("/1000")));
      s->CloseWrite();
      char buf[4096];
      s->SetReadDeadline(quic::Clock::now() + 5s);
      for (;;) {
        auto n = co_await s->Read(buf);
        CO_ASSERT_TRUE(n.ok());
        if (*n == 0) break;
      }
      if (c.reset) {
        app->Reset(id, h3::kNoError);
      } else {
        app->End(id);
      }
      co_await raw->ExpectClosedWith(h3::kClosedCriticalStream, 5s);
      raw->ep->Close();
    }
    auto client = Client();
    co_await ExpectServed(*client, server);
    client->Close();
    co_await server.Stop();
  });
}

// A QPACK integer with an n-bit prefix after the bits of first.
std::string qint(uint64_t v, int n, uint8_t first) {
  uint64_t limit = (1u << n) - 1;
  if (v < limit) return std::string(1, static_cast<char>(first | v));
  std::string s(1, static_cast<char>(first | limit));
  for (v -= limit; v >= 128; v >>= 7) s += static_cast<char>((v & 0x7f) | 0x80);
  return s + static_cast<char>(v);
}

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Header sections that decode a thousandfold (references to a field in the
// QPACK table, or a flood of small static fields) end the connection with
// H3_EXCESSIVE_LOAD at once instead of holding the loop every QUIC
// connection shares.
TEST(HTTP3Hostile, HeaderSectionsThatDecodePastTheLimitEndTheConnection) {
  // The encoder stream: table capacity 4096, then "x-bomb" with 4,000 bytes
  // as entry 0. A section that needs it starts with Required Insert Count
  // 1 (encoded 2 with 128 entries at most) and base 1.
  std::string encoder = "\x02" + qint(4096, 5, 0x20) + qint(6, 5, 0x40) + "x-bomb" + qint(4000, 7, 0) +
                        std::string(4000, 'a');
  std::string head = {static_cast<char>(0xc0 | 17), static_cast<char>(0xc0 | 23)};  // GET, https
  head += static_cast<char>(0x50);
  head += static_cast<char>(9);
  head += "localhost";
  head += static_cast<char>(0x51);
  head += static_cast<char>(5);
  head += "/1000";
  const std::string dynamicRefs(140000, static_cast<char>(0x80));      // entry 0, relative to base
  const std::string staticRefs(140000, static_cast<char>(0xc0 | 31));  // accept-encoding: gzip, deflate, br
  struct Case {
    const char* name;
    std::string request;  // the request stream's bytes
  } cases[] = {
      {"references to a 4,000-byte field", frame(0x01, std::string("\x02\x00", 2) + head + dynamicRefs)},
      {"small fields of the static table", frame(0x01, std::string("\x00\x00", 2) + head + staticRefs)},
      {"references in trailers", frame(0x01, std::string("\x00\x00", 2) + head) + frame(0x00, "body") +
                                     frame(0x01, std::string("\x02\x00", 2) + dynamicRefs)},
  };
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server(ex);
    CO_ASSERT_TRUE(server);
    auto client = Client();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto raw = co_await dialRaw(ex, server.port);
      CO_ASSERT_TRUE(raw.ok());
      auto* app = static_cast<UniWriter*>(raw->conn->App());
      app->Open(std::string(1, '\0') + frame(0x04, ""));  // control stream, empty SETTINGS
      app->Open(encoder);
      double cpu = cpuSeconds();
      auto s = co_await raw->conn->OpenStream();
      CO_ASSERT_TRUE(s.ok());
      (void)co_await s->Write(c.request);
      s->CloseWrite();
      co_await raw->ExpectClosedWith(h3::kExcessiveLoad, 10s);
      // Decoding 140,000 of them took seconds of the one loop.
      EXPECT_LT(cpuSeconds() - cpu, 1.0);
      co_await ExpectServed(*client, server);
      raw->ep->Close();
    }
    client->Close();
    co_await server.Stop();
  });
}

}  // namespace
}  // namespace h3test
