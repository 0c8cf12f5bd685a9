// The received bytes of one stream of a multiplexed connection (HTTP/2,
// HTTP/3, QUIC), between the connection that feeds it from its library's
// callbacks and the one reader that takes them. A reader that waits lends
// its buffer: what arrives goes straight into it, without a copy through
// the stream's own buffer. What arrives while nobody waits is held; the
// peer's flow-control window bounds how much that can be, and the buffer's
// storage shrinks back once a large backlog was read.
#pragma once

#include <cstddef>
#include <span>
#include <string>

namespace mux {

class RecvBuffer {
 public:
  // Storage above keep bytes is given back once everything held was read.
  explicit RecvBuffer(std::size_t keep = std::size_t{1} << 20) : keep_(keep) {}
  RecvBuffer(const RecvBuffer&) = delete;
  RecvBuffer& operator=(const RecvBuffer&) = delete;

  // Bytes held and not yet read.
  std::size_t Pending() const { return in_.size() - off_; }

  // Arriving bytes: into the waiting reader's buffer while it has room and
  // nothing older is held, the rest held.
  void Put(const char* data, std::size_t n);
  // Moves held bytes into buf: how many (0 when nothing is held).
  std::size_t Take(std::span<char> buf);
  // Drops what is held (and its storage): how many bytes that was.
  std::size_t Drop();

  // A reader's wait: while it lives, arrivals go into buf. Taken() ends it
  // with the count of bytes the reader got; a wait that ends without it
  // (its coroutine was cancelled and the buffer goes away with it) puts
  // them back in front of what is held.
  class Wait {
   public:
    Wait(RecvBuffer& b, std::span<char> buf);
    ~Wait();
    Wait(const Wait&) = delete;
    Wait& operator=(const Wait&) = delete;
    std::size_t Taken();

   private:
    RecvBuffer& b_;
    bool taken_ = false;
  };

 private:
  std::string in_;
  std::size_t off_ = 0;
  std::span<char> want_;  // the waiting reader's buffer
  std::size_t got_ = 0;   // ... and the bytes put into it
  const std::size_t keep_;
};

}  // namespace mux
