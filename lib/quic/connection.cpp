/*
 * Drives one QUIC connection through ngtcp2, from set-up to the end of its closing period.
 * Incoming datagrams enter through feed, while the coroutine run writes packets, waits for the
 * socket or the next timer, and removes the connection from its endpoint when done. Both sides
 * meet in phase_, err_ and the wakers: a change of state notifies, and the sleeping coroutine
 * looks again. Packet data comes from the application layer first, then from the queue of streams
 * with something to send. Ending goes through fail, which keeps the first error, and then closes,
 * drains or finishes at once.
 */
#include "quic/connection.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "quic/endpoint.h"
#include "quic/errors.h"
#include "quic/frames.h"
#include "quic/stream_state.h"

namespace asio = boost::asio;

namespace quic {

namespace {

// Bytes one round of the packet writer may send before it lets the rest of
// the loop (acknowledgements, other connections) run. Short rounds keep
// the round-trip time our own loop adds small: ngtcp2 caps the window near
// 2.9 times the minimum RTT's worth of data, so a loop that holds
// acknowledgements back slows the sender (on loopback 128 KiB rounds were
// as fast as 512 KiB).
constexpr std::size_t kRoundBytes = 128 * 1024;
// Upper limit of the buffers offered to ngtcp2 in one write; it sizes an array on writeOne's
// stack.
constexpr std::size_t kMaxVecs = 16;

}  // namespace

// Reads the same clock as the loop's deadlines, so that timeOf can turn ngtcp2's expiry times back
// into time points without an offset.
uint64_t NowNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

namespace {

// ngtcp2 reports "no timer" as the largest uint64_t, which a signed nanosecond count cannot hold.
// Such values become time_point::max(), so run sleeps until it is notified instead of seeing a
// deadline in the past.
Clock::time_point timeOf(ngtcp2_tstamp t) {
  if (t >= static_cast<uint64_t>(std::chrono::nanoseconds::max().count())) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(t)));
}

// Copies the address bytes out, so the result stays valid after the path storage that the
// ngtcp2_addr points into is gone.
SockAddr addrOf(const ngtcp2_addr& a) {
  SockAddr s;
  s.len = a.addrlen;
  std::memcpy(&s.ss, a.addr, a.addrlen);
  return s;
}

