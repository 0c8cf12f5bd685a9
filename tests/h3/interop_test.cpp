// HTTP/3 with the ngtcp2 example tools: gtlsclient downloads from and
// uploads to our server, our client downloads from and uploads to
// gtlsserver, with the built-in localhost certificate, every byte counted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "h3_fixture.h"
#include "peers.h"

namespace h3test {
namespace {

constexpr int64_t kSize = 5'000'000;

bool have(const std::string& tool) {
  return testsupport::RunProgram("sh", {"-c", "command -v " + tool}).status == 0;
}

int freeUDPPort() {
  asio::io_context io;
  asio::ip::udp::socket s(io, asio::ip::udp::endpoint(kLoopback, 0));
  return s.local_endpoint().port();
}

// Our server on a loop of its own thread, for tools that take the test's.
class ServerThread {
 public:
  // handler, when given, replaces the test handler before the first request.
  explicit ServerThread(http::Handler handler = nullptr) : work_(io_.get_executor()) {
    server = std::make_unique<TestServer>(io_.get_executor());
    if (handler) server->config->handler = std::move(handler);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~ServerThread() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    // The loop ends once the server (its UDP socket) is gone.
    asio::co_spawn(io_, server->Stop(), [this](std::exception_ptr) {
      server->server.reset();
      work_.reset();
    });
    thread_.join();
  }
  std::unique_ptr<TestServer> server;

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A file whose bytes are those of every download of the tests.
void writeExpected(const std::string& path, int64_t n) {
  std::string bytes(static_cast<std::size_t>(n), 0);
  for (int64_t i = 0; i < n; i++) bytes[static_cast<std::size_t>(i)] = Expected(i);
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(HTTP3Interop, GtlsclientDownloadsAndUploadsWithOurServer) {
  if (!have("gtlsclient")) GTEST_SKIP() << "gtlsclient (Debian ngtcp2-client) is not installed";
  iobuffer::InitPayload();
  std::string dir = testsupport::tempPath("gtlsclient");
  testsupport::RunProgram("mkdir", {"-p", dir});
  std::string upload = dir + "/upload.bin";
  writeExpected(upload, kSize);

  ServerThread st;
  ASSERT_TRUE(*st.server);
  std::string port = std::to_string(st.server->port);
  std::string base = "https://localhost:" + port;
  auto get = testsupport::RunProgram("gtlsclient", {"-q", "--exit-on-all-streams-close", "--download", dir,
                                                    "127.0.0.1", port, base + "/" + std::to_string(kSize)});
  EXPECT_EQ(get.status, 0) << get.err;
  auto put =
      testsupport::RunProgram("gtlsclient", {"-q", "--exit-on-all-streams-close", "-m", "PUT", "-d", upload,
                                             "--download", dir, "127.0.0.1", port, base + "/"});
  EXPECT_EQ(put.status, 0) << put.err;
  st.Stop();

  std::string got = testsupport::slurp(dir + "/" + std::to_string(kSize));
  ASSERT_EQ(static_cast<int64_t>(got.size()), kSize);
  for (int64_t i = 0; i < kSize; i++) {
    if (got[static_cast<std::size_t>(i)] != Expected(i)) {
      ADD_FAILURE() << "byte " << i << " differs";
      break;
    }
  }
  EXPECT_EQ(st.server->seen.uploaded, kSize);
  EXPECT_EQ(testsupport::slurp(dir + "/index.html"), std::to_string(kSize));
}

TEST(HTTP3Interop, OurClientDownloadsAndUploadsWithGtlsserver) {
  if (!have("gtlsserver")) GTEST_SKIP() << "gtlsserver (Debian ngtcp2-server) is not installed";
  iobuffer::InitPayload();
  std::string dir = testsupport::tempPath("gtlsserver");
  testsupport::RunProgram("mkdir", {"-p", dir});
  writeExpected(dir + "/blob", kSize);
  int port = freeUDPPort();
  testsupport::Background server(
      "gtlsserver", {"-q", "-d", dir, "127.0.0.1", std::to_string(port),
                     testsupport::certPath("localhost.key"), testsupport::certPath("localhost.pem")});
  RunLoop([&](asio::any_io_executor) -> asio::awaitable<void> {
    auto client = Client();
    std::string url = "https://127.0.0.1:" + std::to_string(port) + "/blob";
    // The server may still be starting: the handshake's retransmissions
    // reach it once it listens.
    co_await Sleep(200ms);
    auto f = co_await Fetch(*client, Request("GET", url));
    CO_ASSERT_OK(f.err);
    EXPECT_EQ(f.status, 200);
    EXPECT_EQ(f.bytes, kSize);
    EXPECT_TRUE(f.intact);
    EXPECT_EQ(f.res->proto, "HTTP/3.0");

    // gtlsserver answers once the whole body is in (nghttp3 checks it
    // against its declared length): an answer means every byte arrived.
    auto req = Upload(url, kSize, true);
    bool cut = false;
    req.uploadCut = [&](int64_t) { cut = true; };
    auto up = co_await Fetch(*client, req);
    EXPECT_TRUE(up.err.ok()) << up.err.Message();
    EXPECT_EQ(up.status, 200);
    EXPECT_EQ(up.bytes, kSize);
    EXPECT_FALSE(cut);
    EXPECT_TRUE(up.res && up.res->conn.reused);
    client->Close();
  });
}

// A server that takes the request and never answers fails the transfer at
// the client's time limit, as over TCP: no empty success.
TEST(HTTP3Interop, OurClientFailsWhenNoAnswerComes) {
  ServerThread st([](http::ServerRequest&, http::ResponseWriter&) -> asio::awaitable<void> {
    co_await Sleep(3s);
  });
  ASSERT_TRUE(*st.server);
  auto o = testsupport::RunTarvik(
      {"-nocolor", "get", "-http3", "-self", "-m", "1", st.server->URL("/1M")});
  st.Stop();
  EXPECT_EQ(o.status, 0);
  EXPECT_TRUE(testsupport::contains(o.err, "no response within 1s")) << o.err;
  EXPECT_FALSE(testsupport::contains(o.out, "|get ")) << o.out;
}

}  // namespace
}  // namespace h3test
