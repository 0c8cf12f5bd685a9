// The core of an HTTP/3 connection on nghttp3, shared by the server and the
// client: nghttp3 as the Application of a QUIC connection (lib/quic), with
// the control and QPACK streams, request streams whose body bytes are read
// into the reader's buffer and sent from the writer's (no copy for the
// shared payload, a bounded copy otherwise), and flow-control credit given
// back as the reader takes the body, not as it arrives: a reader that stops
// stops its sender.
//
// Everything of a session runs on its connection's event loop. The session
// belongs to its quic::Connection (which owns its Application): hold the
// connection to keep the session.
#pragma once

#include <nghttp3/nghttp3.h>

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "mux/recv_buffer.h"
#include "mux/send_queue.h"
#include "mux/waker.h"
#include "quic/connection.h"

namespace h3 {

class Session;
struct Callbacks;

// One request stream: its body in both directions and how it ended.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  explicit Stream(const boost::asio::any_io_executor& ex) : wake(ex) {}
  virtual ~Stream() = default;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  int64_t id = -1;

  // Received body bytes not yet read, and whether the body ended.
  mux::RecvBuffer in;
  bool inEnd = false;
  // Stream bytes that arrived before the header section ended, and the
  // decoded size of the section being read (fields with QPACK's 32 bytes
  // of overhead each).
  uint64_t headBytes = 0;
  uint64_t headDecoded = 0;
  bool headDone = false;

  // Body bytes sent (given to the writer's Send and put into packets by
  // QUIC) and acknowledged by the peer, HTTP/3 framing left out.
  uint64_t BodyTaken() const { return taken_; }
  uint64_t BodyAcked() const { return acked_; }
  bool providing = false;  // a data reader is attached (submitted with a body)

  // The end of each direction before its end: the peer's reset (reads),
  // its STOP_SENDING (writes), our own cancel, a malformed message.
  base::Error readErr, writeErr;
  bool closed = false;  // QUIC is done with the stream
  base::Error connErr;  // the connection ended under it

  mux::Waker wake;  // the stream's coroutines wait here

 private:
  friend class Session;
  friend struct Callbacks;
  // The body being sent, from the first byte not yet acknowledged; its
  // cursor is what was handed to nghttp3.
  mux::SendQueue out_;
  uint64_t taken_ = 0;    // put into packets
  uint64_t acked_ = 0;
  bool outEOF_ = false;
};

class Session : public quic::Application {
 public:
  // Copies of a writer's bytes held per stream until acknowledged.
  static constexpr std::size_t kSendBuffer = 1 << 20;

  // Sets up nghttp3 on conn (called by the endpoint's application factory
  // when the handshake completed): our SETTINGS with the largest header
  // section we take, and our control and QPACK streams. Throws when the
  // peer allows too few unidirectional streams.
  Session(quic::Connection& conn, bool server, uint64_t maxFieldSection);
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  quic::Connection& Conn() const { return conn_; }
  std::shared_ptr<quic::Connection> ConnPtr() const { return conn_.shared_from_this(); }
  const boost::asio::any_io_executor& Executor() const { return conn_.Executor(); }
  nghttp3_conn* Raw() const { return h3_; }
  bool Dead() const { return dead_; }
  // Why the connection ended (an Error for an HTTP/3 code).
  base::Error Err() const { return connErr_; }
  std::size_t OpenStreams() const { return streams_.size(); }

  // Adds a request stream (nghttp3 finds it through its user data).
  void Attach(const std::shared_ptr<Stream>& st);
  Stream* Find(int64_t id) const;
  // The data reader for submit calls of a stream with a body.
  static const nghttp3_data_reader* DataReader();

  // Sends body bytes (one writer per stream), waiting until QUIC has put
  // them into packets: no copy for bytes of the shared payload, a copy of
  // at most kSendBuffer held until acknowledged otherwise. An error when
  // the stream or the connection ended first.
  boost::asio::awaitable<base::Error> Send(Stream& st, std::span<const char> data);
  // Ends the body (FIN after what was sent).
  void EndBody(Stream& st);
  // Reads body bytes into buf, giving their credit back: 0 at the end of
  // the body; the stream's or the connection's error.
  boost::asio::awaitable<base::Result<std::size_t>> Receive(Stream& st, std::span<char> buf);
  // Abandons the stream in both directions with code (RESET_STREAM and
  // STOP_SENDING); waiters fail with err.
  void Cancel(Stream& st, uint64_t code, base::Error err);
  // Stops reading the rest of the body (STOP_SENDING with code).
  void StopReading(Stream& st, uint64_t code);
  // The reader is done with st: what arrived and will not be read gives
  // its credit back to the connection, also once QUIC closed the stream
  // (else a peer's resets would use up the connection's window for good).
  void Release(Stream& st);
  // Ends the connection with code: GOAWAY first when a control stream
  // exists, then CONNECTION_CLOSE.
  void Close(uint64_t code = 0x100, std::string_view reason = {});
  // The packet writer has something to send.
  void Kick() { conn_.Kick(); }

