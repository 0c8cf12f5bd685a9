// An expiring map: a keyed store whose entries remove themselves when their
// time-to-live runs out. The HTTP server keeps finished download records in
// one for a few seconds so that the client can fetch them by GUID.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "base/duration.h"
#include "base/error.h"

namespace ttlmap {

extern const base::Error ErrKeyExists;    // "TTL map key exists"
extern const base::Error ErrNoCapacity;   // "no more TTL map capacity"
extern const base::Error ErrKeyNotFound;  // "TTLMap key not found"

namespace detail {

// The part of the map that does not depend on the value type: the lock, the
// entries with their values held type-erased and their deadlines, and the
// one timer of the sweep that removes what has expired.
class Store {
 public:
  Store(boost::asio::any_io_executor ex, std::size_t maxCapacity, std::size_t initialRoom);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  base::Error Set(const std::string& key, std::shared_ptr<const void> value, base::Duration ttl);
  // False when absent; a stored null value is found as one.
  bool Get(const std::string& key, std::shared_ptr<const void>* value) const;
  base::Error Delete(const std::string& key);
  std::size_t Len() const;
  bool Full() const;
  void Clear();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

template <class V>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};

}  // namespace detail

// Every operation is safe from any thread and holds the map's one lock for
// its whole duration. An entry is gone for Get, Set and Delete the moment its
// time-to-live runs out; the room it takes (Len, the capacity) is given back
// by a sweep, one timer for the whole map on the executor given to the
// constructor (through a strand of it, so the executor may run several
// threads). The sweep runs at the earliest expiry, but no sooner than 100 ms
// after the previous one, and the timer waits only while the map holds
// entries. Setting an entry touches the timer only when that entry expires
// before the sweep is due.
//
// The map may be destroyed while the timer waits; it must be destroyed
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
    if constexpr (kShared) {
      // A shared value is held as it is, without a copy of its own.
      return store_.Set(key, std::move(value), ttl);
    } else {
      return store_.Set(key, std::make_shared<const V>(std::move(value)), ttl);
    }
  }

  // The value of a live entry; reading does not extend its life.
  std::optional<V> Get(const std::string& key) const {
    std::shared_ptr<const void> p;
    if (!store_.Get(key, &p)) return std::nullopt;
    if constexpr (kShared) {
      return std::const_pointer_cast<typename V::element_type>(
          std::static_pointer_cast<const typename V::element_type>(p));
    } else {
      return *static_cast<const V*>(p.get());
    }
  }

  // Removes the entry; ErrKeyNotFound when absent or expired.
  base::Error Delete(const std::string& key) { return store_.Delete(key); }

  std::size_t Len() const { return store_.Len(); }
  // True when a Set of a new key would be refused for room (expired entries
  // hold theirs until the sweep).
  bool Full() const { return store_.Full(); }

  // Removes all entries (and stops the sweep's timer).
  void Clear() { store_.Clear(); }

 private:
  static constexpr bool kShared = detail::IsSharedPtr<V>::value;

  detail::Store store_;
};

}  // namespace ttlmap
