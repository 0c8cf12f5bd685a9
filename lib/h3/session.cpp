/*
 * Runs HTTP/3 on a QUIC connection by keeping an nghttp3 connection between ngtcp2 and the
 * coroutines that read and write streams. Received bytes enter at RecvStreamData, go through
 * nghttp3 and come back through Callbacks into a stream's buffer, where Receive picks them up.
 * Body bytes to send are put into out_ by Send, pulled by nghttp3 through readData, offered to
 * QUIC by NextStreamData and accounted for by WroteStreamData. What QUIC took of an offer is told
 * to nghttp3 late, by settle(), which therefore runs before nghttp3 is told of other QUIC events.
 * Once failing_ or dead_ is set, those events no longer reach nghttp3.
 */
#include "h3/session.h"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstring>
#include <stdexcept>

#include "h3/errors.h"
#include "iobuffer/iobuffer.h"
#include "quic/errors.h"

namespace asio = boost::asio;

namespace h3 {

namespace {

// The view points into nghttp3's reference-counted buffer without taking a reference, so a hook
// that keeps a name or value past its callback has to copy it.
std::string_view view(nghttp3_rcbuf* b) {
  nghttp3_vec v = nghttp3_rcbuf_get_buf(b);
  return {reinterpret_cast<const char*>(v.base), v.len};
}

// Bytes of the process-wide payload stay valid and unchanged for as long as
// the process runs: they are sent from where they are.
bool stable(std::span<const char> data) {
  auto p = iobuffer::Payload();
  if (p.data() == nullptr) return false;
  const char* b = reinterpret_cast<const char*>(p.data());
  // Both ends must lie inside the payload: a range that only starts in it counts as ordinary
  // memory and is copied by Send.
  return data.data() >= b && data.data() + data.size() <= b + p.size();
}

}  // namespace

// nghttp3's callbacks, with the session as connection user data and our
// stream (when it is attached) as stream user data.
struct Callbacks {
  static Session& self(void* p) { return *static_cast<Session*>(p); }
  static Stream* stream(void* p) { return static_cast<Stream*>(p); }

  // nghttp3 reports newly acknowledged body bytes, while Release is given the running total:
  // acknowledgements of 1000 and then 500 bytes call Release(1000) and Release(1500). The wake is
  // for a Send that waits for its copied bytes to fall below kSendBuffer.
  static int ackedStreamData(nghttp3_conn*, int64_t, uint64_t n, void*, void* su) {
    Stream* st = stream(su);
    if (st == nullptr) return 0;
    st->acked_ += n;
    if (st->out_.Release(st->acked_)) st->wake.Notify();
    return 0;
  }

  static int recvData(nghttp3_conn*, int64_t id, const uint8_t* data, size_t n, void* u, void* su) {
    Stream* st = stream(su);
    if (st == nullptr || st->readErr) {
      // Nobody reads it: the credit goes back at once.
      self(u).consume(id, n);
      return 0;
    }
    // Body bytes are not part of what nghttp3_conn_read_stream returns, so no credit is given for
    // them here. Receive gives it as they are read, which lets a slow reader hold back the sender.
    st->in.Put(reinterpret_cast<const char*>(data), n);
    st->wake.Notify();
    return 0;
  }

  // Bytes nghttp3 had to hold back while a stream waited for QPACK table updates were not counted
  // as consumed on arrival; their credit is returned once they are processed.
  static int deferredConsume(nghttp3_conn*, int64_t id, size_t n, void* u, void*) {
    self(u).consume(id, n);
    return 0;
  }

  static int beginHeaders(nghttp3_conn*, int64_t id, void* u, void* su) {
    // The count restarts with each field section, so the bound applies to one section and not to
    // the sum over the stream.
    if (Stream* st = stream(su)) st->headDecoded = 0;
    self(u).OnBeginHeaders(id, stream(su));
    return 0;
  }

  // Counts a decoded field of the stream's section: false past the bound.
  static bool count(Session& s, Stream* st, nghttp3_rcbuf* name, nghttp3_rcbuf* value) {
    if (s.decodeLimit_ == 0) return true;
    if (st == nullptr) {
      // A section nobody takes (the stream was not attached): not decoded.
      s.decodeOverflow_ = true;
      return false;
    }
    // A field costs its name, its value and 32 bytes of overhead: ":method" with "GET" counts 7 +
    // 3 + 32 = 42. A total exactly at the limit still passes.
    st->headDecoded += nghttp3_rcbuf_get_buf(name).len + nghttp3_rcbuf_get_buf(value).len + 32;
    if (st->headDecoded <= s.decodeLimit_) return true;
    // The callback failure that follows looks like any other to nghttp3; this flag lets
    // RecvStreamData tell it apart and close with kExcessiveLoad.
    s.decodeOverflow_ = true;
    return false;
  }

