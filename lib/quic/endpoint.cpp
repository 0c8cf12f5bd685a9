#include "quic/endpoint.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <malloc.h>

#include <mutex>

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

// A place among the group's connections (MaxConnections), given back
// unless a connection keeps it.
class ConnectionSlot {
 public:
  ConnectionSlot(std::atomic<std::size_t>& count, std::size_t limit) : count_(count) {
    taken_ = count_.fetch_add(1) < limit;
    if (!taken_) count_.fetch_sub(1);
  }
  ~ConnectionSlot() {
    if (taken_) count_.fetch_sub(1);
  }
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
  explicit operator bool() const { return taken_; }
  void Keep() { taken_ = false; }

 private:
  std::atomic<std::size_t>& count_;
  bool taken_;
};

// Members of a group: the first byte of our connection IDs names one.
constexpr std::size_t kMaxMembers = 256;

}  // namespace

// What the endpoints of one server share. The members are set before any
// of them reads a datagram and never change; the rest is thread-safe.
struct Endpoint::Group {
  std::vector<std::weak_ptr<Endpoint>> members;
  // Keys Retry tokens (random per group: tokens never outlive it).
  std::array<uint8_t, 32> tokenSecret{};
  std::atomic<std::size_t> connections{0};  // server connections
  std::atomic<std::size_t> queued{0};       // handshaken, waiting for Accept
  std::atomic<uint64_t> retries{0};
  std::mutex mu;  // the half-open counts
  std::size_t halfOpen = 0;
  std::unordered_map<std::string, std::size_t> halfOpenByAddr;  // by IP address, without the port
};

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

base::Result<CongestionControl> CongestionControlByName(std::string_view name) {
  std::string known;
  for (auto cc : {CongestionControl::Reno, CongestionControl::Cubic, CongestionControl::BBR, CongestionControl::BBR2}) {
    if (name == CongestionControlName(cc)) return cc;
    known += (known.empty() ? "" : ", ") + std::string(CongestionControlName(cc));
  }
  return base::Errorf("unknown QUIC congestion controller \"%s\" (QUIC offers %s)", std::string(name).c_str(),
                      known.c_str());
}

Endpoint::Endpoint(const asio::any_io_executor& ex, Config config, bool server)
    : ex_(ex), config_(std::move(config)), server_(server), sock_(ex), acceptWake_(ex) {
  // One GSO batch of the largest packets, and one packet beyond.
  tx_.resize(2 * UdpSocket::kRecvRoom);
}

Endpoint::~Endpoint() = default;

base::Result<std::shared_ptr<Endpoint>> Endpoint::Listen(const asio::any_io_executor& ex,
                                                         const asio::ip::udp::endpoint& local, Config config) {
  auto eps = open({&ex, 1}, local, std::move(config), true);
  if (!eps) return eps.error();
  return std::move(eps->front());
}

base::Result<std::vector<std::shared_ptr<Endpoint>>> Endpoint::ListenEach(std::span<const asio::any_io_executor> loops,
                                                                          const asio::ip::udp::endpoint& local,
                                                                          Config config,
                                                                          const std::function<void(Endpoint&)>& prepare) {
  return open(loops, local, std::move(config), true, prepare);
}

base::Result<std::shared_ptr<Endpoint>> Endpoint::Client(const asio::any_io_executor& ex,
                                                         const asio::ip::udp::endpoint& local, Config config) {
  auto eps = open({&ex, 1}, local, std::move(config), false);
  if (!eps) return eps.error();
  return std::move(eps->front());
}

