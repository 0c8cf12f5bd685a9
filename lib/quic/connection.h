// One QUIC connection over ngtcp2 with GnuTLS, either side: the handshake,
// the packet loop (packets from the endpoint fed to ngtcp2; packets written
// in GSO batches, paced by ngtcp2's send quantum and transmission time),
// the expiry timer, our streams, and the hook an application protocol such
// as HTTP/3 uses to drive streams itself.
//
// A connection lives on its endpoint's event loop: every call on it, its
// streams and its Application is made on that loop.
#pragma once

#include <ngtcp2/ngtcp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "network/transport_stats.h"
#include "quic/socket.h"
#include "quic/stream.h"
#include "tls/quic.h"
#include "quic/trace.h"
#include "quic/clock.h"

namespace quic {

class Endpoint;

// An application protocol that drives streams itself, at the connection
// level (nghttp3 is the model). Installed by the endpoint's application
// factory when the handshake completes; from then on it owns every stream
// the peer opens and every stream it opens through Raw(), while streams of
// OpenStream stay Stream objects. All calls come from inside the packet
// loop: return 0, or a negative ngtcp2 error code (NGTCP2_ERR_CALLBACK_FAILURE)
// to end the connection, after Connection::CloseWithError when it should
// carry an application code.
//
// Receiving: RecvStreamData gets each stream's bytes in order, once. The
// flow-control windows are not given back for it: call ExtendWindow with
// what was consumed. Sending: the packet writer asks NextStreamData for
// data (it may return the same bytes again until WroteStreamData counts
// them); those bytes must stay valid until AckedStreamData covers them.
// After submitting new data outside the loop, call Kick.
class Application {
 public:
  virtual ~Application() = default;
  virtual int RecvStreamData(int64_t id, std::span<const uint8_t> data, bool fin) = 0;
  virtual int AckedStreamData(int64_t id, uint64_t n) = 0;
  // The stream is gone in both directions; code: the reset or
  // STOP_SENDING code that ended it, if any.
  virtual int StreamClose(int64_t id, std::optional<uint64_t> code) = 0;
  // The peer reset its send side; the peer asked us to stop sending (ngtcp2
  // has reset our send side already: StreamShutWrite follows).
  virtual int StreamReset(int64_t id, uint64_t code) = 0;
  virtual void StreamStopSending(int64_t id, uint64_t code) = 0;
  // The peer raised the stream's flow-control limit.
  virtual int ExtendMaxStreamData(int64_t id) = 0;
  // The next data to send: fills at most vec.size() vectors, sets *id (-1:
  // nothing to send) and *fin; returns the number of vectors, or a
  // negative ngtcp2 error code.
  virtual long NextStreamData(int64_t* id, bool* fin, std::span<ngtcp2_vec> vec) = 0;
  // n bytes (and the FIN, if it was offered and n covered all) of what
  // NextStreamData offered went into a packet.
  virtual int WroteStreamData(int64_t id, std::size_t n) = 0;
  // The packet writer's round ended (the loop runs other work before the
  // next): bookkeeping of the round's writes held back is settled now.
  virtual void WriteRoundEnded() {}
  // ngtcp2 takes no data on the stream for now: flow control (until
  // ExtendMaxStreamData) or its send side is shut.
  virtual void StreamBlocked(int64_t id) = 0;
  virtual void StreamShutWrite(int64_t id) = 0;
  // The connection ended (err says why); no call follows.
  virtual void ConnectionEnded(const base::Error& err) = 0;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Streams. OpenStream waits while the peer's stream limit is reached;
  // AcceptStream waits for a stream the peer opens. Both fail once the
  // connection ends.
  boost::asio::awaitable<base::Result<Stream>> OpenStream();
  boost::asio::awaitable<base::Result<Stream>> AcceptStream();

  // Ends the connection with an application CONNECTION_CLOSE (code 0: no
  // error); our streams fail with ErrConnectionClosed.
  void Close(uint64_t code = 0, std::string_view reason = {});
  // Waits until the connection ended (one waiter at a time); its error:
  // ErrConnectionClosed after our Close, the peer's ConnectionError,
  // ErrIdleTimeout, ...
  boost::asio::awaitable<base::Error> Wait();
  bool Ended() const { return !active(); }
  base::Error Err() const { return err_; }

  // Facts of the handshake (empty before it completed).
  bool IsServer() const { return server_; }
  const std::string& ALPN() const { return alpn_; }
  uint16_t TLSVersion() const { return tlsVersion_; }
  uint16_t CipherSuite() const { return cipherSuite_; }
  const std::string& CipherName() const { return cipherName_; }
  // The addresses of the path in use (the peer's may change: NAT rebinding).
  boost::asio::ip::udp::endpoint LocalAddr() const;
  boost::asio::ip::udp::endpoint RemoteAddr() const;
  std::chrono::nanoseconds SmoothedRTT() const;
  ConnectionStats Stats() const;
  // The connection as the program's records show it: round trips (none
  // before the first sample), window, bytes in flight, our packets of
  // stream data declared lost (how they are counted: at sending_ below)
  // and the congestion controller's name.
  network::TransportStats TransportStats() const;