// The error of a connection the peer closed, from its CONNECTION_CLOSE.
base::Error peerError(const ngtcp2_connection_close_error& cc) {
  // The reason is counted bytes without a terminator, so the string is built from pointer and
  // length.
  std::string reason(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
  switch (cc.type) {
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION:
      return NewConnectionError(true, cc.error_code, true, std::move(reason));
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
      return base::NewError("quic: no QUIC version in common with the peer");
    case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
      // An idle close did not arrive as a packet with a code, so it maps to the same error as our
      // own idle timer.
      return ErrIdleTimeout;
    default:
      return NewConnectionError(false, cc.error_code, true, std::move(reason));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// ngtcp2's allocator: each block carries its size and whether a packet of
// the peer made it.

namespace {

// The alignment makes the header's size a multiple of the strictest fundamental alignment, so the
// memory right behind it, which ngtcp2 receives, suits such types. With an alignment of 16, the 9
// bytes of fields take up 16.
struct alignas(std::max_align_t) BlockHead {
  std::size_t size;
  bool fromPeer;
};

}  // namespace

// Returns the address just past the header. reading_ is true while feed is inside
// ngtcp2_conn_read_pkt, so blocks made there are charged to the peer. A failed allocation leaves
// the counters as they were.
void* Connection::memAlloc(std::size_t n, void* user) {
  auto& c = *static_cast<Connection*>(user);
  auto* h = static_cast<BlockHead*>(std::malloc(sizeof(BlockHead) + n));
  if (h == nullptr) return nullptr;
  h->size = n;
  h->fromPeer = c.reading_;
  c.mem_.held += n;
  if (h->fromPeer) {
    c.mem_.fromPeer += n;
    c.mem_.peak = std::max(c.mem_.peak, c.mem_.fromPeer);
  }
  return h + 1;
}

// Takes size and origin from the header, not from reading_: a block made while reading may well be
// freed while writing, and the other way round. Going by the current state would let fromPeer
// drift.
void Connection::memFree(void* p, void* user) {
  if (p == nullptr) return;
  auto& c = *static_cast<Connection*>(user);
  auto* h = static_cast<BlockHead*>(p) - 1;
  c.mem_.held -= h->size;
  if (h->fromPeer) c.mem_.fromPeer -= h->size;
  std::free(h);
}

void* Connection::memCalloc(std::size_t k, std::size_t n, void* user) {
  // Refuses a product that would wrap: with a 64-bit size_t, 2^61 items of 16 bytes multiply to 0,
  // and the caller would get a block far too small.
  if (n != 0 && k > SIZE_MAX / n) return nullptr;
  void* p = memAlloc(k * n, user);
  if (p != nullptr) std::memset(p, 0, k * n);
  return p;
}

// A resized block keeps its first origin, whoever causes the resize. If realloc fails, the old
// block is still valid and still counted, so nothing is adjusted. Otherwise the counters move by
// the difference: held 1000 with a block going from 100 to 250 gives 1150.
void* Connection::memRealloc(void* p, std::size_t n, void* user) {
  if (p == nullptr) return memAlloc(n, user);
  if (n == 0) {
    memFree(p, user);
    return nullptr;
  }
  auto& c = *static_cast<Connection*>(user);
  auto* h = static_cast<BlockHead*>(p) - 1;
  // Read before realloc, which may free the old header.
  const std::size_t old = h->size;
  const bool fromPeer = h->fromPeer;
  auto* nh = static_cast<BlockHead*>(std::realloc(h, sizeof(BlockHead) + n));
  if (nh == nullptr) return nullptr;
  nh->size = n;
  c.mem_.held = c.mem_.held - old + n;
  if (fromPeer) {
    c.mem_.fromPeer = c.mem_.fromPeer - old + n;
    c.mem_.peak = std::max(c.mem_.peak, c.mem_.fromPeer);
  }
  return nh + 1;
}

bool Connection::overHeld() {
  // Counted from half the floor, so that the chunk which crosses the floor
  // finds the bytes that filled the ones before it.
  if (mem_.fromPeer <= kHeldFloor / 2) {
    // Back at a low level, the count of received bytes starts anew, so traffic from long ago
    // cannot excuse a later build-up.
    receivedSince_ = 0;
    return false;
  }
  // True when the peer makes us hold much more than it sent. With a floor of 1000 and a factor of
  // 10, say, 1500 held bytes count as 1000 above half the floor, which is too much if fewer than
  // 100 bytes arrived since the last reset.
  return mem_.fromPeer > kHeldFloor && mem_.fromPeer - kHeldFloor / 2 > kHeldPerByteSent * receivedSince_;
}

Connection::Connection(std::shared_ptr<Endpoint> ep, bool server)
    : ep_(std::move(ep)),
      ex_(ep_->Executor()),
      server_(server),
      wake_(ex_),
      handshake_(ex_),
      incomingWake_(ex_),
      streamsWake_(ex_),
      endWake_(ex_) {
  // ref_ and alloc_ hold the address of this object, so it must not move or be copied; the
  // factories below create it on the heap behind a shared_ptr.
  ref_.get_conn = getConn;
  ref_.user_data = this;
  alloc_ = {this, memAlloc, memFree, memCalloc, memRealloc};
  ngtcp2_connection_close_error_default(&lastErr_);
}

// The deletion happens in the destructor's body while the members still exist: ngtcp2 frees its
// blocks through memFree, which updates mem_.
Connection::~Connection() {
  // Deleting the connection writes the qlog's last record.
  if (c_ != nullptr) ngtcp2_conn_del(c_);
  if (qlog_ != nullptr) std::fclose(qlog_);
}

ngtcp2_conn* Connection::getConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<Connection*>(ref->user_data)->c_; }

// The random destination ID stands in until the server picks its own. If setUp fails, the
// shared_ptr destroys the half-built connection, so the caller gets either an error or a usable
// one.
base::Result<std::shared_ptr<Connection>> Connection::newClient(std::shared_ptr<Endpoint> ep, const SockAddr& remote,
                                                                const std::string& serverName) {
  std::shared_ptr<Connection> c(new Connection(ep, false));
  c->local_ = ep->sock_.Local();
  c->remote_ = remote;
  ngtcp2_cid dcid = randomCID(Endpoint::kCIDLength);
  if (auto err = c->setUp(dcid, nullptr, NGTCP2_PROTO_VER_V1, serverName)) return err;
  return c;
}

base::Result<std::shared_ptr<Connection>> Connection::newServer(std::shared_ptr<Endpoint> ep, const ngtcp2_pkt_hd& hd,
                                                                const SockAddr& local, const SockAddr& remote,
                                                                const ngtcp2_cid* retryODCID) {
  std::shared_ptr<Connection> c(new Connection(ep, true));
  c->local_ = local;
  c->remote_ = remote;
  // The ID the client put on this packet, which after a Retry is the one from the Retry, not the
  // client's first choice.
  c->clientDCID_ = hd.dcid;
  // The client's source ID becomes our destination ID in both cases. The original destination ID
  // is the one in this header on a direct start, but after a Retry it has to come from retryODCID,
  // and the header is passed along for its token.
  auto err = retryODCID != nullptr ? c->setUp(hd.scid, retryODCID, hd.version, {}, &hd)
                                   : c->setUp(hd.scid, &hd.dcid, hd.version, {});
  if (err) return err;
  return c;
}

base::Error Connection::setUp(const ngtcp2_cid& dcid, const ngtcp2_cid* odcid, uint32_t version,
                              const std::string& serverName, const ngtcp2_pkt_hd* retried) {
  const Config& cfg = ep_->Settings();
  ngtcp2_callbacks cb = callbackTable();

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = NowNs();
  switch (cfg.CC) {
    case CongestionControl::Reno:
      settings.cc_algo = NGTCP2_CC_ALGO_RENO;
      break;
    case CongestionControl::Cubic:
      settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
      break;
    case CongestionControl::BBR:
      settings.cc_algo = NGTCP2_CC_ALGO_BBR;
      break;
    case CongestionControl::BBR2:
      settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
      break;
  }
  // A fixed size also turns off ngtcp2's own limiting of packets to what the path has shown to
  // carry. The clamp keeps the setting in the legal range: 1000 becomes 1200.
  if (cfg.MaxUDPPayloadSize != 0) {
    settings.max_tx_udp_payload_size = std::clamp<std::size_t>(cfg.MaxUDPPayloadSize, 1200, 65527);
    settings.no_tx_udp_payload_size_shaping = 1;
  }
  // A server takes the shorter limit, so half-open connections are released sooner: with the
  // defaults min(10000, 5000) = 5000 ms, handed to ngtcp2 as 5,000,000,000 ns.
  auto handshakeLimit = server_ ? std::min(cfg.HandshakeTimeout, cfg.HalfOpenTimeout) : cfg.HandshakeTimeout;
  settings.handshake_timeout = static_cast<uint64_t>(handshakeLimit.count()) * NGTCP2_MILLISECONDS;
  // Both ends pass the same ID here, the client's first destination ID, even after a Retry. This
  // has to come before the connection is created, which is when ngtcp2 reads the settings.
  if (!cfg.QlogDir.empty()) openQlog(server_ ? *odcid : dcid, settings);
  if (cfg.NewTracer) tracer_ = cfg.NewTracer(server_);

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = cfg.StreamWindow;
  params.initial_max_stream_data_bidi_remote = cfg.StreamWindow;
  params.initial_max_data = cfg.ConnectionWindow;
  params.initial_max_streams_bidi = cfg.MaxIncomingStreams;
  // Unidirectional streams only carry an application protocol's own
  // streams (HTTP/3 control and QPACK).
  if (ep_->appFactory_) {
    params.initial_max_streams_uni = 3;
    params.initial_max_stream_data_uni = cfg.StreamWindow;
  }
  params.max_idle_timeout = static_cast<uint64_t>(cfg.IdleTimeout.count()) * NGTCP2_MILLISECONDS;
  params.max_udp_payload_size = UdpSocket::kRecvRoom - 9;  // 65527, what any datagram may carry

  ngtcp2_cid scid = ep_->newCID();
  ngtcp2_path path{{const_cast<sockaddr*>(local_.sa()), local_.len}, {remote_.sa(), remote_.len}, nullptr};
  int rv;
  if (server_) {
    // The client compares this ID, and the Retry's below, with what it saw during the handshake,
    // and fails the connection if they differ.
    params.original_dcid = *odcid;
    if (retried != nullptr) {
      params.retry_scid = retried->dcid;
      params.retry_scid_present = 1;
      // The address is proven: no anti-amplification limit (ngtcp2 keeps
      // a copy, and checks later Initials carry the same token).
      settings.token = retried->token;
    }
    params.stateless_reset_token_present = 1;
    randomBytes(params.stateless_reset_token, sizeof params.stateless_reset_token);
    rv = ngtcp2_conn_server_new(&c_, &dcid, &scid, &path, version, &cb, &settings, &params, &alloc_, this);
  } else {
    rv = ngtcp2_conn_client_new(&c_, &dcid, &scid, &path, version, &cb, &settings, &params, &alloc_, this);
  }
  if (rv != 0) {
    // Leaves the destructor nothing to delete after a failed creation.
    c_ = nullptr;
    return LibError("new connection", rv);
  }
  cids_.push_back(scid);
  // TLS comes after the connection because its callbacks reach c_ through ref_. On failure c_
  // stays set and the destructor frees it.
  if (auto err = tls_.Init(*ep_->creds_, &ref_, serverName)) return err;
  ngtcp2_conn_set_tls_native_handle(c_, tls_.Native());
  if (tracer_) tracer_->Started(local_.Endpoint(), remote_.Endpoint());
  return {};
}

// ---------------------------------------------------------------------------
// Tracing

void Connection::traceMetrics() {
  auto now = Clock::now();
  // Reports are spaced by kMetricsInterval and skipped when neither RTT nor window changed. A
  // skipped report does not move lastMetrics_, so the next change is reported without another
  // wait.
  if (now - lastMetrics_ < kMetricsInterval) return;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(c_, &cs);
  if (std::chrono::nanoseconds(cs.smoothed_rtt) == tracedRTT_ && cs.cwnd == tracedCwnd_) return;
  lastMetrics_ = now;
  tracedRTT_ = std::chrono::nanoseconds(cs.smoothed_rtt);
  tracedCwnd_ = cs.cwnd;
  tracer_->MetricsUpdated(Stats());
}

// ---------------------------------------------------------------------------
// The packet loop

asio::awaitable<void> Connection::run() {
  // Each pass first sends what the socket refused earlier, then writes new packets, then sleeps
  // until a timer or a notification. feed or a close may run during any co_await, so the phase is
  // checked again after the loop resumes.
  while (phase_ != Phase::Done) {
    if (active()) {
      // Packets left over from an earlier batch go before new ones. Writing first could overwrite
      // pending_ and lose them.
      if (!pending_.empty()) {
        auto [ec] = co_await ep_->sock_.Asio().async_wait(asio::ip::udp::socket::wait_write,
                                                          asio::as_tuple(asio::use_awaitable));
        if (ec || !ep_->sock_.IsOpen()) {
          if (active()) finish(ErrEndpointClosed);
          continue;
        }
        std::size_t k = ep_->sock_.Send(pendingTo_, &pendingFrom_, pending_.data(), pending_.size(), pendingSegment_);
        // The socket may again take just a part; the rest stays for the next time it is writable.
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
        if (!pending_.empty()) continue;
      }
      // False means the socket filled up and pending_ holds the remainder, so the next pass waits
      // for writability rather than for a timer.
      if (active() && !writePackets()) continue;
      if (yield_) {
        yield_ = false;
        // Going through the executor's queue lets waiting handlers run; the next pass goes on
        // writing without sleeping.
        co_await asio::post(ex_, asio::use_awaitable);
        continue;
      }
    }
    if (phase_ == Phase::Done) break;
    if (tracer_ && phase_ == Phase::Open) traceMetrics();
    // A closing or draining connection no longer follows ngtcp2's timers, just the end of its own
    // waiting period.
    Clock::time_point deadline = active() ? timeOf(ngtcp2_conn_get_expiry(c_)) : closeUntil_;
    if (deadline > Clock::now()) co_await wake_.Wait(deadline);
    // The wait also ends on a notification, so the clock decides whether the timer is due. If not,
    // the next pass simply tries to write.
    if (Clock::now() >= deadline) onExpiry();
  }
  ep_->remove(*this);
}

void Connection::onExpiry() {
  // The closing or draining period is over. err_ was set when it began, and finish keeps it.
  if (phase_ == Phase::Closing || phase_ == Phase::Draining) {
    finish(err_);
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(c_, NowNs());
  // Zero covers timers such as loss detection; whatever they made necessary is sent by the loop's
  // next pass.
  if (rv == 0) return;
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    // To the caller, silence from the peer before the handshake completed is a failed handshake,
    // not an idle connection.
    finish(phase_ == Phase::Handshake ? ErrHandshakeTimeout : ErrIdleTimeout);
  } else if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    finish(ErrHandshakeTimeout);
  } else {
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
    closeWith(cc, LibError("timer", rv));
  }
}

void Connection::feed(const SockAddr& local, const SockAddr& remote, const uint8_t* data, std::size_t n,
                      uint64_t ts) {
  switch (phase_) {
    case Phase::Done:
    case Phase::Draining:
      return;
    case Phase::Closing:
      // A peer that keeps sending has not seen our close: again, less and
      // less often.
      packetsWhileClosing_++;
      // A number with a single bit set is a power of two, so the close goes out again on packets
      // 1, 2, 4, 8 and so on. For 6, 6 & 5 = 4, and nothing is sent.
      if ((packetsWhileClosing_ & (packetsWhileClosing_ - 1)) != 0) return;
      sendClose();
      return;
    default:
      break;
  }
  packetsReceived_++;
  ngtcp2_path path{{const_cast<sockaddr*>(local.sa()), local.len}, {const_cast<sockaddr*>(remote.sa()), remote.len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  // The marks surround exactly this call: blocks allocated in it are charged to the peer. Left
  // set, they would charge it for our own sending as well. The bytes are added first, so that
  // overHeld already counts this datagram.
  readingOnThread_ = this;
  reading_ = true;
  receivedSince_ += n;
  int rv = ngtcp2_conn_read_pkt(c_, &path, &pi, data, n, ts);
  reading_ = false;
  readingOnThread_ = nullptr;
  ngtcp2_connection_close_error cc;
  if (rv == 0) {
    if (overHeld()) {
      ngtcp2_connection_close_error_set_transport_error(&cc, kInternalError, nullptr, 0);
      closeWith(cc, ErrTooMuchOutOfOrder);
    }
    return;
  }
  switch (rv) {
    case NGTCP2_ERR_DRAINING: {
      ngtcp2_conn_get_connection_close_error(c_, &cc);
      // The peer has closed: its error is recorded, and we go quiet without sending a close of our
      // own.
      fail(peerError(cc));
      drain();
      return;
    }
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      // ngtcp2 asks for the connection to be given up silently, so there is neither a close packet
      // nor a waiting period.
      finish(LibError("connection dropped", rv));
      return;
    case NGTCP2_ERR_CRYPTO:
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, ngtcp2_conn_get_tls_alert(c_), nullptr, 0);
      // An error recorded in cause_ says more than ngtcp2's general code, so it wins when there is
      // one.
      closeWith(cc, cause_ ? cause_ : LibError("TLS handshake failed", rv));
      return;
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
      closeWith(cc, cause_ ? cause_ : LibError("packet refused", rv));
  }
}

bool Connection::writePackets() {
  bool ok = writeRound();
  // Runs after the round whatever its outcome, also when the socket was full or the connection
  // closed.
  if (app_) app_->WriteRoundEnded();
  return ok;
}

// Fills the endpoint's buffer with packets of equal size and hands them to the socket as one
// batch, over and over. It returns false only when the socket took less than offered and the rest
// is in pending_; having nothing to send, closing and yielding all return true.
bool Connection::writeRound() {
  std::span<uint8_t> buf = ep_->txBuffer();
  const std::size_t maxPayload = ngtcp2_conn_get_max_tx_udp_payload_size(c_);
  std::size_t sent = 0;
  for (;;) {
    const uint64_t ts = NowNs();
    const std::size_t pathMax = ngtcp2_conn_get_path_max_tx_udp_payload_size(c_);
    const std::size_t quantum = ngtcp2_conn_get_send_quantum(c_);
    // At least one packet goes out even if the quantum is smaller than a packet. A quantum of
    // 14520 with 1452-byte packets allows 10, unless the socket's batch limit or the buffer allows
    // fewer.
    std::size_t maxPkts = std::min(std::max<std::size_t>(quantum / maxPayload, 1), ep_->sock_.MaxBatch(pathMax));
    maxPkts = std::min(maxPkts, buf.size() / maxPayload);
    ngtcp2_path_storage ps, batchPath;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_path_storage_zero(&batchPath);
    ngtcp2_pkt_info pi;
    std::size_t used = 0, npkts = 0, segment = 0;
    bool idle = false;
    for (;;) {
      long n = writeOne(buf.data() + used, maxPayload, &ps.path, &pi, ts);
      if (n < 0) {
        ngtcp2_connection_close_error cc;
        // An application error noted earlier reaches the peer with its own code instead of a
        // general transport error.
        if (lastErr_.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION && lastErr_.error_code != 0) {
          cc = lastErr_;
        } else {
          ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(n), nullptr, 0);
        }
        closeWith(cc, LibError("writing packets", static_cast<int>(n)));
        return true;
      }
      // Nothing is left to send, or congestion control or pacing forbids it for now; the packets
      // gathered so far still go out below.
      if (n == 0) {
        idle = true;
        break;
      }
      packetsSent_++;
      std::size_t len = static_cast<std::size_t>(n);
      // A batch has one path and one segment size, so a 1452-byte MTU probe cannot follow
      // 1200-byte packets. If the probe came first, segment exceeds pathMax, and the next packet
      // must not join it either.
      if (npkts > 0 && (!ngtcp2_path_eq(&batchPath.path, &ps.path) || len > segment || segment > pathMax)) {
        // It cannot join the batch: the batch goes first, then it alone
        // (when the batch already filled the socket, this packet counts as
        // lost and ngtcp2 sends its frames again).
        if (!send(batchPath.path, buf.data(), used, segment) || !send(ps.path, buf.data() + used, len, len)) {
          ngtcp2_conn_update_pkt_tx_time(c_, ts);
          return false;
        }
        sent += used + len;
        used = npkts = 0;
        break;
      }
      if (npkts == 0) {
        ngtcp2_path_copy(&batchPath.path, &ps.path);
        // The first packet sets the size at which the whole batch is cut.
        segment = len;
      }
      used += len;
      // A shorter packet ends a batch: segments after it would be cut.
      if (++npkts == maxPkts || len < segment) break;
    }
    if (used > 0) {
      bool ok = send(batchPath.path, buf.data(), used, segment);
      sent += used;
      if (!ok) {
        ngtcp2_conn_update_pkt_tx_time(c_, ts);
        return false;
      }
    }
    // Tells ngtcp2 that the burst is out, from which it computes when pacing allows the next one.
    // The exits after a full socket do the same.
    ngtcp2_conn_update_pkt_tx_time(c_, ts);
    if (idle || !active()) return true;
    // With batches of 14520 bytes, nine make 130680, just below the limit of 131072, so the round
    // yields after the tenth.
    if (sent >= kRoundBytes) {
      yield_ = true;
      return true;
    }
  }
}

// Builds one packet and returns its length, 0 if none can be sent, or a negative error. The loop
// may pass several times for a single packet, adding data of further streams while there is room;
// dest must stay the same throughout.
long Connection::writeOne(uint8_t* dest, std::size_t destLen, ngtcp2_path* path, ngtcp2_pkt_info* pi, uint64_t ts) {
  for (;;) {
    int64_t id = -1;
    bool fin = false, fromApp = false;
    ngtcp2_vec vec[kMaxVecs];
    std::size_t nvec = 0;
    detail::StreamState* st = nullptr;
    // Connection-level credit. Without it stream data cannot go out, but acknowledgements and a
    // bare FIN still can.
    const bool room = ngtcp2_conn_get_max_data_left(c_) > 0;
    if (phase_ == Phase::Open) {
      if (app_ && room) {
        long k = app_->NextStreamData(&id, &fin, {vec, kMaxVecs});
        if (k < 0) return k;
        // A negative id means the application has nothing to offer; an id with zero buffers is a
        // FIN alone.
        if (id >= 0) {
          nvec = static_cast<std::size_t>(k);
          fromApp = true;
        }
      }
      if (app_ && id < 0 && appFin_ >= 0) {
        // The end of a stream whose data all went out, which ngtcp2 could
        // not take when the application offered it (congestion or pacing):
        // nghttp3 0.8 does not always offer it again, and the stream would
        // hang until the idle timeout.
        id = appFin_;
        fin = true;
        fromApp = true;
      }
      while (id < 0 && !sendQueue_.empty()) {
        auto& front = sendQueue_.front();
        // Drops entries that went stale while queued. Clearing queued lets queueSend add the
        // stream again later.
        if (!front->queued || front->closed || front->blocked || !front->HasToSend()) {
          front->queued = false;
          sendQueue_.pop_front();
          continue;
        }
        // A FIN alone needs no connection credit; data does.
        if (!room && front->sentOff < front->endOff) break;
        st = front.get();
        id = st->id;
        nvec = st->FillVecs(vec, kMaxVecs, &fin);
      }
    }
    // The MORE flag lets ngtcp2 leave the packet open and return NGTCP2_ERR_WRITE_MORE, so small
    // writes of several streams share one packet. With id -1 it writes other frames and completes
    // the packet.
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE | (fin ? NGTCP2_WRITE_STREAM_FLAG_FIN : 0);
    ngtcp2_ssize ndata = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c_, path, pi, dest, destLen, &ndata, flags, id, vec, nvec, ts);
    // A negative ndata means the stream frame was not taken. If stream 4 offers just its FIN and
    // gets ndata -1, appFin_ becomes 4 and the FIN is offered again; once accepted with ndata 0,
    // it returns to -1.
    if (fromApp && fin && nvec == 0) appFin_ = (n >= 0 || n == NGTCP2_ERR_WRITE_MORE) && ndata < 0 ? id : -1;
    if (n >= 0 || n == NGTCP2_ERR_WRITE_MORE) {
      if (id >= 0 && ndata >= 0) {
        if (ndata > 0) noteSending(id);
        std::size_t offered = 0;
        for (std::size_t i = 0; i < nvec; i++) offered += vec[i].len;
        if (fromApp) {
          if (int rv = app_->WroteStreamData(id, static_cast<std::size_t>(ndata)); rv != 0) return rv;
        } else {
          // The FIN counts as sent only if all offered bytes went with it: with 3000 offered and
          // 1100 taken, it is still to come.
          st->Sent(static_cast<std::size_t>(ndata), fin && static_cast<std::size_t>(ndata) == offered);
          if (st->sentOff == st->endOff) st->writeWake.Notify();
          if (!st->HasToSend()) {
            st->queued = false;
            sendQueue_.pop_front();
          } else if (n > 0 && sendQueue_.size() > 1) {
            // Streams take turns, one packet each.
            sendQueue_.push_back(std::move(sendQueue_.front()));
            sendQueue_.pop_front();
          }
        }
      }
      // The packet still has room: go round again for more data, or to complete it.
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      return static_cast<long>(n);
    }
    switch (n) {
      case NGTCP2_ERR_STREAM_DATA_BLOCKED:
      case NGTCP2_ERR_STREAM_SHUT_WR:
      case NGTCP2_ERR_STREAM_NOT_FOUND:
        // These errors concern one stream, not the connection. The stream is set aside, so the
        // next pass picks another and the loop moves on.
        if (fromApp) {
          if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
            app_->StreamBlocked(id);
          } else {
            app_->StreamShutWrite(id);
          }
        } else if (st != nullptr) {
          // queueSend ignores the stream while this is set, so it must be cleared before the
          // stream can be queued again.
          st->blocked = n == NGTCP2_ERR_STREAM_DATA_BLOCKED;
          st->queued = false;
          sendQueue_.pop_front();
        }
        continue;
      default:
        return static_cast<long>(n);
    }
  }
}