base::Result<std::vector<std::shared_ptr<Endpoint>>> Endpoint::open(std::span<const asio::any_io_executor> loops,
                                                                    const asio::ip::udp::endpoint& local,
                                                                    Config config, bool server,
                                                                    const std::function<void(Endpoint&)>& prepare) {
  if (loops.empty()) return base::NewError("quic: no event loop to listen on");
  loops = loops.first(std::min(loops.size(), kMaxMembers));
  auto creds = tls::Credentials::Make(config, server);
  if (!creds) return creds.error();
  auto group = std::make_shared<Group>();
  gnutls_rnd(GNUTLS_RND_KEY, group->tokenSecret.data(), group->tokenSecret.size());
  const bool shared = loops.size() > 1;
  std::vector<std::shared_ptr<Endpoint>> eps;
  asio::ip::udp::endpoint bindTo = local;
  for (std::size_t i = 0; i < loops.size(); i++) {
    std::shared_ptr<Endpoint> ep(new Endpoint(loops[i], config, server));
    ep->creds_ = *creds;
    ep->group_ = group;
    ep->index_ = i;
    auto share = !shared ? UdpSocket::Share::None : i == 0 ? UdpSocket::Share::First : UdpSocket::Share::Join;
    if (auto err = ep->sock_.Open(bindTo, !config.DisableGSO, !config.DisableGRO, share)) {
      // Nothing runs on the sockets yet: they close here.
      for (auto& e : eps) e->sock_.Close();
      return base::Wrapf(err, "quic: listen on %s: %w",
                         (local.address().to_string() + ":" + std::to_string(local.port())).c_str());
    }
    if (i == 0) bindTo = ep->sock_.Local().Endpoint();
    if (shared) ep->outbox_.resize(loops.size());
    group->members.push_back(ep);
    eps.push_back(std::move(ep));
  }
  for (auto& ep : eps) {
    if (prepare) prepare(*ep);
    base::SpawnOwned(ep, ep->ex_, ep->readLoop(), base::log::Global(), "quic endpoint");
  }
  return eps;
}

std::size_t Endpoint::HalfOpen() const {
  std::lock_guard lock(group_->mu);
  return group_->halfOpen;
}

uint64_t Endpoint::RetriesSent() const { return group_->retries.load(); }

ngtcp2_cid Endpoint::newCID() const {
  ngtcp2_cid cid = Connection::randomCID(kCIDLength);
  if (group_->members.size() > 1) cid.data[0] = static_cast<uint8_t>(index_);
  return cid;
}

asio::awaitable<void> Endpoint::readLoop() {
  while (!closed_) {
    auto got = sock_.Receive();
    if (!got) break;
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
      for (std::size_t off = 0; off < d.data.size(); off += d.segment) {
        onDatagram(d, d.data.data() + off, std::min(d.segment, d.data.size() - off));
      }
    }
    if (!outbox_.empty()) flushForwards();
    answerBatch();
    co_await asio::post(ex_, asio::use_awaitable);
  }
}

void Endpoint::answerBatch() {
  // The connections answer (acknowledgements, more data) once the whole
  // batch is in.
  for (Connection* c : touched_) {
    c->inBatch_ = false;
    c->Kick();
  }
  touched_.clear();
}

void Endpoint::onDatagram(const Datagram& d, const uint8_t* data, std::size_t n) {
  ngtcp2_version_cid vc;
  int rv = ngtcp2_pkt_decode_version_cid(&vc, data, n, kCIDLength);
  // A client's path keeps the socket's own address; a server bound to any
  // address answers from the one the peer used.
  const SockAddr& local = server_ && d.hasLocal ? d.local : sock_.Local();
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (server_ && !closed_ && n >= kMinInitial) sendVersionNegotiation(vc, local, d.from);
    return;
  }
  if (rv != 0 || vc.dcidlen > NGTCP2_MAX_CIDLEN) return;
  Connection* c = find(vc);
  if (c != nullptr) {
    deliver(c, local, d.from, data, n);
    return;
  }
  if (!server_ || closed_) return;
  if (std::size_t owner = ownerOf(data, vc); owner != index_) {
    forward(owner, local, d.from, data, n);
    return;
  }
  accept(local, d.from, data, n);
}

Connection* Endpoint::find(const ngtcp2_version_cid& vc) {
  CIDKey key(vc.dcid, vc.dcidlen);
  // Datagrams of a batch mostly belong to one connection.
  if (last_ != nullptr && lastKey_ == key) return last_;
  auto it = cids_.find(key);
  if (it == cids_.end()) return nullptr;
  last_ = it->second.get();
  lastKey_ = key;
  return last_;
}

