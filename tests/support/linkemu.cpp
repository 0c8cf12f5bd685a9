// linkemu: a network path for the tests. Two TUN devices and a relay
// between them that gives each direction a rate, a one-way delay with
// optional jitter, random loss, reordering and a drop-tail queue, the way a
// path through a router's bottleneck behaves. The kernels the tests run on
// have no netem, so this stands in for it.
//
//   linkemu -a TUN_A -b TUN_B -config FILE [-log FILE]
//
// It makes both devices, says "ready" on standard error, and relays until
// SIGTERM or SIGINT. The test moves each device into a network namespace of
// its own and gives it an address. FILE holds one line per direction:
//
//   ab rate=100mbit delay=20ms jitter=0ms loss=0.5% reorder=0% gap=1ms queue=250ms seed=1
//   ba rate=100mbit delay=20ms
//
// ab is what A sends to B. rate 0 is no limit; queue is the bottleneck's
// drop-tail limit in time at the rate (250ms) or in bytes (100000b); a
// reordered packet arrives gap after its turn. SIGHUP reads FILE again
// ("configured" on standard error), for packets that arrive from then on.
//
// Every millisecond in which a counter changed it appends a line of its
// counters to the log: the wall clock
// in nanoseconds, then for ab and for ba the TCP/UDP payload bytes and the
// packets delivered, the packets lost at random, those the queue dropped,
// and the TCP payload bytes that arrived in order (what the receivers can
// read: data past a hole counts once the hole is filled, a retransmission
// of what arrived does not count again). At the end the last counters go to
// standard error too.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

struct Shape {
  double bitsPerSecond = 0;  // 0: no limit
  Nanos delay{0}, jitter{0}, gap{std::chrono::milliseconds(1)};
  double loss = 0, reorder = 0;  // probabilities
  Nanos queueTime{0};            // drop-tail limit as time at the rate...
  int64_t queueBytes = 0;        // ...or as bytes; neither: no limit
  uint64_t seed = 1;
};

struct Counters {
  std::atomic<uint64_t> payload{0}, packets{0}, lost{0}, dropped{0}, inOrder{0};
};

std::atomic<bool> stopping{false};
std::atomic<bool> reload{false};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "linkemu: %s\n", what.c_str());
  std::exit(1);
}

bool parseNumber(const std::string& text, double* value, std::string* unit) {
  char* end = nullptr;
  *value = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || *value < 0) return false;
  *unit = end;
  return true;
}

Nanos parseTime(const std::string& key, const std::string& text) {
  double v;
  std::string unit;
  if (!parseNumber(text, &v, &unit)) die("bad " + key + ": " + text);
  if (unit == "ms") return Nanos(static_cast<int64_t>(v * 1e6));
  if (unit == "us") return Nanos(static_cast<int64_t>(v * 1e3));
  if (unit == "s") return Nanos(static_cast<int64_t>(v * 1e9));
  die("bad unit of " + key + " (s, ms or us): " + text);
}

double parsePercent(const std::string& key, const std::string& text) {
  double v;
  std::string unit;
  if (!parseNumber(text, &v, &unit) || unit != "%" || v > 100) die("bad " + key + " (a percentage): " + text);
  return v / 100;
}

Shape parseShape(std::istringstream& in) {
  Shape s;
  for (std::string field; in >> field;) {
    auto eq = field.find('=');
    if (eq == std::string::npos) die("bad field: " + field);
    std::string key = field.substr(0, eq), value = field.substr(eq + 1);
    double v;
    std::string unit;
    if (key == "rate") {
      if (!parseNumber(value, &v, &unit)) die("bad rate: " + value);
      double scale = unit == "kbit" ? 1e3 : unit == "mbit" ? 1e6 : unit == "gbit" ? 1e9 : unit == "bit" ? 1 : -1;
      if (scale < 0) die("bad unit of rate (bit, kbit, mbit or gbit): " + value);
      s.bitsPerSecond = v * scale;
    } else if (key == "delay") {
      s.delay = parseTime(key, value);
    } else if (key == "jitter") {
      s.jitter = parseTime(key, value);
    } else if (key == "gap") {
      s.gap = parseTime(key, value);
    } else if (key == "loss") {
      s.loss = parsePercent(key, value);
    } else if (key == "reorder") {
      s.reorder = parsePercent(key, value);
    } else if (key == "queue") {
      if (!value.empty() && value.back() == 'b') {
        if (!parseNumber(value, &v, &unit) || unit != "b") die("bad queue: " + value);
        s.queueBytes = static_cast<int64_t>(v);
      } else {
        s.queueTime = parseTime(key, value);
      }
    } else if (key == "seed") {
      s.seed = std::stoull(value);
    } else {
      die("unknown field: " + key);
    }
  }
  return s;
}

