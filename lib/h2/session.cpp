/*
 * Runs one HTTP/2 connection over a ByteStream, leaving framing and protocol state to nghttp2. A
 * read loop feeds received bytes to nghttp2, whose callbacks fill the streams' buffers and flags
 * and wake whoever waits on them. A write loop lets nghttp2 lay out a round of frames as pieces,
 * sends them with one gathered write and then credits each stream with what was written. Send and
 * Receive are the coroutine side: they change a stream's state, tell nghttp2 and wait for the
 * loops. Both loops and their callers share this state without a lock, so all of it must run on
 * the session's executor. However the connection ends, closeConnection records one error and hands
 * it to every stream.
 */
#include "h2/session.h"

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>

#include "base/log.h"
#include "base/text.h"

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace h2 {

namespace {

// One write round takes at most this much before it goes to the socket.
constexpr std::size_t kRoundBytes = 4 << 20;
// The read buffer starts small (an idle connection keeps only this) and
// grows once a read fills it.
constexpr std::size_t kReadSmall = 4 * 1024;
// Kept only while streams are open: readLoop goes back to kReadSmall once none is left.
constexpr std::size_t kReadLarge = 256 * 1024;

}  // namespace

// End of file must come out as ErrEOF: closeConnection compares with it to decide whether the
// peer's GOAWAY explains the end better.
base::Error ByteStream::Describe(const char*, const boost::system::error_code& ec) const {
  if (ec == asio::error::eof) return base::ErrEOF;
  return base::FromCode(ec);
}

// nghttp2's callbacks, with the session as user data.
struct Callbacks {
  static Session& self(void* p) { return *static_cast<Session*>(p); }

  // Copies a serialized frame into ctrl_. The piece holds an offset, not a pointer, because ctrl_
  // may move as it grows. The limit is tested before adding, so a round can pass kRoundBytes by
  // one frame; on WOULDBLOCK nghttp2 keeps the frame for the next round.
  static ssize_t send(nghttp2_session*, const uint8_t* data, size_t len, int, void* user) {
    Session& s = self(user);
    if (s.queued_ >= kRoundBytes) return NGHTTP2_ERR_WOULDBLOCK;
    s.pieces_.push_back({nullptr, s.ctrl_.size(), len, 0});
    s.ctrl_.append(reinterpret_cast<const char*>(data), len);
    s.queued_ += len;
    return static_cast<ssize_t>(len);
  }

  // Called for the DATA frames that readData marked NO_COPY. The 9-byte frame header is copied to
  // ctrl_, while the payload piece points straight into the sender's buffer and carries the
  // stream's id, by which writeLoop counts it as written. The header piece has stream 0 and is not
  // counted.
  static int sendData(nghttp2_session*, nghttp2_frame* frame, const uint8_t* framehd, size_t len,
                      nghttp2_data_source*, void* user) {
    Session& s = self(user);
    if (s.queued_ >= kRoundBytes) return NGHTTP2_ERR_WOULDBLOCK;
    Stream* st = s.Find(frame->hd.stream_id);
    if (st == nullptr) return NGHTTP2_ERR_CALLBACK_FAILURE;
    s.pieces_.push_back({nullptr, s.ctrl_.size(), 9, 0});
    s.ctrl_.append(reinterpret_cast<const char*>(framehd), 9);
    if (len > 0) {
      s.pieces_.push_back({st->out.data() + st->framed, 0, len, st->id});
      st->framed += len;
    }
    s.queued_ += 9 + len;
    return 0;
  }

  // Tells nghttp2 how much payload the next DATA frame takes, without copying it. Within st->out,
  // written <= framed <= offered holds. With 40000 bytes and a length of 16384, three calls offer
  // 16384, 16384 and 7232.
  static ssize_t readData(nghttp2_session*, int32_t id, uint8_t*, size_t length, uint32_t* flags,
                          nghttp2_data_source*, void* user) {
    Stream* st = self(user).Find(id);
    if (st == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t avail = st->out.size() - st->offered;
    if (avail == 0) {
      // Deferring takes the stream out of nghttp2's schedule until Send or EndBody resumes it. The
      // end is flagged only when nothing is left to offer, so it travels in an empty DATA frame of
      // its own.
      if (!st->outEOF) return NGHTTP2_ERR_DEFERRED;
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      st->providing = false;
      return 0;
    }
    std::size_t n = std::min(length, avail);
    st->offered += n;
    *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(n);
  }

  // Lets a frame be as large as the peer's frame limit and both windows allow, instead of
  // nghttp2's default cap of 16 KiB. With maxFrame 65536, a connection window of 50000 and a
  // stream window of 60000, the result is 50000.
  static ssize_t readLength(nghttp2_session*, uint8_t, int32_t, int32_t connWindow, int32_t streamWindow,
                            uint32_t maxFrame, void*) {
    return std::max<ssize_t>(1, std::min<ssize_t>({ssize_t(maxFrame), connWindow, streamWindow}));
  }

  // One counter serves the whole connection, because HTTP/2 does not let header blocks of
  // different streams interleave.
  static int beginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    self(user).blockBytes_ = 0;
    return self(user).OnBeginHeaders(frame);
  }

  static int header(nghttp2_session* ng, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                    const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Session& s = self(user);
    // Each field costs 32 bytes on top of its text, as HTTP/2 counts header list size: ":method"
    // with "GET" adds 7 + 3 + 32 = 42. A blockLimit_ of 0 means no limit.
    s.blockBytes_ += namelen + valuelen + 32;
    if (s.blockLimit_ != 0 && s.blockBytes_ > s.blockLimit_) {
      // Nothing more of this block is decoded: the connection ends.
      s.lastFault_ = base::Sprintf("header block on stream %d decodes to more than %zu bytes", frame->hd.stream_id,
                                   s.blockLimit_);
      nghttp2_session_terminate_session(ng, kEnhanceYourCalm);
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return s.OnHeader(frame, {reinterpret_cast<const char*>(name), namelen},
                      {reinterpret_cast<const char*>(value), valuelen});
  }

  static int frameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& s = self(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      const auto& g = frame->goaway;
      s.goaway_ = base::Sprintf("http2: %s sent GOAWAY and closed the connection; LastStreamID=%d, ErrCode=%s, debug=%s",
                                s.server_ ? "client" : "server", g.last_stream_id, ErrorCodeName(g.error_code).c_str(),
                                base::Quote(std::string_view(reinterpret_cast<const char*>(g.opaque_data),
                                                             g.opaque_data_len)).c_str());
    }
    // nghttp2 reports the frame before it closes the stream, so resetByPeer is already set when
    // streamClose wakes the waiters. OnFrameRecv comes last and sees the updated flags; its result
    // goes back to nghttp2.
    Stream* st = frame->hd.stream_id ? s.Find(frame->hd.stream_id) : nullptr;
    if (st != nullptr) {
      if (frame->hd.type == NGHTTP2_RST_STREAM) st->resetByPeer = true;
      if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
        st->inEnd = true;
        st->wake.Notify();
      }
    }
    return s.OnFrameRecv(frame);
  }

  static int frameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& s = self(user);
    // Our GOAWAY for a fault of the peer: the connection's error says what.
    if (frame->hd.type == NGHTTP2_GOAWAY && frame->goaway.error_code != kNoError && !s.connErr_) {
      s.connErr_ = base::Errorf("http2: connection error: %s: %s", ErrorCodeName(frame->goaway.error_code).c_str(),
                                s.lastFault_.empty() ? "protocol violation" : s.lastFault_.c_str());
    }
    s.OnFrameSend(frame);
    return 0;
  }

  // Only keeps a description for the connection's error; returning 0 leaves the reaction to
  // nghttp2. The table is indexed by frame type, 0 to 9.
  static int invalidFrame(nghttp2_session*, const nghttp2_frame* frame, int code, void* user) {
    static const char* const types[] = {"DATA",   "HEADERS", "PRIORITY", "RST_STREAM", "SETTINGS",
                                        "PUSH_PROMISE", "PING", "GOAWAY", "WINDOW_UPDATE", "CONTINUATION"};
    const char* type = frame->hd.type < std::size(types) ? types[frame->hd.type] : "unknown";
    self(user).lastFault_ = base::Sprintf("invalid %s frame on stream %d: %s", type, frame->hd.stream_id,
                                          nghttp2_strerror(code));
    return 0;
  }

  static int fault(nghttp2_session*, int, const char* msg, size_t len, void* user) {
    self(user).lastFault_.assign(msg, std::min<size_t>(len, 200));
    return 0;
  }

  static int dataChunk(nghttp2_session* ng, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    Stream* st = self(user).Find(id);
    if (st == nullptr || st->closed) {
      // Nobody reads it: the window is given back at once.
      nghttp2_session_consume(ng, id, len);
      return 0;
    }
    if (st->discard) {
      // Dropped: the other streams keep the connection's window.
      nghttp2_session_consume_connection(ng, len);
      return 0;
    }
    // No window is given back here: Receive does that once the bytes are taken, which is what
    // holds back a sender whose reader is slow.
    st->in.Put(reinterpret_cast<const char*>(data), len);
    st->wake.Notify();
    return 0;
  }

  static int streamClose(nghttp2_session* ng, int32_t id, uint32_t code, void* user) {
    Session& s = self(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    // The copied pointer keeps the stream alive until the function ends, even after its map entry
    // is erased.
    auto st = it->second;
    st->closed = true;
    st->closeCode = code;
    // What was received and will not be read no longer holds the window.
    if (std::size_t left = st->in.Pending()) {
      nghttp2_session_consume_connection(ng, left);
    }
    s.OnStreamClose(*st);
    st->wake.Notify();
    // A payload still queued for the socket keeps its stream until written.
    if (st->framed == st->written) s.streams_.erase(it);
    return 0;
  }
};

