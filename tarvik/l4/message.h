// The one request of the layer-4 protocol and its wire form: a
// self-describing stream of two messages (a definition of the record type,
// then the record's value) in the encoding of Go's encoding/gob, which the
// client writes first on every connection or QUIC stream before the payload.
//
//   definition: 36 7F 03 01 01 09 "L4Message" 01 FF 80 00 01 03
//               01 06 "Cookie" 01 0C 00 01 04 "Size" 01 04 00 01 07 "Command" 01 0C 00 00 00
//   value:      <len> FF 80 01 0F "TARVIK-COOKIE-1" [01 <size>] [01|02 <command>] 00
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace tarvik {

inline constexpr std::string_view kL4Cookie = "TARVIK-COOKIE-1";

struct L4Message {
  std::string Cookie;
  int64_t Size = 0;
  std::string Command;  // "GET" or "PUT"

  // "{Cookie:TARVIK-COOKIE-1 Size:1000 Command:GET}"; texts that are not
  // plain printable ASCII are quoted and long ones cut, since they come
  // from the network.
  std::string String() const;
};

// Where messages are read from and written to: a layer-4 connection, or
// memory in tests.
class L4Reader {
 public:
  virtual ~L4Reader() = default;
  // At least one byte into buf (at most buf.size()), or an error;
  // base::ErrEOF at the end of the stream.
  virtual boost::asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) = 0;
};

class L4Writer {
 public:
  virtual ~L4Writer() = default;
  // All of data, or why not.
  virtual boost::asio::awaitable<base::Error> Write(std::span<const char> data) = 0;
  // Writers that hold data back (the first QUIC engine's streams) send it
  // now; the others have nothing to do.
  virtual bool CanFlush() const { return false; }
  virtual boost::asio::awaitable<base::Error> Flush() { co_return base::Error(); }
};

// The two messages of a request, byte for byte.
std::string EncodeL4Message(const L4Message& msg);

// Writes the definition message, then the value message, one write each,
// and flushes a writer that can: "no message", "no writer",
// "WriteL4Message failed: %w", or the flush's error.
boost::asio::awaitable<base::Error> WriteL4Message(L4Writer* w, const L4Message* msg);

// Reads one request from the start of a stream, exactly its messages and
// not one byte of the payload behind them: "no reader", "bad decode
// message: %w" for any framing or decoding error (the end of the stream
// inside the request is a cause that base::IsError finds as base::ErrEOF),
// "bad cookie" for a record whose cookie is not kL4Cookie.
boost::asio::awaitable<base::Result<L4Message>> ReadL4Message(L4Reader* r);

// The decoding of ReadL4Message without the reading: fed the bytes it asks
// for, message after message, until it has the record or fails.
class L4Decoder {
 public:
  // A message longer than this is refused before anything is allocated for
  // it: a request is under 100 bytes, and a length prefix alone must not
  // make the server allocate.
  static constexpr uint64_t kMaxMessage = 64 * 1024;
  // Definitions of other types a request may carry before its value.
  static constexpr int kMaxMessages = 8;
  // Fields of one structure definition: a request has three, and a count
  // past this is refused before any of its fields is kept.
  static constexpr uint64_t kMaxFields = 32;

  // How many bytes to feed next; 0 once done (Result tells how).
  std::size_t Need() const;
  // Exactly Need() bytes.
  void Feed(std::span<const char> bytes);
  // Reading stopped before the request was complete: base::ErrEOF for the
  // end of the stream, else the reader's error.
  void Stopped(const base::Error& why);
  bool Done() const { return need_ == 0; }
  // The record (cookie not checked), or the decoding error.
  base::Result<L4Message> Result() const;

 private:
  enum class Stage { LengthByte, LengthRest, Body, Done };
  // What a definition keeps of a field: which of the request's fields it
  // is (by name; the names themselves are not kept) and its type.
  enum class Known : uint8_t { Other, Cookie, Size, Command };
  struct Field {
    Known known = Known::Other;
    int64_t type = 0;
  };

  void fail(base::Error err);
  base::Error decodeMessage(std::string_view body);

  Stage stage_ = Stage::LengthByte;
  std::size_t need_ = 1;
  uint64_t length_ = 0;
  int messages_ = 0;
  bool started_ = false;  // a byte of the request arrived
  std::map<int64_t, std::vector<Field>> types_;
  L4Message msg_;
  base::Error err_;
};

}  // namespace tarvik