bool Connection::send(const ngtcp2_path& path, const uint8_t* data, std::size_t n, std::size_t segment) {
  SockAddr to = addrOf(path.remote), from = addrOf(path.local);
  std::size_t k = ep_->sock_.Send(to, &from, data, n, segment);
  if (k == n) return true;
  // The remainder is copied because the buffer belongs to the endpoint and is not ours once the
  // loop suspends. It replaces the old content, so a caller must stop writing after a false
  // result.
  pending_.assign(data + k, data + n);
  pendingSegment_ = segment;
  pendingTo_ = to;
  pendingFrom_ = from;
  return false;
}

// ---------------------------------------------------------------------------
// Ending

void Connection::fail(base::Error err) {
  // May be called more than once: the first error stays, the wake-ups repeat harmlessly, and the
  // application hears of the end once. err_ is set before the wake-ups because the woken
  // coroutines return it.
  bool first = !err_;
  if (first) err_ = std::move(err);
  for (auto& [id, st] : streams_) {
    st->readWake.Notify();
    st->writeWake.Notify();
  }
  for (auto& st : incoming_) {
    st->readWake.Notify();
    st->writeWake.Notify();
  }
  handshake_.Notify();
  incomingWake_.Notify();
  streamsWake_.Notify();
  endWake_.Notify();
  wake_.Notify();
  if (first && app_) app_->ConnectionEnded(err_);
}