// nghttp2 keeps this as the callbacks' user data, so the session must stay at its address. The
// callback table and the options are copied into the nghttp2 session and can be freed at the end.
Session::Session(asio::any_io_executor ex, ByteStream& io, bool server)
    : ex_(std::move(ex)), io_(io), server_(server), writeWake_(ex_) {
  nghttp2_session_callbacks* cbs;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_send_callback(cbs, Callbacks::send);
  nghttp2_session_callbacks_set_send_data_callback(cbs, Callbacks::sendData);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, Callbacks::readLength);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::beginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::frameRecv);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::frameSend);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::dataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::streamClose);
  nghttp2_session_callbacks_set_error_callback2(cbs, Callbacks::fault);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(cbs, Callbacks::invalidFrame);

  nghttp2_option* opt;
  nghttp2_option_new(&opt);
  // Windows are given back as the reader takes the data, not on arrival:
  // a reader that stops stops its sender.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Streams opened and reset in a tight loop end the connection.
  nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
  // A SETTINGS frame with more than 32 entries, or more than 1000 acknowledgements waiting to be
  // sent, ends the connection.
  nghttp2_option_set_max_settings(opt, 32);
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  if (server) {
    nghttp2_session_server_new2(&s_, cbs, this, opt);
  } else {
    nghttp2_session_client_new2(&s_, cbs, this, opt);
  }
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);
}

