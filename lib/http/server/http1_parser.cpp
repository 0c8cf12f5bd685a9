/*
 * Fills in the callbacks through which Beast's basic_parser reports a request, and maps their
 * failures to reply statuses. The request line comes first, then each field, then the end of the
 * header, where the Host and transfer coding rules are checked on what the fields left in hosts_
 * and codings_. A callback refuses a request by setting ec, which RefusalStatus later turns into a
 * status. Body bytes are copied into the buffer set by LendBody, which must be lent anew for each
 * read.
 */
#include "http/server/http1_parser.h"

#include <boost/beast/http/error.hpp>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace bhttp = boost::beast::http;

namespace http {

namespace {

class requestCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "tarvik.http.request"; }
  std::string message(int ev) const override {
    switch (static_cast<RequestError>(ev)) {
      case RequestError::TargetTooLong: return "request target too long";
      case RequestError::FieldTooLarge: return "header field too large";
      case RequestError::TooManyFields: return "too many header fields";
      case RequestError::BadHost: return "missing or repeated Host header";
      case RequestError::UnsupportedTransferCoding: return "unsupported transfer coding";
    }
    // Reached for values outside the enum, since an error_code can carry any int.
    return "bad request";
  }
};

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

const boost::system::error_category& RequestErrorCategory() {
  // Categories are compared by identity, so every error code must refer to this one instance.
  static const requestCategory category;
  return category;
}

boost::system::error_code make_error_code(RequestError e) {
  return {static_cast<int>(e), RequestErrorCategory()};
}

int RefusalStatus(const boost::system::error_code& ec) {
  if (ec.category() == RequestErrorCategory()) {
    switch (static_cast<RequestError>(ec.value())) {
      case RequestError::TargetTooLong: return 414;
      case RequestError::FieldTooLarge:
      case RequestError::TooManyFields: return 431;
      case RequestError::BadHost: return 400;
      case RequestError::UnsupportedTransferCoding: return 501;
    }
    return 400;
  }
  // Must come before the general test of Beast's category below, which would answer 400.
  if (ec == bhttp::error::header_limit) return 431;
  // Any Beast error serves to get at its category. The two codes left out mean that the connection
  // ended, so they fall through to 0 and get no reply.
  if (ec.category() == make_error_code(bhttp::error::bad_method).category() &&
      ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
    return 400;
  }
  return 0;
}

RequestParser::RequestParser(const RequestLimits& limits) : limits_(limits) {
  header_limit(static_cast<std::uint32_t>(limits_.headerBlock));
  // Lifts Beast's own body limit, so this parser refuses no body for its size.
  body_limit((std::numeric_limits<std::uint64_t>::max)());
}

void RequestParser::on_request_impl(bhttp::verb, boost::beast::string_view methodText,
                                    boost::beast::string_view targetText, int v,
                                    boost::system::error_code& ec) {
  if (targetText.size() > limits_.target) {
    ec = RequestError::TargetTooLong;
    return;
  }
  method.assign(methodText.data(), methodText.size());
  target.assign(targetText.data(), targetText.size());
  version = v;
}

void RequestParser::on_field_impl(bhttp::field name, boost::beast::string_view nameText,
                                  boost::beast::string_view value, boost::system::error_code& ec) {
  // Tested before the field is stored: with a limit of 100, the 100th field passes and the 101st
  // is refused.
  if (headers.size() >= limits_.fields) {
    ec = RequestError::TooManyFields;
    return;
  }
  if (nameText.size() + value.size() > limits_.field) {
    ec = RequestError::FieldTooLarge;
    return;
  }
  if (name == bhttp::field::host) ++hosts_;
  if (name == bhttp::field::transfer_encoding) {
    // Tokens add up over repeated headers. The value "gzip, chunked" gives two tokens, which
    // on_header_impl refuses, while the empty token after the comma in "chunked," is skipped.
    std::string_view rest(value.data(), value.size());
    while (true) {
      size_t comma = rest.find(',');
      std::string_view token = trimOWS(rest.substr(0, comma));
      if (!token.empty()) codings_.emplace_back(token);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  headers.emplace_back(std::string(nameText.data(), nameText.size()), std::string(value.data(), value.size()));
}

void RequestParser::on_header_impl(boost::system::error_code& ec) {
  // The parser stores HTTP/1.1 as 11; a request of version 10 passes with any number of Host
  // fields.
  if (version == 11 && hosts_ != 1) {
    ec = RequestError::BadHost;
    return;
  }
  // Only a body framed by chunks alone is one we can find the end of; any
  // other coding would leave its body to be read as the next request.
  if (!codings_.empty() && (codings_.size() != 1 || !base::EqualFold(codings_.front(), "chunked"))) {
    ec = RequestError::UnsupportedTransferCoding;
  }
}

// Copies what fits and returns that count, so the parser knows how much was consumed. With 100
// bytes lent and 300 arriving, 100 are copied, bodyLeft_ drops to 0 and need_buffer is set.
size_t RequestParser::takeBody(boost::beast::string_view body, boost::system::error_code& ec) {
  size_t n = std::min(bodyLeft_, body.size());
  if (n > 0) {
    std::memcpy(body_, body.data(), n);
    body_ += n;
    bodyLeft_ -= n;
  }
  // Not a failure of the request: ReadBody in the server lets this code pass and returns the bytes
  // it got.
  if (n < body.size()) ec = bhttp::error::need_buffer;
  return n;
}

size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::system::error_code& ec) {
  return takeBody(body, ec);
}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                         boost::system::error_code& ec) {
  return takeBody(body, ec);
}

}  // namespace http
