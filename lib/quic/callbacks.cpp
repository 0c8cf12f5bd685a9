// ngtcp2's callbacks of a connection: the table handed to ngtcp2, with the
// connection as user data and our stream state (when the stream is ours) as
// stream user data, and the work each callback does.
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "quic/connection.h"
#include "quic/endpoint.h"
#include "quic/errors.h"
#include "quic/frames.h"
#include "quic/stream_state.h"

namespace quic {

// ngtcp2's decrypt callback gets no user data, so this pointer is how Callbacks::decrypt finds the
// connection a packet belongs to. While it is null, packets are decrypted but not scanned. Being
// per thread, it keeps connections read on different threads apart.
thread_local Connection* Connection::readingOnThread_ = nullptr;

void Connection::randomBytes(uint8_t* p, std::size_t n) { gnutls_rnd(GNUTLS_RND_RANDOM, p, n); }

// len must fit the fixed cid.data array, at most NGTCP2_MAX_CIDLEN; it is not checked here.
ngtcp2_cid Connection::randomCID(std::size_t len) {
  ngtcp2_cid cid{};
  cid.datalen = len;
  randomBytes(cid.data, len);
  return cid;
}

// The functions ngtcp2 calls, each handing its work to the connection.
struct Callbacks {
  // user must have been stored as a plain Connection pointer: the cast from void* adjusts and
  // checks nothing.
  static Connection& self(void* user) { return *static_cast<Connection*>(user); }

  static int recvCrypto(ngtcp2_conn*, ngtcp2_crypto_level level, uint64_t, const uint8_t* data, size_t n,
                        void* user) {
    return self(user).onRecvCrypto(level, data, n);
  }
  static int handshakeCompleted(ngtcp2_conn*, void* user) { return self(user).onHandshakeCompleted(); }
  static int recvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t n,
                            void* user, void* stream) {
    return self(user).onStreamData(flags, id, data, n, stream);
  }
  // The offset is dropped because ngtcp2 reports acknowledged data in order and without gaps, so
  // the count n alone tells how far the stream has advanced.
  static int acked(ngtcp2_conn*, int64_t id, uint64_t, uint64_t n, void* user, void* stream) {
    return self(user).onAcked(id, n, stream);
  }
  static int streamOpen(ngtcp2_conn*, int64_t id, void* user) { return self(user).onStreamOpen(id); }
  static int streamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void* stream) {
    return self(user).onStreamClose(flags, id, code, stream);
  }
  static int streamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void* stream) {
    return self(user).onStreamReset(id, code, stream);
  }
  // Decrypts as ngtcp2's helper does, then looks for the peer's
  // STOP_SENDING frames in the payload (see frames.h).
  static int decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                     const uint8_t* ciphertext, size_t len, const uint8_t* nonce, size_t nonceLen, const uint8_t* aad,
                     size_t aadLen) {
    int rv = ngtcp2_crypto_decrypt_cb(dest, aead, ctx, ciphertext, len, nonce, nonceLen, aad, aadLen);
    // dest holds plaintext only when decryption succeeded. The length test keeps the unsigned
    // subtraction below from wrapping: with a 16-byte tag, 1200 bytes of ciphertext leave 1184
    // bytes of frames to scan.
    if (rv == 0 && Connection::readingOnThread_ != nullptr && len >= aead->max_overhead) {
      // This runs before ngtcp2 processes the frames of the same packet, so onPeerStopSending acts
      // ahead of any stream callback the packet causes.
      ScanStopSending(dest, len - aead->max_overhead, peerStopSending, Connection::readingOnThread_);
    }
    return rv;
  }
  static void peerStopSending(void* conn, int64_t id, uint64_t code) {
    static_cast<Connection*>(conn)->onPeerStopSending(id, code);
  }
  static int extendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* user) {
    self(user).streamsWake_.Notify();
    return 0;
  }
  static int extendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* user, void* stream) {
    return self(user).onExtendMaxStreamData(id, stream);
  }
  static void rand(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) { Connection::randomBytes(dest, n); }
  static int newConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
    return self(user).onNewConnectionID(cid, token, len);
  }
  static int removeConnectionID(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    return self(user).onRemoveConnectionID(cid);
  }
  static int updateKey(ngtcp2_conn* conn, uint8_t* rxSecret, uint8_t* txSecret, ngtcp2_crypto_aead_ctx* rxAead,
                       uint8_t* rxIV, ngtcp2_crypto_aead_ctx* txAead, uint8_t* txIV, const uint8_t* curRx,
                       const uint8_t* curTx, size_t secretLen, void* user) {
    // Only the counting and tracing are ours; deriving the new secrets and keys is left to
    // ngtcp2's helper, whose result is returned unchanged.
    auto& c = self(user);
    c.keyUpdates_++;
    if (c.tracer_) c.tracer_->KeyUpdated(c.keyUpdates_);
    return ngtcp2_crypto_update_key_cb(conn, rxSecret, txSecret, rxAead, rxIV, txAead, txIV, curRx, curTx, secretLen,
                                       user);
  }
};