Session::~Session() { nghttp2_session_del(s_); }

const void* Session::DataProvider() {
  // One provider serves all streams: its source pointer stays null because readData finds the
  // stream by id.
  static const nghttp2_data_provider provider{{.ptr = nullptr}, Callbacks::readData};
  return &provider;
}

Stream* Session::Find(int32_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second.get();
}

void Session::Attach(const std::shared_ptr<Stream>& st) { streams_[st->id] = st; }

// Takes in first the bytes the caller has already read from the connection. Completes when both
// loops have ended, and self keeps the session alive until then.
asio::awaitable<void> Session::Run(std::string first) {
  auto self = shared_from_this();
  co_await (readLoop(std::move(first)) && writeLoop());
}

bool Session::feed(const char* data, std::size_t n) {
  ssize_t rv = nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(data), n);
  if (rv < 0) {
    // A fatal fault of the peer (a bad preface, a flood): nghttp2 has
    // queued its GOAWAY; the write loop sends it and closes.
    connErr_ = base::Errorf("http2: %s", nghttp2_strerror(static_cast<int>(rv)));
    readDone_ = true;
    Kick();
    return false;
  }
  Kick();
  return true;
}

asio::awaitable<void> Session::readLoop(std::string first) {
  if (!first.empty() && !feed(first.data(), first.size())) co_return;
  std::vector<char> buf(kReadSmall);
  while (!dead_) {
    auto [ec, n] = co_await io_.ReadSome(buf);
    ioRound_++;
    // The connection may have been closed while the read was pending; its error is then already
    // recorded.
    if (ec || dead_) {
      if (!dead_) closeConnection(io_.Describe("read", ec));
      break;
    }
    if (!feed(buf.data(), n)) break;
    if (n == buf.size() && buf.size() < kReadLarge) buf.resize(kReadLarge);
    if (streams_.empty() && buf.size() > kReadSmall) {
      buf.resize(kReadSmall);
      buf.shrink_to_fit();
    }
  }
  // Lets writeLoop finish once its output is drained, instead of waiting for a wake that no read
  // would bring.
  readDone_ = true;
  Kick();
}

