// A connected TCP pair over loopback for the tests of the kernel's view of a
// connection: the client's descriptor and the accepted one, closed at the
// end.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace nettest {

struct TCPPair {
  int client = -1, server = -1;
  // The client's congestion controller when given (the system's otherwise).
  explicit TCPPair(const char* clientCongestion = nullptr) {
    int l = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(l, 1);
    getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
    client = socket(AF_INET, SOCK_STREAM, 0);
    if (clientCongestion != nullptr) {
      setsockopt(client, IPPROTO_TCP, TCP_CONGESTION, clientCongestion, std::strlen(clientCongestion));
    }
    connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a);
    server = accept(l, nullptr, nullptr);
    close(l);
  }
  ~TCPPair() {
    close(client);
    close(server);
  }
  TCPPair(const TCPPair&) = delete;
  TCPPair& operator=(const TCPPair&) = delete;
};

}  // namespace nettest
