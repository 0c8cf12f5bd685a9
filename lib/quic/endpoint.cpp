/*
 * Runs one UDP socket as a QUIC server or client. The read loop takes datagrams in batches, finds
 * each one's connection by destination ID and feeds it, then kicks the connections it fed once the
 * batch is in. On a server, an unknown ID goes to accept(), which may demand a Retry before it
 * creates and starts a connection; handshaken() later queues it for Accept(). Dial() starts a
 * client connection and waits for its handshake. The ID table, connection set, half-open counters
 * and batch fields have no locks, so everything must run on the one event loop.
 */
#include "quic/endpoint.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <malloc.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.h"
#include "base/spawn.h"
#include "quic/errors.h"

namespace asio = boost::asio;

namespace quic {

namespace {

// What a client must send before a server answers anything (RFC 9000
// 14.1): smaller datagrams with long headers are dropped.
constexpr std::size_t kMinInitial = 1200;

// How long the token of our Retry stays good: the client echoes it at
// once, so this only has to cover a slow path.
constexpr uint64_t kRetryTokenLife = 10 * NGTCP2_SECONDS;

// The IP address of a peer, without its port.
std::string addressKey(const SockAddr& a) {
  if (a.ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.ss);
    return {reinterpret_cast<const char*>(&in->sin_addr), sizeof in->sin_addr};
  }
  if (a.ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.ss);
    return {reinterpret_cast<const char*>(&in6->sin6_addr), sizeof in6->sin6_addr};
  }
  return {};
}

}  // namespace

const char* CongestionControlName(CongestionControl cc) {
  switch (cc) {
    case CongestionControl::Reno:
      return "reno";
    case CongestionControl::Cubic:
      return "cubic";
    case CongestionControl::BBR:
      return "bbr";
    case CongestionControl::BBR2:
      return "bbr2";
  }
  return "?";
}

Endpoint::Endpoint(const asio::any_io_executor& ex, Config config, bool server)
    : ex_(ex), config_(std::move(config)), server_(server), sock_(ex), acceptWake_(ex) {
  // One GSO batch of the largest packets, and one packet beyond.
  tx_.resize(2 * UdpSocket::kRecvRoom);
  gnutls_rnd(GNUTLS_RND_KEY, tokenSecret_.data(), tokenSecret_.size());
}

Endpoint::~Endpoint() = default;

base::Result<std::shared_ptr<Endpoint>> Endpoint::Listen(const asio::any_io_executor& ex,
                                                         const asio::ip::udp::endpoint& local, Config config) {
  return open(ex, local, std::move(config), true);
}

base::Result<std::shared_ptr<Endpoint>> Endpoint::Client(const asio::any_io_executor& ex,
                                                         const asio::ip::udp::endpoint& local, Config config) {
  return open(ex, local, std::move(config), false);
}

base::Result<std::shared_ptr<Endpoint>> Endpoint::open(const asio::any_io_executor& ex,
                                                       const asio::ip::udp::endpoint& local, Config config,
                                                       bool server) {
  // The constructor is private, which rules out make_shared. The shared_ptr must exist before
  // anything calls shared_from_this().
  std::shared_ptr<Endpoint> ep(new Endpoint(ex, std::move(config), server));
  // Reads the endpoint's copy, because config has been moved from by now. A failure here or in
  // Open returns before the read loop is spawned.
  auto creds = tls::Credentials::Make(ep->config_, server);
  if (!creds) return creds.error();
  ep->creds_ = std::move(*creds);
  if (auto err = ep->sock_.Open(local, !ep->config_.DisableGSO, !ep->config_.DisableGRO)) {
    return base::Wrapf(err, "quic: listen on %s: %w", (local.address().to_string() + ":" + std::to_string(local.port())).c_str());
  }
  base::SpawnOwned(ep, ex, ep->readLoop(), base::log::Global(), "quic endpoint");
  return ep;
}

