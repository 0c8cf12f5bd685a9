/*
 * Connects coroutines to ngtcp2 through a StreamState shared with the connection. Outgoing bytes
 * enter st->out and raise endOff; sentOff follows as they go into packets, and ackedOff as the
 * peer confirms them and their buffer is released. Incoming bytes are taken from st->in, and their
 * credit is returned to the peer. Waiting calls sleep on readWake or writeWake and check the whole
 * state again after each wake, so whoever changes that state must notify.
 */
#include "quic/stream.h"

#include <algorithm>
#include <cstring>

#include "quic/connection.h"
#include "quic/endpoint.h"
#include "quic/errors.h"
#include "quic/stream_state.h"

namespace asio = boost::asio;

namespace quic {

// ---------------------------------------------------------------------------
// detail::StreamState

namespace detail {

// Only offers bytes; nothing is consumed until Sent is called. That lets the same bytes be offered
// again if they found no room in a packet.
std::size_t StreamState::FillVecs(ngtcp2_vec* vec, std::size_t n, bool* fin) const {
  std::size_t count = out.Fill(vec, n);
  // The FIN goes with the last bytes (or alone).
  *fin = finWanted && !finSent && out.Reaches(count);
  return count;
}

void StreamState::Sent(std::size_t n, bool withFin) {
  sentOff += n;
  out.Advance(n);
  // Keeps FillVecs from offering the FIN a second time.
  if (withFin) finSent = true;
}

void StreamState::Acked(uint64_t n) {
  ackedOff += n;
  // n is an increment but Release takes the total: with 1000 acknowledged, 500 more release up to
  // 1500.
  out.Release(ackedOff);
}

void StreamState::DropUnacked() { out.Clear(); }

}  // namespace detail

// ---------------------------------------------------------------------------
// Stream

Stream::Stream(std::shared_ptr<Connection> conn, std::shared_ptr<detail::StreamState> st)
    : conn_(std::move(conn)), st_(std::move(st)) {}

Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    // The stream held so far is ended before it is replaced. Without the self-check above, this
    // would end the very stream being assigned.
    abandon();
    conn_ = std::move(other.conn_);
    st_ = std::move(other.st_);
  }
  return *this;
}

Stream::~Stream() { abandon(); }

int64_t Stream::ID() const { return st_ ? st_->id : -1; }
uint64_t Stream::BytesRead() const { return st_ ? st_->bytesRead : 0; }
uint64_t Stream::BytesSent() const { return st_ ? st_->sentOff : 0; }
uint64_t Stream::BytesAcked() const { return st_ ? st_->ackedOff : 0; }

// Shared by the destructor and move assignment. A handle that is empty or was moved from has no
// st_, so nothing happens.
void Stream::abandon() {
  if (!st_) return;
  detail::StreamState& st = *st_;
  st.handleGone = true;
  if (!conn_->Ended()) {
    // Directions still open end here: the peer learns at once instead of
    // at the connection's end.
    if (!st.closed && !st.finWanted && !st.writeShut && !st.writeErr) {
      // Skipped after CloseWrite: finWanted leaves the written data and its FIN to go out without
      // the handle.
      ngtcp2_conn_shutdown_stream_write(conn_->Raw(), st.id, 0);
      st.writeShut = true;
    }
    if (!st.closed && !st.fin && !st.readShut && !st.readErr) {
      ngtcp2_conn_shutdown_stream_read(conn_->Raw(), st.id, 0);
      st.readShut = true;
    }
    // What arrived and will not be read gives its credit back, also when
    // QUIC closed the stream before its handle went.
    if (std::size_t left = st.in.Drop()) ngtcp2_conn_extend_max_offset(conn_->Raw(), left);
    conn_->Kick();
  }
  st_.reset();
  conn_.reset();
}

// Buffered bytes are returned before the FIN or an expired deadline is looked at, but a read error
// comes ahead of them.
asio::awaitable<base::Result<std::size_t>> Stream::Read(std::span<char> buf) {
  if (!st_) co_return base::NewError("quic: no stream");
  // Own references, because the handle may be moved or dropped while this coroutine waits.
  auto st = st_;
  auto conn = conn_;
  // Taken bytes give their credit back to the peer.
  auto took = [&](std::size_t n) {
    st->bytesRead += n;
    if (!st->closed && !conn->Ended()) {
      conn->ExtendWindow(st->id, n);
      conn->Kick();
    } else if (!conn->Ended()) {
      // A closed stream has no window of its own left to extend, but the connection's window still
      // needs the credit.
      ngtcp2_conn_extend_max_offset(conn->Raw(), n);
    }
  };
  for (;;) {
    if (st->readErr) co_return st->readErr;
    if (std::size_t n = st->in.Take(buf)) {
      took(n);
      co_return n;
    }
    // An empty buf also gives 0, without waiting, so that result alone does not prove the end of
    // the stream.
    if (st->fin || buf.empty()) co_return std::size_t{0};
    if (conn->Ended()) co_return conn->Err();
    if (Clock::now() >= st->readDeadline) {
      co_return base::Wrapf(base::ErrDeadlineExceeded, "quic: stream %lld read: %w", static_cast<long long>(st->id));
    }
    std::size_t n = 0;
    {
      // Arrivals go straight into buf while we wait.
      mux::RecvBuffer::Wait waiting(st->in, buf);
      co_await st->readWake.Wait(st->readDeadline);
      // Read before waiting goes out of scope. A count of 0 means a wake without data, and the
      // loop then finds the reason.
      n = waiting.Taken();
    }
    if (n > 0) {
      took(n);
      co_return n;
    }
  }
}

