// The layer-4 request on the wire: the encoder byte for byte, the decoder's
// tolerance and its refusals, and that it never reads into the payload.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <vector>

#include "tarvik/l4/message.h"

namespace tarvik {
namespace {

namespace asio = boost::asio;
using namespace std::string_literals;

// Runs one coroutine to its end on an io_context of its own, so that tests can stay ordinary
// functions.
template <class T>
T run(asio::awaitable<T> a) {
  asio::io_context io;
  // An optional, because T need not have a default value to start from.
  std::optional<T> result;
  // Kept in a named variable because the coroutine uses the captures of this lambda while io.run()
  // is at work; a temporary would be gone by then.
  auto body = [&](asio::awaitable<T> x) -> asio::awaitable<void> { result.emplace(co_await std::move(x)); };
  asio::co_spawn(io, body(std::move(a)), [](std::exception_ptr e) {
    // Rethrown inside the handler, the exception leaves through io.run() and reaches the test.
    if (e) std::rethrow_exception(e);
  });
  io.run();
  return std::move(*result);
}

// A stream in memory handing out at most `piece` bytes per read; it counts
// what was taken.
class memReader : public L4Reader {
 public:
  // The default piece is larger than the requests used here, so a read is then bounded by the
  // caller's buffer alone.
  explicit memReader(std::string data, std::size_t piece = 1 << 20) : data_(std::move(data)), piece_(piece) {}
  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override {
    if (pos_ == data_.size()) co_return base::ErrEOF;
    // The smallest of three bounds: room in the buffer, the piece size and what is left. Callers
    // must cope with short reads.
    std::size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  // What the reader has not taken yet. Comparing it with the payload shows whether the decoder
  // read too far.
  std::string Rest() const { return data_.substr(pos_); }
  std::size_t Taken() const { return pos_; }

 private:
  std::string data_;
  std::size_t piece_;
  std::size_t pos_ = 0;
};

// Keeps every write as a separate entry, so tests can see how a message was split. The constructor
// arguments choose whether it wants flushing and which error a write or a flush returns.
class memWriter : public L4Writer {
 public:
  explicit memWriter(bool canFlush = false, base::Error fail = {}, base::Error flushErr = {})
      : canFlush_(canFlush), fail_(std::move(fail)), flushErr_(std::move(flushErr)) {}
  asio::awaitable<base::Error> Write(std::span<const char> data) override {
    // A failing write is not recorded.
    if (fail_) co_return fail_;
    writes.emplace_back(data.data(), data.size());
    co_return base::Error();
  }
  bool CanFlush() const override { return canFlush_; }
  asio::awaitable<base::Error> Flush() override {
    // Counted even when the flush then reports an error.
    flushes++;
    co_return flushErr_;
  }
  std::vector<std::string> writes;
  int flushes = 0;