asio::awaitable<void> Endpoint::readLoop() {
  while (!closed_) {
    auto got = sock_.Receive();
    if (!got) break;
    // Zero means nothing is waiting, so sleep until the socket is readable and try again; a failed
    // wait ends the loop.
    if (*got == 0) {
      auto [ec] = co_await sock_.Asio().async_wait(asio::ip::udp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      continue;
    }
    // One time for the batch: it arrived together.
    batchTs_ = NowNs();
    for (std::size_t i = 0; i < *got; i++) {
      const Datagram& d = sock_.Message(i);
      if (d.segment == 0) {
        onDatagram(d, d.data.data(), d.data.size());
        continue;
      }
      // A nonzero segment means several datagrams were coalesced into one buffer, all of that size
      // except perhaps the last: 3000 bytes with segment 1200 are fed as 1200, 1200 and 600.
      for (std::size_t off = 0; off < d.data.size(); off += d.segment) {
        onDatagram(d, d.data.data() + off, std::min(d.segment, d.data.size() - off));
      }
    }
    // The connections answer (acknowledgements, more data) once the whole
    // batch is in.
    for (Connection* c : touched_) {
      // Cleared before the kick, so that the next datagram can list the connection again.
      c->inBatch_ = false;
      c->Kick();
    }
    touched_.clear();
    // Goes through the executor's queue even when more data is waiting; otherwise steady traffic
    // would keep this loop running and starve the connections' own coroutines.
    co_await asio::post(ex_, asio::use_awaitable);
  }
}

void Endpoint::onDatagram(const Datagram& d, const uint8_t* data, std::size_t n) {
  ngtcp2_version_cid vc;
  // Short headers do not carry the length of their connection ID, so it is supplied here. The IDs
  // we issue must therefore have exactly kCIDLength bytes, while long headers state their own
  // length.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCIDLength);
  // A client's path keeps the socket's own address; a server bound to any
  // address answers from the one the peer used.
  const SockAddr& local = server_ && d.hasLocal ? d.local : sock_.Local();
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // The size check keeps a small datagram from drawing a reply, and no state is kept for the
    // sender.
    if (server_ && !closed_ && n >= kMinInitial) sendVersionNegotiation(vc, local, d.from);
    return;
  }
  // CIDKey copies into an array of NGTCP2_MAX_CIDLEN bytes without checking, so longer IDs have to
  // be turned away before the key is built.
  if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
  CIDKey key(vc.dcid, vc.dcidlen);
  // Datagrams of a batch mostly belong to one connection.
  Connection* c = last_ != nullptr && lastKey_ == key ? last_ : nullptr;
  if (c == nullptr) {
    auto it = cids_.find(key);
    if (it == cids_.end()) {
      if (server_ && !closed_) accept(local, d.from, data, n);
      return;
    }
    c = it->second.get();
    last_ = c;
    lastKey_ = key;
  }
  c->feed(local, d.from, data, n, batchTs_);
  // The flag keeps a connection in touched_ once per batch: thirty datagrams for it lead to thirty
  // feeds but one Kick.
  if (!c->inBatch_) {
    c->inBatch_ = true;
    touched_.push_back(c);
  }
}

// Handles a datagram whose ID is not in the table. The cheap checks come first; a connection
// object is made only after the limit, header, token and half-open checks have passed.
void Endpoint::accept(const SockAddr& local, const SockAddr& remote, const uint8_t* data, std::size_t n) {
  if (conns_.size() >= config_.MaxConnections) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  // A client that echoes our Retry token has shown that it receives at
  // its address. Tokens of other kinds (we send no NEW_TOKEN) are ignored.
  ngtcp2_cid odcid;
  bool validated = false;
  // The first byte of a token tells its kind; the length is tested first because a token may be
  // empty.
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    // The check ties the token to the sender's address, the version, the ID we chose in the Retry
    // (now the client's destination ID) and its age. On success odcid receives the destination ID
    // of the client's first Initial, which the new connection needs.
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, tokenSecret_.data(),
                                         tokenSecret_.size(), hd.version, remote.sa(), remote.len, &hd.dcid,
                                         kRetryTokenLife, NowNs()) != 0) {
      sendInvalidToken(hd, local, remote);
      return;
    }
    validated = true;
  }
  std::string addr = addressKey(remote);
  // Below the threshold, clients are admitted without a Retry and the per-address limit is not
  // applied. With RetryAbove at 0, every new client has to validate its address first.
  if (halfOpen_ >= config_.RetryAbove) {
    // Under a flood, nothing is kept for a sender until it proves its
    // address, and no address gets more than its share of handshakes (each
    // costs us a signature).
    if (!validated) {
      sendRetry(hd, local, remote);
      return;
    }
    auto it = halfOpenByAddr_.find(addr);
    if (it != halfOpenByAddr_.end() && it->second >= config_.MaxHalfOpenPerAddress) return;
  }
  // odcid is filled in only by a successful token check, so otherwise null is passed instead of an
  // uninitialised ID.
  auto made = Connection::newServer(shared_from_this(), hd, local, remote, validated ? &odcid : nullptr);
  if (!made) {
    base::log::Global().Debug().Err(made.error()).Msg("quic: cannot make a connection");
    return;
  }
  auto conn = std::move(*made);
  // Fed before it is registered, so a connection rejected just below was never in the tables or
  // counters and goes away with the local pointer.
  conn->feed(local, remote, data, n, batchTs_);
  // Garbage that only looked like an Initial leaves nothing behind.
  if (!conn->cryptoSeen_ || conn->Ended()) return;
  // Only a handshake still under way is counted. The address is stored in the connection because
  // settled() must later decrement the same entry.
  if (conn->phase_ == Connection::Phase::Handshake) {
    conn->halfOpen_ = true;
    conn->addrKey_ = std::move(addr);
    halfOpen_++;
    halfOpenByAddr_[conn->addrKey_]++;
  }
  start(conn);
  conn->inBatch_ = true;
  touched_.push_back(conn.get());
}