  // The application-level hook (see Application): the raw connection for
  // ngtcp2 calls of its own, a kick for the packet writer after new data,
  // flow-control credit for consumed bytes, and an application close.
  ngtcp2_conn* Raw() const { return c_; }
  void Kick() { wake_.Notify(); }
  // From inside the packet loop: a writer waiting for its bytes to go into
  // packets was woken. The loop lets it run before it waits, so that its
  // next bytes find the round still going (not a timer's round trip later).
  void WriterWoken() { yield_ = true; }
  void ExtendWindow(int64_t id, std::size_t n);
  void CloseWithError(uint64_t appCode, std::string_view reason);
  Application* App() const { return app_.get(); }
  const boost::asio::any_io_executor& Executor() const { return ex_; }

 private:
  friend class Endpoint;
  friend class Stream;
  friend struct Callbacks;
  // ngtcp2's callbacks for this side of the connection (callbacks.cpp).
  ngtcp2_callbacks callbackTable() const;
  // Random bytes and connection IDs from GnuTLS's generator.
  static void randomBytes(uint8_t* p, std::size_t n);
  static ngtcp2_cid randomCID(std::size_t len);
  // The connection whose packet ngtcp2 is reading on this thread: the
  // decrypt callback has no user data.
  static thread_local Connection* readingOnThread_;
  enum class Phase { Handshake, Open, Closing, Draining, Done };
  bool active() const { return phase_ == Phase::Handshake || phase_ == Phase::Open; }

  Connection(std::shared_ptr<Endpoint> ep, bool server);
  static base::Result<std::shared_ptr<Connection>> newClient(std::shared_ptr<Endpoint> ep, const SockAddr& remote,
                                                             const std::string& serverName);
  static base::Result<std::shared_ptr<Connection>> newServer(std::shared_ptr<Endpoint> ep, const ngtcp2_pkt_hd& hd,
                                                             const SockAddr& local, const SockAddr& remote,
                                                             const ngtcp2_cid* retryODCID);
  // odcid: the client's first DCID (servers); retried: the Initial that
  // echoed our Retry's token (its DCID is the Retry's, odcid came from the
  // token).
  base::Error setUp(const ngtcp2_cid& dcid, const ngtcp2_cid* odcid, uint32_t version, const std::string& serverName,
                    const ngtcp2_pkt_hd* retried = nullptr);

  // The packet loop; started by the endpoint, ends when the connection is
  // done (the endpoint then forgets it).
  boost::asio::awaitable<void> run();
  // A datagram for this connection (one packet or coalesced packets),
  // received at ts (ngtcp2's clock, nanoseconds).
  void feed(const SockAddr& local, const SockAddr& remote, const uint8_t* data, std::size_t n, uint64_t ts);
  // Writes what ngtcp2 has to send; false when the socket is full.
  bool writePackets();
  bool writeRound();
  long writeOne(uint8_t* dest, std::size_t destLen, ngtcp2_path* path, ngtcp2_pkt_info* pi, uint64_t ts);
  bool send(const ngtcp2_path& path, const uint8_t* data, std::size_t n, std::size_t segment);
  void onExpiry();

  // Ends the connection: closing (our CONNECTION_CLOSE goes out), draining
  // (the peer closed) or done at once; streams and waiters learn err.
  void closeWith(const ngtcp2_connection_close_error& ccerr, base::Error err);
  void drain();
  void finish(base::Error err);
  void fail(base::Error err);  // records err and wakes every waiter
  void sendClose();
  void refuse();  // CONNECTION_REFUSED, from outside ngtcp2's callbacks

  // Callback work.
  int onHandshakeCompleted();
  int onRecvCrypto(ngtcp2_crypto_level level, const uint8_t* data, std::size_t n);
  int onStreamOpen(int64_t id);
  int onStreamData(uint32_t flags, int64_t id, const uint8_t* data, std::size_t n, void* stream);
  int onAcked(int64_t id, uint64_t n, void* stream);
  int onStreamClose(uint32_t flags, int64_t id, uint64_t code, void* stream);
  int onStreamReset(int64_t id, uint64_t code, void* stream);
  void onPeerStopSending(int64_t id, uint64_t code);
  int onExtendMaxStreamData(int64_t id, void* stream);
  int onNewConnectionID(ngtcp2_cid* cid, uint8_t* token, std::size_t len);
  int onRemoveConnectionID(const ngtcp2_cid* cid);

  std::shared_ptr<detail::StreamState> addStream(int64_t id);
  void queueSend(const std::shared_ptr<detail::StreamState>& st);
  static ngtcp2_conn* getConn(ngtcp2_crypto_conn_ref* ref);

