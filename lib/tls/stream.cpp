#include "tls/stream.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <cstring>
#include <vector>

namespace asio = boost::asio;
using boost::system::error_code;

namespace tls {

namespace {

// One read from the socket: up to 256 KiB of records, decrypted one after
// the other into the caller's buffer.
constexpr std::size_t kInputSize = 256 * 1024;
// One write encrypts up to 256 KiB of the caller's data, record after
// record, and hands the records to the kernel in batches of three (48 KiB,
// one send each): a batch fits one 64 KiB loopback segment, and the kernel
// takes it while the next is encrypted. A send that spills a sliver into a
// second segment is costly: measured between two processes on loopback,
// 2 GiB over TLS 1.3, sends of 2, 3 or 7 records ran at about 12 Gbit/s,
// sends of 4 records (65.6 KiB) at 7.5 and of 16 (256 KiB, four segments
// and a sliver) at 8.5; asio::ssl::stream, one send per record, at 9.
constexpr std::size_t kMaxWrite = 256 * 1024;
constexpr std::size_t kSendBatch = 64 * 1024;
// A record goes into a batch only while the largest one still fits (16 KiB
// of plaintext, header, explicit IV, MAC or tag, padding).
constexpr std::size_t kRecordPlain = 16 * 1024;
constexpr std::size_t kRecordRoom = kRecordPlain + 256;
constexpr std::size_t kOutputSize = kSendBatch;
// Output beyond one buffer comes only from records OpenSSL writes on its
// own (alerts, key updates) while a write waits for the kernel; past this
// the connection fails rather than growing further.
constexpr std::size_t kMaxOutput = 4 * kInputSize;
// Empty buffers a thread keeps for the next connection that needs one.
constexpr std::size_t kPoolSize = 4;

// A per-thread pool of Size-byte buffers: taking and giving back is a
// vector push or pop, so a stream holds a buffer only while it has bytes in
// it.
template <std::size_t Size>
class Pool {
 public:
  ~Pool() {
    for (char* p : free_) delete[] p;
  }
  static Pool& Local() {
    thread_local Pool pool;
    return pool;
  }
  char* Take() {
    if (free_.empty()) return new char[Size];
    char* p = free_.back();
    free_.pop_back();
    return p;
  }
  void Give(char* p) {
    if (free_.size() < kPoolSize) {
      free_.push_back(p);
    } else {
      delete[] p;
    }
  }

 private:
  std::vector<char*> free_;
};
using InputPool = Pool<kInputSize>;
using OutputPool = Pool<kOutputSize>;

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

error_code systemError(int err) { return error_code(err, asio::error::get_system_category()); }

}  // namespace

Stream::Stream(asio::ip::tcp::socket& socket, asio::ssl::context& ctx) : socket_(socket) {
  ssl_ = SSL_new(ctx.native_handle());
  if (ssl_ == nullptr) {
    throw boost::system::system_error(
        error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()), "SSL_new");
  }
  // One record per SSL_write call: the write loop fills its buffer record
  // by record. (OpenSSL's record buffers are released by settle(), once per
  // operation, rather than after every record as SSL_MODE_RELEASE_BUFFERS
  // would.)
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // A renegotiation would make writes wait for reads; a read and a write
  // must be able to run side by side without ever needing each other.
  SSL_set_options(ssl_, SSL_OP_NO_RENEGOTIATION);
  BIO* bio = BIO_new(bioMethod());
  if (bio == nullptr) {
    SSL_free(ssl_);
    throw boost::system::system_error(
        error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()), "BIO_new");
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
}

Stream::~Stream() {
  SSL_free(ssl_);
  release(in_);
  release(out_);
}

bool Stream::HasBufferedInput() const { return in_.size() > 0 || SSL_has_pending(ssl_) == 1; }

// ---------------------------------------------------------------------------
// Steps of the operations

Stream::Progress Stream::handshakeStep(HandshakeStep& step) {
  if (!step.begun) {
    step.begun = true;
    if (step.type == client) {
      SSL_set_connect_state(ssl_);
    } else {
      SSL_set_accept_state(ssl_);
    }
  }
  for (;;) {
    ERR_clear_error();
    int r = SSL_do_handshake(ssl_);
    int err = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, r);
    // Writes never wait (the BIO takes every record), so only a read can.
    if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) return {Want::nothing, failure(err)};
    // Each flight goes out before waiting for the answer to it.
    error_code ec = flush(produced_);
    if (ec == asio::error::would_block) return {Want::write};
    if (ec) return {Want::nothing, ec};
    if (err == SSL_ERROR_NONE) return {};
    ec = fill();
    if (ec == asio::error::would_block) return {Want::read};
    if (ec) return {Want::nothing, ec};
  }
}