void Endpoint::sendVersionNegotiation(const ngtcp2_version_cid& vc, const SockAddr& local, const SockAddr& remote) {
  // A reserved version first (the peer must ignore it), then the one we speak.
  const uint32_t versions[] = {0x1a2a3a4a, NGTCP2_PROTO_VER_V1};
  uint8_t unused;
  gnutls_rnd(GNUTLS_RND_NONCE, &unused, 1);
  uint8_t buf[256];
  // The peer's source ID becomes the destination and the other way round, which lets the client
  // match the reply to its attempt. A negative result, such as a buffer too small for long IDs,
  // sends nothing.
  auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid, vc.dcidlen,
                                                versions, std::size(versions));
  if (n > 0) sock_.Send(remote, &local, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// Answers without storing anything: what accept() needs later is sealed in the token, and the
// client brings it back. The fresh source ID becomes the destination ID of the client's next
// Initial, so the token must be generated with that same ID.
void Endpoint::sendRetry(const ngtcp2_pkt_hd& hd, const SockAddr& local, const SockAddr& remote) {
  ngtcp2_cid scid;
  scid.datalen = kCIDLength;
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenLen = ngtcp2_crypto_generate_retry_token(token, tokenSecret_.data(), tokenSecret_.size(), hd.version,
                                                     remote.sa(), remote.len, &scid, &hd.dcid, NowNs());
  if (tokenLen < 0) return;
  uint8_t buf[256];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<std::size_t>(tokenLen));
  if (n <= 0) return;
  retries_++;
  sock_.Send(remote, &local, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void Endpoint::sendInvalidToken(const ngtcp2_pkt_hd& hd, const SockAddr& local, const SockAddr& remote) {
  uint8_t buf[256];
  auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) sock_.Send(remote, &local, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

// May be called more than once for a connection, by handshaken() and again by remove(): the flag
// makes the second call do nothing, so the counters drop once. An address entry is erased at zero,
// which keeps the map no larger than the number of half-open connections.
void Endpoint::settled(Connection& conn) {
  if (!conn.halfOpen_) return;
  conn.halfOpen_ = false;
  halfOpen_--;
  auto it = halfOpenByAddr_.find(conn.addrKey_);
  if (it != halfOpenByAddr_.end() && --it->second == 0) halfOpenByAddr_.erase(it);
}

void Endpoint::start(const std::shared_ptr<Connection>& conn) {
  conns_.insert(conn);
  for (const auto& cid : conn->cids_) associate(cid, conn);
  // Until the client learns our ID, it addresses packets to the one it picked itself, so a server
  // has to route that one too. remove() undoes the same set of entries.
  if (server_) associate(conn->clientDCID_, conn);
  base::SpawnOwned(conn, ex_, conn->run(), base::log::Global(), "quic connection");
}

void Endpoint::associate(const ngtcp2_cid& cid, const std::shared_ptr<Connection>& conn) {
  cids_.insert_or_assign(CIDKey(cid.data, cid.datalen), conn);
}

void Endpoint::dissociate(const ngtcp2_cid& cid) {
  cids_.erase(CIDKey(cid.data, cid.datalen));
  // last_ is a raw pointer used without a table lookup, so it is cleared whenever an ID goes, even
  // if it belonged to another connection; the cost is one extra lookup.
  last_ = nullptr;
}

void Endpoint::remove(Connection& conn) {
  settled(conn);
  if (conn.Held().peak >= Connection::kHeldFloor / 2) trimSoon();
  for (const auto& cid : conn.cids_) dissociate(cid);
  if (server_) dissociate(conn.clientDCID_);
  // Comes last because the steps above still use conn, and this may release the set's reference to
  // it.
  conns_.erase(conn.shared_from_this());
}

void Endpoint::trimSoon() {
  if (trimArmed_) return;
  trimArmed_ = true;
  // Once the connection is deleted (its loop ends after this), and once
  // for every connection that ends in the meantime.
  auto timer = std::make_shared<asio::steady_timer>(ex_, std::chrono::milliseconds(100));
  // The handler holds the timer, which would otherwise be destroyed and cancelled on return, but
  // only a weak reference to the endpoint, so a pending trim does not prolong its life.
  // Connections ending at 0, 40 and 90 ms share the trim at 100 ms.
  timer->async_wait([timer, weak = weak_from_this()](const boost::system::error_code&) {
    if (auto self = weak.lock()) self->trimArmed_ = false;
    malloc_trim(0);
  });
}

void Endpoint::handshaken(const std::shared_ptr<Connection>& conn) {
  // Done before the early returns, so a connection that is then refused no longer counts as
  // half-open.
  settled(*conn);
  if (closed_) return;
  if (acceptQueue_.size() >= config_.AcceptBacklog) {
    // Not from inside ngtcp2's callback: it cannot write packets there.
    asio::post(ex_, [conn] { conn->refuse(); });
    return;
  }
  acceptQueue_.push_back(conn);
  acceptWake_.Notify();
}

asio::awaitable<base::Result<std::shared_ptr<Connection>>> Endpoint::Accept() {
  // Holds the endpoint alive while this coroutine is suspended.
  auto self = shared_from_this();
  if (!server_) co_return base::NewError("quic: Accept on a client endpoint");
  for (;;) {
    while (!acceptQueue_.empty()) {
      auto conn = std::move(acceptQueue_.front());
      acceptQueue_.pop_front();
      // A connection may have ended while it sat in the queue; such ones are skipped.
      if (!conn->Ended()) co_return conn;
    }
    if (closed_) co_return ErrEndpointClosed;
    co_await acceptWake_.Wait();
  }
}

asio::awaitable<base::Result<std::shared_ptr<Connection>>> Endpoint::Dial(const asio::ip::udp::endpoint& remote,
                                                                          std::string serverName) {
  auto self = shared_from_this();
  if (server_) co_return base::NewError("quic: Dial on a server endpoint");
  if (closed_) co_return ErrEndpointClosed;
  if (serverName.empty()) serverName = config_.TLS.ServerName;
  if (serverName.empty()) serverName = remote.address().to_string();
  auto made = Connection::newClient(self, SockAddr::From(remote), serverName);
  if (!made) co_return made.error();
  auto conn = std::move(*made);
  // Has to precede the wait: it registers the IDs that replies are routed by and launches the loop
  // that drives the handshake.
  start(conn);
  while (conn->phase_ == Connection::Phase::Handshake) co_await conn->handshake_.Wait();
  // Leaving the handshake phase can mean success or failure, so the outcome is checked separately.
  if (conn->Ended()) {
    auto where = remote.address().to_string() + ":" + std::to_string(remote.port());
    co_return base::Wrapf(conn->Err(), "handshake with %s failed: %w", where.c_str());
  }
  co_return conn;
}

void Endpoint::Close() { shutdown(true); }

void Endpoint::Abort() { shutdown(false); }

void Endpoint::shutdown(bool tell) {
  if (closed_) return;
  // Set before the connections are ended, so that from here on handshaken() queues nothing, Dial()
  // refuses and a second shutdown returns at once.
  closed_ = true;
  // Iterates over a copy, since a connection that ends may call remove() and erase itself from
  // conns_; the copy also keeps each one alive through its steps.
  std::vector<std::shared_ptr<Connection>> conns(conns_.begin(), conns_.end());
  for (auto& c : conns) {
    c->fail(ErrEndpointClosed);
    if (tell) {
      ngtcp2_connection_close_error cc;
      ngtcp2_connection_close_error_set_application_error(&cc, 0, nullptr, 0);
      c->closeWith(cc, ErrEndpointClosed);
    }
    c->finish(ErrEndpointClosed);
  }
  acceptQueue_.clear();
  // Wakes a waiting Accept(), which then finds the queue empty and closed_ set, and returns
  // ErrEndpointClosed.
  acceptWake_.Notify();
  sock_.Close();
}

}  // namespace quic