  static int recvHeader(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                        void* u, void* su) {
    Stream* st = stream(su);
    if (!count(self(u), st, name, value)) return NGHTTP3_ERR_CALLBACK_FAILURE;
    if (st) self(u).OnHeader(*st, view(name), view(value));
    return 0;
  }

  static int beginTrailers(nghttp3_conn*, int64_t, void*, void* su) {
    if (Stream* st = stream(su)) st->headDecoded = 0;
    return 0;
  }

  static int recvTrailer(nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t,
                         void* u, void* su) {
    // Trailers are counted against the same bound but handed to no hook: their content is dropped.
    return count(self(u), stream(su), name, value) ? 0 : NGHTTP3_ERR_CALLBACK_FAILURE;
  }

  static int endHeaders(nghttp3_conn*, int64_t, int fin, void* u, void* su) {
    Stream* st = stream(su);
    if (st == nullptr || st->headDone) return 0;
    // Besides keeping OnEndHeaders from running again, this ends the count of raw header bytes in
    // RecvStreamData.
    st->headDone = true;
    self(u).OnEndHeaders(*st, fin != 0);
    return 0;
  }

  static int endStream(nghttp3_conn*, int64_t, void* u, void* su) {
    Stream* st = stream(su);
    if (st == nullptr) return 0;
    // Set before the hook and the wake, so that a resumed Receive finds the end and returns 0
    // instead of waiting again.
    st->inEnd = true;
    self(u).OnEndStream(*st);
    st->wake.Notify();
    return 0;
  }

  // nghttp3 gives up a direction of a stream (a malformed message, a
  // request beyond GOAWAY): QUIC tells the peer.
  static int stopSending(nghttp3_conn*, int64_t id, uint64_t code, void* u, void* su) {
    ngtcp2_conn_shutdown_stream_read(self(u).conn_.Raw(), id, code);
    // The first outcome stands: a body that already ended, or failed with an earlier error, is not
    // given a new one.
    if (Stream* st = stream(su); st && !st->readErr && !st->inEnd) {
      st->readErr = quic::NewStreamError(id, quic::StreamError::Stopped, code);
      st->wake.Notify();
    }
    return 0;
  }

  static int resetStream(nghttp3_conn*, int64_t id, uint64_t code, void* u, void* su) {
    ngtcp2_conn_shutdown_stream_write(self(u).conn_.Raw(), id, code);
    if (Stream* st = stream(su); st && !st->writeErr) {
      st->writeErr = quic::NewStreamError(id, quic::StreamError::Reset, code);
      st->wake.Notify();
    }
    return 0;
  }

  static int shutdown(nghttp3_conn*, int64_t, void* u) {
    self(u).OnGoaway();
    return 0;
  }

