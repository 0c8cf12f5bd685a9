// Our HTTP/3 client against our HTTP/3 server over loopback: every byte of
// downloads and uploads on both send paths, connection reuse, the deadlines
// of both sides and the limits of a request head.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>

#include "h3/errors.h"
#include "h3_fixture.h"
#include "quic/errors.h"

namespace h3test {
namespace {

// Decimal, to match the byte counts in the request paths: /5000000 is 5 * kMB. Windows and buffers
// below use powers of two instead.
constexpr int64_t kMB = 1000 * 1000;

TEST(HTTP3, ErrorCodeNames) {
  EXPECT_EQ(h3::ErrorCodeName(0x10c), "H3_REQUEST_CANCELLED");
  EXPECT_EQ(h3::ErrorCodeName(0x100), "H3_NO_ERROR");
  EXPECT_EQ(h3::ErrorCodeName(0x110), "H3_VERSION_FALLBACK");
  EXPECT_EQ(h3::ErrorCodeName(0x200), "QPACK_DECOMPRESSION_FAILED");
  // One past the last HTTP/3 code checked above, 0x110: a code without a name is printed as plain
  // hex.
  EXPECT_EQ(h3::ErrorCodeName(0x111), "0x111");
  // The second argument marks the error as the peer's, which gives the "closed by peer" wording.
  EXPECT_EQ(h3::NewError(0x102, true, "boom").Message(),
            "http3: connection closed by peer: H3_INTERNAL_ERROR (0x102): boom");
}

TEST(HTTP3, DownloadsAndUploadsEveryByte) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas in the table can't capture. They take the server as
    // an argument because its port is known only once it listens, after the table is built.
    http::HTTPRequest (*make)(const TestServer&);
    int64_t bytes;  // of the response body (downloads) or of the request body (uploads)
    bool upload;
  } cases[] = {
      {"download from the payload", [](const TestServer& s) { return Request("GET", s.URL("/5000000")); },
       5 * kMB, false},
      {"download copied", [](const TestServer& s) { return Request("GET", s.URL("/copy/5000000")); }, 5 * kMB,
       false},
      {"empty download", [](const TestServer& s) { return Request("GET", s.URL("/0")); }, 0, false},
      {"upload from the payload", [](const TestServer& s) { return Upload(s.URL("/"), 5 * kMB, true); },
       5 * kMB, true},
      {"upload copied", [](const TestServer& s) { return Upload(s.URL("/"), 5 * kMB, false); }, 5 * kMB,
       true},
      {"upload after 100 Continue",
       [](const TestServer& s) { return Upload(s.URL("/"), 3 * kMB, true, true); }, 3 * kMB, true},
  };
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server(ex);
    CO_ASSERT_TRUE(server);
    auto client = Client();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto req = c.make(server);
      std::vector<int> interim;
      http::HTTPClientTrace trace;
      // interim starts empty for each case, so it holds only the 1xx codes of this one request.
      trace.Got1xxResponse = [&](int code, std::string_view) { interim.push_back(code); };
      if (!c.upload) {
        auto f = co_await Fetch(*client, req, base::Context::Background(), &trace);
        CO_ASSERT_OK(f.err);
        EXPECT_EQ(f.status, 200);
        EXPECT_EQ(f.bytes, c.bytes);
        EXPECT_TRUE(f.intact);
        EXPECT_EQ(f.res->contentLength, c.bytes);
        EXPECT_EQ(f.res->proto, "HTTP/3.0");
        CO_ASSERT_TRUE(f.res->tls.has_value());
        EXPECT_EQ(f.res->tls->version, crypto::VersionTLS13);
        EXPECT_NE(f.res->tls->cipherSuite, 0);
        EXPECT_EQ(f.res->tls->negotiatedProtocol, "h3");
        continue;
      }
      auto res = co_await client->RoundTrip(base::Context::Background(), req, &trace);
      CO_ASSERT_TRUE(res.ok());
      EXPECT_EQ((*res)->status, 200);
      // The handler answers an upload with the number of body bytes it read, in decimal: 5 * kMB
      // comes back as the text "5000000".
      EXPECT_EQ(co_await Text(**res), std::to_string(c.bytes));
      EXPECT_EQ(server.seen.uploaded, c.bytes);
      bool expect = !req.Header("Expect").empty();
      // Only the case that sends Expect may see an interim response, and then exactly one. The
      // other uploads must see none.
      EXPECT_EQ(interim, expect ? std::vector<int>{100} : std::vector<int>{});
    }
    // What the handler was told of each request.
    for (const auto& p : server.seen.protos) EXPECT_EQ(p, "HTTP/3.0");
    // The handler records the cipher suite as a decimal string, so "0" would mean that none was
    // reported.
    for (const auto& c : server.seen.ciphers) EXPECT_NE(c, "0");
    for (const auto& r : server.seen.remotes) EXPECT_EQ(r.rfind("127.0.0.1:", 0), 0u) << r;
    client->Close();
    co_await server.Stop();
  });
}

