// A QUIC client made directly of ngtcp2, for tests that play a hostile
// peer: it writes and reads datagrams only when told to, so a test can
// stop after the first Initial, answer a Retry or not, and rewrite what its
// 1-RTT packets carry (the plaintext is replaced before encryption) to send
// STREAM frames no honest sender would.
#pragma once

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quic/connection.h"
#include "quic/endpoint.h"
#include "tls/quic.h"

namespace quic::testing {

class RawClient {
 public:
  // Fills out[0, room) with the frames of a 1-RTT packet whose payload
  // has room bytes and returns how many it used (the rest is padding);
  // 0 leaves the packet as ngtcp2 wrote it.
  using Rewrite = std::function<std::size_t(uint8_t* out, std::size_t room)>;

  // token: sent in the first Initial (as a client that kept one would).
  static std::unique_ptr<RawClient> Make(const tls::Credentials& creds, const SockAddr& local,
                                         const SockAddr& remote, std::span<const uint8_t> token = {}) {
    std::unique_ptr<RawClient> rc(new RawClient);
    rc->local_ = local;
    rc->remote_ = remote;
    rc->ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) { return static_cast<RawClient*>(r->user_data)->c_; };
    rc->ref_.user_data = rc.get();
    ngtcp2_callbacks cb{};
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = encrypt;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    cb.rand = [](uint8_t* d, size_t n, const ngtcp2_rand_ctx*) { gnutls_rnd(GNUTLS_RND_RANDOM, d, n); };
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void*) {
      cid->datalen = len;
      gnutls_rnd(GNUTLS_RND_RANDOM, cid->data, len);
      gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN);
      return 0;
    };
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = [](ngtcp2_conn*, void* user) {
      static_cast<RawClient*>(user)->done_ = true;
      return 0;
    };
    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = NowNs();
    settings.handshake_timeout = 5 * NGTCP2_SECONDS;
    if (!token.empty()) settings.token = ngtcp2_vec{const_cast<uint8_t*>(token.data()), token.size()};
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_data = 1 << 20;
    params.initial_max_streams_uni = 3;
    params.initial_max_stream_data_uni = 1 << 20;
    params.max_idle_timeout = 10 * NGTCP2_SECONDS;
    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = 16;
    scid.datalen = 16;
    gnutls_rnd(GNUTLS_RND_RANDOM, dcid.data, dcid.datalen);
    gnutls_rnd(GNUTLS_RND_RANDOM, scid.data, scid.datalen);
    ngtcp2_path path{{const_cast<sockaddr*>(rc->local_.sa()), rc->local_.len},
                     {const_cast<sockaddr*>(rc->remote_.sa()), rc->remote_.len},
                     nullptr};
    if (ngtcp2_conn_client_new(&rc->c_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               rc.get()) != 0) {
      return nullptr;
    }
    if (rc->tls_.Init(creds, &rc->ref_, "localhost")) return nullptr;
    ngtcp2_conn_set_tls_native_handle(rc->c_, rc->tls_.Native());
    return rc;
  }

  ~RawClient() {
    if (c_ != nullptr) ngtcp2_conn_del(c_);
  }

  // The next datagram ngtcp2 has to send (empty: none), with stream data
  // of `stream` (after OpenStream) when there is room.
  std::vector<uint8_t> Next() {
    std::vector<uint8_t> out(1452);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi;
    static const uint8_t filler[1024] = {};
    ngtcp2_vec v{const_cast<uint8_t*>(filler), sizeof filler};
    tWriting = this;
    ngtcp2_ssize ndata = 0;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(c_, &ps.path, &pi, out.data(), out.size(), &ndata,
                                               NGTCP2_WRITE_STREAM_FLAG_NONE, stream_, stream_ >= 0 ? &v : nullptr,
                                               stream_ >= 0 ? 1 : 0, NowNs());
    tWriting = nullptr;
    if (n <= 0) return {};
    out.resize(static_cast<std::size_t>(n));
    return out;
  }

  // Feeds a datagram from the server; false when ngtcp2 refused it.
  bool Read(std::span<const uint8_t> d) {
    ngtcp2_path path{{const_cast<sockaddr*>(local_.sa()), local_.len},
                     {const_cast<sockaddr*>(remote_.sa()), remote_.len},
                     nullptr};
    ngtcp2_pkt_info pi{};
    return ngtcp2_conn_read_pkt(c_, &path, &pi, d.data(), d.size(), NowNs()) == 0;
  }

  // Opens a bidirectional stream whose (filler) data Next sends, so that
  // 1-RTT packets are full and Rewrite has room.
  bool OpenStream() { return ngtcp2_conn_open_bidi_stream(c_, &stream_, nullptr) == 0; }
  void SetRewrite(Rewrite r) { rewrite_ = std::move(r); }
  bool Handshaken() const { return done_; }
  ngtcp2_conn* Raw() const { return c_; }

 private:
  RawClient() = default;

  static int encrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* ctx,
                     const uint8_t* plaintext, size_t len, const uint8_t* nonce, size_t nonceLen, const uint8_t* aad,
                     size_t aadLen) {
    RawClient* self = tWriting;
    // A short header (1-RTT) has the top bit clear.
    if (self != nullptr && self->rewrite_ && aadLen > 0 && (aad[0] & 0x80) == 0 && len >= 64) {
      std::vector<uint8_t> payload(len, 0);  // PADDING after what the rewrite puts
      if (self->rewrite_(payload.data(), len) > 0) {
        return ngtcp2_crypto_encrypt_cb(dest, aead, ctx, payload.data(), len, nonce, nonceLen, aad, aadLen);
      }
    }
    return ngtcp2_crypto_encrypt_cb(dest, aead, ctx, plaintext, len, nonce, nonceLen, aad, aadLen);
  }

  static inline thread_local RawClient* tWriting = nullptr;

  ngtcp2_conn* c_ = nullptr;
  tls::Session tls_;
  ngtcp2_crypto_conn_ref ref_{};
  SockAddr local_, remote_;
  int64_t stream_ = -1;
  bool done_ = false;
  Rewrite rewrite_;
};

}  // namespace quic::testing
