// The bytes one stream of a multiplexed connection (HTTP/3, QUIC) has to
// send, from the first one not yet acknowledged: pieces that borrow the
// writer's stable bytes (they stay unchanged until released) or own a copy.
// Offsets count from the stream's first byte; a cursor marks the next byte
// to hand to the library that frames them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <utility>

namespace mux {

class SendQueue {
 public:
  // Appends bytes the caller keeps unchanged until they are released.
  void Borrow(std::span<const char> data);
  // Appends a copy of data.
  void Copy(std::span<const char> data);

  // The offset after the last byte queued.
  uint64_t End() const { return end_; }
  // The offset of the cursor.
  uint64_t Cursor() const { return cursorOff_; }
  // Bytes of copies held.
  std::size_t Copied() const { return copied_; }

  // The byte at off (not yet released, before End) and how many follow it
  // in its piece; null when it is not held.
  std::pair<const char*, std::size_t> At(uint64_t off) const;
  // Up to n vectors of the bytes from the cursor on: how many.
  template <class Vec>
  std::size_t Fill(Vec* vec, std::size_t n) const {
    std::size_t count = 0;
    std::size_t pos = pos_;
    for (std::size_t i = idx_; i < pieces_.size() && count < n; i++, pos = 0) {
      const Piece& p = pieces_[i];
      vec[count].base = reinterpret_cast<uint8_t*>(const_cast<char*>(p.data + pos));
      vec[count].len = p.len - pos;
      count++;
    }
    return count;
  }
  // Whether the count vectors Fill gave reach End.
  bool Reaches(std::size_t count) const { return idx_ + count == pieces_.size(); }
  // Moves the cursor n bytes on (at most to End).
  void Advance(std::size_t n);
  // Lets go of the pieces wholly before off (at most the cursor): whether
  // copies were among them.
  bool Release(uint64_t off);
  // Lets go of everything; offsets go on from End.
  void Clear();

 private:
  struct Piece {
    const char* data;
    std::size_t len;
    std::unique_ptr<char[]> own;
  };
  std::deque<Piece> pieces_;
  uint64_t begin_ = 0;  // offset of pieces_.front()
  uint64_t end_ = 0;
  std::size_t idx_ = 0;  // the piece holding the cursor
  std::size_t pos_ = 0;  // ... and where in it
  uint64_t cursorOff_ = 0;
  std::size_t copied_ = 0;
};

}  // namespace mux