TEST(HTTP3, RequestsShareOneConnection) {
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server(ex);
    CO_ASSERT_TRUE(server);
    auto client = Client();
    std::vector<bool> reused;
    http::HTTPClientTrace trace;
    trace.GotConn = [&](const http::HTTPConnInfo& info) {
      reused.push_back(info.reused);
      EXPECT_EQ(info.remote.port(), server.port);
      EXPECT_TRUE(info.local.address().is_loopback()) << info.local.address().to_string();
    };
    // Four at once from the start: one dial, the others wait for it; then
    // two more one after the other.
    std::vector<Fetched> got(6);
    // Awaitables are lazy, so nothing is dialled until All runs them. Each keeps a reference into
    // got, which has its full size from the start and never moves its elements. FetchInto takes
    // the request by value because the temporary here is gone before the coroutine starts.
    std::vector<asio::awaitable<void>> tasks;
    for (int i = 0; i < 4; i++)
      tasks.push_back(FetchInto(got[i], *client, Request("GET", server.URL("/2000000")), &trace));
    co_await All(std::move(tasks));
    for (int i = 4; i < 6; i++) {
      got[i] =
          co_await Fetch(*client, Request("GET", server.URL("/1000")), base::Context::Background(), &trace);
    }
    for (auto& f : got) {
      EXPECT_TRUE(f.err.ok()) << f.err.Message();
      EXPECT_TRUE(f.intact);
    }
    // Four downloads of 2,000,000 bytes make 8 * kMB. The intact flags above cover the content,
    // this sum the length.
    EXPECT_EQ(got[0].bytes + got[1].bytes + got[2].bytes + got[3].bytes, 8 * kMB);
    EXPECT_EQ(got[5].bytes, 1000);
    // Exactly one request made the connection. Those that waited for its dial count as reused,
    // just like the two later ones.
    EXPECT_EQ(std::count(reused.begin(), reused.end(), false), 1);
    // GotConn fired once per request, so the count above leaves none out.
    EXPECT_EQ(reused.size(), 6u);
    EXPECT_TRUE(got[5].res->conn.reused);
    client->Close();
    co_await server.Stop();
  });
}

// The chain of err holds a QUIC stream error with code, of this kind.
void expectStreamError(const base::Error& err, uint64_t code, quic::StreamError::Kind kind) {
  const auto* se = base::AsError<quic::StreamError>(err);
  // ASSERT returns from this helper only. The calling test goes on after a failure here.
  ASSERT_NE(se, nullptr) << err.Message();
  EXPECT_EQ(se->code, code) << err.Message();
  EXPECT_EQ(se->kind, kind) << err.Message();
}

