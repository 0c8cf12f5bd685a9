// The connection of a layer-4 exchange, whatever carries it: a TCP
// connection, TLS over TCP, or a bidirectional stream of one of the two QUIC
// engines (l4_quic.h). The exchange code (server and client) sees only this
// interface, and the two payload loops below run every transfer over it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "network/addr.h"
#include "network/transport_stats.h"
#include "pacing/pacing.h"
#include "tarvik/l4/message.h"

namespace metrics {
class Metric;
}

namespace tarvik {

// The transports of a layer-4 exchange, chosen once from -P or the
// target's scheme (L4ProtocolOf).
enum class L4Protocol {
  TCP,
  TLS,    // over TCP: a TCP target or server with a TLS configuration
  QUIC,   // a stream of the first QUIC engine, one exchange per connection
  QUIC2,  // a stream of the second engine, many per connection
};

// What the program calls a transport and where it runs.
struct L4ProtocolInfo {
  L4Protocol protocol;
  std::string_view name;     // -P's word and the record's protocol: "TCP" (TLS too), "QUIC", "QUIC2"
  std::string_view scheme;   // of its URLs: "tcp", "quic", "quic2"
  std::string_view network;  // "tcp" or "udp"
};
const L4ProtocolInfo& L4Info(L4Protocol protocol);
// A stream of either QUIC engine.
inline bool IsQUIC(L4Protocol protocol) { return protocol == L4Protocol::QUIC || protocol == L4Protocol::QUIC2; }
// The transport of -P's word or a URL's scheme, in any case: TLS for TCP
// with a TLS configuration; none for any other word.
std::optional<L4Protocol> L4ProtocolOf(std::string_view name, bool tls);

// What a TLS handshake settled, for the transfer record.
struct L4TLSState {
  uint16_t version = 0;
  uint16_t cipherSuite = 0;
  std::string alpn;
};

class L4Conn : public L4Reader, public L4Writer, public std::enable_shared_from_this<L4Conn> {
 public:
  using Clock = std::chrono::steady_clock;

  // The loop every call is made on.
  virtual boost::asio::any_io_executor Executor() const = 0;
  // TLS connections handshake here, or at their first read or write; the
  // others have nothing to do.
  virtual boost::asio::awaitable<base::Error> Handshake() { co_return base::Error(); }

  // Write copies what it must keep; WriteStable may send straight from
  // data, which stays valid and unchanged until the peer acknowledged it
  // (the shared payload).
  virtual boost::asio::awaitable<base::Error> WriteStable(std::span<const char> data) { return Write(data); }
  // Ends our direction: the peer reads the end of the stream after what we
  // wrote; reading goes on.
  virtual boost::asio::awaitable<base::Error> CloseWrite() = 0;
  // Closes the connection as its transport does (see each kind).
  virtual boost::asio::awaitable<base::Error> Close() = 0;
  // Ends whatever waits on the connection now, without a goodbye: the way
  // out of a cancelled run. The sending figures stay readable.
  virtual void Abort() = 0;
  // Ends the connection with a reset, dropping what the transport still
  // holds to send: a transfer our time limit cut must not flow on to the
  // peer past it (TCP and TLS: an RST, no close_notify; QUIC: the stream's
  // RESET_STREAM and STOP_SENDING). The sending figures stay readable.
  virtual void Reset() = 0;

  // Reads and writes fail once t has passed (both directions).
  virtual base::Error SetDeadline(Clock::time_point t) = 0;

  virtual network::AddrPort LocalAddr() const = 0;
  virtual network::AddrPort RemoteAddr() const = 0;
  virtual std::optional<L4TLSState> ConnectionState() const { return std::nullopt; }

  // Where our sending stands now, and the payload the peer acknowledged
  // since such a mark (none when the transport cannot tell): a cut upload
  // counts what arrived, not what sat in a buffer.
  virtual uint64_t SendMark() const = 0;
  virtual std::optional<int64_t> AckedSince(uint64_t mark) const = 0;

  // What the transport knows of the connection now (TCP_INFO, or the QUIC
  // connection's figures); a closed TCP connection tells what it knew at
  // its close. None when it cannot tell.
  virtual std::optional<network::TransportStats> TransportStats() = 0;
};

using L4ConnPtr = std::shared_ptr<L4Conn>;

// A TCP connection. Close closes at once (the kernel still delivers what
// it holds).
L4ConnPtr NewTCPConn(boost::asio::ip::tcp::socket socket);
// TLS over a TCP connection, as the server or the client of the handshake
// (serverName: SNI and the name checked, for clients). Close sends the
// close_notify alert first, within the deadline.
L4ConnPtr NewTLSConn(boost::asio::ip::tcp::socket socket, std::shared_ptr<boost::asio::ssl::context> ctx,
                     bool server, std::string serverName = {});

// A download's server closed before the size asked for, after sending
// part of it: its time limit cut the transfer ("server ended the transfer
// early"; found as base::ErrDeadlineExceeded along the chain, a cut).
extern const base::Error ErrServerEnded;
// A download's server closed before sending anything: a failure, not a
// cut ("server closed the connection before sending anything").
extern const base::Error ErrNothingReceived;

// Told the amount and the error of every step of a payload loop (for trace
// logs: left empty otherwise).
using StepHook = std::function<void(int64_t n, const base::Error& err)>;

// The two payload loops are the counted copy of every transfer
// (iobuffer::CopyAsync) between the connection and the record, each read
// of its source held by the pacer when there is one.
//
// The sending loop of an exchange: the record grants the next amount (its
// WriteStepSize at most), which goes out straight from the start of the
// shared payload (WriteStable). Returns base::ErrEOF once the record
// granted everything, else the error that stopped it.
boost::asio::awaitable<base::Error> SendPayload(L4Conn& conn, metrics::Metric& m,
                                                std::optional<pacing::Pacer> pacer, const StepHook& step = {});

// The receiving loop: reads into buf and counts every read in the record,
// until the end of the stream (base::ErrEOF), an error, or, with
// untilContent, until the record's ContentReadSize has arrived (base::ErrEOF
// too; the reads never ask for more than is missing). A buffer smaller than
// maxBuffer (empty included) grows as data arrives: each read that fills
// it makes it four times larger, up to maxBuffer, so that a peer that
// sends little holds little.
boost::asio::awaitable<base::Error> ReceivePayload(L4Conn& conn, metrics::Metric& m, std::vector<char>& buf,
                                                   std::size_t maxBuffer, std::optional<pacing::Pacer> pacer,
                                                   bool untilContent, const StepHook& step = {});

// After a cut upload the record keeps what the peer acknowledged of it.
void KeepAcknowledged(const L4Conn& conn, uint64_t mark, metrics::Metric& m);

}  // namespace tarvik
