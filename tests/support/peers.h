// Peers of the end-to-end tests: programs in the background that listen on
// a port of the system's choice (our server, nginx, the Python fixtures),
// and one run of the program with its JSON report and log records read.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <functional>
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
// The disk space the regular files a process holds open take, in KiB,
// removed ones too (a temporary file is often removed once opened).
long OpenFilesKiB(int pid);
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
  // What the server block serves: site writes its files into dir for the
  // port nginx is given (again for another port) and returns the
  // directives of the block (root, locations).
  using Site = std::function<std::string(const std::string& dir, int port)>;

  explicit Nginx(bool tls = false);
  // workers: its worker processes; with more than one, a master process
  // starts them and stops them when it is stopped.
  Nginx(bool tls, const Site& site, int workers = 1);
  ~Nginx();
  int port() const { return port_; }
  std::string url() const;
  std::string Stderr() const;
  // Its processes: the one started, then the workers it started.
  std::vector<int> Pids() const;
  const std::string& dir() const { return dir_; }
  // The access log (combined format: "GET /10M HTTP/2.0" ...), read once
  // every connection nginx accepted has ended, so that the requests of a
  // client that just left are all in it (nginx writes a request's line
  // when it ends it, after the client is gone).
  std::string AccessLog() const;

 private:
  std::string config(int port, const std::string& site) const;
  std::string url(int port) const;

  bool tls_;
  int workers_;
  std::string dir_;
  std::unique_ptr<Background> proc_;
  int port_ = 0;
};

// nginx as a responsiveness test server (IETF draft-ietf-ippm-responsiveness
// §7, §8.1): HTTP/2 (and HTTP/1.1) over TLS 1.2 and 1.3 on 127.0.0.1, with
// the localhost certificate, in four worker processes. Its configuration,
// /.well-known/nq, names https://127.0.0.1:PORT/large (8 GiB of zeros, a
// sparse file), /small (1 byte) and /upload (a POST of any length, passed on
// as it arrives to the sink fixture, which drops it and answers after its
// last byte with the count of bytes). Configurations a client must refuse,
// or that fail once the load runs, are at /bad/NAME/.well-known/nq:
//   hosts    the URLs name two hosts, 127.0.0.1 and localhost
//   missing  no upload_url
//   nonjson  a body that is not JSON (still served as application/json)
//   short    the large URL ends after 4 MiB
//   refuse   the upload URL answers 413 after 1 KiB
class ResponsivenessNginx {
 public:
  ResponsivenessNginx();
  int port() const { return nginx_.port(); }
  // https://127.0.0.1:PORT, without a final slash.
  std::string url() const;
  // The configuration URL: the good one, or that of a variant above.
  std::string ConfigURL(const std::string& variant = "") const;
  std::string AccessLog() const { return nginx_.AccessLog(); }
  std::string Stderr() const { return nginx_.Stderr(); }
  const Nginx& nginx() const { return nginx_; }
  Fixture& sink() { return sink_; }

 private:
  std::string site(const std::string& dir, int port) const;

  Fixture sink_;
  Nginx nginx_;
};

// One run of the program: what it printed, its JSON report and the info
// records of its log file.
struct Outcome {
  RunOutput run;
  boost::json::array results;
  std::vector<boost::json::object> records;
  // The report's "Responsiveness" records (of rpm commands).
  boost::json::array responsiveness;

  // Info records with this message.
  int Records(const std::string& message) const;
  // The "ended" records of downloads with this cause.
  int Ended(const std::string& cause) const;
  // The error of the warning that the end of the run writes for a failed
  // transfer, empty when there is none.
  std::string Failure() const;
  // The record of the one rpm command of the run; an empty object (and a
  // failed check) when there is not exactly one.
  boost::json::object RPMRecord() const;
};

// Runs the program with the options before its commands (global) and the
// commands; the text report stays on standard output. Addresses in the
// JSON report are kept whole.
Outcome tarvik(const std::vector<std::string>& command, const std::vector<std::string>& global = {},
               const std::map<std::string, std::string>& env = {});

}  // namespace testsupport
