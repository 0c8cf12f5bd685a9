// The layer-4 protocol as users meet it: the real binary as server and
// client over TCP, TLS and both QUIC engines, in one process and in two,
// its time limits and pacing, its refusals, and a server that hostile
// clients cannot stop. Everything runs on loopback ports the system chose.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/text.h"
#include "tls/tls.h"
#include "peers.h"
#include "quic/connection.h"
#include "quic/endpoint.h"
#include "quic/engines.h"
#include "quic/errors.h"
#include "quic/stream.h"
#include "tarvik/l4/message.h"

namespace {

using namespace testsupport;
using namespace std::chrono_literals;

// `tarvik server -P <protocol>` in a process of its own, logging at debug
// level; its URL as it announced it ("tcp://127.0.0.1:40000").
class L4Server {
 public:
  explicit L4Server(const std::vector<std::string>& options)
      : proc_(TarvikPath(), concat({"-nocolor", "-debug", "server", "-p", "0"}, options)) {
    std::string line = proc_.WaitForLine("(URL = ");
    if (line.empty()) return;
    auto at = line.find("(URL = ") + 7;
    url_ = line.substr(at, line.find(')', at) - at);
    port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
  }
  ~L4Server() { proc_.Stop(SIGTERM); }
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  // Waits for a line of its log that holds text.
  std::string WaitFor(const std::string& text, int seconds = 10) { return proc_.WaitForLine(text, seconds); }
  const std::string& Log() const { return proc_.Stderr(); }
  // Takes in what it logged for a while (its log is a pipe: a server
  // whose pipe is full waits).
  void Drain(int seconds) { proc_.WaitForLine("\x01", seconds); }
  bool Alive() { return proc_.WaitExit(0) == -1; }
  int Pid() const { return proc_.Pid(); }