  // quic::Application
  int RecvStreamData(int64_t id, std::span<const uint8_t> data, bool fin) override;
  int AckedStreamData(int64_t id, uint64_t n) override;
  int StreamClose(int64_t id, std::optional<uint64_t> code) override;
  int StreamReset(int64_t id, uint64_t code) override;
  void StreamStopSending(int64_t id, uint64_t code) override;
  int ExtendMaxStreamData(int64_t id) override;
  long NextStreamData(int64_t* id, bool* fin, std::span<ngtcp2_vec> vec) override;
  int WroteStreamData(int64_t id, std::size_t n) override;
  void WriteRoundEnded() override { settle(); }
  void StreamBlocked(int64_t id) override;
  void StreamShutWrite(int64_t id) override;
  void ConnectionEnded(const base::Error& err) override;

 protected:
  // Hooks of each side, called from inside nghttp3; they may not throw.
  // A header section begins on a stream we do not know yet (server: a new
  // request); st is the stream when it is attached.
  virtual void OnBeginHeaders(int64_t id, Stream* st) = 0;
  virtual void OnHeader(Stream& st, std::string_view name, std::string_view value) = 0;
  virtual void OnEndHeaders(Stream& st, bool fin) = 0;
  virtual void OnEndStream(Stream&) {}
  virtual void OnStreamClose(Stream&) {}
  // The peer's GOAWAY.
  virtual void OnGoaway() {}
  virtual void OnConnectionEnd() {}

  // Ends the connection with an HTTP/3 code, outside the callbacks of
  // ngtcp2 (which cannot send a close from inside).
  void fail(uint64_t code, std::string reason);

  // Bounds the decoded size of every header section (trailers included)
  // the peer sends (0: no bound). References to a large table entry decode
  // a thousandfold and nghttp3 cannot skip the rest of a section: past the
  // bound the connection ends with H3_EXCESSIVE_LOAD.
  void limitHeaderSections(uint64_t bytes) { decodeLimit_ = bytes; }

  quic::Connection& conn_;
  const bool server_;
  nghttp3_conn* h3_ = nullptr;
  std::unordered_map<int64_t, std::shared_ptr<Stream>> streams_;
  bool dead_ = false;
  base::Error connErr_;

 private:
  friend struct Callbacks;
  // Ends both directions of st with code (RESET_STREAM and STOP_SENDING);
  // its reader takes what arrived before, then fails with err.
  void end(Stream& st, uint64_t code, base::Error err);
  void wakeAll();
  void ended(Stream& st);
  void consume(int64_t id, std::size_t n);

  // Stream bytes a header section may take before its stream is reset:
  // twice the decoded size we accept (QPACK rarely grows a field).
  const uint64_t headLimit_;
  uint64_t maxClientBidi_ = 0;  // the streams a client may have opened so far
  bool failing_ = false;
  // The peer's unidirectional streams whose type byte was seen, and those
  // of them that must live as long as the connection (control, QPACK
  // encoder and decoder): their reset or end closes it.
  std::unordered_set<int64_t> uniSeen_;
  std::vector<int64_t> critical_;
  bool isCritical(int64_t id) const;
  uint64_t decodeLimit_ = 0;
  bool decodeOverflow_ = false;  // a section passed decodeLimit_
  // What the last nghttp3_conn_writev_stream offered, less what QUIC took
  // of it since. The packets of one writer's round take the rest without
  // asking nghttp3 again (at most kOfferBudget bytes of one offer), and
  // nghttp3 learns what they took in one step (settle): at the end of the
  // round, before the next offer, and before any other call reaches it.
  // The vectors also tell which of the bytes QUIC took were body bytes.
  static constexpr std::size_t kOfferVecs = 16;
  static constexpr std::size_t kOfferBudget = 64 << 10;
  struct Offer {
    int64_t id = -1;
    bool fin = false;
    Stream* st = nullptr;  // the request stream it belongs to, if attached
    std::array<nghttp3_vec, kOfferVecs> vecs{};
    std::size_t first = 0, count = 0;  // the vectors not taken yet
    std::size_t budget = 0;
    std::size_t taken = 0;  // bytes taken and not yet told to nghttp3
    bool wrote = false;     // QUIC took some (or the lone FIN)
  };
  Offer offer_;
  void settle();
  // The last stream Find found (a packet's stream is most often the one
  // before's); forgotten when a stream comes or goes.
  mutable int64_t foundID_ = -1;
  mutable Stream* found_ = nullptr;
};

}  // namespace h3
