// What the in-process benchmarks share: an event loop on a thread of its
// own that notes the CPU time it used, and the end of a run that failed.
#pragma once

#include <pthread.h>
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "base/error.h"

namespace bench {

inline double ThreadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Prints "<program>: <what>: <error>" and ends the program.
[[noreturn]] inline void Fail(const char* what, const base::Error& err) {
  std::fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what, err.Message().c_str());
  std::exit(1);
}

// One side of a transfer: a loop run by Start on a thread named name.
struct Side {
  boost::asio::io_context io{1};
  const char* name;
  double cpu = 0;
  long switches = 0;  // voluntary context switches: times the loop slept
  std::thread t;
  explicit Side(const char* name) : name(name) {}
  void Start() {
    t = std::thread([this] {
      pthread_setname_np(pthread_self(), name);
      double c0 = ThreadCPU();
      rusage r0;
      getrusage(RUSAGE_THREAD, &r0);
      io.run();
      cpu = ThreadCPU() - c0;
      rusage r1;
      getrusage(RUSAGE_THREAD, &r1);
      switches = r1.ru_nvcsw - r0.ru_nvcsw;
    });
  }
};

}  // namespace bench
