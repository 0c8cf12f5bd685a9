#include "ttlmap/ttlmap.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace ttlmap {

const base::Error ErrKeyExists = base::NewError("TTL map key exists");
const base::Error ErrNoCapacity = base::NewError("no more TTL map capacity");
const base::Error ErrKeyNotFound = base::NewError("TTLMap key not found");

namespace detail {

namespace {

using TimePoint = base::Clock::time_point;
constexpr TimePoint kNever = TimePoint::max();
// The sweep runs no sooner than this after the one before, however close
// the next expiry: a busy map is scanned a few times a second at most.
constexpr base::Duration kSweepGap = std::chrono::milliseconds(100);

TimePoint deadlineAfter(TimePoint now, base::Duration ttl) {
  if (ttl > kNever - now) return kNever;
  return now + ttl;
}

}  // namespace

struct Entry {
  std::shared_ptr<const void> value;
  TimePoint deadline;
};

// Shared between the map and the sweep's handlers, which hold it weakly: a
// handler that runs after the map is gone finds nothing to do.
struct Store::State : std::enable_shared_from_this<Store::State> {
  asio::any_io_executor strand;
  std::size_t maxCapacity = 0;
  std::size_t initialRoom = 0;
  mutable std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  // When the sweep is due (kNever: not armed, the map is empty); under mu.
  TimePoint sweepAt = kNever;
  // The sweep's timer and the time it waits for (kNever: not waiting),
  // touched only on the strand.
  std::shared_ptr<asio::steady_timer> timer;
  TimePoint waitingFor = kNever;

  // Arms the timer for sweepAt as it is when this runs (on the strand):
  // several requests in a row end in one wait.
  static void arm(const std::weak_ptr<State>& weak) {
    auto self = weak.lock();
    if (!self) return;
    TimePoint at;
    {
      std::lock_guard lock(self->mu);
      at = self->sweepAt;
    }
    if (at == self->waitingFor) return;
    self->waitingFor = at;
    if (at == kNever) {
      self->timer->cancel();
      return;
    }
    self->timer->expires_at(at);  // cancels the wait for the old time
    self->timer->async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;  // moved, stopped, or the map went away
      if (auto state = weak.lock()) {
        state->waitingFor = kNever;
        state->sweep();
      }
    });
  }

  // Removes what has expired and arms the timer for the next expiry, at
  // least kSweepGap after this one.
  void sweep() {
    std::vector<Entry> gone;
    TimePoint next = kNever;
    {
      std::lock_guard lock(mu);
      auto now = base::Clock::now();
      for (auto it = entries.begin(); it != entries.end();) {
        if (it->second.deadline <= now) {
          gone.push_back(std::move(it->second));
          it = entries.erase(it);
        } else {
          next = std::min(next, it->second.deadline);
          ++it;
        }
      }
      if (next != kNever) next = std::max(next, now + kSweepGap);
      sweepAt = next;
    }
    // The values are released here, outside the lock and on the strand.
    gone.clear();
    arm(weak_from_this());
  }

  // Asks the strand to arm the timer for sweepAt.
  void rearm() { asio::post(strand, [weak = weak_from_this()] { arm(weak); }); }
};

Store::Store(asio::any_io_executor ex, std::size_t maxCapacity, std::size_t initialRoom)
    : state_(std::make_shared<State>()) {
  state_->strand = asio::make_strand(std::move(ex));
  state_->timer = std::make_shared<asio::steady_timer>(state_->strand);
  state_->maxCapacity = maxCapacity;
  state_->initialRoom = initialRoom;
  state_->entries.reserve(initialRoom);
}

Store::~Store() {
  Clear();
  // The timer may still wait: its cancel (posted by Clear) holds it until
  // the strand has run, and the handler finds the state gone.
  asio::post(state_->strand, [timer = state_->timer] { timer->cancel(); });
}

base::Error Store::Set(const std::string& key, std::shared_ptr<const void> value, base::Duration ttl) {
  auto now = base::Clock::now();
  auto deadline = deadlineAfter(now, ttl);
  bool rearm = false;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->entries.find(key);
    if (it != state_->entries.end()) {
      // An expired entry the sweep has not reached yet is gone already.
      if (it->second.deadline > now) return ErrKeyExists;
      it->second = Entry{std::move(value), deadline};
    } else {
      if (state_->maxCapacity > 0 && state_->entries.size() >= state_->maxCapacity) return ErrNoCapacity;
      state_->entries.emplace(key, Entry{std::move(value), deadline});
    }
    // The sweep is only told when this entry expires before it is due.
    if (deadline < state_->sweepAt) {
      state_->sweepAt = deadline;
      rearm = true;
    }
  }
  if (rearm) state_->rearm();
  return {};
}

bool Store::Get(const std::string& key, std::shared_ptr<const void>* value) const {
  auto now = base::Clock::now();
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(key);
  if (it == state_->entries.end() || it->second.deadline <= now) return false;
  *value = it->second.value;
  return true;
}

base::Error Store::Delete(const std::string& key) {
  Entry gone;
  bool empty, expired;
  {
    auto now = base::Clock::now();
    std::lock_guard lock(state_->mu);
    auto it = state_->entries.find(key);
    if (it == state_->entries.end()) return ErrKeyNotFound;
    expired = it->second.deadline <= now;
    gone = std::move(it->second);
    state_->entries.erase(it);
    empty = state_->entries.empty();
    if (empty) state_->sweepAt = kNever;
  }
  // An empty map keeps no timer waiting.
  if (empty) state_->rearm();
  // An entry past its time was gone already.
  return expired ? ErrKeyNotFound : base::Error();
}

std::size_t Store::Len() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

bool Store::Full() const {
  std::lock_guard lock(state_->mu);
  return state_->maxCapacity > 0 && state_->entries.size() >= state_->maxCapacity;
}

void Store::Clear() {
  std::unordered_map<std::string, Entry> gone;
  {
    std::lock_guard lock(state_->mu);
    gone.swap(state_->entries);
    state_->entries.reserve(state_->initialRoom);
    state_->sweepAt = kNever;
  }
  state_->rearm();
}

}  // namespace detail
}  // namespace ttlmap