void Connection::closeWith(const ngtcp2_connection_close_error& cc, base::Error err) {
  // Later calls have no effect, so the first close decides what the peer is told.
  if (phase_ != Phase::Handshake && phase_ != Phase::Open) return;
  fail(std::move(err));
  // The peer closed first, and in the draining period no packet may be sent.
  if (ngtcp2_conn_is_in_draining_period(c_)) {
    drain();
    return;
  }
  uint8_t buf[NGTCP2_MAX_UDP_PAYLOAD_SIZE];
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi;
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c_, &ps.path, &pi, buf, sizeof buf, &cc, NowNs());
  // Without a close packet there is nothing to repeat, so the closing period is skipped.
  if (n <= 0) {
    finish(err_);
    return;
  }
  // Kept so that feed can repeat the same bytes for a peer that missed them.
  closePkt_.assign(buf, buf + n);
  phase_ = Phase::Closing;
  // Three probe timeouts, as QUIC asks, so that late packets still meet this state: a PTO of 100
  // ms gives 300 ms.
  closeUntil_ = Clock::now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(c_));
  sendClose();
}

void Connection::sendClose() {
  if (closePkt_.empty()) return;
  // The result is ignored: if the packet is lost, the peer's next packets bring on another.
  ep_->sock_.Send(remote_, &local_, closePkt_.data(), closePkt_.size(), closePkt_.size());
}