 private:
  bool canFlush_;
  base::Error fail_, flushErr_;
};

std::string hex(std::string_view s) {
  std::string out;
  // The loop variable is unsigned so that bytes from 0x80 up print as two digits and not as a
  // sign-extended number.
  for (unsigned char c : s) out += base::Sprintf("%02X ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

const std::string kCookieHex = hex(kL4Cookie);
// The first byte, 0x36, is the length of what follows: 54 bytes, so the definition takes 55 with
// its prefix. That is the 55 used for cutting streams in the tests below.
const std::string kDefinitionHex =
    "36 7F 03 01 01 09 " + hex("L4Message") + " 01 FF 80 00 01 03 01 06 " + hex("Cookie") + " 01 0C 00 01 04 " +
    hex("Size") + " 01 04 00 01 07 " + hex("Command") + " 01 0C 00 00 00";

TEST(L4Message, EncodesTheDefinitionAndTheValuesOfTheTable) {
  // Integers are doubled before they are written, so 1000 becomes 2000 = 07 D0, with FE in front
  // for two bytes. Each field is preceded by its distance from the previous one. A Size of 0 is
  // left out altogether, and Command then has distance 2, which shortens the message from 0x1D to
  // 0x19 bytes.
  struct Case {
    L4Message msg;
    std::string value;
  } cases[] = {
      {{std::string(kL4Cookie), 1000, "GET"}, "1D FF 80 01 0F " + kCookieHex + " 01 FE 07 D0 01 03 47 45 54 00"},
      {{std::string(kL4Cookie), 10000000000, "PUT"},
       "20 FF 80 01 0F " + kCookieHex + " 01 FB 04 A8 17 C8 00 01 03 50 55 54 00"},
      {{std::string(kL4Cookie), 0, "GET"}, "19 FF 80 01 0F " + kCookieHex + " 02 03 47 45 54 00"},
  };
  for (const auto& c : cases) {
    std::string wire = EncodeL4Message(c.msg);
    // substr(55) throws on a shorter string, so the length is established first.
    ASSERT_GE(wire.size(), 55u);
    EXPECT_EQ(hex(wire.substr(0, 55)), kDefinitionHex);
    EXPECT_EQ(hex(wire.substr(55)), c.value) << c.msg.String();

    // One write per message, and the reader gives the record back.
    memWriter w;
    EXPECT_FALSE(run(WriteL4Message(&w, &c.msg)));
    ASSERT_EQ(w.writes.size(), 2u);
    // Sending and encoding must agree byte for byte: the definition goes out first, then the
    // value.
    EXPECT_EQ(w.writes[0] + w.writes[1], wire);
    memReader r(wire);
    auto got = run(ReadL4Message(&r));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Cookie, c.msg.Cookie);
    EXPECT_EQ(got->Size, c.msg.Size);
    EXPECT_EQ(got->Command, c.msg.Command);
  }
}

TEST(L4Message, SizesOfEveryWidthAndSignGoBothWays) {
  // Chosen around the width changes of the doubled form: 63 becomes 126 and fits in one byte, 64
  // becomes 128 and needs a prefix. Negative numbers are complemented, doubled and given a low bit
  // of 1, so -65 becomes 129, and INT64_MIN fills all eight bytes.
  for (int64_t size : {int64_t{1}, int64_t{-1}, int64_t{63}, int64_t{64}, int64_t{-65}, int64_t{1} << 40,
                       INT64_MAX, INT64_MIN}) {
    L4Message msg{std::string(kL4Cookie), size, "PUT"};
    memReader r(EncodeL4Message(msg));
    auto got = run(ReadL4Message(&r));
    ASSERT_TRUE(got.ok()) << size << ": " << got.error().Message();
    EXPECT_EQ(got->Size, size);
  }
}

TEST(L4Message, WriterErrors) {
  L4Message msg{std::string(kL4Cookie), 5, "GET"};
  memWriter plain;
  EXPECT_EQ(run(WriteL4Message(&plain, nullptr)).Message(), "no message");
  EXPECT_EQ(run(WriteL4Message(nullptr, &msg)).Message(), "no writer");

  memWriter failing(false, base::NewError("broken pipe"));
  auto err = run(WriteL4Message(&failing, &msg));
  // A write error gets the function's name in front, whereas the flush error below is passed on as
  // it is.
  EXPECT_EQ(err.Message(), "WriteL4Message failed: broken pipe");

  // A writer that holds data back is flushed, and its flush error is the
  // result.
  memWriter flushing(true, {}, base::NewError("no stream to flush"));
  EXPECT_EQ(run(WriteL4Message(&flushing, &msg)).Message(), "no stream to flush");
  // One flush covers the whole message, though it takes two writes.
  EXPECT_EQ(flushing.flushes, 1);
  EXPECT_EQ(plain.flushes, 0);
}

// Hand-made streams: a definition with the fields in any order and of any
// number, then a value that follows it.
struct FieldDef {
  std::string name;
  std::string type;  // encoded type number
};
// An unsigned number as the encoding writes it.
std::string uintText(uint64_t u) {
  // Values up to 127 are their own single byte.
  if (u < 128) return std::string(1, char(u));
  std::string bytes;
  for (; u != 0; u >>= 8) bytes.insert(bytes.begin(), char(u & 0xff));
  // The first byte is 256 minus the number of bytes that follow, highest first: 60000 is EA 60, so
  // it is written as FE EA 60.
  return char(256 - bytes.size()) + bytes;
}
// The defaults describe type 64. A definition carries the negated number and its values the
// positive one, so \x7f and \xff\x80 belong together, as do \xff\x81 and \xff\x82 for type 65.
// Changing one without the other separates the value from its definition.
std::string definition(const std::vector<FieldDef>& fields, std::string typeNumber = "\x7f", std::string id = "\xff\x80") {
  std::string body = typeNumber + "\x03\x01\x01\x09L4Message\x01" + id + "\x00"s + "\x01" + uintText(fields.size());
  // The s suffix keeps the zero byte that closes each field; a plain literal would be read as
  // empty.
  for (const auto& f : fields) body += "\x01"s + char(f.name.size()) + f.name + "\x01" + f.type + "\x00"s;
  body += "\x00\x00"s;
  // Needs the general form of the length because long field lists exceed 127 bytes.
  return uintText(body.size()) + body;
}
std::string value(const std::string& fields, std::string typeNumber = "\xff\x80") {
  std::string body = typeNumber + fields + "\x00"s;
  // A single length byte, so the body must stay below 128 bytes. The same goes for the texts given
  // to str.
  return char(body.size()) + body;
}
std::string str(std::string_view s) { return char(s.size()) + std::string(s); }
// Cookie, then n - 2 integer fields, then Size.
std::vector<FieldDef> manyFields(int n) {
  std::vector<FieldDef> fields{{"Cookie", "\x0c"}};
  // Fills the places between Cookie at index 0 and Size at index n - 1, so a value has to step
  // over n - 1 fields to reach Size.
  for (int i = 1; i < n - 1; i++) fields.push_back({"F" + std::to_string(i), "\x04"});
  fields.push_back({"Size", "\x04"});
  return fields;
}

TEST(L4Message, ReaderToleratesOtherOrdersNumbersAndFields) {
  const std::string cookie = str(kL4Cookie);
  // Fields are matched by name, so their order is free. In the 32-field row the step \x1f is 31,
  // from Cookie at 0 to Size at 31, and \x0a is twice 5. The unknown integer \x7f must be read and
  // dropped, or the Size behind it would be misplaced.
  struct Case {
    std::string name;
    std::string wire;
    int64_t size;
    std::string command;
  } cases[] = {
      {"fields in the order Command, Cookie, Size",
       definition({{"Command", "\x0c"}, {"Cookie", "\x0c"}, {"Size", "\x04"}}) +
           value("\x01" + str("PUT") + "\x01" + cookie + "\x01\xfe\x07\xd0"),
       1000, "PUT"},
      {"another type number (65)",
       definition({{"Cookie", "\x0c"}, {"Size", "\x04"}, {"Command", "\x0c"}}, "\xff\x81", "\xff\x82") +
           value("\x01" + cookie + "\x01\x02\x01" + str("GET"), "\xff\x82"),
       1, "GET"},
      {"an unknown string field and an unknown integer field are skipped",
       definition({{"Note", "\x0c"}, {"Cookie", "\x0c"}, {"Level", "\x04"}, {"Size", "\x04"}}) +
           value("\x01" + str("hello") + "\x01" + cookie + "\x01\x7f\x01\x06"),
       3, ""},
      {"Size and Command left out", definition({{"Cookie", "\x0c"}, {"Size", "\x04"}, {"Command", "\x0c"}}) +
                                         value("\x01" + cookie),
       0, ""},
      {"as many fields as a definition may have (32)", definition(manyFields(32)) + value("\x01" + cookie + "\x1f\x0a"),
       5, ""},
  };
  for (const auto& c : cases) {
    memReader r(c.wire);
    auto got = run(ReadL4Message(&r));
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
    EXPECT_EQ(got->Size, c.size) << c.name;
    EXPECT_EQ(got->Command, c.command) << c.name;
  }
}

TEST(L4Message, ReaderRefusals) {
  // The definition does not depend on the message, so an empty one supplies it.
  const std::string def = EncodeL4Message({}).substr(0, 55);
  const std::string good = EncodeL4Message({std::string(kL4Cookie), 1000, "GET"});
  // Same length as the right cookie with one character changed, so a comparison of length or
  // beginning alone would let it pass.
  std::string badCookie = EncodeL4Message({"TARVIK-COOKIE-2", 1000, "GET"});
  // Several rows alter one number of a valid stream. "bytes after the record" raises the length
  // from 0x1D to 0x1E and appends one byte. The 60,000-field row announces 0xEA68 = 60,008 bytes,
  // which passes the length limit, so it is the field count that stops it. In the last row a
  // string claims 64 bytes where one is left.
  struct Case {
    std::string name;
    std::string wire;
    std::string error;      // the whole message, or its start when prefix
    bool prefix = false;
    bool eofCause = false;  // base::IsError finds the end of the stream
  } cases[] = {
      {"cookie wrong in its last character", badCookie, "bad cookie"},
      {"no cookie field", EncodeL4Message({"", 1000, "GET"}), "bad cookie"},
      {"no cookie in the definition",
       definition({{"Size", "\x04"}, {"Command", "\x0c"}}) + value("\x01\x02\x01" + str("GET")), "bad cookie"},
      {"empty stream", "", "bad decode message: EOF", false, true},
      {"end inside the first message", good.substr(0, 20), "bad decode message: unexpected EOF", false, true},
      {"end inside a length", "\xfe\x01"s, "bad decode message: unexpected EOF", false, true},
      {"end between the two messages", def, "bad decode message: unexpected EOF", false, true},
      {"value before any definition", good.substr(55) + def, "bad decode message: type 64 not defined"},
      {"Size declared as a string",
       definition({{"Cookie", "\x0c"}, {"Size", "\x0c"}}) + value("\x01" + str(kL4Cookie) + "\x01" + str("9")),
       "bad decode message: field Size has type 6, want 2"},
      {"Cookie declared as an integer", definition({{"Cookie", "\x04"}}) + value("\x01\x02"),
       "bad decode message: field Cookie has type 2, want 6"},
      {"unknown field of a type that cannot be read",
       definition({{"Cookie", "\x0c"}, {"Blob", "\x16"}}) + value("\x01" + str(kL4Cookie) + "\x01\x00"s),
       "bad decode message: field of type 11 cannot be read"},
      {"a field past the definition's list",
       definition({{"Cookie", "\x0c"}}) + value("\x02" + str(kL4Cookie)),
       "bad decode message: field delta 2 out of range"},
      {"not a structure", "\x05\x7f\x01\x01\x0c\x00"s + good.substr(55),
       "bad decode message: only a structure definition is accepted"},
      {"bytes after the record", def + "\x1e" + good.substr(56) + "\x00"s,
       "bad decode message: extra data in value message"},
      {"empty message", "\x00"s, "bad decode message: empty message"},
      {"a length prefix of nine bytes", "\xf7"s + std::string(9, '\x01'),
       "bad decode message: invalid message length prefix 0xf7"},
      {"a definition of one field too many",
       definition(manyFields(33)) + value("\x01" + str(kL4Cookie)),
       "bad decode message: definition of 33 fields has too many (at most 32)"},
      {"a definition of 60,000 fields without names",
       "\xfe\xea\x68\x7f\x03\x02\xfe\xea\x60"s + std::string(60000 + 2, '\0'),
       "bad decode message: definition of 60000 fields has too many (at most 32)"},
      {"a string longer than its message", definition({{"Cookie", "\x0c"}}) + "\x05\xff\x80\x01\x40\x41"s,
       "bad decode message: message ends inside a value"},
  };
  for (const auto& c : cases) {
    memReader r(c.wire);
    auto got = run(ReadL4Message(&r));
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().Message(), c.error) << c.name;
    // Only a stream that ran out has ErrEOF as its cause, even when the text says "unexpected
    // EOF"; malformed data does not. Callers can tell the two apart by this.
    EXPECT_EQ(base::IsError(got.error(), base::ErrEOF), c.eofCause) << c.name;
  }
  EXPECT_EQ(run(ReadL4Message(nullptr)).error().Message(), "no reader");
}

TEST(L4Message, LengthsPastTheLimitAreRefusedBeforeTheBodyIsRead) {
  // 1 GiB in a five-byte prefix, then 64 KiB + 1: refused after the prefix,
  // with nothing more taken from the stream; 64 KiB itself is a length the
  // reader accepts (and then finds the stream short).
  struct Case {
    std::string prefix;
    bool refused;
  } cases[] = {
      {"\xfc\x40\x00\x00\x00"s, true},
      {"\xfd\x01\x00\x01"s, true},
      {"\xfd\x01\x00\x00"s, false},
      {"\xf8\x7f\xff\xff\xff\xff\xff\xff\xff"s, true},
  };
  for (const auto& c : cases) {
    // The 100 bytes behind the prefix give a reader that goes on something to take, which Taken
    // would then show.
    memReader r(c.prefix + std::string(100, 'x'));
    auto got = run(ReadL4Message(&r));
    ASSERT_FALSE(got.ok());
    if (c.refused) {
      EXPECT_NE(got.error().Message().find("too long (at most 65536)"), std::string::npos) << got.error().Message();
      EXPECT_EQ(r.Taken(), c.prefix.size());
    } else {
      // A length of exactly 65,536 passes the check, and the reader then finds only 100 bytes.
      EXPECT_EQ(got.error().Message(), "bad decode message: unexpected EOF");
    }
  }
}

TEST(L4Message, PayloadBehindTheRequestIsLeftForTheCaller) {
  // 17 bytes, matching the Size in the request. The first two could pass for a further length and
  // its data, which would tempt a decoder that did not stop after the value.
  const std::string payload = "\x01\x02payload bytes\x00\xff"s;
  const std::string wire = EncodeL4Message({std::string(kL4Cookie), 17, "PUT"});
  // Whole, and one byte per read (the way a slow client sends it).
  for (std::size_t piece : {std::size_t{1} << 20, std::size_t{1}}) {
    memReader r(wire + payload, piece);
    auto got = run(ReadL4Message(&r));
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->Size, 17);
    // A reader that buffered ahead would have taken part of the payload, and the caller could not
    // get it back from the stream.
    EXPECT_EQ(r.Rest(), payload) << piece;
  }
}

TEST(L4Message, StringFormKeepsNetworkTextsHarmless) {
  // Ordinary texts are printed bare.
  EXPECT_EQ((L4Message{std::string(kL4Cookie), 1000, "GET"}).String(),
            "{Cookie:TARVIK-COOKIE-1 Size:1000 Command:GET}");
  // A text with a line break is quoted and the break written as backslash and n, so the result
  // stays on one line. A long text is cut after 64 characters, with the dots outside the quotes to
  // show that they are not part of it.
  EXPECT_EQ((L4Message{"a\nb", -1, std::string(100, 'x')}).String(),
            "{Cookie:\"a\\nb\" Size:-1 Command:\"" + std::string(64, 'x') + "\"...}");
}

}  // namespace
}  // namespace tarvik
