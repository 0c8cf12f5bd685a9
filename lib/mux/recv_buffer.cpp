/*
 * Keeps arrival order across two places, the span lent by a live Wait and the bytes held in in_
 * from off_ on. Put fills the span only while nothing is held. A reader therefore calls Take first
 * and waits when that gives 0.
 */
#include "mux/recv_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace mux {

void RecvBuffer::Put(const char* data, std::size_t n) {
  if (got_ < want_.size() && Pending() == 0) {
    std::size_t k = std::min(n, want_.size() - got_);
    std::memcpy(want_.data() + got_, data, k);
    got_ += k;
    data += k;
    n -= k;
  }
  if (n > 0) in_.append(data, n);
}

std::size_t RecvBuffer::Take(std::span<char> buf) {
  std::size_t n = std::min(Pending(), buf.size());
  if (n == 0) return 0;
  std::memcpy(buf.data(), in_.data() + off_, n);
  off_ += n;
  if (off_ == in_.size()) {
    in_.clear();
    off_ = 0;
    if (in_.capacity() > keep_) std::string().swap(in_);
  }
  return n;
}

std::size_t RecvBuffer::Drop() {
  std::size_t n = Pending();
  std::string().swap(in_);
  off_ = 0;
  return n;
}

RecvBuffer::Wait::Wait(RecvBuffer& b, std::span<char> buf) : b_(b) {
  b_.want_ = buf;
  b_.got_ = 0;
}

RecvBuffer::Wait::~Wait() {
  // Bytes in the span came before those now held, and everything in front of off_ was already
  // read, so off_ is where they belong.
  if (!taken_ && b_.got_ > 0) b_.in_.insert(b_.off_, b_.want_.data(), b_.got_);
  b_.want_ = {};
  b_.got_ = 0;
}

std::size_t RecvBuffer::Wait::Taken() {
  taken_ = true;
  b_.want_ = {};
  return std::exchange(b_.got_, 0);
}

}  // namespace mux