asio::awaitable<base::Error> Stream::Write(std::span<const char> data) { return write(data, true); }

asio::awaitable<base::Error> Stream::WriteStable(std::span<const char> data) { return write(data, false); }

asio::awaitable<base::Error> Stream::write(std::span<const char> data, bool copy) {
  if (!st_) co_return base::NewError("quic: no stream");
  auto st = st_;
  auto conn = conn_;
  // The configured bound is raised to at least 64 KiB.
  const std::size_t cap = std::max<std::size_t>(conn->ep_->Settings().SendBuffer, 64 * 1024);
  std::size_t off = 0;
  for (;;) {
    if (st->writeErr) co_return st->writeErr;
    if (st->writeShut) co_return base::Errorf("quic: stream %lld was reset", static_cast<long long>(st->id));
    if (st->finWanted) co_return base::Errorf("quic: stream %lld: write after CloseWrite", static_cast<long long>(st->id));
    if (conn->Ended()) co_return conn->Err();
    if (st->closed) co_return base::Errorf("quic: stream %lld is closed", static_cast<long long>(st->id));
    if (off < data.size()) {
      std::size_t n = data.size() - off;
      if (copy) {
        // With a cap of 65536 and 60000 bytes held, 5536 more are copied. The inner min makes the
        // room 0, not a huge unsigned number, when more than cap is held.
        n = std::min(n, cap - std::min(cap, st->out.Copied()));
        st->out.Copy(data.subspan(off, n));
      } else {
        // Borrowed bytes take no room in the send buffer, so all the rest goes in at once.
        st->out.Borrow(data.subspan(off, n));
      }
      if (n > 0) {
        st->endOff += n;
        off += n;
        conn->queueSend(st);
        conn->Kick();
        continue;
      }
    } else if (st->sentOff >= st->endOff) {
      co_return base::Error();
    }
    if (Clock::now() >= st->writeDeadline) {
      co_return base::Wrapf(base::ErrDeadlineExceeded, "quic: stream %lld write: %w", static_cast<long long>(st->id));
    }
    // A copy waiting for room in the send buffer needs the acknowledgements;
    // otherwise only the packet writer's progress matters.
    st->awaitingAcks = off < data.size();
    co_await st->writeWake.Wait(st->writeDeadline);
    st->awaitingAcks = false;
  }
}

void Stream::CloseWrite() {
  // A second call, or one after a reset, does nothing.
  if (!st_ || st_->finWanted || st_->writeShut) return;
  st_->finWanted = true;
  if (conn_->Ended()) return;
  // Queued even with no data left, so that a FIN on its own goes out.
  conn_->queueSend(st_);
  conn_->Kick();
}

void Stream::Reset(uint64_t code) {
  if (!st_ || st_->writeShut) return;
  st_->writeShut = true;
  // The first error is kept, and a Write or WaitAcked woken by the Notify below returns it.
  if (!st_->writeErr) st_->writeErr = NewStreamError(st_->id, StreamError::Reset, code);
  st_->writeWake.Notify();
  if (st_->closed || conn_->Ended()) return;
  ngtcp2_conn_shutdown_stream_write(conn_->Raw(), st_->id, code);
  conn_->Kick();
}

void Stream::StopSending(uint64_t code) {
  if (!st_ || st_->readShut) return;
  st_->readShut = true;
  if (!st_->readErr) st_->readErr = NewStreamError(st_->id, StreamError::Stopped, code);
  st_->readWake.Notify();
  if (st_->closed || conn_->Ended()) return;
  // Read now fails before it looks at the buffer, so the unread bytes are dropped and their credit
  // goes back to the connection.
  if (std::size_t left = st_->in.Drop()) ngtcp2_conn_extend_max_offset(conn_->Raw(), left);
  ngtcp2_conn_shutdown_stream_read(conn_->Raw(), st_->id, code);
  conn_->Kick();
}

asio::awaitable<base::Error> Stream::WaitAcked() {
  if (!st_) co_return base::NewError("quic: no stream");
  auto st = st_;
  auto conn = conn_;
  for (;;) {
    // Checked first, so complete acknowledgement wins over an error or a connection that ended
    // since. endOff is read on each pass, so bytes written during the wait count too.
    if (st->ackedOff >= st->endOff) co_return base::Error();
    if (st->writeErr) co_return st->writeErr;
    if (conn->Ended()) co_return conn->Err();
    if (st->closed) co_return base::Error();
    if (Clock::now() >= st->writeDeadline) {
      co_return base::Wrapf(base::ErrDeadlineExceeded, "quic: stream %lld: %w", static_cast<long long>(st->id));
    }
    st->awaitingAcks = true;
    co_await st->writeWake.Wait(st->writeDeadline);
    st->awaitingAcks = false;
  }
}

void Stream::SetReadDeadline(Clock::time_point t) {
  if (!st_) return;
  st_->readDeadline = t;
  // A waiting Read sleeps until the deadline it started with; the wake makes it loop and take up
  // the new one.
  st_->readWake.Notify();
}

void Stream::SetWriteDeadline(Clock::time_point t) {
  if (!st_) return;
  st_->writeDeadline = t;
  st_->writeWake.Notify();
}

}  // namespace quic