void Connection::drain() {
  phase_ = Phase::Draining;
  closeUntil_ = Clock::now() + 3 * std::chrono::nanoseconds(ngtcp2_conn_get_pto(c_));
  // run may be asleep on an older ngtcp2 deadline and has to pick up closeUntil_.
  wake_.Notify();
}

// Ends the connection without a packet or a waiting period. err is a copy, so passing err_ itself
// is fine.
void Connection::finish(base::Error err) {
  fail(std::move(err));
  phase_ = Phase::Done;
  wake_.Notify();
}

// The peer receives code and reason, while local callers see ErrConnectionClosed. reason need only
// live until this returns, since the packet is written right away.
void Connection::Close(uint64_t code, std::string_view reason) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  closeWith(cc, ErrConnectionClosed);
}

void Connection::refuse() {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_transport_error(&cc, kConnectionRefused, nullptr, 0);
  // The third argument, false here and true in peerError, marks the error as ours rather than the
  // peer's.
  closeWith(cc, NewConnectionError(false, kConnectionRefused, false, "too many connections waiting to be accepted"));
}

void Connection::CloseWithError(uint64_t appCode, std::string_view reason) {
  ngtcp2_connection_close_error cc;
  ngtcp2_connection_close_error_set_application_error(&cc, appCode, reinterpret_cast<const uint8_t*>(reason.data()),
                                                      reason.size());
  closeWith(cc, NewConnectionError(true, appCode, false, std::string(reason)));
}

