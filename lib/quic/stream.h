// A bidirectional QUIC stream as coroutines see it: Read and Write that wait
// on flow control, the end of each direction (FIN, reset, STOP_SENDING),
// deadlines, and the bytes the peer acknowledged.
//
// A Stream is a move-only handle; its connection keeps the stream's state
// until ngtcp2 is done with it (sent data stays until acknowledged). Every
// call is made on the connection's event loop, and at most one coroutine
// reads and one writes at a time. Dropping a handle whose directions are
// still open resets the send side and stops the receive side with code 0.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "base/result.h"

namespace quic {

class Connection;
namespace detail {
struct StreamState;
}

class Stream {
 public:
  using Clock = std::chrono::steady_clock;

  Stream() = default;
  Stream(std::shared_ptr<Connection> conn, std::shared_ptr<detail::StreamState> st);
  Stream(Stream&& other) noexcept = default;
  Stream& operator=(Stream&& other) noexcept;
  ~Stream();

  explicit operator bool() const { return st_ != nullptr; }
  int64_t ID() const;
  Connection& Conn() const { return *conn_; }
  const std::shared_ptr<Connection>& ConnPtr() const { return conn_; }

  // Reads what arrived into buf, waiting for at least one byte: the count,
  // 0 at the end of the stream (FIN), or an error: the peer's reset
  // (StreamError), our StopSending, the read deadline
  // (base::ErrDeadlineExceeded), or the connection's end.
  boost::asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf);

  // Sends all of data, waiting until ngtcp2 has put every byte into packets
  // (flow control and congestion hold it back): no error, or why not all
  // of it went (the peer's STOP_SENDING, our Reset, the write deadline, the
  // connection's end). Write copies data into the stream's send buffer
  // (bounded by Config::SendBuffer) where it stays until acknowledged;
  // WriteStable sends straight from data, which must stay valid and
  // unchanged until the peer acknowledged it or the stream or connection
  // ended: for long-lived buffers such as the shared payload.
  boost::asio::awaitable<base::Error> Write(std::span<const char> data);
  boost::asio::awaitable<base::Error> WriteStable(std::span<const char> data);

  // Ends the send direction (FIN after what was written).
  void CloseWrite();
  // Abandons the send direction: RESET_STREAM with code; unsent data is
  // dropped.
  void Reset(uint64_t code);
  // Abandons the receive direction: STOP_SENDING with code.
  void StopSending(uint64_t code);
  // Waits until the peer acknowledged every byte written so far; an error
  // when the stream or the connection ended first, or at the write deadline.
  boost::asio::awaitable<base::Error> WaitAcked();

  // Deadlines of Read, and of Write and WaitAcked; Clock::time_point::max()
  // for none. They may be moved at any time, also while a call waits.
  void SetReadDeadline(Clock::time_point t);
  void SetWriteDeadline(Clock::time_point t);
  void SetDeadline(Clock::time_point t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
  }

  // Bytes handed to Read, put into packets, and acknowledged by the peer
  // (the truthful figure of an upload).
  uint64_t BytesRead() const;
  uint64_t BytesSent() const;
  uint64_t BytesAcked() const;

 private:
  boost::asio::awaitable<base::Error> write(std::span<const char> data, bool copy);
  void abandon();

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<detail::StreamState> st_;
};

}  // namespace quic