 private:
  Background proc_;
  std::string url_;
  int port_ = 0;
};

// The one result of a run, checked to be there.
const boost::json::value* onlyResult(const Outcome& o, const std::string& name) {
  EXPECT_EQ(o.results.size(), 1u) << name << "\n" << o.run.err;
  return o.results.size() == 1 ? &o.results[0] : nullptr;
}

TEST(L4, EveryTransportBothEndsInOneProcess) {
  constexpr int64_t kSize = 3 * kMiB + 17;
  const std::string size = std::to_string(kSize);
  struct Case {
    std::string name;
    std::vector<std::string> command;
    bool upload;
    std::string protocol, tls;
  } cases[] = {
      {"tcp get", {"server", "-P", "tcp", "-id", "s", "get", "-size", size, "tarvik://s/"}, false, "TCP", ""},
      {"tcp put", {"server", "-P", "tcp", "-id", "s", "put", "tarvik://s/", size}, true, "TCP", ""},
      {"tcp post", {"server", "-P", "tcp", "-id", "s", "post", "tarvik://s/", size}, true, "TCP", ""},
      {"tls get", {"server", "-P", "tcp", "-self", "-id", "s", "get", "-self", "-size", size, "tarvik://s/"}, false,
       "TCP", "TLS 1.3"},
      {"tls put", {"server", "-P", "tcp", "-self", "-id", "s", "put", "-self", "tarvik://s/", size}, true, "TCP",
       "TLS 1.3"},
      {"quic get", {"server", "-P", "quic", "-id", "s", "get", "-self", "-size", size, "tarvik://s/"}, false, "QUIC",
       "TLS 1.3"},
      {"quic put", {"server", "-P", "quic", "-id", "s", "put", "-k", "tarvik://s/", size}, true, "QUIC", "TLS 1.3"},
      {"quic2 get", {"server", "-P", "quic2", "-id", "s", "get", "-self", "-size", size, "tarvik://s/"}, false,
       "QUIC2", "TLS 1.3"},
      {"quic2 post", {"server", "-P", "quic2", "-id", "s", "post", "-self", "tarvik://s/", size}, true, "QUIC2",
       "TLS 1.3"},
  };
  for (const auto& c : cases) {
    auto o = testsupport::tarvik(c.command);
    EXPECT_EQ(o.run.status, 0) << c.name;
    EXPECT_EQ(o.Failure(), "") << c.name;
    auto* r = onlyResult(o, c.name);
    if (!r) continue;
    EXPECT_EQ(num(*r, "rxbytes"), c.upload ? 0 : kSize) << c.name;
    EXPECT_EQ(num(*r, "txbytes"), c.upload ? kSize : 0) << c.name;
    EXPECT_EQ(str(*r, "protocol"), c.protocol) << c.name;
    EXPECT_EQ(str(*r, "tlsversion"), c.tls) << c.name;
    EXPECT_EQ(str(*r, "remote").rfind("127.0.0.1:", 0), 0u) << c.name;
    EXPECT_EQ(str(*r, "interface"), "lo") << c.name;
    std::string verb;
    for (const auto& word : c.command) {
      if (verb.empty() && (word == "get" || word == "put" || word == "post")) verb = word;
    }
    EXPECT_EQ(str(*r, "command").rfind(verb + " " + base::ToLower(c.protocol) + "://127.0.0.1:", 0), 0u)
        << c.name << ": " << str(*r, "command");
    EXPECT_TRUE(contains(str(*r, "command"), " - 1/1(IPv4 - ")) << str(*r, "command");
  }
}

TEST(L4, ClientAndServerInTwoProcesses) {
  for (std::string protocol : {"tcp", "quic", "quic2"}) {
    L4Server server({"-P", protocol});
    ASSERT_NE(server.port(), 0) << protocol;
    EXPECT_EQ(server.url(), protocol + "://127.0.0.1:" + std::to_string(server.port()));
    std::vector<std::string> tls = protocol == "tcp" ? std::vector<std::string>{} : std::vector<std::string>{"-k"};
    auto get = testsupport::tarvik(concat(concat({"get"}, tls), {"-size", "2M", server.url() + "/"}));
    auto put = testsupport::tarvik(concat(concat({"put"}, tls), {server.url() + "/", "1500k"}));
    for (const auto* o : {&get, &put}) {
      EXPECT_EQ(o->Failure(), "") << protocol;
      ASSERT_EQ(o->results.size(), 1u) << protocol << o->run.err;
    }
    EXPECT_EQ(num(get.results[0], "rxbytes"), 2 * kMiB) << protocol;
    EXPECT_EQ(num(put.results[0], "txbytes"), 1500000) << protocol;
    EXPECT_EQ(str(get.results[0], "remote"), "127.0.0.1:" + std::to_string(server.port()));
    // The server read both requests and counted both payloads (the upload's
    // record is the last line it writes).
    EXPECT_FALSE(server.WaitFor("Read=1500000").empty()) << server.Log();
    for (std::string line : {"SERVER GOT MESSAGE: {Cookie:TARVIK-COOKIE-1 Size:2097152 Command:GET} (err=<nil>)",
                             "SERVER GOT MESSAGE: {Cookie:TARVIK-COOKIE-1 Size:1500000 Command:PUT} (err=<nil>)",
                             "Write=2097152"}) {
      EXPECT_TRUE(contains(server.Log(), line)) << protocol << ": " << line;
    }
    // Both ended complete: the upload at the client's end of the stream
    // (before: taken for a cancelled one).
    EXPECT_EQ(count(server.Log(), "L4 server ended loop (complete) (<nil>)"), 2) << protocol << server.Log();
  }
}

TEST(L4, TimeLimitsEndTransfersAsCutNotFailed) {
  // The server's -m cuts a download (it closes) and an upload (it resets);
  // the client's own -m cuts a download. Each is a normal end: the record
  // is reported, without an error, with what moved until the cut.
  struct Case {
    std::string name;
    std::vector<std::string> command;
    const char* counter;
    double seconds;  // about when the cut came
  } cases[] = {
      {"server limit, download", {"server", "-P", "tcp", "-m", "1", "-id", "s", "get", "-m", "20", "-size", "1T",
                                  "tarvik://s/"}, "rxbytes", 1},
      {"server limit, upload", {"server", "-P", "tcp", "-m", "1", "-id", "s", "put", "-m", "20", "tarvik://s/", "1T"},
       "txbytes", 1},
      {"server limit, quic2 download", {"server", "-P", "quic2", "-m", "1", "-id", "s", "get", "-k", "-m", "20",
                                        "-size", "1T", "tarvik://s/"}, "rxbytes", 1},
      {"client limit, download", {"server", "-P", "tcp", "-id", "s", "get", "-m", "1", "-size", "1T", "tarvik://s/"},
       "rxbytes", 1},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto o = testsupport::tarvik(c.command);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(o.Failure(), "") << c.name;
    EXPECT_LT(took, 10) << c.name;
    auto* r = onlyResult(o, c.name);
    if (!r) continue;
    EXPECT_GT(num(*r, c.counter), 0) << c.name;
    EXPECT_LT(num(*r, c.counter), int64_t{1} << 40) << c.name;
    double duration = num(*r, "duration") / 1e9;
    EXPECT_GT(duration, c.seconds * 0.8) << c.name;
    EXPECT_LT(duration, c.seconds + 3) << c.name;
    EXPECT_EQ(o.Records("L4 client error"), 0) << c.name;
  }
}

TEST(L4, ScheduleHoldsShowInTheSamples) {
  struct Case {
    std::string name;
    std::vector<std::string> command;
    const char* counter;
  } cases[] = {
      {"paced download", {"server", "-P", "tcp", "-id", "s", "get", "-schedule", "1s,1s", "-m", "3", "-size", "1T",
                          "tarvik://s/"}, "rxbytes"},
      {"paced upload", {"server", "-P", "quic2", "-id", "s", "put", "-k", "-schedule", "1s,1s", "tarvik://s/", "20M"},
       "txbytes"},
  };
  for (const auto& c : cases) {
    auto o = testsupport::tarvik(c.command, {"-rate", "100ms"});
    EXPECT_EQ(o.Failure(), "") << c.name;
    auto* r = onlyResult(o, c.name);
    if (!r) continue;
    const auto& samples = r->as_object().at("Samples").as_array();
    ASSERT_GE(samples.size(), 2u) << c.name;
    int64_t sum = 0;
    double untilFirstBytes = 0;
    bool moved = false;
    for (const auto& s : samples) {
      if (!moved) untilFirstBytes += s.as_object().at("duration").to_number<double>();
      moved = moved || num(s, c.counter) > 0;
      sum += num(s, c.counter);
    }
    EXPECT_EQ(sum, num(*r, c.counter)) << c.name;
    // Nothing moved during the hold of one second.
    EXPECT_EQ(num(samples[0], c.counter), 0) << c.name;
    EXPECT_GE(untilFirstBytes, 0.99) << c.name;
    EXPECT_GT(num(*r, c.counter), 0) << c.name;
  }
}

TEST(L4, RefusalsAndTheirTexts) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string text;
  } cases[] = {
      {"udp server", {"-timeout", "2", "server", "-P", "udp"}, 0, "protocol UDP not implemented"},
      {"udp client", {"get", "-size", "1k", "udp://127.0.0.1:9/"}, 1, "protocol UDP not supported"},
      {"quic without tls", {"get", "-size", "1k", "quic://127.0.0.1:9/"}, 0, "quic client error: no tls config"},
      {"quic2 without tls", {"put", "quic2://127.0.0.1:9/", "1k"}, 0, "quic2 client error: no tls config"},
      {"nothing to send", {"server", "-P", "tcp", "-id", "s", "get", "tarvik://s/"}, 0, "no content to send"},
      {"nobody there", {"get", "-size", "1k", "tcp://127.0.0.1:9/"}, 0, "dial error: dial tcp 127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto run = RunTarvik(concat({"-nocolor"}, c.args));
    EXPECT_EQ(run.status, c.status) << c.name << run.out << run.err;
    EXPECT_TRUE(contains(run.out + run.err, c.text)) << c.name << "\n" << run.out << run.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.name;
  }
}

