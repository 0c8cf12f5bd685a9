/*
 * Queues a stream's bytes as pieces that cover begin_ to end_ without gaps. Borrow and Copy
 * append, Advance moves the cursor over what was handed out, and Release drops pieces from the
 * front. The pair idx_ and pos_ names the same place as cursorOff_, so they change together.
 */
#include "mux/send_queue.h"

#include <algorithm>
#include <cstring>

namespace mux {

void SendQueue::Borrow(std::span<const char> data) {
  if (data.empty()) return;
  pieces_.push_back({data.data(), data.size(), nullptr});
  end_ += data.size();
}

void SendQueue::Copy(std::span<const char> data) {
  if (data.empty()) return;
  auto own = std::make_unique<char[]>(data.size());
  std::memcpy(own.get(), data.data(), data.size());
  const char* p = own.get();
  pieces_.push_back({p, data.size(), std::move(own)});
  end_ += data.size();
  copied_ += data.size();
}

std::pair<const char*, std::size_t> SendQueue::At(uint64_t off) const {
  // The byte wanted is almost always in the last pieces: search from the end.
  uint64_t end = end_;
  // With pieces of 5 and 3 bytes from offset 0, off 6 lies in 5 to 8 and gives data + 1 with 2
  // bytes.
  for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it) {
    uint64_t start = end - it->len;
    if (off >= start && off < end) return {it->data + (off - start), static_cast<std::size_t>(end - off)};
    end = start;
  }
  return {nullptr, 0};
}

void SendQueue::Advance(std::size_t n) {
  while (n > 0 && idx_ < pieces_.size()) {
    std::size_t k = std::min(n, pieces_[idx_].len - pos_);
    pos_ += k;
    cursorOff_ += k;
    n -= k;
    if (pos_ == pieces_[idx_].len) {
      idx_++;
      pos_ = 0;
    }
  }
}

bool SendQueue::Release(uint64_t off) {
  bool copies = false;
  // The piece holding the cursor stays whatever off says; idx_ counts from the front, so it drops
  // with each pop.
  while (idx_ > 0 && begin_ + pieces_.front().len <= off) {
    Piece& p = pieces_.front();
    if (p.own) {
      copied_ -= p.len;
      copies = true;
    }
    begin_ += p.len;
    pieces_.pop_front();
    idx_--;
  }
  return copies;
}

void SendQueue::Clear() {
  pieces_.clear();
  begin_ = end_;
  cursorOff_ = std::max(cursorOff_, end_);
  idx_ = pos_ = 0;
  copied_ = 0;
}

}  // namespace mux