asio::awaitable<base::Error> Connection::Wait() {
  // Keeps the connection alive while suspended, even if the caller lets go of its own reference.
  auto self = shared_from_this();
  while (!Ended()) co_await endWake_.Wait();
  co_return err_;
}

// ---------------------------------------------------------------------------
// Streams

std::shared_ptr<detail::StreamState> Connection::addStream(int64_t id) {
  auto st = std::make_shared<detail::StreamState>(ex_, id);
  streams_[id] = st;
  // ngtcp2 gets a raw pointer; the entry in streams_ keeps the state behind it alive.
  ngtcp2_conn_set_stream_user_data(c_, id, st.get());
  return st;
}

// A stream is in the queue at most once, which writeOne relies on when it pops the front. This
// does not wake run.
void Connection::queueSend(const std::shared_ptr<detail::StreamState>& st) {
  if (st->queued || st->blocked || !st->HasToSend()) return;
  st->queued = true;
  sendQueue_.push_back(st);
}

// Waits for the handshake, then for a free stream ID if the peer's limit is reached. The state is
// checked afresh after each wake-up, since another waiter may have taken the ID or the connection
// may have ended.
asio::awaitable<base::Result<Stream>> Connection::OpenStream() {
  auto self = shared_from_this();
  for (;;) {
    if (phase_ == Phase::Handshake) {
      co_await handshake_.Wait();
      continue;
    }
    if (Ended()) co_return err_;
    int64_t id;
    int rv = ngtcp2_conn_open_bidi_stream(c_, &id, nullptr);
    if (rv == 0) co_return Stream(self, addStream(id));
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return LibError("open stream", rv);
    co_await streamsWake_.Wait();
  }
}