// Client and server share one table except for three entries: a client creates the first Initial
// and handles Retry, a server derives its keys from the client's Initial. Callbacks not named here
// stay null. C++ requires the designated initializers to follow the order in which ngtcp2 declares
// the members.
ngtcp2_callbacks Connection::callbackTable() const {
  return ngtcp2_callbacks{
      .client_initial = server_ ? nullptr : ngtcp2_crypto_client_initial_cb,
      .recv_client_initial = server_ ? ngtcp2_crypto_recv_client_initial_cb : nullptr,
      .recv_crypto_data = Callbacks::recvCrypto,
      .handshake_completed = Callbacks::handshakeCompleted,
      .encrypt = ngtcp2_crypto_encrypt_cb,
      .decrypt = Callbacks::decrypt,
      .hp_mask = ngtcp2_crypto_hp_mask_cb,
      .recv_stream_data = Callbacks::recvStreamData,
      .acked_stream_data_offset = Callbacks::acked,
      .stream_open = Callbacks::streamOpen,
      .stream_close = Callbacks::streamClose,
      .recv_retry = server_ ? nullptr : ngtcp2_crypto_recv_retry_cb,
      .extend_max_local_streams_bidi = Callbacks::extendMaxLocalStreams,
      .rand = Callbacks::rand,
      .get_new_connection_id = Callbacks::newConnectionID,
      .remove_connection_id = Callbacks::removeConnectionID,
      .update_key = Callbacks::updateKey,
      .stream_reset = Callbacks::streamReset,
      .extend_max_stream_data = Callbacks::extendMaxStreamData,
      .delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb,
      .delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb,
      .get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb,
      .version_negotiation = ngtcp2_crypto_version_negotiation_cb,
  };
}

// ---------------------------------------------------------------------------
// Callback work

int Connection::onRecvCrypto(ngtcp2_crypto_level level, const uint8_t* data, std::size_t n) {
  cryptoSeen_ = true;
  bool completed = false;
  // TLS messages can also arrive after the handshake, so ReadWrite is told whether it is already
  // complete; completed reports that this very call finished it.
  int rv = tls_.ReadWrite(level, data, n, ngtcp2_conn_get_handshake_completed(c_) != 0, &completed);
  if (rv != 0) {
    // ngtcp2 gets only a generic crypto error, so the readable reason is kept in cause_, where an
    // earlier cause takes precedence.
    if (!cause_) cause_ = base::Errorf("quic: TLS handshake failed: %s", tls_.Failure(rv).c_str());
    return NGTCP2_ERR_CRYPTO;
  }
  // ngtcp2 does not follow the TLS state itself and has to be told that it finished.
  if (completed) ngtcp2_conn_handshake_completed(c_);
  return 0;
}

