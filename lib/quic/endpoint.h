// A QUIC endpoint: one UDP socket on one event loop and the connections
// that use it. A server endpoint accepts connections (answering unknown
// versions with Version Negotiation); a client endpoint dials any number of
// connections from its one local port. Datagrams go to their connection by
// destination connection ID; anything else (garbage, truncated or oversized
// datagrams, unknown IDs, Initials beyond the connection limit) is dropped.
//
//   auto ep = quic::Endpoint::Listen(ex, {asio::ip::make_address("127.0.0.1"), 0}, config);
//   auto conn = co_await (*ep)->Accept();
//   auto stream = co_await (*conn)->AcceptStream();
//
// Every call is made on the endpoint's event loop (the executor given).
//
// A server may listen on several loops at once (ListenEach): one endpoint
// per loop, their sockets bound to one address (SO_REUSEPORT), so that the
// kernel gives each path of a peer to one of them and the connections of
// many peers run on many cores. A new connection lives where its first
// Initial arrived; the connection IDs we choose name that endpoint, so a
// datagram that arrives at another one (the peer's address changed) is
// handed to it. The limits (connections, half-open handshakes, the accept
// backlog) count over the whole group. Each endpoint is still used on its
// own loop only, and so is each of its connections (Connection::Executor).
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <atomic>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/result.h"
#include "quic/config.h"
#include "quic/connection.h"
#include "quic/socket.h"
#include "tls/quic.h"
#include "quic/clock.h"

namespace quic {

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Called when a connection's handshake completes: an Application takes
  // over its streams, or null leaves them to Stream objects (decide by
  // conn.ALPN()).
  using ApplicationFactory = std::function<std::unique_ptr<Application>(Connection& conn)>;

  // A server on local (port 0: the system's choice). It needs a
  // certificate in config.TLS.
  static base::Result<std::shared_ptr<Endpoint>> Listen(const boost::asio::any_io_executor& ex,
                                                        const boost::asio::ip::udp::endpoint& local, Config config);
  // A server on each of loops (one endpoint per loop, in that order), all
  // bound to local; with port 0, to the port the system chose for the
  // first. prepare, if given, is called for each endpoint before it reads
  // anything (its application factory is set there: the endpoints run at
  // once). Each is closed on its own loop; the others go on meanwhile.
  static base::Result<std::vector<std::shared_ptr<Endpoint>>> ListenEach(
      std::span<const boost::asio::any_io_executor> loops, const boost::asio::ip::udp::endpoint& local,
      Config config, const std::function<void(Endpoint&)>& prepare = {});
  // A client whose connections all leave from local (port 0: any).
  static base::Result<std::shared_ptr<Endpoint>> Client(const boost::asio::any_io_executor& ex,
                                                        const boost::asio::ip::udp::endpoint& local, Config config);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Set before connections are made.
  void SetApplicationFactory(ApplicationFactory f) { appFactory_ = std::move(f); }

  // The next connection whose handshake completed (servers).
  boost::asio::awaitable<base::Result<std::shared_ptr<Connection>>> Accept();
  // A new connection to remote, once its handshake completed (clients).
  // serverName is sent as SNI and checked against the certificate; empty:
  // config.TLS.ServerName, else the address.
  boost::asio::awaitable<base::Result<std::shared_ptr<Connection>>> Dial(const boost::asio::ip::udp::endpoint& remote,
                                                                         std::string serverName = {});

  // Tells every connection (NO_ERROR) and closes the socket.
  void Close();
  // Closes the socket at once: peers are told nothing and find out at
  // their idle timeout; our connections end with ErrEndpointClosed.
  void Abort();

  boost::asio::ip::udp::endpoint LocalAddr() const { return sock_.Local().Endpoint(); }
  const boost::asio::any_io_executor& Executor() const { return ex_; }
  const Config& Settings() const { return config_; }
  bool IsServer() const { return server_; }
  // This endpoint's connections.
  std::size_t Connections() const { return conns_.size(); }
  // Server connections whose handshake is under way, in the whole group.
  std::size_t HalfOpen() const;
  // Retry packets sent (address validation under a flood of Initials), by
  // the whole group.
  uint64_t RetriesSent() const;
  // The place of this endpoint in its group (0 alone), and the datagrams
  // it received for connections of the others and handed to them.
  std::size_t Index() const { return index_; }
  uint64_t Forwarded() const { return forwarded_.load(std::memory_order_relaxed); }
  bool GSO() const { return sock_.GSO(); }
  bool GRO() const { return sock_.GRO(); }
  const UdpSocket::Stats& SocketStats() const { return sock_.Counters(); }

  // Our connection IDs are this long, so that short headers can be read.
  static constexpr std::size_t kCIDLength = 16;

