// One request and its response on a stream of a multiplexed connection
// (HTTP/2, HTTP/3), written once: the "100 Continue" at the first body
// read, the response head submitted with the first write or at the end,
// the body writes, and the deadline that gives the stream up when the time
// is up. Each protocol supplies the calls on its session.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/duration.h"
#include "http/common/types.h"
#include "http/server/server.h"

namespace http {

class StreamResponse : public ServerRequest, public ResponseWriter {
 public:
  // ex is the session's executor; proto "HTTP/2.0" or "HTTP/3.0".
  StreamResponse(const boost::asio::any_io_executor& ex, std::string_view proto);

  // ServerRequest
  boost::asio::awaitable<base::Result<size_t>> readBody(std::span<char> buf) override;
  base::Error SetReadDeadline(base::Clock::time_point deadline) override {
    setDeadline(deadline);
    return base::Error();
  }

  // ResponseWriter
  void SetHeader(std::string_view name, std::string_view value) override;
  boost::asio::awaitable<base::Error> WriteHeader(int status) override;
  boost::asio::awaitable<base::Result<size_t>> Write(std::span<const char> data) override;
  base::Error SetWriteDeadline(base::Clock::time_point deadline) override {
    setDeadline(deadline);
    return base::Error();
  }
  bool HeaderSent() const override { return committed_; }

  // Sends what the handler left unsent and ends the response.
  void Finish();
  void StopDeadline();

  RequestHeadCollector head;

 protected:
  using Fields = std::span<const HeadField>;

  // The protocol's calls, on its stream and session.
  // Sends "100 Continue" unless the stream ended.
  virtual void submitContinue() = 0;
  // A response head may still go out.
  virtual bool canSubmit() const = 0;
  // Queues the response head; with a body, under the session's data
  // provider.
  virtual void submitResponse(Fields fields, bool withBody) = 0;
  // The handler answers without reading the request body: what still
  // comes of it is not kept.
  virtual void dropUnreadBody() = 0;
  virtual boost::asio::awaitable<base::Result<std::size_t>> receive(std::span<char> buf) = 0;
  virtual boost::asio::awaitable<base::Error> send(std::span<const char> data) = 0;
  // Ends a body sent under the data provider (nothing without one).
  virtual void endBody() = 0;
  // The stream ended already.
  virtual bool streamClosed() const = 0;
  // The stream and its session, held weakly by the deadline.
  virtual std::weak_ptr<const void> streamRef() const = 0;
  virtual std::weak_ptr<const void> sessionRef() const = 0;
  // The deadline passed: the stream is given up, the connection's other
  // streams go on. True when that may wait behind the connection's writes:
  // the connection is closed (abortConnection) if it still waits after a
  // grace time.
  virtual bool expire() = 0;
  virtual void abortConnection() {}

 private:
  void setDeadline(base::Clock::time_point at);
  void armDeadline();
  void submit(bool withBody);
  base::Error failed(base::Error e) const;

  boost::asio::steady_timer deadline_;
  base::Clock::time_point deadlineAt_ = base::Clock::time_point::max();  // the time set last
  bool waiting_ = false;  // a wait of deadline_ is on
  bool expired_ = false;
  ResponseFields out_;
  int status_ = 200;
  bool committed_ = false;  // status fixed
  bool submitted_ = false;  // HEADERS queued
  bool bodyRead_ = false;   // the handler asked for the body
};

}  // namespace http