void Endpoint::deliver(Connection* c, const SockAddr& local, const SockAddr& remote, const uint8_t* data,
                       std::size_t n) {
  c->feed(local, remote, data, n, batchTs_);
  if (!c->inBatch_) {
    c->inBatch_ = true;
    touched_.push_back(c);
  }
}

std::size_t Endpoint::ownerOf(const uint8_t* data, const ngtcp2_version_cid& vc) const {
  // Long headers belong to handshakes, which never change their path.
  if (outbox_.empty() || (data[0] & 0x80) != 0 || vc.dcidlen != kCIDLength) return index_;
  std::size_t owner = vc.dcid[0];
  return owner < outbox_.size() ? owner : index_;
}

void Endpoint::forward(std::size_t to, const SockAddr& local, const SockAddr& remote, const uint8_t* data,
                       std::size_t n) {
  outbox_[to].push_back(Handover{local, remote, std::vector<uint8_t>(data, data + n)});
}

void Endpoint::flushForwards() {
  for (std::size_t i = 0; i < outbox_.size(); i++) {
    if (outbox_[i].empty()) continue;
    auto batch = std::exchange(outbox_[i], {});
    auto to = group_->members[i].lock();
    if (!to) continue;
    std::size_t cost = 0;
    for (const auto& f : batch) cost += sizeof f + f.bytes.size();
    if (to->inbound_.fetch_add(cost) + cost > kForwardLimit) {
      to->inbound_.fetch_sub(cost);
      continue;
    }
    forwarded_.fetch_add(batch.size(), std::memory_order_relaxed);
    // The member is held by its own loop's queue from here on.
    auto ex = to->ex_;
    asio::post(ex, [to = std::move(to), batch = std::move(batch), cost]() mutable {
      to->readForwarded(std::move(batch), cost);
    });
  }
}

void Endpoint::readForwarded(std::vector<Handover> batch, std::size_t cost) {
  inbound_.fetch_sub(cost);
  if (closed_) return;
  batchTs_ = NowNs();
  for (const auto& f : batch) {
    ngtcp2_version_cid vc;
    if (ngtcp2_pkt_decode_version_cid(&vc, f.bytes.data(), f.bytes.size(), kCIDLength) != 0) continue;
    // Handed on once at most: a connection that is gone meanwhile loses it.
    if (Connection* c = find(vc)) deliver(c, f.local, f.remote, f.bytes.data(), f.bytes.size());
  }
  answerBatch();
}

void Endpoint::accept(const SockAddr& local, const SockAddr& remote, const uint8_t* data, std::size_t n) {
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  ConnectionSlot slot(group_->connections, config_.MaxConnections);
  if (!slot) return;
  // A client that echoes our Retry token has shown that it receives at
  // its address. Tokens of other kinds (we send no NEW_TOKEN) are ignored.
  ngtcp2_cid odcid;
  bool validated = false;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token.base, hd.token.len, group_->tokenSecret.data(),
                                         group_->tokenSecret.size(), hd.version, remote.sa(), remote.len, &hd.dcid,
                                         kRetryTokenLife, NowNs()) != 0) {
      sendInvalidToken(hd, local, remote);
      return;
    }
    validated = true;
  }
  std::string addr = addressKey(remote);
  bool retry = false;
  {
    // The handshake takes its half-open place at once (the group's members
    // decide together), and gives it back below if it does not go on.
    std::lock_guard lock(group_->mu);
    if (group_->halfOpen >= config_.RetryAbove) {
      // Under a flood, nothing is kept for a sender until it proves its
      // address, and no address gets more than its share of handshakes
      // (each costs us a signature).
      if (!validated) {
        retry = true;
      } else {
        auto it = group_->halfOpenByAddr.find(addr);
        if (it != group_->halfOpenByAddr.end() && it->second >= config_.MaxHalfOpenPerAddress) return;
      }
    }
    if (!retry) {
      group_->halfOpen++;
      group_->halfOpenByAddr[addr]++;
    }
  }
  if (retry) {
    sendRetry(hd, local, remote);
    return;
  }
  auto made = Connection::newServer(shared_from_this(), hd, local, remote, validated ? &odcid : nullptr);
  if (!made) {
    releaseHalfOpen(addr);
    base::log::Global().Debug().Err(made.error()).Msg("quic: cannot make a connection");
    return;
  }
  auto conn = std::move(*made);
  conn->feed(local, remote, data, n, batchTs_);
  // Garbage that only looked like an Initial leaves nothing behind.
  if (!conn->cryptoSeen_ || conn->Ended() || conn->phase_ != Connection::Phase::Handshake) releaseHalfOpen(addr);
  if (!conn->cryptoSeen_ || conn->Ended()) return;
  if (conn->phase_ == Connection::Phase::Handshake) {
    conn->halfOpen_ = true;
    conn->addrKey_ = std::move(addr);
  }
  slot.Keep();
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

