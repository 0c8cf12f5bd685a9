// The core of an HTTP/2 connection on nghttp2, shared by the server and the
// client: a byte stream under it, a read loop that feeds nghttp2 and a write
// loop that sends what nghttp2 frames, with DATA payloads taken straight
// from the writer's buffer (no copy) and every frame of one round in one
// gathered write. Everything of a session runs on one event loop.
#pragma once

#include <nghttp2/nghttp2.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "h2/errors.h"
#include "mux/recv_buffer.h"
#include "mux/waker.h"


namespace h2 {

// Frames we read may be this large (SETTINGS_MAX_FRAME_SIZE).
inline constexpr uint32_t kMaxFrameSize = 1 << 20;
// Receive windows: large enough that flow control never limits a transfer
// on a long fast path (500 Mbit/s over 200 ms keeps 12.5 MB in flight, and
// a sender probing for more wants a quarter above that), small enough to
// bound what one connection can buffer.
inline constexpr int32_t kStreamWindow = 32 << 20;
inline constexpr int32_t kConnectionWindow = 64 << 20;
// A stream's receive buffer keeps at most this much storage once read.
inline constexpr std::size_t kKeepReceived = 256 * 1024;

// The connection under a session: a byte stream (TCP, TLS).
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Some bytes into buf; an error (eof included) at the end.
  virtual boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> ReadSome(
      std::span<char> buf) = 0;
  // All of bufs, or an error.
  virtual boost::asio::awaitable<boost::system::error_code> WriteAll(
      std::span<const boost::asio::const_buffer> bufs) = 0;
  // Closes the connection: whatever waits on it fails.
  virtual void Close() = 0;
  // The error of a failed read or write ("read" or "write") as users see
  // it; the end of the stream is base::ErrEOF.
  virtual base::Error Describe(const char* op, const boost::system::error_code& ec) const;
};

// One stream's data in both directions, as the session moves it.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  explicit Stream(const boost::asio::any_io_executor& ex) : in(kKeepReceived), wake(ex) {}
  virtual ~Stream() = default;

  int32_t id = 0;

  // Received body bytes not yet read, and whether END_STREAM came.
  mux::RecvBuffer in;
  bool inEnd = false;
  // Nobody will read the body: what arrives is dropped (see DiscardBody).
  bool discard = false;

  // The body bytes being sent: out is the writer's own buffer, valid until
  // written reaches its size (the writer waits for that).
  std::span<const char> out;
  std::size_t offered = 0;  // given to nghttp2 for framing
  std::size_t framed = 0;   // framed and queued for the socket
  std::size_t written = 0;  // on the socket
  bool outEOF = false;      // the body ends after out
  bool providing = false;   // a data provider is attached

  // The end of the stream: closed by either side, with the code, the peer's
  // reset told apart.
  bool closed = false;
  uint32_t closeCode = 0;
  bool resetByPeer = false;
  base::Error connErr;  // the connection ended under it

  mux::Waker wake;  // the stream's coroutine waits here
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(boost::asio::any_io_executor ex, ByteStream& io, bool server);
  virtual ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const boost::asio::any_io_executor& Executor() const { return ex_; }
  nghttp2_session* Raw() const { return s_; }

  // Runs the read and the write loop until the connection ends; first is
  // what was read ahead of the session (the start of its frames).
  boost::asio::awaitable<void> Run(std::string first = {});

  // Sends data on the stream (at most once at a time per stream), waiting
  // until it is on the connection; an error when the stream or the
  // connection ended first.
  boost::asio::awaitable<base::Error> Send(Stream& st, std::span<const char> data);
  // Marks the end of the stream's body (END_STREAM after what was sent).
  void EndBody(Stream& st);
  // Reads received body bytes into buf: 0 at END_STREAM; an error when the
  // stream was reset or the connection ended.
  boost::asio::awaitable<base::Result<std::size_t>> Receive(Stream& st, std::span<char> buf);
  // Drops the stream's body, what is held and what still comes, for a
  // request whose answer began without reading it: the connection's window
  // is given back for it, the stream's is not, so its sender stops once the
  // stream window is used. Receive fails from then on.
  void DiscardBody(Stream& st);
  // Resets the stream with code (nothing when it ended already).
  void Reset(Stream& st, uint32_t code);
  // Ends the connection: GOAWAY with code, then the close once it is out.
  void Terminate(uint32_t code);
  // Closes the connection at once.
  void Abort();
  // Wakes the write loop: nghttp2 has something to send.
  void Kick() { writeWake_.Notify(); }

  bool Dead() const { return dead_; }
  // Counts the reads and writes done on the connection: two looks at it
  // with the same count saw no traffic of ours in between.
  uint64_t IORound() const { return ioRound_; }
  std::size_t OpenStreams() const { return streams_.size(); }
  Stream* Find(int32_t id) const;
  // Adds a stream to the session (the data provider finds it by its id).
  void Attach(const std::shared_ptr<Stream>& st);
  // The data provider of stream bodies, for submit calls (an
  // nghttp2_data_provider; the stream is found by its id).
  static const void* DataProvider();

 protected:
  // Hooks of each side, called from inside nghttp2.
  virtual int OnBeginHeaders(const nghttp2_frame* frame) = 0;
  virtual int OnHeader(const nghttp2_frame* frame, std::string_view name, std::string_view value) = 0;
  virtual int OnFrameRecv(const nghttp2_frame* frame) = 0;
  virtual void OnFrameSend(const nghttp2_frame*) {}
  virtual void OnStreamClose(Stream& st) = 0;
  // The connection ended: every stream is failed after this.
  virtual void OnConnectionEnd() {}

  // Bounds the decoded size of every header block the peer sends (fields
  // with HPACK's 32 bytes of overhead each; 0: no bound). A block of
  // one-byte references to a large table entry decodes a thousandfold:
  // past the bound decoding stops and the connection ends with
  // ENHANCE_YOUR_CALM, as the table cannot be kept in step without it.
  void limitHeaderBlocks(std::size_t bytes) { blockLimit_ = bytes; }

  // Sends our SETTINGS: the side's own entries, then the frame size and the
  // stream window every session reads with; opens the connection window.
  void submitSettings(std::initializer_list<nghttp2_settings_entry> side);
  void closeConnection(base::Error err);
  boost::asio::any_io_executor ex_;
  ByteStream& io_;
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  bool dead_ = false;
  bool server_;
  base::Error connErr_;
  // The peer's GOAWAY, told in the error of the streams that its close
  // ends.
  std::optional<std::string> goaway_;
  std::string lastFault_;  // nghttp2's words for the last fault it saw

 private:
  friend struct Callbacks;
  boost::asio::awaitable<void> readLoop(std::string first);
  boost::asio::awaitable<void> writeLoop();
  bool feed(const char* data, std::size_t n);

  // The frames of one write round: small frames are copied into ctrl_,
  // DATA payloads point into their stream's buffer.
  struct Piece {
    const char* ptr;  // null: ctrl_ from off
    std::size_t off, len;
    int32_t stream;   // DATA payloads: the stream whose bytes these are
  };
  std::vector<Piece> pieces_;
  std::string ctrl_;
  std::size_t queued_ = 0;
  std::vector<boost::asio::const_buffer> iov_;
  mux::Waker writeWake_;
  bool writing_ = false;
  bool readDone_ = false;
  uint64_t ioRound_ = 0;
  std::size_t blockLimit_ = 0;
  std::size_t blockBytes_ = 0;  // decoded so far of the block being read
};

}  // namespace h2