TEST(L4, ConnectingEndsAtTheTimeLimit) {
  // Peers whose handshakes never complete: a UDP port that reads nothing
  // back, a TCP port whose listen queue is full. The job's -m ends the
  // attempt (before: the 10 s of the QUIC handshake or of -connect-timeout).
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
  std::string silentUDP = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  Fixture hole("blackhole");
  ASSERT_NE(hole.port(), 0);
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string text;
  } cases[] = {
      {"quic", {"get", "-k", "-m", "2", "-size", "1k", "quic://" + silentUDP + "/"},
       "quic dial error: context deadline exceeded"},
      {"quic2", {"put", "-k", "-m", "2", "quic2://" + silentUDP + "/", "1k"}, "context deadline exceeded"},
      {"tcp", {"get", "-m", "2", "-connect-timeout", "10s", "-size", "1k", "tcp://127.0.0.1:" + hole.portText() + "/"},
       "dial error: dial tcp 127.0.0.1:" + hole.portText()},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto run = RunTarvik(concat({"-nocolor"}, c.args));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(contains(run.out + run.err, c.text)) << c.name << "\n" << run.out << run.err;
    EXPECT_GT(took, 1500ms) << c.name;
    EXPECT_LT(took, 6s) << c.name;
  }
  close(udp);
}