TEST(HTTP3, ServerDeadlineCancelsTheStreamAndTheConnectionGoesOn) {
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The limit is per request. /endless writes until a write fails, so the deadline is what ends
    // it.
    TestServer server(ex, 300ms);
    CO_ASSERT_TRUE(server);
    auto client = Client();
    auto f = co_await Fetch(*client, Request("GET", server.URL("/endless")));
    EXPECT_GT(f.bytes, 0);
    EXPECT_TRUE(f.intact);
    // The two sides see different errors: the client gets the reset of the stream with its HTTP/3
    // code, while the handler's pending write fails with a local timeout.
    expectStreamError(f.err, h3::kRequestCancelled, quic::StreamError::ResetByPeer);
    EXPECT_EQ(server.seen.writeErr.Message(), "i/o timeout");
    auto next = co_await ExpectServed(*client, server);
    // The same connection carries the next request, although it is by now older than the 300 ms
    // limit: the deadline ended the stream alone.
    EXPECT_TRUE(next.res && next.res->conn.reused);
    client->Close();
    co_await server.Stop();
  });
}

TEST(HTTP3, ClientThatStopsReadingIsCutAtTheDeadline) {
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server(ex, 500ms);
    CO_ASSERT_TRUE(server);
    quic::Config qc = ClientConfig();
    // 4 MiB, or 4,194,304 bytes. With nothing read, this is the most the server can send on the
    // stream, and both size checks below rest on it.
    qc.StreamWindow = 4 << 20;
    auto client = Client(qc);
    auto res = co_await client->RoundTrip(base::Context::Background(), Request("GET", server.URL("/endless")),
                                          nullptr);
    CO_ASSERT_TRUE(res.ok());
    // Nothing is read: the server's writes wait on flow control until its
    // deadline ends the stream.
    for (int i = 0; i < 300 && server.seen.ended == 0; i++) co_await Sleep(10ms);
    EXPECT_EQ(server.seen.ended, 1);
    EXPECT_EQ(server.seen.writeErr.Message(), "i/o timeout");
    int64_t bytes = 0;
    base::Error err;
    std::vector<char> buf(1 << 20);
    // Reads whatever had arrived before the reset. A clean end would leave err empty, and the
    // check of the stream error would then fail.
    for (;;) {
      auto n = co_await (*res)->ReadSome(buf);
      if (!n) {
        err = n.error();
        break;
      }
      if (*n == 0) break;
      bytes += static_cast<int64_t>(*n);
    }
    // What was on its way fits the window the client gave, and the server's
    // writes completed only for what QUIC took.
    EXPECT_LE(bytes, 4 << 20);
    EXPECT_LE(server.seen.written, 4 << 20);
    expectStreamError(err, h3::kRequestCancelled, quic::StreamError::ResetByPeer);
    client->Close();
    co_await server.Stop();
  });
}

TEST(HTTP3, UploadCutByTheServerCountsWhatWasAcknowledged) {
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server(ex, 400ms);
    CO_ASSERT_TRUE(server);
    auto client = Client();
    constexpr int64_t kSize = 200 * kMB;
    // With ?slow the handler sleeps 20 ms after each read of at most 64 KiB. In 400 ms that makes
    // about 20 reads, or some 1.3 MB, so the deadline falls long before the 200 MB are through.
    auto req = Upload(server.URL("/?slow"), kSize, true);
    // -1 stands for a callback that never came: the handler has read more than 0 bytes, so the
    // comparison with uploaded would then fail.
    int64_t acked = -1;
    req.uploadCut = [&](int64_t n) { acked = n; };
    auto res = co_await client->RoundTrip(base::Context::Background(), req, nullptr);
    CO_ASSERT_TRUE(!res.ok());
    expectStreamError(res.error(), h3::kRequestCancelled, quic::StreamError::ResetByPeer);
    // The client may learn of the cut before the handler has returned. The handler stores uploaded
    // only after its read loop, so the value is read after ended has gone up.
    for (int i = 0; i < 100 && server.seen.ended == 0; i++) co_await Sleep(10ms);
    EXPECT_GT(server.seen.uploaded, 0);
    // The peer acknowledged at least what its handler read, and less than
    // the body.
    EXPECT_GE(acked, server.seen.uploaded);
    EXPECT_LT(acked, kSize);
    client->Close();
    co_await server.Stop();
  });
}