asio::awaitable<base::Result<Stream>> Connection::AcceptStream() {
  auto self = shared_from_this();
  for (;;) {
    // Looked at before Ended(), so streams that arrived before the end are still handed out.
    if (!incoming_.empty()) {
      auto st = std::move(incoming_.front());
      incoming_.pop_front();
      co_return Stream(self, std::move(st));
    }
    if (Ended()) co_return err_;
    co_await incomingWake_.Wait();
  }
}

void Connection::ExtendWindow(int64_t id, std::size_t n) {
  if (Ended() || n == 0) return;
  // Received data uses up both windows, so both must grow: after 1000 bytes are read, the peer may
  // send 1000 more on this stream and on the connection.
  ngtcp2_conn_extend_max_stream_offset(c_, id, n);
  ngtcp2_conn_extend_max_offset(c_, n);
}

boost::asio::ip::udp::endpoint Connection::LocalAddr() const {
  // ngtcp2's current path, which can change during the connection; the starting address serves
  // until there is an ngtcp2 connection.
  return c_ != nullptr ? addrOf(ngtcp2_conn_get_path(c_)->local).Endpoint() : local_.Endpoint();
}

boost::asio::ip::udp::endpoint Connection::RemoteAddr() const {
  return c_ != nullptr ? addrOf(ngtcp2_conn_get_path(c_)->remote).Endpoint() : remote_.Endpoint();
}