// ---------------------------------------------------------------------------
// Hostile clients

// Reads until the server closes (or resets) or the time is up: the bytes
// read, -1 when the connection was still open at the end.
int64_t readUntilClosed(int fd, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  int64_t total = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return total;
    total += n;
  }
}

std::string request(int64_t size, const std::string& command, const std::string& cookie = "TARVIK-COOKIE-1") {
  return tarvik::EncodeL4Message({cookie, size, command});
}

void sendAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

TEST(L4, HostileClientsNeverStopTheServer) {
  L4Server server({"-P", "tcp", "-m", "2"});
  ASSERT_NE(server.port(), 0);

  struct Case {
    std::string name;
    std::string bytes;  // sent first
    bool halfClose;     // then our sending side ends (or stays open)
    std::string logged;
    std::chrono::milliseconds closedWithin;
  } cases[] = {
      {"not a message", "GET / HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl/7.88.1\r\nAccept: */*\r\n\r\n", false,
       "bad decode message: field delta 84 out of range", 1500ms},
      {"wrong cookie", request(40, "GET", "TARVIK-COOKIE-2"), false, "bad cookie", 1500ms},
      {"truncated message", request(40, "GET").substr(0, 70), true, "unexpected EOF", 1500ms},
      {"1 GiB length prefix", std::string("\xfc\x40\x00\x00\x00", 5) + std::string(1000, 'x'), false,
       "is too long", 1500ms},
      {"silent", "", false, "i/o timeout", 3500ms},
  };
  for (const auto& c : cases) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0) << c.name;
    sendAll(fd, c.bytes);
    if (c.halfClose) shutdown(fd, SHUT_WR);
    EXPECT_EQ(readUntilClosed(fd, c.closedWithin), 0) << c.name << " was not closed in time";
    close(fd);
    EXPECT_FALSE(server.WaitFor(c.logged, 3).empty()) << c.name << "\n" << server.Log();
  }

  // A client that sends its request one byte at a time is served.
  {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    for (char b : request(40, "GET")) {
      sendAll(fd, std::string(1, b));
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(readUntilClosed(fd, 3000ms), 40);
    close(fd);
  }

  // Connections dropped at once, some in the middle of their request.
  for (int i = 0; i < 300; i++) {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    if (i % 2) sendAll(fd, request(40, "PUT").substr(0, static_cast<size_t>(i % 80)));
    close(fd);
  }
  server.Drain(3);
  // A reset in the middle of a download.
  {
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    sendAll(fd, request(int64_t{1} << 30, "GET"));
    pollfd p{fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    char buf[1000];
    EXPECT_GT(recv(fd, buf, sizeof buf, 0), 0);
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close(fd);
    // The client's reset cuts the download; it is no failure of the server.
    EXPECT_FALSE(server.WaitFor("L4 server ended loop (cut, peer limit) (write tcp").empty()) << server.Log();
  }

  // Still there and serving.
  EXPECT_TRUE(server.Alive());
  auto o = testsupport::tarvik({"get", "-size", "1M", server.url() + "/"});
  EXPECT_EQ(o.Failure(), "");
  ASSERT_EQ(o.results.size(), 1u) << o.run.err;
  EXPECT_EQ(num(o.results[0], "rxbytes"), kMiB);
}

// A download of 1 GiB by a client that reads nothing for 2.5 s, then all
// that comes: the bytes it got, how its reads ended ("reset", "end", or the
// error) and what its kernel may hold for it (its receive buffer; 0 when
// not told).
struct SlowRead {
  int64_t bytes = 0;
  std::string end;
  int64_t held = 0;
};

SlowRead readSlowly(int port, const std::string& transport) {
  namespace asio = boost::asio;
  using tcp = asio::ip::tcp;
  SlowRead out;
  asio::io_context io;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    std::string req = request(int64_t{1} << 30, "GET");
    std::vector<char> buf(64 * 1024);
    asio::steady_timer idle(ex, 2500ms);
    if (transport == "quic2") {
      quic::Config config = quic::EngineConfig(quic::Engine::Second);
      config.TLS.InsecureSkipVerify = true;
      auto ep = quic::Endpoint::Client(ex, {asio::ip::make_address("127.0.0.1"), 0}, config);
      if (!ep) {
        out.end = ep.error().Message();
        co_return;
      }
      auto conn = co_await (*ep)->Dial({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)}, "localhost");
      base::Result<quic::Stream> st = base::NewError("no connection");
      if (conn) st = co_await (*conn)->OpenStream();
      base::Error err = st.error();
      if (st) err = co_await st->Write(req);
      if (err) out.end = err.Message();
      if (!err) {
        st->CloseWrite();
        co_await idle.async_wait(asio::use_awaitable);
        for (;;) {
          auto n = co_await st->Read(buf);
          if (!n || *n == 0) {
            auto* se = n ? nullptr : base::AsError<quic::StreamError>(n.error());
            out.end = n ? "end" : se && se->kind == quic::StreamError::ResetByPeer ? "reset" : n.error().Message();
            break;
          }
          out.bytes += static_cast<int64_t>(*n);
        }
      }
      if (conn) (*conn)->Close();
      (*ep)->Close();
      co_return;
    }
    tcp::socket sock(ex);
    sock.open(tcp::v4());
    sock.set_option(asio::socket_base::receive_buffer_size(64 * 1024));
    // What the kernel keeps for it (twice the size asked for, on Linux).
    int held = 0;
    socklen_t len = sizeof held;
    getsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVBUF, &held, &len);
    out.held = held;
    co_await sock.async_connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)},
                                asio::use_awaitable);
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    asio::ssl::stream<tcp::socket&> tls(sock, ctx);
    if (transport == "tls") co_await tls.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
    auto await = asio::as_tuple(asio::use_awaitable);
    if (transport == "tls") {
      co_await asio::async_write(tls, asio::buffer(req), asio::use_awaitable);
    } else {
      co_await asio::async_write(sock, asio::buffer(req), asio::use_awaitable);
    }
    co_await idle.async_wait(asio::use_awaitable);
    for (;;) {
      std::tuple<boost::system::error_code, std::size_t> read;
      if (transport == "tls") {
        read = co_await tls.async_read_some(asio::buffer(buf), await);
      } else {
        read = co_await sock.async_read_some(asio::buffer(buf), await);
      }
      auto [ec, n] = read;
      out.bytes += static_cast<int64_t>(n);
      if (!ec) continue;
      out.end = ec == asio::error::connection_reset                                        ? "reset"
                : ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ? "end"
                                                                                      : ec.message();
      break;
    }
  };
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(20s);
  return out;
}