TEST(HTTP3, ClientCancelResetsTheStreamAndTheServerStaysUp) {
  struct Case {
    const char* name;
    bool deadline;
  } cases[] = {{"cancel", false}, {"deadline", true}};
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server(ex);
    CO_ASSERT_TRUE(server);
    auto client = Client();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The count covers every finished request, those of ExpectServed included, so each case
      // compares with its own start and not with a fixed number.
      int ended = server.seen.ended;
      // The first kind ends by itself after 300 ms and yields ErrDeadlineExceeded. The second ends
      // only when Cancel is called and yields ErrCanceled.
      auto ctx = c.deadline ? base::Context::WithTimeout(base::Context::Background(), ex, 300ms)
                            : base::Context::WithCancel(base::Context::Background());
      if (!c.deadline) {
        asio::steady_timer t(ex, 300ms);
        // The handler holds its own copy of ctx and ignores the error code. The timer has to
        // outlive the fetch, since destroying it early would cancel the wait and with it the
        // request.
        t.async_wait([ctx](boost::system::error_code) { ctx->Cancel(); });
        auto f = co_await Fetch(*client, Request("GET", server.URL("/endless")), ctx);
        EXPECT_EQ(f.err, base::ErrCanceled) << f.err.Message();
        EXPECT_TRUE(f.intact);
      } else {
        auto f = co_await Fetch(*client, Request("GET", server.URL("/endless")), ctx);
        EXPECT_EQ(f.err, base::ErrDeadlineExceeded) << f.err.Message();
      }
      // The server's writes learn of it: the stream was reset with
      // H3_REQUEST_CANCELLED.
      for (int i = 0; i < 200 && server.seen.ended == ended; i++) co_await Sleep(10ms);
      // Exactly one more handler has finished: the aborted request did not leave its handler
      // writing to a dead stream.
      EXPECT_EQ(server.seen.ended, ended + 1);
      // The server is the sender here, so it sees StoppedByPeer: the client asked it to stop
      // sending. A client whose download is reset sees ResetByPeer instead.
      expectStreamError(server.seen.writeErr, h3::kRequestCancelled, quic::StreamError::StoppedByPeer);
      co_await ExpectServed(*client, server);
    }
    client->Close();
    co_await server.Stop();
  });
}

TEST(HTTP3, RequestHeadsBeyondTheLimits) {
  // Each case goes past one limit while the rest of the head stays ordinary: 120 fields of 10
  // bytes hold only 1200 bytes of values, so it is their number that counts. The last one, 200
  // fields of 8000 bytes or 1,600,000 in all, gets no status, only a reset of its stream.
  struct Case {
    const char* name;
    int fields;
    std::size_t valueSize;
    std::size_t pathSize;
    int status;     // the answer, or 0
    uint64_t code;  // the reset of the stream when there is no answer
  } cases[] = {
      {"one field of 20 KiB", 1, 20 * 1024, 1, 431, 0},
      {"120 fields", 120, 10, 1, 431, 0},
      {"a target of 9 KiB", 1, 10, 9 * 1024, 414, 0},
      {"a head of 1.6 MB", 200, 8000, 1, 0, h3::kExcessiveLoad},
  };
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server(ex);
    CO_ASSERT_TRUE(server);
    auto client = Client();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      // The path is a number for the handler too: a pathSize of 1 gives /1, a normal download of
      // one byte, so a refusal can only come from the headers. 9 * 1024 gives a slash and 9216
      // digits.
      auto req = Request("GET", server.URL("/" + std::string(c.pathSize, '1')));
      // Numbered names keep the fields distinct, so a case with 120 of them really sends 120
      // different headers.
      for (int i = 0; i < c.fields; i++)
        req.headers.emplace_back("x-f" + std::to_string(i), std::string(c.valueSize, 'v'));
      auto res = co_await client->RoundTrip(base::Context::Background(), req, nullptr);
      if (c.status != 0) {
        CO_ASSERT_TRUE(res.ok());
        EXPECT_EQ((*res)->status, c.status);
      } else {
        CO_ASSERT_TRUE(!res.ok());
        expectStreamError(res.error(), c.code, quic::StreamError::ResetByPeer);
      }
      // Refusing a head must not harm later requests, whether it was answered or its stream was
      // reset.
      co_await ExpectServed(*client, server);
    }
    client->Close();
    co_await server.Stop();
  });
}