asio::awaitable<void> Session::writeLoop() {
  while (!dead_) {
    pieces_.clear();
    ctrl_.clear();
    queued_ = 0;
    int rv = nghttp2_session_send(s_);
    if (rv != 0) {
      closeConnection(base::Errorf("http2: %s", nghttp2_strerror(rv)));
      break;
    }
    if (pieces_.empty()) {
      // Reached only when nghttp2 had nothing to send, so a queued GOAWAY has been written before
      // the connection closes.
      bool done = !nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_);
      if (done || readDone_) {
        closeConnection(connErr_ ? connErr_ : base::ErrEOF);
        break;
      }
      co_await writeWake_.Wait();
      continue;
    }
    iov_.clear();
    // Addresses are taken only now, after nghttp2_session_send returned: ctrl_ no longer grows in
    // this round.
    for (const auto& p : pieces_) {
      iov_.emplace_back(p.ptr != nullptr ? p.ptr : ctrl_.data() + p.off, p.len);
    }
    writing_ = true;
    auto ec = co_await io_.WriteAll(iov_);
    writing_ = false;
    ioRound_++;
    for (const auto& p : pieces_) {
      if (p.stream == 0) continue;
      auto it = streams_.find(p.stream);
      if (it == streams_.end()) continue;
      Stream& st = *it->second;
      st.written += p.len;
      if (st.written == st.framed) {
        st.wake.Notify();
        // A stream that closed during the write stayed in the map for this count and can go now.
        if (st.closed) streams_.erase(it);
      }
    }
    if (ec) {
      closeConnection(io_.Describe("write", ec));
      break;
    }
    // clear() keeps the capacity, so the swap is what releases the memory after a large burst of
    // control frames.
    if (ctrl_.capacity() > 64 * 1024) std::string().swap(ctrl_);
  }
  // The writers still waiting learn that the connection is gone.
  for (auto& [id, st] : streams_) st->wake.Notify();
}

void Session::submitSettings(std::initializer_list<nghttp2_settings_entry> side) {
  std::vector<nghttp2_settings_entry> iv(side);
  iv.push_back({NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, uint32_t(kStreamWindow)});
  iv.push_back({NGHTTP2_SETTINGS_MAX_FRAME_SIZE, kMaxFrameSize});
  nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, iv.data(), iv.size());
  // SETTINGS only sets the windows of streams; stream 0 here stands for the connection, whose
  // window needs this separate call.
  nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
}

// Only the first call has an effect, and dead_ is set before anything else so that calls made from
// Close or OnConnectionEnd return at once. An earlier connErr_ wins, then the peer's GOAWAY if the
// connection merely reached its end, then err.
void Session::closeConnection(base::Error err) {
  if (dead_) return;
  dead_ = true;
  if (!connErr_) connErr_ = goaway_ && err == base::ErrEOF ? base::NewError(*goaway_) : std::move(err);
  io_.Close();
  OnConnectionEnd();
  for (auto& [id, st] : streams_) {
    st->connErr = connErr_;
    st->wake.Notify();
  }
  writeWake_.Notify();
}

