// libFuzzer target: ReadL4Message over a stream of arbitrary bytes, read in
// pieces whose sizes the input also chooses. Whatever the bytes, it returns
// a request or an error without crashing, leaking or reading out of bounds
// (the sanitizers watch), and a request it accepted reads back the same
// once encoded. Built and run by scripts/fuzz.sh.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "tarvik/l4/message.h"

namespace {

namespace asio = boost::asio;

class fuzzReader : public tarvik::L4Reader {
 public:
  fuzzReader(std::string_view data, uint8_t piece) : data_(data), piece_(piece % 7 + 1) {}
  asio::awaitable<base::Result<std::size_t>> Read(std::span<char> buf) override {
    if (data_.empty()) co_return base::ErrEOF;
    std::size_t n = std::min({buf.size(), data_.size(), piece_});
    std::memcpy(buf.data(), data_.data(), n);
    data_.remove_prefix(n);
    taken_ += n;
    co_return n;
  }
  std::size_t taken() const { return taken_; }

 private:
  std::string_view data_;
  std::size_t piece_;
  std::size_t taken_ = 0;
};

asio::awaitable<void> readOne(std::string_view data, uint8_t piece) {
  fuzzReader r(data, piece);
  auto msg = co_await tarvik::ReadL4Message(&r);
  if (msg) {
    // A request read back is the encoder's own form: it reads back the same.
    std::string wire = tarvik::EncodeL4Message(*msg);
    fuzzReader again(wire, 255);
    auto same = co_await tarvik::ReadL4Message(&again);
    if (!same || same->Size != msg->Size || same->Command != msg->Command) std::abort();
  }
  if (msg) {
    (void)msg->String();
  } else {
    (void)msg.error().Message();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  asio::io_context io;
  asio::co_spawn(io, readOne({reinterpret_cast<const char*>(data) + 1, size - 1}, data[0]), asio::detached);
  io.run();
  return 0;
}