// The two directions' shapes, as the file says.
std::pair<Shape, Shape> readConfig(const std::string& path) {
  std::ifstream f(path);
  if (!f) die("cannot read " + path);
  Shape ab, ba;
  for (std::string line; std::getline(f, line);) {
    std::istringstream in(line);
    std::string dir;
    if (!(in >> dir)) continue;
    if (dir == "ab") {
      ab = parseShape(in);
    } else if (dir == "ba") {
      ba = parseShape(in);
    } else {
      die("a line starts with ab or ba: " + line);
    }
  }
  return {ab, ba};
}

int openTun(const std::string& name) {
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) die(std::string("cannot open /dev/net/tun: ") + std::strerror(errno));
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (name.size() >= IFNAMSIZ) die("device name too long: " + name);
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) die("cannot make " + name + ": " + std::strerror(errno));
  return fd;
}

// What a packet carries above TCP or UDP: its payload's length and, for
// TCP, its flow and sequence numbers.
struct Segment {
  uint64_t payload = 0;
  bool tcp = false, syn = false, reset = false;
  uint64_t flow = 0;  // addresses and ports, folded
  uint32_t seq = 0;
};

Segment parse(const unsigned char* p, size_t n) {
  Segment s;
  if (n < 20 || (p[0] >> 4) != 4) return s;
  size_t ihl = (p[0] & 0x0f) * 4u, total = (size_t(p[2]) << 8) | p[3];
  if (total > n || ihl < 20 || total < ihl) return s;
  if (p[9] == 17) {
    s.payload = total >= ihl + 8 ? total - ihl - 8 : 0;
  } else if (p[9] == 6 && total >= ihl + 20) {
    const unsigned char* t = p + ihl;
    size_t doff = (t[12] >> 4) * 4u;
    if (total < ihl + doff) return s;
    s.payload = total - ihl - doff;
    s.tcp = true;
    s.syn = (t[13] & 0x02) != 0;
    s.reset = (t[13] & 0x04) != 0;
    uint32_t src, dst, ports, seq;
    std::memcpy(&src, p + 12, 4);
    std::memcpy(&dst, p + 16, 4);
    std::memcpy(&ports, t, 4);
    std::memcpy(&seq, t + 4, 4);
    s.flow = (uint64_t(src) << 32 | dst) * 0x9E3779B97F4A7C15ull ^ ports;
    s.seq = ntohl(seq);
  }
  return s;
}

// The bytes of each TCP flow that reached the far end in order: what its
// receiver can read. Data past a hole waits until the hole is filled, as in
// the receiver's stack; a retransmission of what arrived counts once.
class InOrder {
 public:
  // The bytes this segment lets the receiver read.
  uint64_t Deliver(const Segment& s) {
    if (!s.tcp) return 0;
    if (s.reset) {
      flows_.erase(s.flow);
      return 0;
    }
    if (flows_.size() > 4096) flows_.clear();  // the tests' flows are few
    auto [it, fresh] = flows_.try_emplace(s.flow);
    Flow& f = it->second;
    uint32_t first = s.seq + (s.syn ? 1 : 0);
    if (fresh || s.syn) {
      f = Flow{};
      f.base = first;
    }
    if (s.payload == 0) return 0;
    // Offsets from the first byte seen; a flow of the tests stays under 2 GiB.
    int64_t from = int32_t(first - f.base), to = from + int64_t(s.payload);
    if (to <= f.next) return 0;
    if (from > f.next) {
      auto& end = f.ahead[from];
      end = std::max(end, to);
      return 0;
    }
    uint64_t before = uint64_t(f.next);
    f.next = to;
    for (auto r = f.ahead.begin(); r != f.ahead.end() && r->first <= f.next; r = f.ahead.erase(r)) {
      f.next = std::max(f.next, r->second);
    }
    return uint64_t(f.next) - before;
  }

 private:
  struct Flow {
    uint32_t base = 0;
    int64_t next = 0;
    std::map<int64_t, int64_t> ahead;  // ranges past a hole: start -> end
  };
  std::unordered_map<uint64_t, Flow> flows_;
};

constexpr size_t kSlot = 2048;  // a packet of up to the device's MTU (1500)

// One direction: reads what one device's namespace sends, holds each packet
// for the bottleneck and the path, and writes it to the other device.
class Relay {
 public:
  Relay(int in, int out, Counters& counters) : in_(in), out_(out), c_(counters) {}

