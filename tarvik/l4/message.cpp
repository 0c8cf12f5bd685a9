/*
 * Turns a request into its two wire messages and back. Writing sends the fixed definition, then a
 * value built from the fields that are not zero. Reading is driven by the decoder: it names a byte
 * count, the read loop gathers exactly that many and feeds them, and the stage moves from length
 * byte, through a longer length if there is one, to the body. A definition fills the type table
 * and a value is decoded against that table, so the definition must come first. The first error is
 * kept and ends the decoding.
 */
#include "tarvik/l4/message.h"

#include <algorithm>
#include <array>
#include <limits>

#include "base/text.h"

namespace tarvik {

namespace {

// Type numbers of the encoding.
constexpr int64_t kTypeInt = 2;
constexpr int64_t kTypeString = 6;
// The definition opens with this number negated (-64, byte 7F), the value with the number itself
// (64, bytes FF 80). It must match the number inside kDefinition, or a reader finds the value's
// type undefined.
constexpr int64_t kL4MessageType = 64;

// The definition message is always the same: the writer sends these bytes.
constexpr std::string_view kDefinition(
    "\x36\x7f\x03\x01\x01\x09L4Message\x01\xff\x80\x00\x01\x03"
    "\x01\x06" "Cookie\x01\x0c\x00"
    "\x01\x04" "Size\x01\x04\x00"
    "\x01\x07" "Command\x01\x0c\x00"
    "\x00\x00",
    55);

// A value under 128 is its own byte. A larger one is a byte holding 256 minus the count of value
// bytes, then those bytes, highest first: 1000 is 03 E8, so it goes out as FE 03 E8.
void putUint(std::string& out, uint64_t u) {
  if (u < 128) {
    out.push_back(static_cast<char>(u));
    return;
  }
  std::array<char, 8> b{};
  int n = 0;
  for (; u != 0; u >>= 8) b[n++] = static_cast<char>(u & 0xff);
  out.push_back(static_cast<char>(256 - n));
  while (n > 0) out.push_back(b[--n]);
}

// The lowest bit carries the sign and the rest the number, complemented when negative: 1000
// becomes 2000, -64 becomes 127. Complementing instead of negating keeps the smallest int64_t
// within range.
void putInt(std::string& out, int64_t i) {
  uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
  putUint(out, u);
}

void putString(std::string& out, std::string_view s) {
  putUint(out, s.size());
  out.append(s);
}

// The body is built first because its length goes in front of it. With the 15-byte cookie, Size
// 1000 and GET, the body has 2 + 17 + 4 + 5 + 1 = 29 bytes, so the message starts with 1D.
std::string encodeValue(const L4Message& msg) {
  std::string body;
  putInt(body, kL4MessageType);
  // Fields left at their zero value are left out; each delta counts from
  // the previous field sent.
  int last = -1;
  // Starting last at -1 gives field 0 the delta 1. When Size is 0 and left out, Command follows
  // Cookie with delta 2.
  auto field = [&](int n) {
    putUint(body, static_cast<uint64_t>(n - last));
    last = n;
  };
  if (!msg.Cookie.empty()) {
    field(0);
    putString(body, msg.Cookie);
  }
  if (msg.Size != 0) {
    field(1);
    putInt(body, msg.Size);
  }
  if (!msg.Command.empty()) {
    field(2);
    putString(body, msg.Command);
  }
  // A zero delta ends the record. No field can produce one, since field numbers only rise.
  body.push_back('\0');
  std::string out;
  putUint(out, body.size());
  return out + body;
}

// A text from the network as a log may show it.
std::string shown(std::string_view s) { return base::Shown(s, 64); }

// "unexpected EOF": the stream ended inside the request. Found as
// base::ErrEOF along the chain.
class unexpectedEOF final : public base::ErrorImpl {
 public:
  std::string Message() const override { return "unexpected EOF"; }
  base::Error Unwrap() const override { return base::ErrEOF; }
};

// Reads the building blocks of one message's body.
class cursor {
 public:
  explicit cursor(std::string_view s) : s_(s) {}
  bool AtEnd() const { return pos_ == s_.size(); }