// The negotiated values and the open phase are stored before the factory runs, so an application
// can consult them while it is set up. handshake_ is notified after that, so whoever it wakes
// finds app_ in place. If the factory throws a std::exception, cause_ is set and the error return
// skips the notification.
int Connection::onHandshakeCompleted() {
  alpn_ = tls_.ALPN();
  tlsVersion_ = tls_.Version();
  cipherName_ = tls_.CipherName();
  cipherSuite_ = tls_.CipherSuite();
  phase_ = Phase::Open;
  if (ep_->appFactory_) {
    // Nothing may be thrown through ngtcp2.
    try {
      app_ = ep_->appFactory_(*this);
    } catch (const std::exception& e) {
      cause_ = base::Errorf("quic: application set-up failed: %s", e.what());
      return NGTCP2_ERR_CALLBACK_FAILURE;
    }
  }
  handshake_.Notify();
  if (server_) ep_->handshaken(shared_from_this());
  return 0;
}

// Without an application, only bidirectional streams get a state and go to incoming_. A peer's
// unidirectional stream gets none, so its data reaches onStreamData with a null stream and is
// discarded there.
int Connection::onStreamOpen(int64_t id) {
  // Streams the peer opens: the application's, or ours to accept.
  if (app_ || !ngtcp2_is_bidi_stream(id)) return 0;
  incoming_.push_back(addStream(id));
  incomingWake_.Notify();
  return 0;
}