  void Configure(const Shape& s) {
    std::lock_guard lock(mu_);
    next_ = s;
    changed_ = true;
  }

  void Run() {
    // Ahead of the programs on the link, which may keep both processors
    // busy: a packet leaves on time. The thread sleeps between packets, and
    // the kernel keeps some time for everything else.
    sched_param prio{};
    prio.sched_priority = 10;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &prio);
    pickUp();
    std::vector<unsigned char> buf(kSlot);
    while (!stopping.load(std::memory_order_relaxed)) {
      auto now = Clock::now();
      int got = 0;
      for (; got < 256; got++) {
        ssize_t n = read(in_, buf.data(), buf.size());
        if (n <= 0) break;
        arrive(buf.data(), static_cast<size_t>(n), now);
      }
      release(now);
      if (got > 0) {
        // Busy: packets come faster than wake-ups are worth. Take them in
        // rounds (they wait in the device's queue meanwhile), releasing
        // what fell due: each is late by half a round on average.
        timespec round{0, kRound.count()};
        nanosleep(&round, nullptr);
        continue;
      }
      // Quiet: wake for the next packet due or the next arrival. A wake-up
      // comes late by some tens of microseconds: ask for it as much earlier
      // as the last ones were late.
      Nanos wait = std::chrono::milliseconds(100);
      const Packet* head = nextDue();
      if (head != nullptr) wait = std::max(Nanos(0), head->due - now - lateness_);
      timespec ts{static_cast<time_t>(wait.count() / 1'000'000'000), static_cast<long>(wait.count() % 1'000'000'000)};
      pollfd p{in_, POLLIN, 0};
      int r = ppoll(&p, 1, &ts, nullptr);
      if (r < 0 && errno != EINTR) die(std::string("poll: ") + std::strerror(errno));
      if (r == 0 && head != nullptr && wait > Nanos(0)) {
        auto late = std::clamp(Clock::now() - (now + wait), Nanos(0), Nanos(std::chrono::milliseconds(1)));
        lateness_ += (late - lateness_) / 8;
      }
    }
  }

 private:
  static constexpr Nanos kEarly{20'000};  // what counts as due
  static constexpr Nanos kRound{100'000};

  struct Packet {
    Clock::time_point due;
    uint32_t size = 0;
    unsigned char data[kSlot];
  };

  // A queue of packets in the order they leave: a ring that grows.
  struct Line {
    std::vector<Packet> ring = std::vector<Packet>(1024);
    size_t head = 0, count = 0;
    bool empty() const { return count == 0; }
    Packet& front() { return ring[head]; }
    void pop() {
      head = (head + 1) % ring.size();
      count--;
    }
    Packet& push() {
      if (count == ring.size()) {
        std::vector<Packet> bigger(ring.size() * 2);
        for (size_t i = 0; i < count; i++) bigger[i] = ring[(head + i) % ring.size()];
        ring.swap(bigger);
        head = 0;
      }
      count++;
      return ring[(head + count - 1) % ring.size()];
    }
  };

  void pickUp() {
    std::lock_guard lock(mu_);
    if (!changed_) return;
    changed_ = false;
    shape_ = next_;
    rng_.seed(shape_.seed);
  }

  void arrive(const unsigned char* data, size_t n, Clock::time_point now) {
    if (changed_) pickUp();
    if (shape_.loss > 0 && uniform_(rng_) < shape_.loss) {
      c_.lost.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The bottleneck sends one packet after another at the rate; a packet
    // that finds more than the queue's limit waiting ahead of it is dropped.
    auto start = std::max(now, busyUntil_);
    if (shape_.bitsPerSecond > 0) {
      auto backlog = start - now;
      bool full = (shape_.queueTime > Nanos(0) && backlog > shape_.queueTime) ||
                  (shape_.queueBytes > 0 &&
                   std::chrono::duration<double>(backlog).count() * shape_.bitsPerSecond / 8 + double(n) >
                       double(shape_.queueBytes));
      if (full) {
        c_.dropped.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      busyUntil_ = start + Nanos(static_cast<int64_t>(double(n) * 8e9 / shape_.bitsPerSecond));
    } else {
      busyUntil_ = start;
    }
    auto due = busyUntil_ + shape_.delay;
    if (shape_.jitter > Nanos(0)) {
      std::uniform_int_distribution<int64_t> j(-shape_.jitter.count(), shape_.jitter.count());
      due += Nanos(j(rng_));
    }
    // Jitter alone keeps the order, as one path does; a reordered packet
    // arrives gap after its turn, behind those that follow it.
    bool late = shape_.reorder > 0 && uniform_(rng_) < shape_.reorder;
    Line& line = late ? late_ : onTime_;
    Clock::time_point& last = late ? lastLate_ : lastOnTime_;
    if (late) due += shape_.gap;
    due = std::max(due, last);
    last = due;
    Packet& p = line.push();
    p.due = due;
    p.size = static_cast<uint32_t>(n);
    std::memcpy(p.data, data, n);
  }

  const Packet* nextDue() {
    if (onTime_.empty() && late_.empty()) return nullptr;
    if (late_.empty()) return &onTime_.front();
    if (onTime_.empty()) return &late_.front();
    return onTime_.front().due <= late_.front().due ? &onTime_.front() : &late_.front();
  }

  void release(Clock::time_point now) {
    for (const Packet* p; (p = nextDue()) != nullptr && p->due <= now + kEarly;) {
      // A write the device cannot take is a loss on the way out, counted as
      // a queue drop.
      if (write(out_, p->data, p->size) == static_cast<ssize_t>(p->size)) {
        c_.packets.fetch_add(1, std::memory_order_relaxed);
        auto seg = parse(p->data, p->size);
        c_.payload.fetch_add(seg.payload, std::memory_order_relaxed);
        c_.inOrder.fetch_add(inOrder_.Deliver(seg), std::memory_order_relaxed);
      } else {
        c_.dropped.fetch_add(1, std::memory_order_relaxed);
      }
      if (!onTime_.empty() && p == &onTime_.front()) {
        onTime_.pop();
      } else {
        late_.pop();
      }
    }
  }

  int in_, out_;
  Counters& c_;
  std::mutex mu_;
  Shape next_;
  std::atomic<bool> changed_{false};
  Shape shape_;
  std::mt19937_64 rng_;
  std::uniform_real_distribution<double> uniform_{0.0, 1.0};
  Clock::time_point busyUntil_{}, lastOnTime_{}, lastLate_{};
  Line onTime_, late_;
  Nanos lateness_{0};  // how late timed wake-ups came, lately
  InOrder inOrder_;
};

void onSignal(int sig) {
  if (sig == SIGHUP) {
    reload = true;
  } else {
    stopping = true;
  }
}

std::string line(const Counters& ab, const Counters& ba) {
  auto now = std::chrono::duration_cast<Nanos>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string text = std::to_string(now);
  for (const Counters* c : {&ab, &ba}) {
    for (const auto* n : {&c->payload, &c->packets, &c->lost, &c->dropped, &c->inOrder}) {
      text += " " + std::to_string(n->load(std::memory_order_relaxed));
    }
  }
  return text + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string a, b, config, log;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (k == "-a") {
      a = argv[i + 1];
    } else if (k == "-b") {
      b = argv[i + 1];
    } else if (k == "-config") {
      config = argv[i + 1];
    } else if (k == "-log") {
      log = argv[i + 1];
    } else {
      die("unknown option: " + k);
    }
  }
  if (a.empty() || b.empty() || config.empty()) die("usage: linkemu -a TUN_A -b TUN_B -config FILE [-log FILE]");
  prctl(PR_SET_TIMERSLACK, 1UL);  // wake on time: the delay is accurate to well under a millisecond
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);

  int fa = openTun(a), fb = openTun(b);
  Counters abCount, baCount;
  Relay ab(fa, fb, abCount), ba(fb, fa, baCount);
  auto [abShape, baShape] = readConfig(config);
  ab.Configure(abShape);
  ba.Configure(baShape);
  FILE* out = log.empty() ? nullptr : std::fopen(log.c_str(), "w");
  if (!log.empty() && out == nullptr) die("cannot write " + log);
  std::thread t1([&] { ab.Run(); }), t2([&] { ba.Run(); });
  std::fprintf(stderr, "ready\n");
  // The log's clock must keep up with the relays: a line late by a busy
  // processor would put what moved in the meantime at the wrong moment.
  sched_param prio{};
  prio.sched_priority = 10;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &prio);
  uint64_t logged = ~0ull;
  while (!stopping) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (reload.exchange(false)) {
      auto [x, y] = readConfig(config);
      ab.Configure(x);
      ba.Configure(y);
      std::fprintf(stderr, "configured\n");
    }
    uint64_t moved = abCount.packets + abCount.lost + abCount.dropped + baCount.packets + baCount.lost + baCount.dropped;
    if (out != nullptr && moved != logged) {
      logged = moved;
      std::fputs(line(abCount, baCount).c_str(), out);
      std::fflush(out);
    }
  }
  t1.join();
  t2.join();
  std::fprintf(stderr, "counters %s", line(abCount, baCount).c_str());
  if (out != nullptr) std::fclose(out);
  return 0;
}
