// Peers of the end-to-end tests: programs in the background that listen on
// a port of the system's choice (our server, nginx, the Python fixtures),
// and one run of the program with its JSON report and log records read.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "run.h"

namespace testsupport {

constexpr int64_t kMiB = 1 << 20;

bool contains(const std::string& s, const std::string& part);
int count(const std::string& s, const std::string& part);
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b);
std::string slurp(const std::string& path);
// A file name of its own under the test's temporary directory.
std::string tempPath(const std::string& name);
int64_t num(const boost::json::value& v, const char* key);
std::string str(const boost::json::value& v, const char* key);
// A port that was free a moment ago.
int freePort();
// A raw TCP connection to 127.0.0.1:port: its descriptor, or -1 (and a
// failed check) when nothing accepts it.
int connectTo(int port);
// The same without the failed check, for waiting until a peer listens.
int tryConnect(int port);
// True when something accepts a connection on 127.0.0.1:port now.
bool Accepts(int port);
// The CPU time (user and system) a process has used so far, in seconds,
// and its resident memory in KiB (-1 when it is gone).
double CPUSeconds(int pid);
long ResidentKiB(int pid);
// The built-in test certificates: the root, and localhost's pair.
std::string certPath(const std::string& name);

// A program in the background that says "listening on [scheme://]host:port"
// on its standard error once it accepts connections; stopped at the end.
class Peer {
 public:
  Peer(const std::string& path, const std::vector<std::string>& args);
  ~Peer();
  int port() const { return port_; }
  // Scheme, host and port, without a final slash.
  const std::string& url() const { return url_; }
  std::string portText() const { return std::to_string(port_); }
  // Everything it wrote on its standard error; it is stopped first, so that
  // nothing is still on its way.
  std::string Log();
  Background& proc() { return *proc_; }

 private:
  std::unique_ptr<Background> proc_;
  int port_ = 0;
  std::string url_;
};

// One mode of tests/peers/fixtures/http_fixture.py.
struct Fixture : Peer {
  explicit Fixture(const std::string& mode);
};

// `tarvik server` in a process of its own.
struct Server : Peer {
  explicit Server(const std::vector<std::string>& options);
};

// nginx serving a 10 MiB file as /10M and accepting uploads on /sink, from
// a directory of its own (uploads are read, then dropped); with tls, HTTP/2 and HTTP/1.1 over TLS with the
// localhost certificate. nginx cannot tell which port it got, so it is
// given one that was free a moment ago, and another when that one is taken.
class Nginx {
 public:
  explicit Nginx(bool tls = false);
  ~Nginx();
  int port() const { return port_; }
  std::string url() const;
  std::string Stderr() const;

 private:
  std::string config(int port) const;
  std::string url(int port) const;

  bool tls_;
  std::string dir_;
  std::unique_ptr<Background> proc_;
  int port_ = 0;
};

// One run of the program: what it printed, its JSON report and the info
// records of its log file.
struct Outcome {
  RunOutput run;
  boost::json::array results;
  std::vector<boost::json::object> records;

  // Info records with this message.
  int Records(const std::string& message) const;
  // The "ended" records of downloads with this cause.
  int Ended(const std::string& cause) const;
  // The error of the warning that the end of the run writes for a failed
  // transfer, empty when there is none.
  std::string Failure() const;
};

// Runs the program with the options before its commands (global) and the
// commands; the text report stays on standard output. Addresses in the
// JSON report are kept whole.
Outcome tarvik(const std::vector<std::string>& command, const std::vector<std::string>& global = {},
               const std::map<std::string, std::string>& env = {});

}  // namespace testsupport
