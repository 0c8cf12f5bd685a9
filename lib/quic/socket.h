// The UDP socket under an endpoint, with the batching the kernel offers:
// receives many datagrams per system call (recvmmsg, and UDP GRO where the
// kernel coalesces datagrams of one flow), sends runs of equal-size packets
// in one call (UDP GSO with a UDP_SEGMENT control message), and falls back
// to one datagram at a time (sendmmsg) where offload is refused. Every call
// is non-blocking; the endpoint waits for readiness through Asio.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/asio/ip/udp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quic {

// An address as the socket calls see it.
struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  static SockAddr From(const boost::asio::ip::udp::endpoint& ep);
  boost::asio::ip::udp::endpoint Endpoint() const;
};

// One received message: a datagram, or several of segment bytes each (the
// last may be shorter) when GRO coalesced them.
struct Datagram {
  std::span<uint8_t> data;
  std::size_t segment = 0;  // 0: one datagram
  SockAddr from;
  SockAddr local;  // where it was sent to, for a socket bound to any address
  bool hasLocal = false;
};

class UdpSocket {
 public:
  // Messages of one receive call (without and with GRO), and the room of
  // each (any UDP datagram fits, and so does a GRO batch).
  static constexpr std::size_t kRecvMessages = 16;
  static constexpr std::size_t kRecvMessagesGRO = 4;
  static constexpr std::size_t kRecvRoom = 65536;
  // The kernel's limit of segments per GSO send, and of its total length.
  static constexpr std::size_t kMaxSegments = 64;
  static constexpr std::size_t kMaxSend = 65000;

  explicit UdpSocket(const boost::asio::any_io_executor& ex);
  ~UdpSocket();

  // Sockets of one server on several loops share their address
  // (SO_REUSEPORT; the kernel gives each path of a peer to one of them):
  // the first binds as a socket alone would, so that an address in use is
  // refused and port 0 takes a free port, and only then lets the others
  // join; they bind to its address and port.
  enum class Share { None, First, Join };
  // Opens and binds; offload is switched on where the kernel has it.
  base::Error Open(const boost::asio::ip::udp::endpoint& local, bool gso, bool gro, Share share = Share::None);
  void Close();
  bool IsOpen() const { return sock_.is_open(); }
  boost::asio::ip::udp::socket& Asio() { return sock_; }
  const SockAddr& Local() const { return local_; }
  // Bound to any address: replies must name the address the peer used.
  bool Wildcard() const { return wildcard_; }
  bool GSO() const { return gso_; }
  bool GRO() const { return gro_; }

  // How many packets of this size one send may carry.
  std::size_t MaxBatch(std::size_t segment) const;

  // Receives what is waiting, without blocking: the number of messages
  // (0 when none), then Message(i) for each; an error only for a closed
  // socket (others, like ICMP errors reported on the socket, are skipped).
  base::Result<std::size_t> Receive();
  const Datagram& Message(std::size_t i) const { return msgs_[i]; }

  // Sends n bytes as packets of segment bytes (the last may be shorter) to
  // `to`, from `from` when the socket is bound to any address. Returns the
  // bytes that went out: less than n when the socket's buffer is full (the
  // rest must wait until it is writable). Packets the network refuses are
  // dropped as if lost.
  std::size_t Send(const SockAddr& to, const SockAddr* from, const uint8_t* data, std::size_t n,
                   std::size_t segment);

  // Counters, for benchmarks and tests.
  struct Stats {
    uint64_t sendCalls = 0, packetsSent = 0, recvCalls = 0, datagramsReceived = 0, bytesReceived = 0, dropped = 0;
  };
  const Stats& Counters() const { return stats_; }

 private:
  std::size_t sendOne(const SockAddr& to, const SockAddr* from, const uint8_t* data, std::size_t n,
                      std::size_t segment, bool* blocked);
  std::size_t sendEach(const SockAddr& to, const SockAddr* from, const uint8_t* data, std::size_t n,
                       std::size_t segment);

  boost::asio::ip::udp::socket sock_;
  SockAddr local_;
  bool wildcard_ = false;
  bool gso_ = false;
  bool gro_ = false;
  std::unique_ptr<uint8_t[]> room_;
  std::vector<mmsghdr> hdrs_;
  std::vector<iovec> iovs_;
  std::vector<std::array<uint8_t, 128>> ctrl_;
  std::vector<Datagram> msgs_;
  Stats stats_;
};

}  // namespace quic