  static nghttp3_ssize readData(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* flags,
                                void*, void* su) {
    Stream* st = stream(su);
    if (st == nullptr) return NGHTTP3_ERR_CALLBACK_FAILURE;
    std::size_t n = st->out_.Fill(vec, veccnt);
    // The cursor moves past what is handed out, so the next call continues behind it. The bytes
    // themselves stay in out_ until they are acknowledged, as QUIC may have to send them again.
    for (std::size_t i = 0; i < n; i++) st->out_.Advance(vec[i].len);
    // EOF needs the cursor at the very end: if the held pieces did not fit into veccnt vectors,
    // the flag waits for a later call. With nothing left to send, the result is 0 vectors with
    // EOF, which ends the stream without more data.
    if (st->outEOF_ && st->out_.Cursor() == st->out_.End()) {
      *flags |= NGHTTP3_DATA_FLAG_EOF;
      st->providing = false;
    } else if (n == 0) {
      // nghttp3 now leaves this stream alone until nghttp3_conn_resume_stream, which Send calls
      // after adding bytes and EndBody after setting outEOF_.
      return NGHTTP3_ERR_WOULDBLOCK;
    }
    return static_cast<nghttp3_ssize>(n);
  }
};

// headLimit_ bounds the raw bytes a stream may deliver before its header section is complete: a
// maxFieldSection of 65536 gives 2 * 65536 + 16384 = 147456.
Session::Session(quic::Connection& conn, bool server, uint64_t maxFieldSection)
    : conn_(conn), server_(server), headLimit_(2 * maxFieldSection + 16 * 1024) {
  ngtcp2_conn* c = conn_.Raw();
  // HTTP/3 needs three unidirectional streams of our own here: control, QPACK encoder and QPACK
  // decoder.
  if (ngtcp2_conn_get_max_local_streams_uni(c) < 3) {
    throw std::runtime_error("http3: the peer allows fewer than 3 unidirectional streams");
  }
  nghttp3_callbacks cb{
      .acked_stream_data = Callbacks::ackedStreamData,
      .stream_close = nullptr,  // streams end with QUIC's close (StreamClose)
      .recv_data = Callbacks::recvData,
      .deferred_consume = Callbacks::deferredConsume,
      .begin_headers = Callbacks::beginHeaders,
      .recv_header = Callbacks::recvHeader,
      .end_headers = Callbacks::endHeaders,
      .begin_trailers = Callbacks::beginTrailers,
      .recv_trailer = Callbacks::recvTrailer,
      .end_trailers = nullptr,
      .stop_sending = Callbacks::stopSending,
      .end_stream = Callbacks::endStream,
      .reset_stream = Callbacks::resetStream,
      .shutdown = Callbacks::shutdown,
  };
  nghttp3_settings settings;
  nghttp3_settings_default(&settings);
  settings.max_field_section_size = maxFieldSection;
  settings.qpack_max_dtable_capacity = 4096;
  settings.qpack_blocked_streams = 100;
  int rv = server ? nghttp3_conn_server_new(&h3_, &cb, &settings, nghttp3_mem_default(), this)
                  : nghttp3_conn_client_new(&h3_, &cb, &settings, nghttp3_mem_default(), this);
  if (rv != 0) throw std::runtime_error(std::string("http3: ") + nghttp3_strerror(rv));
  if (server) {
    // nghttp3 takes this limit as a cumulative count of streams, not as the number open at once.
    // Starting at 100, the first request stream that closes raises it to 101 in StreamClose.
    maxClientBidi_ = ngtcp2_conn_get_local_transport_params(c)->initial_max_streams_bidi;
    nghttp3_conn_set_max_client_streams_bidi(h3_, maxClientBidi_);
  }
  int64_t control, qenc, qdec;
  rv = ngtcp2_conn_open_uni_stream(c, &control, nullptr);
  if (rv == 0) rv = ngtcp2_conn_open_uni_stream(c, &qenc, nullptr);
  if (rv == 0) rv = ngtcp2_conn_open_uni_stream(c, &qdec, nullptr);
  if (rv != 0) {
    // The destructor does not run when the constructor throws, so h3_ has to be freed by hand on
    // each failure after its creation.
    nghttp3_conn_del(h3_);
    throw std::runtime_error(std::string("http3: open stream: ") + ngtcp2_strerror(rv));
  }
  rv = nghttp3_conn_bind_control_stream(h3_, control);
  if (rv == 0) rv = nghttp3_conn_bind_qpack_streams(h3_, qenc, qdec);
  if (rv != 0) {
    nghttp3_conn_del(h3_);
    throw std::runtime_error(std::string("http3: ") + nghttp3_strerror(rv));
  }
}

Session::~Session() { nghttp3_conn_del(h3_); }

const nghttp3_data_reader* Session::DataReader() {
  static const nghttp3_data_reader reader{Callbacks::readData};
  return &reader;
}

// st->id must be set before this. streams_ owns the stream while nghttp3 gets a bare pointer, so
// the entry has to stay until StreamClose has closed the stream in nghttp3. Until a stream is
// attached, callbacks see a null stream.
void Session::Attach(const std::shared_ptr<Stream>& st) {
  foundID_ = -1;
  streams_[st->id] = st;
  nghttp3_conn_set_stream_user_data(h3_, st->id, st.get());
}

Stream* Session::Find(int64_t id) const {
  // A cache of one entry for runs of events on the same stream. It holds a bare pointer, so
  // whatever changes streams_ must reset foundID_, as Attach and StreamClose do. Misses are not
  // cached.
  if (id == foundID_) return found_;
  auto it = streams_.find(id);
  if (it == streams_.end()) return nullptr;
  foundID_ = id;
  found_ = it->second.get();
  return found_;
}

void Session::consume(int64_t id, std::size_t n) { conn_.ExtendWindow(id, n); }

void Session::fail(uint64_t code, std::string reason) {
  if (failing_ || dead_) return;
  failing_ = true;
  // The close is posted instead of made here, because callers are still in the middle of handling
  // a QUIC event. The task holds only a weak pointer and its own copy of the reason, so it does
  // nothing if the connection is gone by then. Only the first failure is reported.
  asio::post(Executor(), [w = conn_.weak_from_this(), code, reason = std::move(reason)] {
    if (auto c = w.lock(); c && !c->Ended()) c->CloseWithError(code, reason);
  });
}

void Session::wakeAll() {
  for (auto& [id, st] : streams_) st->wake.Notify();
}

// ---------------------------------------------------------------------------
// Stream data

asio::awaitable<base::Error> Session::Send(Stream& st, std::span<const char> data) {
  auto keep = ConnPtr();
  auto failure = [&]() -> base::Error {
    if (st.writeErr) return st.writeErr;
    if (dead_) return connErr_;
    return base::Error();
  };
  const bool noCopy = stable(data);
  while (!data.empty()) {
    if (auto err = failure()) co_return err;
    std::size_t k = data.size();
    if (noCopy) {
      // Borrowing takes the whole rest at once, so this loop runs a single time for such data and
      // the kSendBuffer limit does not apply.
      st.out_.Borrow(data);
    } else {
      if (st.out_.Copied() >= kSendBuffer) {
        co_await st.wake.Wait();
        continue;
      }
      // Only the free part of the buffer is filled: with 80 bytes copied of a limit of 100, the
      // next round takes at most 20.
      k = std::min(k, kSendBuffer - st.out_.Copied());
      st.out_.Copy(data.first(k));
    }
    data = data.subspan(k);
    nghttp3_conn_resume_stream(h3_, st.id);
    Kick();
  }
  // The wake is shared with other events of the stream, so the condition is tested again after
  // each one. Errors count only while bytes are outstanding; if all were taken, the send
  // succeeded.
  while (st.taken_ < st.out_.End()) {
    if (auto err = failure()) co_return err;
    co_await st.wake.Wait();
  }
  co_return base::Error();
}

void Session::EndBody(Stream& st) {
  // Set even when the return below is taken, so that a later readData still sees the end. Where a
  // provider is attached, the resume makes nghttp3 ask again although no bytes were added.
  st.outEOF_ = true;
  if (dead_ || st.closed || !st.providing) return;
  nghttp3_conn_resume_stream(h3_, st.id);
  Kick();
}

asio::awaitable<base::Result<std::size_t>> Session::Receive(Stream& st, std::span<char> buf) {
  auto keep = ConnPtr();
  for (;;) {
    // Held bytes come before the end and before errors, so data that arrived ahead of a reset or a
    // connection loss can still be read.
    if (std::size_t n = st.in.Take(buf)) {
      consume(st.id, n);
      Kick();
      co_return n;
    }
    if (st.inEnd) co_return std::size_t{0};
    if (st.readErr) co_return st.readErr;
    if (dead_) co_return connErr_;
    std::size_t n = 0;
    {
      // Arrivals go straight into buf while we wait.
      mux::RecvBuffer::Wait waiting(st.in, buf);
      // The inner scope withdraws buf from the stream's buffer before the caller gets it back. A
      // wake that brought no bytes goes round again to look for an end or an error.
      co_await st.wake.Wait();
      n = waiting.Taken();
    }
    if (n > 0) {
      consume(st.id, n);
      Kick();
      co_return n;
    }
  }
}

void Session::Cancel(Stream& st, uint64_t code, base::Error err) {
  end(st, code, std::move(err));
  Release(st);
}

// Fails both directions but keeps received bytes readable; Cancel adds the Release that drops
// them. An error already set is kept, and both ngtcp2 and nghttp3 are told, since each has its own
// state for the stream.
void Session::end(Stream& st, uint64_t code, base::Error err) {
  if (!st.readErr && !st.inEnd) st.readErr = err;
  if (!st.writeErr) st.writeErr = err;
  if (!dead_ && !st.closed) {
    ngtcp2_conn_shutdown_stream(conn_.Raw(), st.id, code);
    nghttp3_conn_shutdown_stream_read(h3_, st.id);
    nghttp3_conn_shutdown_stream_write(h3_, st.id);
    Kick();
  }
  st.wake.Notify();
}

// Gives up only the receiving side, so a response can still be sent. Held bytes are dropped even
// if the body had already ended.
void Session::StopReading(Stream& st, uint64_t code) {
  if (!dead_ && !st.closed && !st.inEnd && !st.readErr) {
    st.readErr = quic::NewStreamError(st.id, quic::StreamError::Stopped, code);
    ngtcp2_conn_shutdown_stream_read(conn_.Raw(), st.id, code);
    nghttp3_conn_shutdown_stream_read(h3_, st.id);
  }
  Release(st);
  Kick();
}

void Session::Release(Stream& st) {
  // Only the connection's window is given back, as nothing more will be read from this stream.
  // Without this, each body dropped unread would shrink the window shared by the other streams for
  // good.
  if (std::size_t left = st.in.Drop(); left > 0 && !dead_) ngtcp2_conn_extend_max_offset(conn_.Raw(), left);
}

void Session::Close(uint64_t code, std::string_view reason) {
  if (dead_ || conn_.Ended()) return;
  conn_.Close(code, reason);
}

// ---------------------------------------------------------------------------
// quic::Application

bool Session::isCritical(int64_t id) const {
  return std::find(critical_.begin(), critical_.end(), id) != critical_.end();
}

int Session::RecvStreamData(int64_t id, std::span<const uint8_t> data, bool fin) {
  settle();
  if (dead_ || failing_) return 0;
  // Empty data is passed over, so that the first-sight entry in uniSeen_ is not used up before the
  // type byte is there. Types 0x00, 0x02 and 0x03 are the control, QPACK encoder and QPACK decoder
  // streams, which must stay open as long as the connection.
  if (!ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_.Raw(), id) && !data.empty() &&
      uniSeen_.insert(id).second) {
    // The first byte of the peer's stream is its type (one-byte varints).
    if ((data[0] == 0x00 || data[0] == 0x02 || data[0] == 0x03) && critical_.size() < 3) critical_.push_back(id);
  }
  if (fin && isCritical(id)) {
    fail(kClosedCriticalStream, "critical stream closed");
    return 0;
  }
  nghttp3_ssize rv = nghttp3_conn_read_stream(h3_, id, data.data(), data.size(), fin ? 1 : 0);
  // Looked up after the read, because the hooks that ran inside it may have attached the stream.
  Stream* st = Find(id);
  if (rv == NGHTTP3_ERR_MALFORMED_HTTP_MESSAGING && st != nullptr) {
    // A body longer or shorter than its Content-Length: this stream ends,
    // the connection goes on, and what arrived before stays readable.
    end(*st, kMessageError, fin ? base::ErrEOF : NewError(kMessageError, true, "malformed message"));
    consume(id, data.size());
    return 0;
  }
  if (rv < 0 && decodeOverflow_) {
    fail(kExcessiveLoad, "header section too large");
    return 0;
  }
  if (rv < 0) {
    fail(nghttp3_err_infer_quic_app_error_code(static_cast<int>(rv)), nghttp3_strerror(static_cast<int>(rv)));
    return 0;
  }
  // rv covers framing and header bytes without DATA payload. For 1200 bytes that hold one DATA
  // frame with 1197 bytes of body, rv is 3 and the other 1197 are credited when they are read.
  consume(id, static_cast<std::size_t>(rv));
  if (st != nullptr && !st->headDone && !st->closed && !st->readErr) {
    // A header section far beyond what we take ends its stream before it
    // costs more memory.
    st->headBytes += data.size();
    if (st->headBytes > headLimit_) {
      Cancel(*st, kExcessiveLoad, NewError(kExcessiveLoad, false, "header section too large"));
    }
  }
  return 0;
}

