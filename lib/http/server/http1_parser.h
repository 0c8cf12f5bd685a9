// The request parser of the HTTP/1.1 server: Beast's basic_parser with our
// own header store and the limits a server facing hostile clients needs (the
// request line, each header field, the number of fields, the whole header
// block), the Host rule of HTTP/1.1 and the only transfer coding we read.
// The body goes straight into a buffer the caller lends for each read.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace http {

// Why the parser refused a request header (beside Beast's own errors).
enum class RequestError {
  TargetTooLong = 1,          // 414
  FieldTooLarge,              // 431
  TooManyFields,              // 431
  BadHost,                    // 400: HTTP/1.1 without exactly one Host
  UnsupportedTransferCoding,  // 501: a transfer coding other than "chunked"
};

const boost::system::error_category& RequestErrorCategory();
boost::system::error_code make_error_code(RequestError e);

// The limits of one request header. The defaults are those of common
// servers: nginx takes 8 KiB request lines and fields, Apache 100 fields.
struct RequestLimits {
  size_t headerBlock = 64 * 1024;  // request line and every field (Beast's header limit)
  size_t target = 8 * 1024;        // the request target
  size_t field = 16 * 1024;        // name and value of one field
  size_t fields = 100;             // number of fields
};

// The status of the reply to a request header that failed with ec: 400 for
// malformed input, 414, 431 and 501 for what the limits refuse; 0 when
// ec is no fault of the request (the connection closed or timed out), which
// gets no reply.
int RefusalStatus(const boost::system::error_code& ec);

class RequestParser final : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(const RequestLimits& limits = {});

  std::string method;  // as sent
  std::string target;  // as sent
  int version = 11;    // 10 or 11 (Beast refuses any other)
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order

  // The buffer the next body bytes go into; BodyLeft is what is still free
  // of it after a read.
  void LendBody(char* data, size_t size) {
    body_ = data;
    bodyLeft_ = size;
  }
  size_t BodyLeft() const { return bodyLeft_; }

 private:
  void on_request_impl(boost::beast::http::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::system::error_code& ec) override;
  void on_response_impl(int, boost::beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText,
                     boost::beast::string_view value, boost::system::error_code& ec) override;
  void on_header_impl(boost::system::error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::system::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::system::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                            boost::system::error_code& ec) override;
  void on_finish_impl(boost::system::error_code&) override {}

  size_t takeBody(boost::beast::string_view body, boost::system::error_code& ec);

  RequestLimits limits_;
  int hosts_ = 0;
  std::vector<std::string> codings_;  // every Transfer-Encoding token, in order
  char* body_ = nullptr;
  size_t bodyLeft_ = 0;
};

}  // namespace http

template <>
struct boost::system::is_error_code_enum<http::RequestError> : std::true_type {};
