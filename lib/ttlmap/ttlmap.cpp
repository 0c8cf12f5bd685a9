#include "ttlmap/ttlmap.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace asio = boost::asio;

namespace ttlmap {

const base::Error ErrKeyExists = base::NewError("TTL map key exists");
const base::Error ErrNoCapacity = base::NewError("no more TTL map capacity");
const base::Error ErrKeyNotFound = base::NewError("TTLMap key not found");

namespace detail {

// The expiry timer of one entry. It is touched only on the map's strand:
// Set arms it there, and Delete, Clear and expiry stop or drop it there, so
// the timer never sees two threads even when the map's callers run anywhere.
struct Expiry {
  std::optional<asio::steady_timer> timer;
  bool stopped = false;
};

struct Entry {
  std::shared_ptr<const void> value;
  // Tells this entry apart from a later one under the same key.
  uint64_t generation = 0;
  std::shared_ptr<Expiry> expiry;
};

// Shared between the map and its timer handlers, which hold it weakly: a
// handler that runs after the map is gone finds nothing to do.
struct Store::State {
  asio::any_io_executor strand;
  std::size_t maxCapacity = 0;
  std::size_t initialRoom = 0;
  mutable std::mutex mu;
  std::unordered_map<std::string, Entry> entries;
  uint64_t nextGeneration = 1;

  // Removes key when it still holds the entry of this generation.
  void expire(const std::string& key, uint64_t generation) {
    Entry gone;
    {
      std::lock_guard lock(mu);
      auto it = entries.find(key);
      if (it == entries.end() || it->second.generation != generation) return;
      gone = std::move(it->second);
      entries.erase(it);
    }
    // The value and the fired timer are released here, outside the lock and
    // on the strand.
  }
};

namespace {

base::Clock::time_point deadlineAfter(base::Duration ttl) {
  auto now = base::Clock::now();
  if (ttl > base::Clock::time_point::max() - now) return base::Clock::time_point::max();
  return now + ttl;
}

// Stops the timers of removed entries on the strand: destroying a waiting
// timer cancels its wait, and a timer not armed yet never will be.
void stopAll(const asio::any_io_executor& strand, std::vector<std::shared_ptr<Expiry>> expiries) {
  if (expiries.empty()) return;
  asio::post(strand, [expiries = std::move(expiries)] {
    for (const auto& e : expiries) {
      e->stopped = true;
      e->timer.reset();
    }
  });
}

}  // namespace

Store::Store(asio::any_io_executor ex, std::size_t maxCapacity, std::size_t initialRoom)
    : state_(std::make_shared<State>()) {
  state_->strand = asio::make_strand(std::move(ex));
  state_->maxCapacity = maxCapacity;
  state_->initialRoom = initialRoom;
  state_->entries.reserve(initialRoom);
}

Store::~Store() { Clear(); }

base::Error Store::Set(const std::string& key, std::shared_ptr<const void> value, base::Duration ttl) {
  auto deadline = deadlineAfter(ttl);
  auto expiry = std::make_shared<Expiry>();
  uint64_t generation;
  {
    std::lock_guard lock(state_->mu);
    if (state_->entries.contains(key)) return ErrKeyExists;
    if (state_->maxCapacity > 0 && state_->entries.size() >= state_->maxCapacity) return ErrNoCapacity;
    generation = state_->nextGeneration++;
    state_->entries.emplace(key, Entry{std::move(value), generation, expiry});
  }
  // The timer is created and armed on the strand; if the entry is removed
  // before that, its stop runs first and the timer is never armed.
  std::weak_ptr<State> weak = state_;
  auto strand = state_->strand;
  asio::post(strand, [weak, strand, expiry, key, generation, deadline] {
    if (expiry->stopped) return;
    expiry->timer.emplace(strand, deadline);
    expiry->timer->async_wait([weak, key, generation](const boost::system::error_code& ec) {
      if (ec) return;  // stopped by Delete, Clear or the map's destruction
      if (auto state = weak.lock()) state->expire(key, generation);
    });
  });
  return {};
}

std::shared_ptr<const void> Store::Get(const std::string& key) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(key);
  if (it == state_->entries.end()) return nullptr;
  return it->second.value;
}

base::Error Store::Delete(const std::string& key) {
  Entry gone;
  {
    std::lock_guard lock(state_->mu);
    auto it = state_->entries.find(key);
    if (it == state_->entries.end()) return ErrKeyNotFound;
    gone = std::move(it->second);
    state_->entries.erase(it);
  }
  stopAll(state_->strand, {std::move(gone.expiry)});
  return {};
}

std::size_t Store::Len() const {
  std::lock_guard lock(state_->mu);
  return state_->entries.size();
}

void Store::Clear() {
  std::unordered_map<std::string, Entry> gone;
  {
    std::lock_guard lock(state_->mu);
    gone.swap(state_->entries);
    state_->entries.reserve(state_->initialRoom);
  }
  std::vector<std::shared_ptr<Expiry>> expiries;
  expiries.reserve(gone.size());
  for (auto& [key, entry] : gone) expiries.push_back(std::move(entry.expiry));
  stopAll(state_->strand, std::move(expiries));
}

}  // namespace detail
}  // namespace ttlmap
