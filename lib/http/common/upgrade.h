// The byte stream of an HTTP/1.1 connection that a handler has taken over
// to speak another protocol on it (a WebSocket), whatever carries it (clear
// TCP or TLS).
//
// UpgradedStream is an Asio AsyncReadStream and AsyncWriteStream, so that
// Beast's websocket::stream runs on it. One read and one write may be
// outstanding at the same time, on the connection's executor; reads and
// writes take the first buffer of a sequence (a partial transfer, as
// read_some and write_some allow). Close ends the connection: pending
// operations fail.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace http {

class UpgradedStream {
 public:
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // What a connection of one transport does for the stream.
  class Impl {
   public:
    virtual ~Impl() = default;
    virtual boost::asio::any_io_executor Executor() = 0;
    virtual void ReadSome(boost::asio::mutable_buffer buf, Handler handler) = 0;
    virtual void WriteSome(boost::asio::const_buffer buf, Handler handler) = 0;
    virtual void Close() = 0;
  };

  explicit UpgradedStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
  UpgradedStream(UpgradedStream&&) = default;
  UpgradedStream& operator=(UpgradedStream&&) = default;

  using executor_type = boost::asio::any_io_executor;
  executor_type get_executor() { return impl_->Executor(); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer b) { impl_->ReadSome(b, Handler(std::move(handler))); },
        token, first(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers)));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer b) { impl_->WriteSome(b, Handler(std::move(handler))); },
        token,
        boost::asio::const_buffer(
            first(boost::asio::buffer_sequence_begin(buffers), boost::asio::buffer_sequence_end(buffers))));
  }

  void Close() { impl_->Close(); }

 private:
  // The first non-empty buffer of a sequence (an empty one when all are).
  template <class It>
  static auto first(It begin, It end) -> std::decay_t<decltype(*begin)> {
    for (; begin != end; ++begin) {
      if ((*begin).size() > 0) return *begin;
    }
    return {};
  }

  std::unique_ptr<Impl> impl_;
};

// What Beast calls to drop the connection after a failure.
inline void beast_close_socket(UpgradedStream& stream) { stream.Close(); }

// The closing handshake of the underlying connection, which Beast's
// WebSocket stream asks for after its close frames: the connection simply
// ends (a half-close would let a peer that never closes hold it open).
inline void teardown(boost::beast::role_type, UpgradedStream& stream, boost::system::error_code& ec) {
  stream.Close();
  ec = {};
}

template <class TeardownHandler>
void async_teardown(boost::beast::role_type, UpgradedStream& stream, TeardownHandler&& handler) {
  stream.Close();
  boost::asio::post(stream.get_executor(),
                    boost::beast::bind_front_handler(std::forward<TeardownHandler>(handler), boost::system::error_code{}));
}

}  // namespace http