// The data is not copied: it must stay valid until the coroutine completes. The stream has one set
// of counters, so a second Send on it must wait for the first.
asio::awaitable<base::Error> Session::Send(Stream& st, std::span<const char> data) {
  auto keep = shared_from_this();
  st.out = data;
  st.offered = st.framed = st.written = 0;
  if (!dead_ && !st.closed) {
    nghttp2_session_resume_data(s_, st.id);
    Kick();
  }
  for (;;) {
    if (st.written == st.out.size()) break;
    // A payload handed to the socket is in use until the write ends.
    bool inUse = st.framed > st.written && writing_;
    if (!inUse && (st.closed || dead_)) break;
    co_await st.wake.Wait();
  }
  bool complete = st.written == st.out.size();
  st.out = {};
  st.offered = st.framed = st.written = 0;
  if (complete) co_return base::Error();
  // The stream's own reset code is more precise than the connection's error, so it is tested
  // first.
  if (st.closed) co_return NewStreamError(st.id, st.closeCode, st.resetByPeer);
  co_return connErr_ ? connErr_ : base::ErrEOF;
}

void Session::EndBody(Stream& st) {
  // Set before nghttp2 resumes the stream, because readData defers again if it finds neither data
  // nor outEOF.
  st.outEOF = true;
  if (dead_ || st.closed) return;
  nghttp2_session_resume_data(s_, st.id);
  Kick();
}

// Returns at least one byte, 0 at the end of the body, or an error. Buffered bytes are tested
// before inEnd, closed and dead_, so data that arrived ahead of the end is still delivered.
asio::awaitable<base::Result<std::size_t>> Session::Receive(Stream& st, std::span<char> buf) {
  auto keep = shared_from_this();
  for (;;) {
    if (st.discard) co_return base::NewError("http2: request body discarded");
    if (std::size_t n = st.in.Take(buf)) {
      if (!dead_) {
        nghttp2_session_consume(s_, st.id, n);
        Kick();
      }
      co_return n;
    }
    if (st.inEnd) co_return std::size_t{0};
    if (st.closed) co_return NewStreamError(st.id, st.closeCode, st.resetByPeer);
    if (dead_) co_return connErr_ ? connErr_ : base::ErrEOF;
    std::size_t n = 0;
    {
      // Arrivals go straight into buf while we wait.
      mux::RecvBuffer::Wait waiting(st.in, buf);
      co_await st.wake.Wait();
      n = waiting.Taken();
    }
    // Nothing taken means the wake had another cause, such as an end or a reset; the next pass
    // finds out which.
    if (n > 0) {
      if (!dead_) {
        nghttp2_session_consume(s_, st.id, n);
        Kick();
      }
      co_return n;
    }
  }
}

void Session::DiscardBody(Stream& st) {
  if (st.discard) return;
  st.discard = true;
  // Only the connection's window is given back, so the sender of this body stalls once the
  // stream's window is used up. For a closed stream, streamClose has already returned what was
  // pending.
  if (std::size_t left = st.in.Drop(); left > 0 && !dead_ && !st.closed) {
    nghttp2_session_consume_connection(s_, left);
    Kick();
  }
  st.wake.Notify();
}

// Only queues the frame: nghttp2 calls streamClose when it has been sent, and waiters then get a
// StreamError with this code.
void Session::Reset(Stream& st, uint32_t code) {
  if (dead_ || st.closed) return;
  nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, code);
  Kick();
}

// Queues a GOAWAY; once it is written nghttp2 wants no more input or output and writeLoop closes
// the connection. With a code other than kNoError, frameSend also records a connection error.
void Session::Terminate(uint32_t code) {
  if (dead_) return;
  nghttp2_session_terminate_session(s_, code);
  Kick();
}

// Closes at once, without a GOAWAY or the output still queued, unlike Terminate.
void Session::Abort() { closeConnection(base::NewError("connection closed")); }

}  // namespace h2