// The server's -m cuts a download to a client that stopped reading with a
// reset: what its kernel (or QUIC stream) still held for the client is
// dropped instead of flowing on past the limit. Before: a graceful close,
// and the client read all of it, then the end of the stream.
TEST(L4, ServerLimitResetsASlowReader) {
  struct Case {
    std::string transport;
    std::vector<std::string> options;
  } cases[] = {
      {"tcp", {"-P", "tcp", "-m", "1"}},
      {"tls", {"-P", "tcp", "-self", "-m", "1"}},
      {"quic2", {"-P", "quic2", "-m", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transport);
    L4Server server(c.options);
    ASSERT_NE(server.port(), 0);
    auto got = readSlowly(server.port(), c.transport);
    EXPECT_EQ(got.end, "reset") << "after " << got.bytes << " bytes";
    // Over TCP the client still reads what its own kernel took in before
    // the limit, and nothing more.
    if (got.held > 0) {
      EXPECT_GT(got.bytes, 0);
      EXPECT_LE(got.bytes, got.held);
    }
    EXPECT_FALSE(server.WaitFor("L4 server ended loop (cut, own limit)").empty()) << server.Log();
  }
}

// The resident memory of a process in MiB.
double rssMiB(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return -1;
}

// An unsigned and a signed number as the request's encoding writes them.
std::string gobUint(uint64_t u) {
  if (u < 128) return std::string(1, static_cast<char>(u));
  std::string bytes;
  for (; u != 0; u >>= 8) bytes.insert(bytes.begin(), static_cast<char>(u & 0xff));
  return static_cast<char>(256 - bytes.size()) + bytes;
}
std::string gobInt(int64_t i) {
  return gobUint(i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1);
}

// A definition of structure type id with n fields that have neither name
// nor type: one byte each on the wire.
std::string emptyFields(int64_t id, uint64_t n) {
  std::string body = gobInt(-id) + "\x03\x02" + gobUint(n) + std::string(n, '\0') + std::string(2, '\0');
  return gobUint(body.size()) + body;
}

TEST(L4, HostileRequestsHoldLittleMemory) {
  // Connections that send a request, or the start of one, and then hold
  // still until the server's time limit: what the server keeps for them
  // must be small, whatever the request announced.
  L4Server server({"-P", "tcp", "-m", "6"});
  ASSERT_NE(server.port(), 0);
  std::string definitions;
  for (int64_t id = 64; id < 71; id++) definitions += emptyFields(id, 65000);
  struct Case {
    std::string name;
    std::string bytes;  // sent on each connection
    int connections;
    std::string logged;
  } cases[] = {
      // 7 definitions of 65,000 fields each: 455 KB on the wire.
      {"a field per byte", definitions, 30, "has too many (at most 32)"},
      // A whole upload request (87 bytes), then nothing.
      {"uploads that send nothing", request(int64_t{1} << 30, "PUT"), 500, "started receiving loop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Drain(1);
    double idle = rssMiB(server.Pid());
    ASSERT_GT(idle, 0);
    std::vector<int> fds;
    for (int i = 0; i < c.connections; i++) {
      int fd = connectTo(server.port());
      ASSERT_GE(fd, 0);
      sendAll(fd, c.bytes);
      fds.push_back(fd);
    }
    // The server takes in what arrived (its log is read meanwhile).
    server.Drain(2);
    double held = rssMiB(server.Pid());
    EXPECT_TRUE(contains(server.Log(), c.logged)) << server.Log();
    std::cout << c.name << ": idle " << idle << " MiB, held " << held << " MiB\n";
    for (int fd : fds) close(fd);
    // Before the bounds: 560 MB for the definitions, 1 GiB for the uploads.
    EXPECT_LT(held - idle, 64) << "idle " << idle << " MiB, held " << held << " MiB";
    server.Drain(1);
    EXPECT_LT(rssMiB(server.Pid()) - idle, 64);
  }
  auto o = testsupport::tarvik({"get", "-size", "1M", server.url() + "/"});
  EXPECT_EQ(o.Failure(), "");
  ASSERT_EQ(o.results.size(), 1u) << o.run.err;
  EXPECT_EQ(num(o.results[0], "rxbytes"), kMiB);
}

TEST(L4, FirstQUICEngineServesOneExchangePerConnection) {
  // A client that opens stream after stream on one connection of the first
  // engine gets its first exchange only.
  L4Server server({"-P", "quic", "-m", "5"});
  ASSERT_NE(server.port(), 0);
  namespace asio = boost::asio;
  using namespace asio::experimental::awaitable_operators;
  constexpr int kTries = 4;
  constexpr int64_t kSize = 1000;
  int served = 0, opened = 0;
  asio::io_context io;
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    quic::Config config = quic::EngineConfig(quic::Engine::First);
    config.TLS.InsecureSkipVerify = true;
    config.TLS.MinVersion = crypto::VersionTLS13;
    auto ep = quic::Endpoint::Client(ex, {asio::ip::make_address("127.0.0.1"), 0}, config);
    if (!ep) {
      ADD_FAILURE() << ep.error().Message();
      co_return;
    }
    auto conn = co_await (*ep)->Dial({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(server.port())},
                                     "localhost");
    if (!conn) {
      ADD_FAILURE() << conn.error().Message();
      (*ep)->Close();
      co_return;
    }
    for (int i = 0; i < kTries; i++) {
      asio::steady_timer limit(ex, 3s);
      auto st = co_await ((*conn)->OpenStream() || limit.async_wait(asio::use_awaitable));
      if (st.index() != 0 || !std::get<0>(st)) break;
      quic::Stream s = std::move(*std::get<0>(st));
      opened++;
      s.SetDeadline(std::chrono::steady_clock::now() + 3s);
      std::string req = request(kSize, "GET");
      if (co_await s.Write(req)) continue;
      s.CloseWrite();
      (*conn)->Kick();
      int64_t got = 0;
      std::vector<char> buf(64 * 1024);
      for (;;) {
        auto n = co_await s.Read(buf);
        if (!n || *n == 0) break;
        got += static_cast<int64_t>(*n);
      }
      if (got == kSize) served++;
    }
    (*conn)->Close();
    (*ep)->Close();
  };
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run_for(30s);
  EXPECT_GE(opened, 1);
  EXPECT_EQ(served, 1) << "opened " << opened << "\n" << server.Log();
  server.Drain(1);
  EXPECT_EQ(count(server.Log(), "SERVER GOT MESSAGE"), 1) << server.Log();
  auto o = testsupport::tarvik({"get", "-k", "-size", "1M", server.url() + "/"});
  EXPECT_EQ(o.Failure(), "");
  ASSERT_EQ(o.results.size(), 1u) << o.run.err;
  EXPECT_EQ(num(o.results[0], "rxbytes"), kMiB);
}

TEST(L4, ServerWithoutTimeLimit) {
  // -m 0 on the server: no limit, for every protocol; the transfers run to
  // their end. A request must still come within 10 s: a client that says
  // nothing is closed then (it is watched while the transfers run).
  L4Server silentTarget({"-P", "tcp", "-m", "0"});
  ASSERT_NE(silentTarget.port(), 0);
  int silent = connectTo(silentTarget.port());
  ASSERT_GE(silent, 0);
  auto connected = std::chrono::steady_clock::now();
  constexpr int64_t kSize = 30 * kMiB;
  const std::string size = std::to_string(kSize);
  struct Case {
    std::string name;
    std::vector<std::string> command;
    const char* counter;
  } cases[] = {
      {"tcp get", {"server", "-P", "tcp", "-m", "0", "-id", "s", "get", "-size", size, "tarvik://s/"}, "rxbytes"},
      {"tcp put", {"server", "-P", "tcp", "-m", "0", "-id", "s", "put", "tarvik://s/", size}, "txbytes"},
      {"quic get", {"server", "-P", "quic", "-m", "0", "-id", "s", "get", "-k", "-size", size, "tarvik://s/"},
       "rxbytes"},
      {"quic2 put", {"server", "-P", "quic2", "-m", "0", "-id", "s", "put", "-k", "tarvik://s/", size}, "txbytes"},
      {"http get", {"server", "-m", "0", "-id", "s", "get", "tarvik://s/" + size}, "rxbytes"},
      {"http put", {"server", "-m", "0", "-id", "s", "put", "tarvik://s/", size}, "txbytes"},
  };
  for (const auto& c : cases) {
    auto o = testsupport::tarvik(c.command);
    EXPECT_EQ(o.Failure(), "") << c.name;
    auto* r = onlyResult(o, c.name);
    if (!r) continue;
    EXPECT_EQ(num(*r, c.counter), kSize) << c.name;
  }
  EXPECT_EQ(readUntilClosed(silent, 12000ms), 0) << "a silent client was not closed";
  EXPECT_GT(std::chrono::steady_clock::now() - connected, 9s);
  close(silent);
  EXPECT_FALSE(silentTarget.WaitFor("i/o timeout", 3).empty()) << silentTarget.Log();
  auto o = testsupport::tarvik({"get", "-size", "1M", silentTarget.url() + "/"});
  EXPECT_EQ(o.Failure(), "");
  ASSERT_EQ(o.results.size(), 1u) << o.run.err;
  EXPECT_EQ(num(o.results[0], "rxbytes"), kMiB);
}

// A layer-4 server of the test's own on a loopback port: it takes each
// connection, reads the request (the client has written all of it then),
// and answers as told. Connections it holds open stay until the client
// leaves (or the peer is stopped).
class RawPeer {
 public:
  enum class Answer {
    Close,          // closes without a word
    Reset,          // resets the connection
    Silence,        // says nothing
    SendThenClose,  // sends `bytes`, then closes
    SendThenStall,  // sends `bytes`, then nothing more
  };

  RawPeer(size_t requestSize, Answer answer, int64_t bytes = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 8);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, requestSize, answer, bytes] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve(c, requestSize, answer, bytes);
        close(c);
      }
    });
  }
  ~RawPeer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
  }
  int port() const { return port_; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  void serve(int c, size_t requestSize, Answer answer, int64_t bytes) {
    char buf[512];
    for (size_t got = 0; got < requestSize;) {
      pollfd p{c, POLLIN, 0};
      if (poll(&p, 1, 3000) != 1) return;
      ssize_t n = recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
    }
    if (answer == Answer::Reset) {
      linger l{1, 0};
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    if (answer == Answer::SendThenClose || answer == Answer::SendThenStall) {
      std::vector<char> block(64 * 1024, 'x');
      for (int64_t sent = 0; sent < bytes;) {
        ssize_t n = send(c, block.data(), static_cast<size_t>(std::min<int64_t>(bytes - sent, block.size())),
                         MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += n;
      }
    }
    if (answer == Answer::Silence || answer == Answer::SendThenStall) {
      // Until the client leaves: the end of its stream, or its reset.
      while (!stop_) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 100) == 1 && recv(c, buf, sizeof buf, 0) <= 0) return;
      }
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// How a download ends by what its server did. A server that closes or
// resets before it sent anything, or never answers within the time limit,
// fails the transfer (before: a 0 B success for the silent one); one that
// sends part of it and closes or stalls cut it, and the figure is what
// arrived over the whole time until the cut (before: over the moment the
// bytes took to arrive, for the stalled one).
TEST(L4, DownloadEndsByWhatTheServerDid) {
  const size_t requestSize = request(int64_t{1} << 30, "GET").size();
  struct Case {
    std::string name;
    RawPeer::Answer answer;
    int64_t sent;
    std::string failure;  // empty: a cut, reported with what arrived
    double atLeast;       // seconds the record lasts at least
  } cases[] = {
      {"silent", RawPeer::Answer::Silence, 0, "no response within 2s", 0},
      {"closes before sending", RawPeer::Answer::Close, 0, "server closed the connection before sending anything", 0},
      {"resets before sending", RawPeer::Answer::Reset, 0, "server closed the connection before sending anything", 0},
      {"sends 1 MiB, closes", RawPeer::Answer::SendThenClose, kMiB, "", 0},
      {"sends 10 MiB, stalls", RawPeer::Answer::SendThenStall, 10 * kMiB, "", 1.9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawPeer server(requestSize, c.answer, c.sent);
    auto o = testsupport::tarvik({"get", "-m", "2", "-size", "1G", server.url()}, {"-rate", "250ms"});
    EXPECT_EQ(o.run.status, 0);
    EXPECT_EQ(o.Failure(), c.failure) << o.run.err;
    if (!c.failure.empty()) {
      EXPECT_EQ(o.results.size(), 0u) << "a row for a failed transfer";
      continue;
    }
    auto* r = onlyResult(o, c.name);
    if (!r) continue;
    EXPECT_EQ(num(*r, "rxbytes"), c.sent);
    EXPECT_GE(num(*r, "duration") / 1e9, c.atLeast);
    // The samples add up to the record, stalled seconds included.
    double seconds = 0;
    for (const auto& s : r->at("Samples").as_array()) seconds += s.at("duration").to_number<double>();
    EXPECT_NEAR(seconds, num(*r, "duration") / 1e9, 0.3);
  }

  // Nobody listens: the dial fails, no record.
  auto o = testsupport::tarvik({"get", "-m", "2", "-size", "1G", "tcp://127.0.0.1:" + std::to_string(freePort()) + "/"});
  EXPECT_TRUE(contains(o.run.err, "connection refused")) << o.run.err;
  EXPECT_EQ(o.results.size(), 0u);
}

}  // namespace