 private:
  friend class Connection;
  struct Group;
  Endpoint(const boost::asio::any_io_executor& ex, Config config, bool server);
  static base::Result<std::vector<std::shared_ptr<Endpoint>>> open(
      std::span<const boost::asio::any_io_executor> loops, const boost::asio::ip::udp::endpoint& local,
      Config config, bool server, const std::function<void(Endpoint&)>& prepare = {});

  boost::asio::awaitable<void> readLoop();
  void onDatagram(const Datagram& d, const uint8_t* data, std::size_t n);
  // The connection of this endpoint a datagram's destination ID names, or
  // null; a datagram for it, and the answers once the batch is in.
  Connection* find(const ngtcp2_version_cid& vc);
  void deliver(Connection* c, const SockAddr& local, const SockAddr& remote, const uint8_t* data, std::size_t n);
  void answerBatch();
  // The member of the group that owns a datagram this endpoint does not
  // know: the one its ID names, for a short header (a peer's path that
  // the kernel gives to another member); this one otherwise (a new
  // connection lives where its Initial arrived).
  std::size_t ownerOf(const uint8_t* data, const ngtcp2_version_cid& vc) const;
  // A connection ID of ours for a new connection or a new path: random,
  // with the index of its endpoint in the first byte when in a group.
  ngtcp2_cid newCID() const;
  void accept(const SockAddr& local, const SockAddr& remote, const uint8_t* data, std::size_t n);
  void sendVersionNegotiation(const ngtcp2_version_cid& vc, const SockAddr& local, const SockAddr& remote);
  void sendRetry(const ngtcp2_pkt_hd& hd, const SockAddr& local, const SockAddr& remote);
  void sendInvalidToken(const ngtcp2_pkt_hd& hd, const SockAddr& local, const SockAddr& remote);
  // Half-open bookkeeping: a server connection counts from its start until
  // its handshake completes or it ends.
  void settled(Connection& conn);
  void releaseHalfOpen(const std::string& addr);
  void start(const std::shared_ptr<Connection>& conn);
  void shutdown(bool tell);

  // Called by connections.
  // Datagrams for another endpoint of the group wait until the end of the
  // batch, then go to its loop together; a member that does not keep up
  // loses them (they count against it until it has read them).
  struct Handover {
    SockAddr local, remote;
    std::vector<uint8_t> bytes;
  };
  static constexpr std::size_t kForwardLimit = 4 << 20;
  void forward(std::size_t to, const SockAddr& local, const SockAddr& remote, const uint8_t* data, std::size_t n);
  void flushForwards();
  void readForwarded(std::vector<Handover> batch, std::size_t cost);

  void associate(const ngtcp2_cid& cid, const std::shared_ptr<Connection>& conn);
  void dissociate(const ngtcp2_cid& cid);
  void remove(Connection& conn);
  void handshaken(const std::shared_ptr<Connection>& conn);
  std::span<uint8_t> txBuffer() { return {tx_.data(), tx_.size()}; }

  // A connection ID as a table key (no allocation per packet).
  struct CIDKey {
    uint8_t len = 0;
    std::array<uint8_t, NGTCP2_MAX_CIDLEN> data{};
    CIDKey(const uint8_t* p, std::size_t n) : len(static_cast<uint8_t>(n)) {
      if (n > 0) std::memcpy(data.data(), p, n);
    }
    bool operator==(const CIDKey& o) const { return len == o.len && std::memcmp(data.data(), o.data.data(), len) == 0; }
  };
  struct CIDHash {
    std::size_t operator()(const CIDKey& k) const {
      return std::hash<std::string_view>()({reinterpret_cast<const char*>(k.data.data()), k.len});
    }
  };

  boost::asio::any_io_executor ex_;
  Config config_;
  bool server_;
  bool closed_ = false;
  UdpSocket sock_;
  std::shared_ptr<tls::Credentials> creds_;
  ApplicationFactory appFactory_;
  std::unordered_map<CIDKey, std::shared_ptr<Connection>, CIDHash> cids_;
  std::unordered_set<std::shared_ptr<Connection>> conns_;
  std::deque<std::shared_ptr<Connection>> acceptQueue_;
  mux::Waker acceptWake_;
  std::vector<Connection*> touched_;  // fed during the current batch
  uint64_t batchTs_ = 0;              // when the current batch arrived
  CIDKey lastKey_{nullptr, 0};        // the ID of the last datagram's connection
  Connection* last_ = nullptr;
  std::vector<uint8_t> tx_;

  // What the group shares (the Retry key, the counts the limits bound);
  // a lone endpoint has a group of its own.
  std::shared_ptr<Group> group_;
  std::size_t index_ = 0;
  std::vector<std::vector<Handover>> outbox_;  // by member, during a batch
  std::atomic<std::size_t> inbound_{0};         // bytes handed to us, not yet read
  std::atomic<uint64_t> forwarded_{0};

  // After a connection that made us hold much ends, the allocator is asked
  // to give free memory back to the system (glibc keeps freed chunks).
  void trimSoon();
  bool trimArmed_ = false;
};

}  // namespace quic