// Accepts one connection and closes it with H3_INTERNAL_ERROR a little later.
asio::awaitable<void> CloseAfter(std::shared_ptr<quic::Endpoint> ep, std::chrono::milliseconds d) {
  auto c = co_await ep->Accept();
  // Accept fails when no connection can be had any more, and then there is nothing to close.
  if (!c) co_return;
  // The wait gives the client time to send its request, so that the close meets a round trip still
  // in progress.
  co_await Sleep(d);
  (*c)->CloseWithError(h3::kInternalError, "going away");
}

TEST(HTTP3, ClientErrorsNameTheirCause) {
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server(ex);
    CO_ASSERT_TRUE(server);
    // A root that did not sign the server's certificate.
    quic::Config untrusted = ClientConfig();
    untrusted.TLS.RootCAs = crypto::CertPool();
    // Each check uses a transport of its own, so no earlier connection can hide the failure. The
    // temporary pointer lives until the end of the full expression, which includes the co_await.
    auto a = co_await Fetch(*Client(untrusted), Request("GET", server.URL("/1000")));
    EXPECT_NE(a.err.Message().find("certificate"), std::string::npos) << a.err.Message();
    // A server that speaks another protocol than HTTP/3.
    auto other = quic::Endpoint::Listen(ex, {kLoopback, 0}, ServerConfig());
    CO_ASSERT_TRUE(other.ok());
    auto port = std::to_string((*other)->LocalAddr().port());
    auto b = co_await Fetch(*Client(), Request("GET", "https://127.0.0.1:" + port + "/"));
    // This is the TLS alert for a handshake in which the two sides share no ALPN protocol.
    EXPECT_NE(b.err.Message().find("no_application_protocol"), std::string::npos) << b.err.Message();
    (*other)->Close();
    // A body shorter than its declared length.
    auto s = co_await Fetch(*Client(), Request("GET", server.URL("/short/1000000")));
    // The handler declares 1,000,000 bytes and sends size / 2, so 500,000 arrive before the
    // missing rest is reported as an error and not as a normal end.
    EXPECT_EQ(s.err, http::ErrUnexpectedEOF) << s.err.Message();
    EXPECT_EQ(s.bytes, 500000);
    // A peer that closes the connection with an HTTP/3 code.
    auto h3cfg = ServerConfig();
    // With h3 offered the handshake succeeds, unlike with the endpoint above, and the client gets
    // as far as an HTTP/3 connection that can be closed on it.
    h3cfg.ALPN = {"h3"};
    auto closing = quic::Endpoint::Listen(ex, {kLoopback, 0}, h3cfg);
    CO_ASSERT_TRUE(closing.ok());
    (*closing)->SetApplicationFactory([](quic::Connection& c) { return std::make_unique<Sink>(c); });
    // The coroutine takes its own shared pointer to the endpoint, as it runs detached from this
    // one.
    asio::co_spawn(ex, CloseAfter(*closing, 100ms), asio::detached);
    auto e = co_await Fetch(
        *Client(),
        Request("GET", "https://127.0.0.1:" + std::to_string((*closing)->LocalAddr().port()) + "/"));
    // The pointer refers to an error held by e.err, so e has to stay alive while it is used.
    const auto* he = base::AsError<h3::Error>(e.err);
    CO_ASSERT_TRUE(he != nullptr);
    EXPECT_EQ(he->code, h3::kInternalError);
    // remote tells a close by the peer from an error raised on this side.
    EXPECT_TRUE(he->remote);
    (*closing)->Close();
    // Only https.
    auto c = co_await Fetch(*Client(), Request("GET", "http://127.0.0.1:" + port + "/"));
    // The port belongs to an endpoint that is already closed. That does not matter, because the
    // scheme is refused first and the message names it.
    EXPECT_EQ(c.err.Message(), "http3: unsupported protocol scheme: http");
    // A closed transport.
    auto closed = Client();
    closed->Close();
    auto d = co_await Fetch(*closed, Request("GET", server.URL("/1000")));
    // Close is final: a later request fails at once and does not dial again, even though the
    // server is still up.
    EXPECT_EQ(d.err.Message(), "http3: transport closed");
    co_await server.Stop();
  });
}