// ngtcp2 leaves it to us to reopen the flow-control windows, so each path must account for the n
// bytes: discarded bytes return their credit here, while buffered ones keep it until they are
// consumed or dropped.
int Connection::onStreamData(uint32_t flags, int64_t id, const uint8_t* data, std::size_t n, void* stream) {
  bool fin = (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0;
  if (stream == nullptr) {
    if (app_) return app_->RecvStreamData(id, {data, n}, fin);
    // Nobody reads it: the credit goes back at once.
    ngtcp2_conn_extend_max_stream_offset(c_, id, n);
    ngtcp2_conn_extend_max_offset(c_, n);
    return 0;
  }
  auto* st = static_cast<detail::StreamState*>(stream);
  if (st->readShut || st->readErr) {
    // Reading is over, so the stream's own window stays as it is. The connection's window is
    // shared by all streams and would shrink for good if these bytes were not credited.
    ngtcp2_conn_extend_max_offset(c_, n);
    return 0;
  }
  st->in.Put(reinterpret_cast<const char*>(data), n);
  // fin is set after the bytes are stored and before the wake, so a woken reader sees both. The
  // last frame may carry fin with n equal to 0.
  if (fin) st->fin = true;
  st->readWake.Notify();
  return 0;
}

int Connection::onAcked(int64_t id, uint64_t n, void* stream) {
  if (stream == nullptr) return app_ ? app_->AckedStreamData(id, n) : 0;
  auto* st = static_cast<detail::StreamState*>(stream);
  st->Acked(n);
  if (st->awaitingAcks) st->writeWake.Notify();
  return 0;
}

int Connection::onStreamClose(uint32_t flags, int64_t id, uint64_t code, void* stream) {
  // ngtcp2 forgets the stream's losses once this returns.
  countLost(id);
  bool hasCode = (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0;
  // Only streams the peer opened count against the limit we grant; the limit for our own streams
  // is the peer's to raise.
  if (!ngtcp2_conn_is_local_stream(c_, id)) {
    // The peer may open another in its place.
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(c_, 1);
    } else {
      ngtcp2_conn_extend_max_streams_uni(c_, 1);
    }
  }
  if (stream == nullptr) {
    // An absent code is passed as nullopt, which keeps it distinct from an explicit code of 0.
    if (app_) return app_->StreamClose(id, hasCode ? std::optional<uint64_t>(code) : std::nullopt);
    return 0;
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  // Copied out first, because erase invalidates the iterator and the state is still needed below.
  auto st = it->second;
  streams_.erase(it);
  st->closed = true;
  // A stream that closes with neither an end, an earlier error nor a local read shutdown was cut
  // short, so the reader gets a reset error, with code 0 if none was given. After a fin no error
  // is set, and buffered bytes stay readable.
  if (!st->fin && !st->readErr && !st->readShut) {
    st->readErr = NewStreamError(id, StreamError::ResetByPeer, hasCode ? code : 0);
  }
  if (st->HasToSend() && !st->writeErr) st->writeErr = NewStreamError(id, StreamError::StoppedByPeer, code);
  // ngtcp2 no longer refers to what was sent.
  st->DropUnacked();
  // With no handle left nobody will read the buffer, so its credit returns now: 4096 dropped bytes
  // reopen the connection window by 4096. The stream's window no longer matters.
  if (st->handleGone) {
    if (std::size_t left = st->in.Drop()) ngtcp2_conn_extend_max_offset(c_, left);
  }
  st->readWake.Notify();
  st->writeWake.Notify();
  return 0;
}

// A reset discards even data that arrived intact but was not yet read. An error already recorded
// is kept, so the reader sees the first one.
int Connection::onStreamReset(int64_t id, uint64_t code, void* stream) {
  if (stream == nullptr) return app_ ? app_->StreamReset(id, code) : 0;
  auto* st = static_cast<detail::StreamState*>(stream);
  if (!st->readErr) st->readErr = NewStreamError(id, StreamError::ResetByPeer, code);
  // What arrived and will never be read gives its credit back.
  if (std::size_t left = st->in.Drop()) ngtcp2_conn_extend_max_offset(c_, left);
  st->readWake.Notify();
  return 0;
}

// Called from the decrypt scan rather than by ngtcp2, so there is no stream user data and the
// state is looked up by id. Any id not in streams_ goes to the application, if there is one.
void Connection::onPeerStopSending(int64_t id, uint64_t code) {
  auto it = streams_.find(id);
  if (it == streams_.end()) {
    if (app_) app_->StreamStopSending(id, code);
    return;
  }
  // ngtcp2 answers with RESET_STREAM; what we still had to send is moot.
  auto& st = *it->second;
  // The first error wins, so a repeated frame changes nothing, and a write side already shut down
  // gets no error. The writer is woken in either case.
  if (!st.writeErr && !st.writeShut) st.writeErr = NewStreamError(id, StreamError::StoppedByPeer, code);
  st.writeWake.Notify();
}

int Connection::onExtendMaxStreamData(int64_t id, void* stream) {
  if (stream == nullptr) return app_ ? app_->ExtendMaxStreamData(id) : 0;
  auto* st = static_cast<detail::StreamState*>(stream);
  // Cleared before queueing, so the stream is no longer marked as blocked when it is queued for
  // sending. The map is searched because queueSend takes the entry held there, not the raw
  // pointer.
  st->blocked = false;
  auto it = streams_.find(id);
  if (it != streams_.end()) queueSend(it->second);
  return 0;
}

// IDs of the endpoint's own length come from the endpoint, others are plain random bytes. Each ID
// is recorded both in cids_ and with the endpoint; onRemoveConnectionID undoes both, and the two
// must stay in step.
int Connection::onNewConnectionID(ngtcp2_cid* cid, uint8_t* token, std::size_t len) {
  *cid = len == Endpoint::kCIDLength ? ep_->newCID() : randomCID(len);
  randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  cids_.push_back(*cid);
  ep_->associate(*cid, shared_from_this());
  return 0;
}

int Connection::onRemoveConnectionID(const ngtcp2_cid* cid) {
  ep_->dissociate(*cid);
  std::erase_if(cids_, [cid](const ngtcp2_cid& c) { return ngtcp2_cid_eq(&c, cid); });
  return 0;
}

}  // namespace quic