  std::shared_ptr<Endpoint> ep_;
  boost::asio::any_io_executor ex_;
  bool server_;
  ngtcp2_conn* c_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  tls::Session tls_;
  std::unique_ptr<Application> app_;
  Phase phase_ = Phase::Handshake;
  base::Error err_;
  base::Error cause_;  // our words for a callback that failed (GnuTLS's for a handshake)
  ngtcp2_connection_close_error lastErr_{};

  SockAddr local_, remote_;
  std::vector<ngtcp2_cid> cids_;  // ours, as the endpoint knows them
  ngtcp2_cid clientDCID_{};       // the client's first DCID (servers)

  std::string alpn_, cipherName_;
  uint16_t tlsVersion_ = 0, cipherSuite_ = 0;
  uint64_t keyUpdates_ = 0, packetsSent_ = 0, packetsReceived_ = 0;

  // Lost packets. ngtcp2 0.12 counts them per stream only (the packets
  // that carried its data, declared lost by acknowledgements; those a probe
  // timeout sent again first are not counted), and forgets a stream when
  // it closes: the streams we sent data on are kept here until their close
  // adds their count to the connection's.
  void noteSending(int64_t id);
  void countLost(int64_t id);
  std::unordered_set<int64_t> sending_;
  int64_t lastSending_ = -1;
  uint64_t lostOfClosed_ = 0;

  std::unordered_map<int64_t, std::shared_ptr<detail::StreamState>> streams_;
  std::deque<std::shared_ptr<detail::StreamState>> sendQueue_;
  std::deque<std::shared_ptr<detail::StreamState>> incoming_;

  mux::Waker wake_;        // the packet loop
  mux::Waker handshake_;   // Dial, until the handshake ends
  mux::Waker incomingWake_;
  mux::Waker streamsWake_;  // OpenStream, for more stream credit
  mux::Waker endWake_;      // Wait
  bool yield_ = false;
  bool inBatch_ = false;     // fed during the endpoint's current batch
  bool cryptoSeen_ = false;  // a handshake byte arrived (the first datagram was real)
  int64_t appFin_ = -1;      // the application's stream whose lone FIN ngtcp2 has yet to take
  bool halfOpen_ = false;    // counted by the endpoint as half-open
  std::string addrKey_;      // the peer's IP address, for that count

  // Packets the socket could not take yet, with their path.
  std::vector<uint8_t> pending_;
  std::size_t pendingSegment_ = 0;
  SockAddr pendingTo_, pendingFrom_;

  // Our CONNECTION_CLOSE, sent again to a peer that keeps sending.
  std::vector<uint8_t> closePkt_;
  uint64_t packetsWhileClosing_ = 0;

  // Tracing: the program's hooks, and the qlog file (qlog.cpp).
  void traceMetrics();
  void openQlog(const ngtcp2_cid& odcid, ngtcp2_settings& settings);
  static void writeQlog(void* user, uint32_t flags, const void* data, std::size_t n);
  std::shared_ptr<Tracer> tracer_;
  Clock::time_point lastMetrics_{};
  std::chrono::nanoseconds tracedRTT_{0};
  uint64_t tracedCwnd_ = 0;
  std::FILE* qlog_ = nullptr;
  Clock::time_point closeUntil_{};

  // What ngtcp2 holds for this connection, counted through its allocator.
  // Blocks allocated while it reads the peer's packets (reassembly chunks
  // of stream data that came out of order, above all) are the peer's
  // doing: past a floor, they may grow only with the bytes the peer sent
  // since they last were below half of it. Sparse data (one byte every few
  // kilobytes of offset, each pinning a chunk) ends the connection.
 public:
  struct Memory {
    std::size_t held = 0;      // every live block
    std::size_t fromPeer = 0;  // live blocks allocated while reading packets
    std::size_t peak = 0;      // the highest fromPeer
  };
  const Memory& Held() const { return mem_; }
  // The floor, and how many times the bytes received since half of it
  // was crossed the peer may make us hold beyond that half. An honest
  // peer that loses many packets (a busy receiver's full socket buffer)
  // leaves one packet in an 8 KiB reassembly chunk, or two chunks for one
  // packet across their border: up to about 14 times what arrived. Sparse
  // data pins a chunk for a few bytes: hundreds of times.
  static constexpr std::size_t kHeldFloor = 2 << 20;
  static constexpr std::size_t kHeldPerByteSent = 16;

 private:
  static void* memAlloc(std::size_t n, void* user);
  static void memFree(void* p, void* user);
  static void* memCalloc(std::size_t k, std::size_t n, void* user);
  static void* memRealloc(void* p, std::size_t n, void* user);
  bool overHeld();
  ngtcp2_mem alloc_{};
  Memory mem_;
  bool reading_ = false;         // inside ngtcp2_conn_read_pkt
  uint64_t receivedSince_ = 0;   // datagram bytes since fromPeer was at most half the floor
};

}  // namespace quic
