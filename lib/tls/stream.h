// TLS over a TCP socket, on OpenSSL, built so that encryption and not the
// system calls sets the pace: a large write is encrypted record after record
// and handed to the kernel in batches of three records per send (one
// loopback segment), not one send per record; a read takes up to 256 KiB
// from the socket at once and decrypts record after record straight into
// the caller's buffer.
//
// tls::Stream is an Asio AsyncReadStream and AsyncWriteStream
// (asio::async_write, Beast's HTTP reads and co_await with any token work on
// it), with async_handshake and async_shutdown like asio::ssl::stream, and
// the same errors: the peer's close_notify reads as asio::error::eof, an end
// of the connection without it as asio::ssl::error::stream_truncated,
// OpenSSL's failures as codes of asio::error::get_ssl_category().
//
// One read and one write may be outstanding at the same time (one of each),
// on the single thread that runs the socket's executor. Records OpenSSL
// writes while reading (a key update, an alert) join the same output queue
// as the writes' records, so the two never interleave inside a record.
//
// Memory: the input buffer (256 KiB) and the output buffer (64 KiB) are
// taken from small per-thread pools while they hold bytes and given back as
// soon as they are empty, so an idle connection holds none (OpenSSL's own
// record buffers are released too).
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream_base.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <utility>

namespace tls {

// A completion condition for asio::async_write that offers the stream all
// that is left at each call (asio's transfer_all offers 64 KiB at a time),
// so that one write of a Stream takes up to 256 KiB (asio::async_write
// would otherwise cut a 256 KiB write into four).
struct TransferAll {
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    return ec ? 0 : std::numeric_limits<std::size_t>::max();
  }
};