std::chrono::nanoseconds Connection::SmoothedRTT() const {
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(c_, &cs);
  return std::chrono::nanoseconds(cs.smoothed_rtt);
}

void Connection::noteSending(int64_t id) {
  // Packets of one stream follow each other: the set is looked at when the
  // stream changes.
  if (id == lastSending_) return;
  lastSending_ = id;
  sending_.insert(id);
}

// Moves the stream's losses into the running total. It must run while ngtcp2 still knows the
// stream, or its count is gone. Resetting lastSending_ keeps noteSending from skipping the ID if
// it comes up again.
void Connection::countLost(int64_t id) {
  if (sending_.erase(id) == 0) return;
  lostOfClosed_ += ngtcp2_conn_get_stream_loss_count(c_, id);
  if (lastSending_ == id) lastSending_ = -1;
}

network::TransportStats Connection::TransportStats() const {
  network::TransportStats t;
  t.congestion = CongestionControlName(ep_->Settings().CC);
  if (c_ == nullptr) return t;
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(c_, &cs);
  // Before its first sample the estimate is ngtcp2's initial guess.
  if (cs.first_rtt_sample_ts != UINT64_MAX) {
    t.rtt = std::chrono::nanoseconds(cs.smoothed_rtt);
    t.rttVar = std::chrono::nanoseconds(cs.rttvar);
    t.minRTT = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
  }
  t.cwnd = cs.cwnd;
  t.bytesInFlight = cs.bytes_in_flight;
  uint64_t lost = lostOfClosed_;
  // Losses of finished streams plus those of the ones still tracked: 5 from before and 2 and 1 now
  // make 8. A lost packet that carried data of two streams counts for both.
  for (int64_t id : sending_) lost += ngtcp2_conn_get_stream_loss_count(c_, id);
  t.lostPackets = lost;
  return t;
}

ConnectionStats Connection::Stats() const {
  ngtcp2_conn_stat cs;
  ngtcp2_conn_get_conn_stat(c_, &cs);
  ConnectionStats s;
  s.smoothedRTT = std::chrono::nanoseconds(cs.smoothed_rtt);
  // UINT64_MAX means no sample yet; converted as it is, it would show as a negative time.
  s.minRTT = std::chrono::nanoseconds(cs.min_rtt == UINT64_MAX ? 0 : cs.min_rtt);
  s.cwnd = cs.cwnd;
  s.ssthresh = cs.ssthresh;
  s.bytesInFlight = cs.bytes_in_flight;
  s.maxUDPPayload = ngtcp2_conn_get_path_max_tx_udp_payload_size(c_);
  // Estimated by rounding up to full packets: 3000 bytes at 1452 each give (3000 + 1451) / 1452 =
  // 3.
  s.packetsInFlight = s.maxUDPPayload == 0 ? 0 : (s.bytesInFlight + s.maxUDPPayload - 1) / s.maxUDPPayload;
  s.packetsSent = packetsSent_;
  s.packetsReceived = packetsReceived_;
  s.keyUpdates = keyUpdates_;
  return s;
}

}  // namespace quic