Stream::Progress Stream::shutdownStep(ShutdownStep& step) {
  if (broken_) return {Want::nothing, broken_};
  if (!step.sent) {
    step.sent = true;
    ERR_clear_error();
    // 0: sent, the peer's not seen yet; 1: both seen. Either is done here.
    int r = SSL_shutdown(ssl_);
    if (r < 0) {
      return {Want::nothing, failure(SSL_get_error(ssl_, r))};
    }
  }
  error_code ec = flush(produced_);
  if (ec == asio::error::would_block) return {Want::write};
  return {Want::nothing, ec};
}

Stream::Progress Stream::readStep(std::span<const asio::mutable_buffer> buffers) {
  if (broken_) return {Want::nothing, broken_};
  for (;;) {
    // Decrypt what is here, record after record, into the caller's buffers.
    std::size_t total = 0;
    int err = SSL_ERROR_NONE;
    for (const auto& b : buffers) {
      auto* p = static_cast<char*>(b.data());
      std::size_t room = b.size();
      while (room > 0) {
        ERR_clear_error();
        std::size_t got = 0;
        int r = SSL_read_ex(ssl_, p, room, &got);
        if (r != 1) {
          err = SSL_get_error(ssl_, r);
          break;
        }
        p += got;
        room -= got;
        total += got;
      }
      if (err != SSL_ERROR_NONE) break;
    }
    if (in_.size() == 0) release(in_);
    if (total > 0 || buffers.empty() || err == SSL_ERROR_NONE) {
      // An error after some bytes is the next read's (the end of the
      // stream comes again by itself; a failure is kept).
      if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) (void)failure(err);
      // Records a read wrote (a key update) leave with it if the kernel
      // takes them now, else with the next operation.
      if (sent_ < produced_) (void)flush(produced_);
      settle();
      return {Want::nothing, {}, total};
    }
    if (err != SSL_ERROR_WANT_READ) return {Want::nothing, failure(err)};
    // Nothing to give: what this connection owes the peer goes first, then
    // more records from the socket.
    error_code ec = flush(produced_);
    if (ec == asio::error::would_block) return {Want::write};
    if (ec) return {Want::nothing, ec};
    ec = fill();
    if (ec == asio::error::would_block) {
      settle();
      return {Want::read};
    }
    if (ec) return {Want::nothing, ec};
  }
}

Stream::Progress Stream::writeStep(WriteStep& step) {
  if (broken_ && step.taken == 0) return {Want::nothing, broken_};
  for (;;) {
    error_code ec = flush(step.until);
    if (ec == asio::error::would_block) return {Want::write};
    if (ec) return {Want::nothing, ec};
    if (step.done) {
      settle();
      if (step.taken == 0 && step.failed) return {Want::nothing, step.failed};
      return {Want::nothing, {}, step.taken};
    }
    encryptBatch(step);
  }
}

void Stream::encryptBatch(WriteStep& step) {
  auto buffers = step.buffers.view();
  // Records while the batch has room for the largest one.
  while (step.index < buffers.size() && step.taken < kMaxWrite && out_.size() + kRecordRoom <= kSendBatch) {
    const auto& b = buffers[step.index];
    std::size_t n = std::min({b.size() - step.offset, kRecordPlain, kMaxWrite - step.taken});
    ERR_clear_error();
    std::size_t put = 0;
    int r = SSL_write_ex(ssl_, static_cast<const char*>(b.data()) + step.offset, n, &put);
    if (r != 1) {
      // What was encrypted before goes out; the error is the next write's.
      step.failed = failure(SSL_get_error(ssl_, r));
      step.done = true;
      break;
    }
    step.offset += put;
    step.taken += put;
    if (step.offset == b.size()) {
      step.index++;
      step.offset = 0;
    }
  }
  if (step.index == buffers.size() || step.taken >= kMaxWrite) step.done = true;
  step.until = produced_;
}

// ---------------------------------------------------------------------------
// Socket I/O

error_code Stream::flush(std::uint64_t until) {
  while (sent_ < until) {
    ssize_t n = ::send(socket_.native_handle(), out_.data + out_.begin, out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return wouldBlock(errno) ? error_code(asio::error::would_block) : systemError(errno);
    }
    out_.begin += static_cast<std::size_t>(n);
    sent_ += static_cast<std::uint64_t>(n);
  }
  if (out_.size() == 0) release(out_);
  return {};
}