  base::Result<uint64_t> Uint() {
    if (pos_ >= s_.size()) return truncated();
    auto b = static_cast<unsigned char>(s_[pos_++]);
    if (b < 0x80) return uint64_t{b};
    // The reverse of putUint's prefix: FE is 254, so two bytes follow. F8 is the lowest prefix
    // accepted, as eight bytes fill a uint64_t.
    std::size_t n = 256 - b;
    if (n > 8) return base::Errorf("invalid unsigned integer prefix 0x%02x", b);
    if (s_.size() - pos_ < n) return truncated();
    uint64_t u = 0;
    for (std::size_t i = 0; i < n; i++) u = u << 8 | static_cast<unsigned char>(s_[pos_++]);
    return u;
  }

  base::Result<int64_t> Int() {
    auto u = Uint();
    if (!u) return u.error();
    int64_t i = static_cast<int64_t>(*u >> 1);
    // Undoes putInt: 127 shifts down to 63, and its set low bit turns that into ~63, which is -64.
    return (*u & 1) ? ~i : i;
  }

  // The view points into the message body, whose buffer ReadL4Message reuses for the next message,
  // so a text that must last has to be copied.
  base::Result<std::string_view> String() {
    auto n = Uint();
    if (!n) return n.error();
    // Comparing with what is left, instead of adding the length to pos_, keeps a huge length from
    // wrapping around.
    if (*n > s_.size() - pos_) return truncated();
    std::string_view v = s_.substr(pos_, *n);
    pos_ += *n;
    return v;
  }

  // The next field number of a record: field + delta, -1 at the record's
  // end; a field past count is an error.
  base::Result<int64_t> NextField(int64_t field, std::size_t count) {
    auto delta = Uint();
    if (!delta) return delta.error();
    if (*delta == 0) return int64_t{-1};
    // The first test bounds the delta before it is cast to a signed number. With count 3 and field
    // 0, delta 2 gives field 2 and delta 3 is refused. Deltas are positive here, so a field number
    // cannot come twice in a record.
    if (*delta > count || field + static_cast<int64_t>(*delta) >= static_cast<int64_t>(count)) {
      return base::Errorf("field delta %llu out of range", static_cast<unsigned long long>(*delta));
    }
    return field + static_cast<int64_t>(*delta);
  }

