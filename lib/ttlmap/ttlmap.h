// An expiring map: a keyed store whose entries remove themselves when their
// time-to-live runs out. The HTTP server keeps finished download records in
// one for a few seconds so that the client can fetch them by GUID.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/error.h"

namespace ttlmap {

extern const base::Error ErrKeyExists;    // "TTL map key exists"
extern const base::Error ErrNoCapacity;   // "no more TTL map capacity"
extern const base::Error ErrKeyNotFound;  // "TTLMap key not found"

namespace detail {

// The part of the map that does not depend on the value type: the lock, the
// entries with their values held type-erased, and one expiry timer per entry.
class Store {
 public:
  Store(boost::asio::any_io_executor ex, std::size_t maxCapacity, std::size_t initialRoom);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  base::Error Set(const std::string& key, std::shared_ptr<const void> value, base::Duration ttl);
  std::shared_ptr<const void> Get(const std::string& key) const;
  base::Error Delete(const std::string& key);
  std::size_t Len() const;
  void Clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace detail

// Every operation is safe from any thread and holds the map's one lock for
// its whole duration. Each entry has its own timer on the executor given to
// the constructor (through a strand of it, so the executor may run several
// threads); when it fires the entry is removed as Delete removes it. Delete
// and Clear stop the timers of what they remove, so no timer outlives its
// entry, and a timer that fires after its key was deleted and set again
// leaves the new entry alone.
//
// The map may be destroyed while timers are pending; it must be destroyed
// before the execution context of its executor.
template <class V>
class TTLMap {
 public:
  // maxCapacity 0 means no limit; initialRoom is the number of entries the
  // map makes room for up front.
  TTLMap(boost::asio::any_io_executor ex, std::size_t maxCapacity, std::size_t initialRoom)
      : store_(std::move(ex), maxCapacity, initialRoom) {}

  // Stores a new entry that expires ttl after this call. Fails with
  // ErrKeyExists when the key is present and with ErrNoCapacity when the map
  // is full; the map is unchanged on failure.
  base::Error Set(const std::string& key, V value, base::Duration ttl) {
    return store_.Set(key, std::make_shared<const V>(std::move(value)), ttl);
  }

  // The value of a live entry; reading does not extend its life.
  std::optional<V> Get(const std::string& key) const {
    auto p = store_.Get(key);
    if (!p) return std::nullopt;
    return *static_cast<const V*>(p.get());
  }

  // Removes the entry and stops its timer; ErrKeyNotFound when absent.
  base::Error Delete(const std::string& key) { return store_.Delete(key); }

  std::size_t Len() const { return store_.Len(); }

  // Stops every pending expiry and removes all entries.
  void Clear() { store_.Clear(); }

 private:
  detail::Store store_;
};

}  // namespace ttlmap
