/*
 * Runs the CPU and heap profilers from libraries that are looked up at run time, so the program
 * needs neither to start. PreloadProfilers comes first: if a wanted library is absent it puts it
 * in LD_PRELOAD and executes the program again, passing its state through environment variables.
 * The start, stop and write functions then find the profiler's entry points by name.
 */
#include "cli/profile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include "base/writer.h"

namespace cli {

namespace {

constexpr const char* kPreloaded = "TARVIK_PROFILER_PRELOADED";
constexpr const char* kSavedPreload = "TARVIK_SAVED_LD_PRELOAD";
constexpr const char* kProfilerLib = "libprofiler.so.0";
constexpr const char* kHeapLib = "libtcmalloc.so.4";

// Gives null when no loaded library has the name, which is how callers tell whether a profiler is
// present. F must match the function's real signature, as nothing checks the cast.
template <class F>
F symbol(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_DEFAULT, name));
}

// Creates or empties the file and closes it, so that a path that can't be written is reported
// before the profiled work starts.
base::Error createFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Errorf("open %s: %s", path.c_str(), std::strerror(errno));
  ::close(fd);
  return base::Error();
}

}  // namespace

base::Error PreloadProfilers(bool cpu, bool heap, char** argv) {
  std::string missing;
  if (cpu && !symbol<void*>("ProfilerStart")) missing = kProfilerLib;
  // LD_PRELOAD takes a colon-separated list; with both missing this gives
  // "libprofiler.so.0:libtcmalloc.so.4".
  if (heap && !symbol<void*>("HeapProfilerStart")) missing += std::string(missing.empty() ? "" : ":") + kHeapLib;
  if (getenv(kPreloaded)) {
    // Second run: what we asked for is loaded; programs we start later must
    // not inherit it.
    if (const char* saved = getenv(kSavedPreload)) {
      setenv("LD_PRELOAD", saved, 1);
    } else {
      unsetenv("LD_PRELOAD");
    }
    unsetenv(kSavedPreload);
    unsetenv(kPreloaded);
    // Reporting the failure here, in the second run, is what keeps a library that can't be loaded
    // from causing endless restarts.
    if (!missing.empty()) return base::Errorf("profiler library %s could not be loaded", missing.c_str());
    return base::Error();
  }
  if (missing.empty()) return base::Error();
  std::string preload = missing;
  if (const char* old = getenv("LD_PRELOAD"); old && *old) {
    // Saved so that the second run can put the user's own value back; it stays in effect behind
    // our libraries.
    setenv(kSavedPreload, old, 1);
    preload += std::string(":") + old;
  }
  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv(kPreloaded, "1", 1);
  // On success this does not return: the same process continues as a fresh run with the same
  // arguments.
  execv("/proc/self/exe", argv);
  return base::Errorf("can't run again with %s: %s", missing.c_str(), std::strerror(errno));
}

base::Error StartCPUProfile(const std::string& path) {
  if (base::Error e = createFile(path)) return e;
  auto start = symbol<int (*)(const char*)>("ProfilerStart");
  if (!start) return base::Errorf("cpu profiler is not loaded");
  if (!start(path.c_str())) return base::Errorf("can't start cpu profiler on %s", path.c_str());
  return base::Error();
}

void StopCPUProfile() {
  if (auto flush = symbol<void (*)()>("ProfilerFlush")) flush();
  if (auto stop = symbol<void (*)()>("ProfilerStop")) stop();
}

void StartHeapProfile() {
  // Periodic dumps go to a scratch prefix; the profile that matters is taken
  // at the end with GetHeapProfile.
  std::string prefix = "/tmp/tarvik-heap-" + std::to_string(::getpid());
  if (auto start = symbol<void (*)(const char*)>("HeapProfilerStart")) start(prefix.c_str());
}

base::Error CreateHeapProfileFile(const std::string& path) { return createFile(path); }

base::Error WriteHeapProfile(const std::string& path) {
  auto running = symbol<int (*)()>("IsHeapProfilerRunning");
  auto get = symbol<char* (*)()>("GetHeapProfile");
  auto stop = symbol<void (*)()>("HeapProfilerStop");
  if (auto release = symbol<void (*)()>("MallocExtension_ReleaseFreeMemory")) release();
  // The profile has to be taken while the profiler runs, so stopping it comes afterwards. The text
  // is allocated with malloc and belongs to the caller, hence the copy and the free.
  char* profile = (running && get && running()) ? get() : nullptr;
  if (!profile) return base::NewError("heap profiler is not running");
  std::string text(profile);
  std::free(profile);
  if (stop) stop();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Errorf("open %s: %s", path.c_str(), std::strerror(errno));
  base::FdWriter w(fd);
  auto n = w.Write(text);
  ::close(fd);
  return n.error();
}

}  // namespace cli