 private:
  static base::Error truncated() { return base::NewError("message ends inside a value"); }
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Skips a field value of one of the basic types: bool, int, uint, float,
// bytes, string, complex.
base::Error skipValue(cursor& c, int64_t type) {
  switch (type) {
    case 1:  // bool
    case 3:  // uint
    case 4:  // float
      return c.Uint().error();
    case kTypeInt:
      return c.Int().error();
    case 5:  // bytes
    case kTypeString:
      return c.String().error();
    case 7:  // complex: two floats
      if (auto e = c.Uint().error()) return e;
      return c.Uint().error();
    default:
      return base::Errorf("field of type %lld cannot be read", static_cast<long long>(type));
  }
}

}  // namespace

std::string L4Message::String() const {
  return "{Cookie:" + shown(Cookie) + " Size:" + std::to_string(Size) + " Command:" + shown(Command) + "}";
}

std::string EncodeL4Message(const L4Message& msg) { return std::string(kDefinition) + encodeValue(msg); }

boost::asio::awaitable<base::Error> WriteL4Message(L4Writer* w, const L4Message* msg) {
  if (!msg) co_return base::NewError("no message");
  if (!w) co_return base::NewError("no writer");
  // The encoded value lives in the coroutine's frame, so the bytes stay in place while the second
  // write is suspended.
  std::string value = encodeValue(*msg);
  if (auto err = co_await w->Write(kDefinition)) co_return base::Wrapf(err, "WriteL4Message failed: %w");
  if (auto err = co_await w->Write(value)) co_return base::Wrapf(err, "WriteL4Message failed: %w");
  if (w->CanFlush()) co_return co_await w->Flush();
  co_return base::Error();
}

boost::asio::awaitable<base::Result<L4Message>> ReadL4Message(L4Reader* r) {
  if (!r) co_return base::NewError("no reader");
  L4Decoder d;
  // A message grows as its bytes arrive: a length prefix alone (a client
  // that then says nothing) costs one small chunk, not the length it names.
  std::array<char, 1024> chunk{};
  std::string body;
  while (!d.Done()) {
    std::size_t need = d.Need();
    body.clear();
    base::Error stop;
    while (body.size() < need) {
      // Asking for no more than is missing leaves the payload behind the request unread in the
      // stream. A body of 2500 bytes takes at least three reads, of at most 1024, 1024 and 452
      // bytes.
      std::size_t want = std::min(chunk.size(), need - body.size());
      auto n = co_await r->Read(std::span<char>(chunk.data(), want));
      if (!n) {
        stop = n.error();
        break;
      }
      body.append(chunk.data(), *n);
    }
    if (stop) {
      d.Stopped(stop);
      break;
    }
    d.Feed(body);
  }
  auto msg = d.Result();
  if (!msg) co_return base::Wrapf(msg.error(), "bad decode message: %w");
  // A value that leaves the cookie out decodes with an empty one and is refused here too. Size and
  // Command are returned as they were sent.
  if (msg->Cookie != kL4Cookie) co_return base::NewError("bad cookie");
  co_return msg;
}

// ---------------------------------------------------------------------------
// L4Decoder

std::size_t L4Decoder::Need() const { return need_; }

// Keeps the first error if called again. Setting need_ to 0 makes Done true, which ends the read
// loop.
void L4Decoder::fail(base::Error err) {
  if (!err_) err_ = std::move(err);
  stage_ = Stage::Done;
  need_ = 0;
}

void L4Decoder::Stopped(const base::Error& why) {
  if (stage_ == Stage::Done) return;
  if (why == base::ErrEOF) {
    // An end before the first byte stays a plain base::ErrEOF, so a peer that sent nothing can be
    // told from one that stopped midway, even between the two messages.
    fail(started_ ? base::Error(std::make_shared<unexpectedEOF>()) : base::ErrEOF);
  } else {
    fail(why);
  }
}

void L4Decoder::Feed(std::span<const char> bytes) {
  // The size check also guarantees that bytes[0] exists in the LengthByte stage.
  if (stage_ == Stage::Done || bytes.size() != need_) return fail(base::NewError("decoder fed out of step"));
  started_ = true;
  switch (stage_) {
    case Stage::LengthByte: {
      auto b = static_cast<unsigned char>(bytes[0]);
      if (b >= 0x80) {
        std::size_t n = 256 - b;
        if (n > 8) return fail(base::Errorf("invalid message length prefix 0x%02x", b));
        stage_ = Stage::LengthRest;
        need_ = n;
        return;
      }
      length_ = b;
      break;
    }
    case Stage::LengthRest:
      length_ = 0;
      for (char c : bytes) length_ = length_ << 8 | static_cast<unsigned char>(c);
      break;
    case Stage::Body: {
      if (auto err = decodeMessage(std::string_view(bytes.data(), bytes.size()))) return fail(err);
      // A decoded value has set the stage to Done itself; after a definition the stage is still
      // Body and another message is expected.
      if (stage_ == Stage::Done) return;
      // Counts definitions: the eighth one fails, so a request has at most eight messages, its
      // value included.
      if (++messages_ >= kMaxMessages) return fail(base::NewError("too many type definitions"));
      stage_ = Stage::LengthByte;
      need_ = 1;
      return;
    }
    case Stage::Done:
      return;
  }
  // A length was read: the body comes next.
  if (length_ == 0) return fail(base::NewError("empty message"));
  // Checked before the body is asked for: 65536 bytes pass, 65537 do not.
  if (length_ > kMaxMessage) {
    return fail(base::Errorf("message of %llu bytes is too long (at most %llu)",
                             static_cast<unsigned long long>(length_), static_cast<unsigned long long>(kMaxMessage)));
  }
  stage_ = Stage::Body;
  need_ = static_cast<std::size_t>(length_);
}

base::Error L4Decoder::decodeMessage(std::string_view body) {
  cursor c(body);
  auto id = c.Int();
  if (!id) return id.error();
  if (*id < 0) {
    // This number has no positive counterpart, so the negation that makes the table's key below
    // would overflow.
    if (*id == std::numeric_limits<int64_t>::min()) return base::NewError("invalid type number");
    // A definition: only the structure alternative (field 2) of the type
    // description, with its name and number (field 0) and its field list
    // (field 1).
    std::vector<Field> fields;
    // In kDefinition the byte 03 leads from -1 to field 2, then 01 to the common part and, after
    // its end, 01 to the field list with its count 03.
    for (int64_t f = -1;;) {
      auto next = c.NextField(f, 3);
      if (!next) return next.error();
      if (*next < 0) break;
      f = *next;
      if (f != 2) return base::NewError("only a structure definition is accepted");
      for (int64_t sf = -1;;) {
        auto snext = c.NextField(sf, 2);
        if (!snext) return snext.error();
        if (*snext < 0) break;
        sf = *snext;
        if (sf == 0) {
          // The common part: the type's name and number, not needed here.
          for (int64_t cf = -1;;) {
            auto cnext = c.NextField(cf, 2);
            if (!cnext) return cnext.error();
            if (*cnext < 0) break;
            cf = *cnext;
            auto err = cf == 0 ? c.String().error() : c.Int().error();
            if (err) return err;
          }
          continue;
        }
        auto count = c.Uint();
        if (!count) return count.error();
        // Every entry takes at least one byte: a count beyond what is left
        // is a lie, refused before anything is reserved for it.
        if (*count > body.size()) return base::NewError("field count beyond the message");
        if (*count > kMaxFields) {
          return base::Errorf("definition of %llu fields has too many (at most %llu)",
                              static_cast<unsigned long long>(*count), static_cast<unsigned long long>(kMaxFields));
        }
        for (uint64_t i = 0; i < *count; i++) {
          // An entry without a name stays Other and one without a type stays 0. Type 0 fails once
          // a value sends that field.
          Field field;
          for (int64_t ff = -1;;) {
            auto fnext = c.NextField(ff, 2);
            if (!fnext) return fnext.error();
            if (*fnext < 0) break;
            ff = *fnext;
            if (ff == 0) {
              auto name = c.String();
              if (!name) return name.error();
              field.known = *name == "Cookie"    ? Known::Cookie
                            : *name == "Size"    ? Known::Size
                            : *name == "Command" ? Known::Command
                                                 : Known::Other;
            } else {
              auto type = c.Int();
              if (!type) return type.error();
              field.type = *type;
            }
          }
          // The position in this list is the field number that values refer to, so unknown fields
          // must be kept as well.
          fields.push_back(std::move(field));
        }
      }
    }
    if (!c.AtEnd()) return base::NewError("extra data in definition message");
    // Stored only once the whole body has parsed. A later definition with the same number replaces
    // this one.
    types_[-*id] = std::move(fields);
    return base::Error();
  }

  auto type = types_.find(*id);
  if (type == types_.end()) return base::Errorf("type %lld not defined", static_cast<long long>(*id));
  const auto& fields = type->second;
  L4Message msg;
  for (int64_t f = -1;;) {
    auto next = c.NextField(f, fields.size());
    if (!next) return next.error();
    if (*next < 0) break;
    f = *next;
    const Field& field = fields[static_cast<std::size_t>(f)];
    if (field.known == Known::Other) {
      if (auto err = skipValue(c, field.type)) return err;
      continue;
    }
    int64_t want = field.known == Known::Size ? kTypeInt : kTypeString;
    // Fields are matched by name, so a sender may order them differently, but the type must be the
    // expected one, as it decides how the bytes are read.
    if (field.type != want) {
      const char* name = field.known == Known::Size ? "Size" : field.known == Known::Cookie ? "Cookie" : "Command";
      return base::Errorf("field %s has type %lld, want %lld", name, static_cast<long long>(field.type),
                          static_cast<long long>(want));
    }
    if (field.known == Known::Size) {
      auto v = c.Int();
      if (!v) return v.error();
      msg.Size = *v;
      continue;
    }
    auto v = c.String();
    if (!v) return v.error();
    (field.known == Known::Cookie ? msg.Cookie : msg.Command) = std::string(*v);
  }
  if (!c.AtEnd()) return base::NewError("extra data in value message");
  // The record is kept only after the whole body proved well formed. Fields not sent keep their
  // zero values, matching what encodeValue leaves out.
  msg_ = std::move(msg);
  stage_ = Stage::Done;
  need_ = 0;
  return base::Error();
}

base::Result<L4Message> L4Decoder::Result() const {
  if (err_) return err_;
  if (stage_ != Stage::Done) return base::NewError("request incomplete");
  return msg_;
}

}  // namespace tarvik
