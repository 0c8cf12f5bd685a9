#include "cli/profile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gperftools/heap-profiler.h>
#include <gperftools/malloc_extension.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include "base/writer.h"

namespace cli {

namespace {

base::Error createFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Errorf("open %s: %s", path.c_str(), std::strerror(errno));
  ::close(fd);
  return base::Error();
}

}  // namespace

base::Error StartCPUProfile(const std::string& path) {
  if (base::Error e = createFile(path)) return e;
  if (!ProfilerStart(path.c_str())) return base::Errorf("can't start cpu profiler on %s", path.c_str());
  return base::Error();
}

void StopCPUProfile() {
  ProfilerFlush();
  ProfilerStop();
}

void StartHeapProfile() {
  // Periodic dumps go to a scratch prefix; the profile that matters is taken
  // at the end with GetHeapProfile.
  std::string prefix = "/tmp/tarvik-heap-" + std::to_string(::getpid());
  HeapProfilerStart(prefix.c_str());
}

base::Error CreateHeapProfileFile(const std::string& path) { return createFile(path); }

base::Error WriteHeapProfile(const std::string& path) {
  MallocExtension::instance()->ReleaseFreeMemory();
  char* profile = IsHeapProfilerRunning() ? GetHeapProfile() : nullptr;
  if (!profile) return base::NewError("heap profiler is not running");
  std::string text(profile);
  std::free(profile);
  HeapProfilerStop();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Errorf("open %s: %s", path.c_str(), std::strerror(errno));
  base::FdWriter w(fd);
  auto n = w.Write(text);
  ::close(fd);
  return n.error();
}

}  // namespace cli