error_code Stream::fill() {
  if (eof_) return asio::ssl::error::stream_truncated;
  if (in_.data == nullptr) {
    in_.data = InputPool::Local().Take();
    in_.cap = kInputSize;
  }
  // Called only when OpenSSL took every byte: the queue starts over.
  in_.begin = in_.end = 0;
  for (;;) {
    ssize_t n = ::recv(socket_.native_handle(), in_.data, in_.cap, MSG_DONTWAIT);
    if (n > 0) {
      in_.end = static_cast<std::size_t>(n);
      return {};
    }
    int err = errno;
    if (n < 0 && err == EINTR) continue;
    release(in_);
    if (n == 0) {
      // A close_notify would have ended the read before: the records
      // stopped without one.
      eof_ = true;
      return asio::ssl::error::stream_truncated;
    }
    return wouldBlock(err) ? error_code(asio::error::would_block) : systemError(err);
  }
}

error_code Stream::failure(int sslError) {
  error_code ec;
  if (sslError == SSL_ERROR_ZERO_RETURN) {
    ec = asio::error::eof;
  } else if (sslError == SSL_ERROR_SSL || sslError == SSL_ERROR_SYSCALL) {
    unsigned long e = ERR_get_error();
    ec = e != 0 ? error_code(static_cast<int>(e), asio::error::get_ssl_category())
                : error_code(asio::ssl::error::unspecified_system_error);
    broken_ = ec;
  } else {
    ec = asio::ssl::error::unexpected_result;
    broken_ = ec;
  }
  ERR_clear_error();
  // The alert that tells the peer why, if the kernel takes it now.
  if (sent_ < produced_) (void)flush(produced_);
  return ec;
}

// ---------------------------------------------------------------------------
// Buffers

void Stream::settle() {
  // Only with nothing of the peer's held: a decrypted record that was not
  // read out yet lives in OpenSSL's read buffer.
  if (SSL_is_init_finished(ssl_) && SSL_has_pending(ssl_) == 0) SSL_free_buffers(ssl_);
}

bool Stream::reserveOutput(std::size_t n) {
  if (out_.data == nullptr) {
    out_.data = OutputPool::Local().Take();
    out_.cap = kOutputSize;
    out_.begin = out_.end = 0;
  }
  if (out_.cap - out_.end >= n) return true;
  if (out_.begin > 0) {
    std::memmove(out_.data, out_.data + out_.begin, out_.size());
    out_.end -= out_.begin;
    out_.begin = 0;
    if (out_.cap - out_.end >= n) return true;
  }
  std::size_t cap = std::max(out_.cap * 2, out_.end + n);
  if (cap > kMaxOutput) return false;
  std::size_t used = out_.end;
  char* grown = new char[cap];
  std::memcpy(grown, out_.data, used);
  release(out_);
  out_ = Buffer{grown, cap, 0, used};
  return true;
}

void Stream::release(Buffer& b) {
  if (b.data != nullptr) {
    if (b.cap == kInputSize) {
      InputPool::Local().Give(b.data);
    } else if (b.cap == kOutputSize) {
      OutputPool::Local().Give(b.data);
    } else {
      delete[] b.data;
    }
  }
  b = Buffer{};
}

// ---------------------------------------------------------------------------
// The BIO: OpenSSL reads records from in_ and writes them to out_.

BIO_METHOD* Stream::bioMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvik tls stream");
    BIO_meth_set_read_ex(m, &Stream::bioRead);
    BIO_meth_set_write_ex(m, &Stream::bioWrite);
    BIO_meth_set_ctrl(m, &Stream::bioCtrl);
    BIO_meth_set_create(m, [](BIO* b) {
      BIO_set_init(b, 1);
      return 1;
    });
    return m;
  }();
  return method;
}

int Stream::bioRead(BIO* bio, char* out, std::size_t len, std::size_t* got) {
  auto* s = static_cast<Stream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  std::size_t n = std::min(len, s->in_.size());
  *got = n;
  if (n == 0) {
    // The end of the connection is the stream's to report (eof or
    // stream_truncated), never OpenSSL's.
    BIO_set_retry_read(bio);
    return 0;
  }
  std::memcpy(out, s->in_.data + s->in_.begin, n);
  s->in_.begin += n;
  return 1;
}

int Stream::bioWrite(BIO* bio, const char* in, std::size_t len, std::size_t* put) {
  auto* s = static_cast<Stream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *put = 0;
  // Never a retry: OpenSSL must not hold a half-written record that the
  // read or the write running beside this call would trip over.
  if (!s->reserveOutput(len)) return 0;
  std::memcpy(s->out_.data + s->out_.end, in, len);
  s->out_.end += len;
  s->produced_ += len;
  *put = len;
  return 1;
}

long Stream::bioCtrl(BIO* bio, int cmd, long, void*) {
  auto* s = static_cast<Stream*>(BIO_get_data(bio));
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(s->in_.size());
    case BIO_CTRL_WPENDING:
      return static_cast<long>(s->out_.size());
    default:
      return 0;
  }
}

}  // namespace tls