// n counts stream bytes including HTTP/3 framing; nghttp3 works out the body's share and reports
// it to ackedStreamData.
int Session::AckedStreamData(int64_t id, uint64_t n) {
  settle();
  if (dead_ || failing_) return 0;
  if (int rv = nghttp3_conn_add_ack_offset(h3_, id, n); rv != 0)
    fail(nghttp3_err_infer_quic_app_error_code(rv), nghttp3_strerror(rv));
  return 0;
}

int Session::StreamClose(int64_t id, std::optional<uint64_t> code) {
  settle();
  uniSeen_.erase(id);
  if (!dead_ && !failing_) {
    int rv = nghttp3_conn_close_stream(h3_, id, code.value_or(kNoError));
    // QUIC also closes streams that nghttp3 does not know, which is no error.
    if (rv != 0 && rv != NGHTTP3_ERR_STREAM_NOT_FOUND)
      fail(nghttp3_err_infer_quic_app_error_code(rv), nghttp3_strerror(rv));
  }
  if (server_ && ngtcp2_is_bidi_stream(id) && !ngtcp2_conn_is_local_stream(conn_.Raw(), id)) {
    // QUIC lets the client open another in its place.
    nghttp3_conn_set_max_client_streams_bidi(h3_, ++maxClientBidi_);
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  // This reference keeps the stream alive through the hook and the wake below, after the map has
  // let go of it.
  auto st = it->second;
  streams_.erase(it);
  foundID_ = -1;
  st->closed = true;
  if (!st->inEnd && !st->readErr)
    st->readErr = quic::NewStreamError(id, quic::StreamError::ResetByPeer, code.value_or(0));
  // Has to be tested before out_ is cleared, as it compares against the end of the held bytes. A
  // body that was fully taken leaves no write error.
  if (st->taken_ < st->out_.End() && !st->writeErr) {
    st->writeErr = quic::NewStreamError(id, quic::StreamError::StoppedByPeer, code.value_or(0));
  }
  // QUIC no longer refers to what was sent.
  st->out_.Clear();
  OnStreamClose(*st);
  st->wake.Notify();
  return 0;
}

int Session::StreamReset(int64_t id, uint64_t code) {
  settle();
  if (isCritical(id)) {
    fail(kClosedCriticalStream, "critical stream reset");
    return 0;
  }
  if (!dead_ && !failing_) nghttp3_conn_shutdown_stream_read(h3_, id);
  if (Stream* st = Find(id); st && !st->readErr && !st->inEnd) {
    st->readErr = quic::NewStreamError(id, quic::StreamError::ResetByPeer, code);
    st->wake.Notify();
  }
  return 0;
}

void Session::StreamStopSending(int64_t id, uint64_t code) {
  settle();
  if (!dead_ && !failing_) nghttp3_conn_shutdown_stream_write(h3_, id);
  if (Stream* st = Find(id); st && !st->writeErr) {
    st->writeErr = quic::NewStreamError(id, quic::StreamError::StoppedByPeer, code);
    st->wake.Notify();
  }
}

int Session::ExtendMaxStreamData(int64_t id) {
  settle();
  if (dead_ || failing_) return 0;
  if (int rv = nghttp3_conn_unblock_stream(h3_, id); rv != 0)
    fail(nghttp3_err_infer_quic_app_error_code(rv), nghttp3_strerror(rv));
  return 0;
}

// One answer from nghttp3 serves several packets: the vectors are kept in offer_ and
// WroteStreamData trims them, so nghttp3 is asked again only when they are used up, the budget is
// spent, vec is too small for the rest or settle() dropped them. An id of -1 means there is
// nothing to send.
long Session::NextStreamData(int64_t* id, bool* fin, std::span<ngtcp2_vec> vec) {
  *id = -1;
  *fin = false;
  if (dead_ || failing_) return 0;
  Offer& o = offer_;
  if (o.first < o.count && o.budget > 0 && vec.size() >= o.count - o.first) {
    // The rest of the offer: the FIN goes with its last vector as before.
    std::size_t n = o.count - o.first;
    for (std::size_t i = 0; i < n; i++) {
      vec[i].base = o.vecs[o.first + i].base;
      vec[i].len = o.vecs[o.first + i].len;
    }
    *id = o.id;
    *fin = o.fin;
    return static_cast<long>(n);
  }
  // nghttp3 must learn what was taken before it is asked again, or it would offer the same bytes a
  // second time.
  settle();
  if (dead_ || failing_) return 0;
  int f = 0;
  int64_t sid = -1;
  nghttp3_ssize n = nghttp3_conn_writev_stream(h3_, &sid, &f, o.vecs.data(), std::min(vec.size(), o.vecs.size()));
  if (n < 0) {
    fail(nghttp3_err_infer_quic_app_error_code(static_cast<int>(n)), nghttp3_strerror(static_cast<int>(n)));
    return 0;
  }
  // A negative stream id means nothing to send, whereas a valid id with n = 0 is a stream that has
  // only its FIN left.
  if (sid < 0) return 0;
  o.id = sid;
  o.fin = f != 0;
  o.st = Find(sid);
  o.first = 0;
  o.count = static_cast<std::size_t>(n);
  o.budget = kOfferBudget;
  for (std::size_t i = 0; i < o.count; i++) {
    vec[i].base = o.vecs[i].base;
    vec[i].len = o.vecs[i].len;
  }
  *id = sid;
  *fin = o.fin;
  return static_cast<long>(n);
}

int Session::WroteStreamData(int64_t id, std::size_t n) {
  if (dead_ || failing_) return 0;
  Offer& o = offer_;
  if (id != o.id) {
    // Not from the offer (it was settled under the write): told at once.
    if (int rv = nghttp3_conn_add_write_offset(h3_, id, n); rv != 0)
      fail(nghttp3_err_infer_quic_app_error_code(rv), nghttp3_strerror(rv));
    return 0;
  }
  // Kept apart from taken because a write of 0 bytes also has to be reported: that is how nghttp3
  // learns that a lone FIN went out.
  o.wrote = true;
  o.taken += n;
  // Clamped, since the unsigned budget would wrap when a write exceeds what is left of it.
  o.budget -= std::min(o.budget, n);
  Stream* st = o.st;
  const bool waited = st != nullptr && st->taken_ < st->out_.End();
  // Of what QUIC took, the vectors that begin at the next body byte are
  // body; the others are HTTP/3 framing.
  while (o.first < o.count) {
    // With vectors of 3 framing, 1000 body and 500 body bytes and n = 1100, the first two are used
    // up and the third moves on by 97, leaving 403. taken_ grows by 1097, the 3 framing bytes
    // being recognised by their address.
    nghttp3_vec& v = o.vecs[o.first];
    std::size_t k = std::min(n, v.len);
    if (k > 0 && st != nullptr && st->taken_ < st->out_.End()) {
      auto [p, rest] = st->out_.At(st->taken_);
      if (p != nullptr && reinterpret_cast<const uint8_t*>(p) == v.base) st->taken_ += std::min(k, rest);
    }
    v.base += k;
    v.len -= k;
    n -= k;
    if (v.len > 0) break;
    o.first++;
  }
  // The writer waits until its bytes are all in packets.
  if (waited && st->taken_ == st->out_.End()) {
    st->wake.Notify();
    conn_.WriterWoken();
  }
  return 0;
}

// Copies the offer's result and clears it before calling nghttp3, so a second call finds nothing
// to report. The offer is dropped even on a dead or failing session.
void Session::settle() {
  Offer& o = offer_;
  const int64_t id = o.id;
  const std::size_t taken = o.taken;
  const bool wrote = o.wrote;
  o.id = -1;
  o.st = nullptr;
  o.first = o.count = 0;
  o.taken = 0;
  o.wrote = false;
  if (!wrote || dead_ || failing_) return;
  if (int rv = nghttp3_conn_add_write_offset(h3_, id, taken); rv != 0)
    fail(nghttp3_err_infer_quic_app_error_code(rv), nghttp3_strerror(rv));
}

// Dropping the offer makes NextStreamData turn to other streams; nghttp3 skips this one until
// ExtendMaxStreamData unblocks it.
void Session::StreamBlocked(int64_t id) {
  settle();
  if (!dead_ && !failing_) nghttp3_conn_block_stream(h3_, id);
}

void Session::StreamShutWrite(int64_t id) {
  settle();
  if (!dead_ && !failing_) nghttp3_conn_shutdown_stream_write(h3_, id);
}

void Session::ConnectionEnded(const base::Error& err) {
  settle();
  if (dead_) return;
  // dead_ and connErr_ are set before the hook and the wakes, because resumed Send and Receive
  // calls read them to return their error.
  dead_ = true;
  connErr_ = FromConnectionError(err);
  for (auto& [id, st] : streams_) st->connErr = connErr_;
  OnConnectionEnd();
  wakeAll();
}

}  // namespace h3