class Stream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using next_layer_type = boost::asio::ip::tcp::socket;
  using lowest_layer_type = boost::asio::ip::tcp::socket::lowest_layer_type;
  using handshake_type = boost::asio::ssl::stream_base::handshake_type;
  static constexpr handshake_type client = boost::asio::ssl::stream_base::client;
  static constexpr handshake_type server = boost::asio::ssl::stream_base::server;

  // A connection on socket (which must outlive the stream) configured by
  // ctx's SSL_CTX: certificates, verification, ALPN, the SNI callback. The
  // server name of a client is set on native_handle() before the handshake.
  Stream(boost::asio::ip::tcp::socket& socket, boost::asio::ssl::context& ctx);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  executor_type get_executor() { return socket_.get_executor(); }
  SSL* native_handle() { return ssl_; }
  next_layer_type& next_layer() { return socket_; }
  lowest_layer_type& lowest_layer() { return socket_.lowest_layer(); }

  // Bytes of the peer are held here (decrypted, or records not decrypted
  // yet): a read may complete without the socket becoming readable.
  bool HasBufferedInput() const;

  // Completion signature void(error_code).
  template <class Token>
  auto async_handshake(handshake_type type, Token&& token) {
    return start<false>(HandshakeStep{type}, std::forward<Token>(token));
  }
  // Sends close_notify; completes once it is handed to the kernel (it does
  // not wait for the peer's: a read sees that one as eof). Completion
  // signature void(error_code).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<false>(ShutdownStep{}, std::forward<Token>(token));
  }
  // Completion signature void(error_code, std::size_t).
  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return start<true>(ReadStep{BufferList<boost::asio::mutable_buffer>(buffers)}, std::forward<Token>(token));
  }
  // Encrypts up to 256 KiB of buffers, sending batch after batch, and
  // completes when all of it is in the kernel. A write cancelled or failed while it waits for the kernel
  // has its records queued still: as with asio::ssl::stream, the
  // connection is then fit only to be closed. Completion signature
  // void(error_code, std::size_t).
  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return start<true>(WriteStep{BufferList<boost::asio::const_buffer>(buffers)}, std::forward<Token>(token));
  }

 private:
  // What a step of an operation needs before it can go on.
  enum class Want { nothing, read, write };
  struct Progress {
    Want want = Want::nothing;
    boost::system::error_code ec;
    std::size_t n = 0;
  };

  // A buffer sequence copied into the operation (its first 16 non-empty
  // buffers: a write_some or read_some may do less than asked).
  template <class Buffer>
  struct BufferList {
    std::array<Buffer, 16> items{};
    std::size_t count = 0;
    template <class Sequence>
    explicit BufferList(const Sequence& seq) {
      auto end = boost::asio::buffer_sequence_end(seq);
      for (auto it = boost::asio::buffer_sequence_begin(seq); it != end && count < items.size(); ++it) {
        Buffer b(*it);
        if (b.size() > 0) items[count++] = b;
      }
    }
    std::span<const Buffer> view() const { return {items.data(), count}; }
  };

  struct HandshakeStep {
    handshake_type type;
    bool begun = false;
    Progress operator()(Stream& s) { return s.handshakeStep(*this); }
  };
  struct ShutdownStep {
    bool sent = false;
    Progress operator()(Stream& s) { return s.shutdownStep(*this); }
  };
  struct ReadStep {
    BufferList<boost::asio::mutable_buffer> buffers;
    Progress operator()(Stream& s) { return s.readStep(buffers.view()); }
  };
  struct WriteStep {
    BufferList<boost::asio::const_buffer> buffers;
    std::size_t index = 0, offset = 0;  // the first byte not encrypted yet
    std::size_t taken = 0;              // plaintext bytes encrypted
    std::uint64_t until = 0;            // the output position the records so far end at
    bool done = false;                  // nothing more to encrypt
    boost::system::error_code failed;   // why encrypting stopped early
    Progress operator()(Stream& s) { return s.writeStep(*this); }
  };

  // The loop of every operation: run the step; wait for the socket when it
  // asks; complete when it is done (posted when that happens at once, so
  // that the handler never runs inside the initiating call).
  template <class Step, bool WithSize>
  class Op {
   public:
    Op(Stream& s, Step step) : s_(s), step_(std::move(step)) {}

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      switch (state_) {
        case State::posted:
          return finish(self, result_);
        case State::waiting:
          if (ec) return finish(self, Progress{Want::nothing, ec, 0});
          if (self.cancelled() != boost::asio::cancellation_type::none) {
            return finish(self, Progress{Want::nothing, boost::asio::error::operation_aborted, 0});
          }
          break;
        case State::starting:
          break;
      }
      Progress p = step_(s_);
      if (p.want != Want::nothing) {
        state_ = State::waiting;
        s_.socket_.async_wait(p.want == Want::read ? boost::asio::socket_base::wait_read
                                                   : boost::asio::socket_base::wait_write,
                              std::move(self));
        return;
      }
      if (state_ == State::starting) {
        state_ = State::posted;
        result_ = p;
        boost::asio::post(std::move(self));
        return;
      }
      finish(self, p);
    }

   private:
    enum class State { starting, waiting, posted };
    template <class Self>
    void finish(Self& self, const Progress& p) {
      if constexpr (WithSize) {
        self.complete(p.ec, p.n);
      } else {
        self.complete(p.ec);
      }
    }

    Stream& s_;
    Step step_;
    State state_ = State::starting;
    Progress result_;
  };

  template <bool WithSize, class Step, class Token>
  auto start(Step step, Token&& token) {
    using Signature = std::conditional_t<WithSize, void(boost::system::error_code, std::size_t),
                                         void(boost::system::error_code)>;
    return boost::asio::async_compose<Token, Signature>(Op<Step, WithSize>(*this, std::move(step)), token,
                                                        socket_);
  }

  // A byte queue in one allocation: [begin, end) of data[0, cap).
  struct Buffer {
    char* data = nullptr;
    std::size_t cap = 0, begin = 0, end = 0;
    std::size_t size() const { return end - begin; }
  };

  Progress handshakeStep(HandshakeStep& step);
  Progress shutdownStep(ShutdownStep& step);
  Progress readStep(std::span<const boost::asio::mutable_buffer> buffers);
  Progress writeStep(WriteStep& step);
  // The next batch of records into the output queue.
  void encryptBatch(WriteStep& step);

  // Sends queued output until the position until has gone out:
  // would_block when the kernel takes no more.
  boost::system::error_code flush(std::uint64_t until);
  // Reads from the socket into the input queue: nothing when bytes came,
  // would_block, or the end of the connection (as a read reports it).
  boost::system::error_code fill();
  // The error of a failed OpenSSL call (SSL_get_error's code), after a
  // best-effort send of the alert it may have queued. Except for the end of
  // the stream it stays: every later operation fails with it.
  boost::system::error_code failure(int sslError);

  // Gives OpenSSL's record buffers back when they hold nothing, at the end
  // of an operation or before a wait: an idle connection keeps none.
  void settle();
  bool reserveOutput(std::size_t n);
  static void release(Buffer& b);

  // OpenSSL's BIO over the two queues.
  static BIO_METHOD* bioMethod();
  static int bioRead(BIO* bio, char* out, std::size_t len, std::size_t* got);
  static int bioWrite(BIO* bio, const char* in, std::size_t len, std::size_t* put);
  static long bioCtrl(BIO* bio, int cmd, long num, void* ptr);

  boost::asio::ip::tcp::socket& socket_;
  SSL* ssl_ = nullptr;
  Buffer in_;                  // records read from the socket, not yet taken by OpenSSL
  Buffer out_;                 // records OpenSSL wrote, not yet sent
  std::uint64_t produced_ = 0; // bytes ever queued in out_
  std::uint64_t sent_ = 0;     // bytes ever sent from out_
  bool eof_ = false;           // the socket reported the end of the connection
  boost::system::error_code broken_;  // OpenSSL failed: the connection is unusable
};

}  // namespace tls
