// The qlog file of a connection: ngtcp2's QUIC events as JSON text
// sequences, one file per connection in the directory the endpoint's
// settings name.
#include <cstdio>
#include <filesystem>

#include "quic/connection.h"
#include "quic/endpoint.h"

namespace quic {

// The file is named after the connection ID the client chose first, as
// both sides know it: "<id in hex>_<client|server>.sqlog". A directory or
// file that cannot be made leaves the connection without qlog.
void Connection::openQlog(const ngtcp2_cid& odcid, ngtcp2_settings& settings) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name;
  for (std::size_t i = 0; i < odcid.datalen; i++) {
    name += kHex[odcid.data[i] >> 4];
    name += kHex[odcid.data[i] & 15];
  }
  name += server_ ? "_server.sqlog" : "_client.sqlog";
  const std::string& dir = ep_->Settings().QlogDir;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  qlog_ = std::fopen((std::filesystem::path(dir) / name).c_str(), "w");
  if (qlog_ == nullptr) return;
  std::setvbuf(qlog_, nullptr, _IOFBF, 64 * 1024);
  settings.qlog.odcid = odcid;
  settings.qlog.write = writeQlog;
}

void Connection::writeQlog(void* user, uint32_t flags, const void* data, std::size_t n) {
  auto& c = *static_cast<Connection*>(user);
  if (c.qlog_ == nullptr) return;
  if (n > 0) std::fwrite(data, 1, n, c.qlog_);
  if ((flags & NGTCP2_QLOG_WRITE_FLAG_FIN) != 0) {
    std::fclose(c.qlog_);
    c.qlog_ = nullptr;
  }
}

}  // namespace quic