TEST(HTTP3, GracefulStopWaitsForTheResponseInFlight) {
  RunLoop([&](asio::any_io_executor ex) -> asio::awaitable<void> {
    TestServer server(ex);
    CO_ASSERT_TRUE(server);
    auto client = Client();
    // One idle connection and one busy with a large download, then the stop.
    auto idle = Client();
    auto first = co_await Fetch(*idle, Request("GET", server.URL("/1000")));
    CO_ASSERT_OK(first.err);
    // Both are filled in by the detached coroutine below. Nothing joins it, so done is the only
    // sign that big is complete and may be read.
    Fetched big;
    bool done = false;
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          big = co_await Fetch(*client, Request("GET", server.URL("/10000000")));
          done = true;
        },
        asio::detached);
    // And a client that stops reading: the end of the grace time closes it.
    auto stuck = Client();
    auto held = co_await stuck->RoundTrip(base::Context::Background(), Request("GET", server.URL("/endless")),
                                          nullptr);
    CO_ASSERT_TRUE(held.ok());
    // Three handlers have to have started: the finished one of idle, the large download and the
    // endless one. The stop then finds the last two at work or just done, and not still on their
    // way.
    for (int i = 0; i < 100 && server.seen.requests < 3; i++) co_await Sleep(10ms);
    auto t0 = quic::Clock::now();
    co_await server.Stop(1500ms);
    // The endless response can't finish by itself, so Stop has to cut it when the 1.5 s of grace
    // are over. 3 s leaves room for that but not for an open-ended wait.
    EXPECT_LT(quic::Clock::now() - t0, 3s);
    std::vector<char> buf(1 << 20);
    base::Error heldErr;
    // Data that was already received may come out first, so the reads go on until the error shows.
    // The bound keeps a response that never fails from hanging the test.
    for (int i = 0; i < 1000 && !heldErr; i++) {
      auto n = co_await (*held)->ReadSome(buf);
      if (!n) heldErr = n.error();
    }
    EXPECT_TRUE(heldErr) << "the held response went on";
    // The client may still be reading its last bytes when Stop returns, so it gets up to 2 s more.
    for (int i = 0; i < 200 && !done; i++) co_await Sleep(10ms);
    CO_ASSERT_TRUE(done);
    EXPECT_TRUE(big.err.ok()) << big.err.Message();
    // All 10,000,000 bytes came through: the stop let the running response finish and did not cut
    // it.
    EXPECT_EQ(big.bytes, 10 * kMB);
    // The stopped server takes no more requests.
    auto late = co_await Fetch(*idle, Request("GET", server.URL("/1000")));
    // This client was served before the stop, so the failure comes from the stop and not from its
    // setup.
    EXPECT_FALSE(late.err.ok());
    client->Close();
    idle->Close();
    stuck->Close();
  });
}

}  // namespace
}  // namespace h3test