void Endpoint::sendRetry(const ngtcp2_pkt_hd& hd, const SockAddr& local, const SockAddr& remote) {
  ngtcp2_cid scid;
  scid.datalen = kCIDLength;
  gnutls_rnd(GNUTLS_RND_NONCE, scid.data, scid.datalen);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  auto tokenLen = ngtcp2_crypto_generate_retry_token(token, group_->tokenSecret.data(), group_->tokenSecret.size(),
                                                     hd.version,
                                                     remote.sa(), remote.len, &scid, &hd.dcid, NowNs());
  if (tokenLen < 0) return;
  uint8_t buf[256];
  auto n = ngtcp2_crypto_write_retry(buf, sizeof buf, hd.version, &hd.scid, &scid, &hd.dcid, token,
                                     static_cast<std::size_t>(tokenLen));
  if (n <= 0) return;
  group_->retries.fetch_add(1);
  sock_.Send(remote, &local, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void Endpoint::sendInvalidToken(const ngtcp2_pkt_hd& hd, const SockAddr& local, const SockAddr& remote) {
  uint8_t buf[256];
  auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                NGTCP2_INVALID_TOKEN, nullptr, 0);
  if (n > 0) sock_.Send(remote, &local, buf, static_cast<std::size_t>(n), static_cast<std::size_t>(n));
}

void Endpoint::settled(Connection& conn) {
  if (!conn.halfOpen_) return;
  conn.halfOpen_ = false;
  releaseHalfOpen(conn.addrKey_);
}

void Endpoint::releaseHalfOpen(const std::string& addr) {
  std::lock_guard lock(group_->mu);
  group_->halfOpen--;
  auto it = group_->halfOpenByAddr.find(addr);
  if (it != group_->halfOpenByAddr.end() && --it->second == 0) group_->halfOpenByAddr.erase(it);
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
  if (conns_.erase(conn.shared_from_this()) > 0 && server_) group_->connections.fetch_sub(1);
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
  settled(*conn);
  if (closed_) return;
  if (group_->queued.fetch_add(1) >= config_.AcceptBacklog) {
    group_->queued.fetch_sub(1);
    // Not from inside ngtcp2's callback: it cannot write packets there.
    asio::post(ex_, [conn] { conn->refuse(); });
    return;
  }
  acceptQueue_.push_back(conn);
  acceptWake_.Notify();
}

asio::awaitable<base::Result<std::shared_ptr<Connection>>> Endpoint::Accept() {
  auto self = shared_from_this();
  if (!server_) co_return base::NewError("quic: Accept on a client endpoint");
  for (;;) {
    while (!acceptQueue_.empty()) {
      auto conn = std::move(acceptQueue_.front());
      acceptQueue_.pop_front();
      group_->queued.fetch_sub(1);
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
  closed_ = true;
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
  group_->queued.fetch_sub(acceptQueue_.size());
  acceptQueue_.clear();
  for (auto& box : outbox_) box.clear();
  acceptWake_.Notify();
  sock_.Close();
}

}  // namespace quic
