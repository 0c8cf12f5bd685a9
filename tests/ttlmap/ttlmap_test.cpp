#include "ttlmap/ttlmap.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ttlmap::TTLMap;

class TTLMapTest : public testing::Test {
 protected:
  // Runs the loop until pred holds or nothing is left to run; the limit only
  // bounds a broken map.
  bool runUntil(const std::function<bool()>& pred, base::Duration limit = 10s) {
    auto end = base::Clock::now() + limit;
    ioc.restart();
    while (!pred()) {
      if (ioc.run_one_until(end) == 0) return pred();
    }
    return true;
  }

  // True when the loop runs out of work: no timer is left waiting. A sweep
  // that waits on with nothing to sweep (the entries here live an hour)
  // keeps it busy.
  bool drains() {
    ioc.restart();
    ioc.run_for(10s);
    return ioc.stopped();
  }

  asio::io_context ioc;
  asio::any_io_executor ex = ioc.get_executor();
};

TEST_F(TTLMapTest, SetGetDelete) {
  TTLMap<std::string> m(ex, 0, 4);
  ASSERT_TRUE(m.Set("a", "1", 1h).ok());
  ASSERT_TRUE(m.Set("b", "2", 1h).ok());
  EXPECT_EQ(m.Len(), 2u);
  EXPECT_EQ(m.Get("a"), "1");
  EXPECT_EQ(m.Get("missing"), std::nullopt);

  EXPECT_TRUE(m.Delete("a").ok());
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_EQ(m.Get("a"), std::nullopt);
  auto err = m.Delete("a");
  EXPECT_EQ(err.Message(), "TTLMap key not found");
  EXPECT_TRUE(base::IsError(err, ttlmap::ErrKeyNotFound));
  EXPECT_EQ(m.Get("b"), "2");
}

TEST_F(TTLMapTest, RemovalStopsTheSweep) {
  struct Case {
    const char* name;
    std::function<void(TTLMap<int>&)> remove;
  } cases[] = {
      {"delete", [](TTLMap<int>& m) {
         EXPECT_TRUE(m.Delete("a").ok());
         EXPECT_TRUE(m.Delete("b").ok());
       }},
      {"clear", [](TTLMap<int>& m) { m.Clear(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTLMap<int> m(ex, 0, 2);
    ASSERT_TRUE(m.Set("a", 1, 1h).ok());
    ASSERT_TRUE(m.Set("b", 2, 1h).ok());
    ioc.restart();
    ioc.poll();  // the sweep is armed
    c.remove(m);
    EXPECT_EQ(m.Len(), 0u);
    EXPECT_TRUE(drains());
    // The map works as before after a Clear.
    ASSERT_TRUE(m.Set("a", 3, 20ms).ok());
    EXPECT_TRUE(runUntil([&] { return m.Len() == 0; }));
  }
}

TEST_F(TTLMapTest, SetOfPresentKeyKeepsOldValueAndExpiry) {
  TTLMap<std::string> m(ex, 0, 1);
  ASSERT_TRUE(m.Set("k", "old", 30ms).ok());
  auto err = m.Set("k", "new", 1h);
  EXPECT_EQ(err.Message(), "TTL map key exists");
  EXPECT_TRUE(base::IsError(err, ttlmap::ErrKeyExists));
  EXPECT_EQ(m.Get("k"), "old");
  // The first expiry still removes it, and the refused Set left no timer.
  EXPECT_TRUE(runUntil([&] { return m.Len() == 0; }));
  EXPECT_TRUE(drains());
}

TEST_F(TTLMapTest, FullMapRefusesUntilDelete) {
  TTLMap<int> m(ex, 10000, 20);
  for (int i = 0; i < 10000; i++) ASSERT_TRUE(m.Set("k" + std::to_string(i), i, 1h).ok()) << i;
  EXPECT_TRUE(m.Full());
  auto err = m.Set("one more", 1, 1h);
  EXPECT_EQ(err.Message(), "no more TTL map capacity");
  EXPECT_TRUE(base::IsError(err, ttlmap::ErrNoCapacity));
  EXPECT_EQ(m.Len(), 10000u);
  EXPECT_EQ(m.Get("one more"), std::nullopt);

  ASSERT_TRUE(m.Delete("k42").ok());
  EXPECT_FALSE(m.Full());
  EXPECT_TRUE(m.Set("one more", 1, 1h).ok());
  EXPECT_EQ(m.Len(), 10000u);
  m.Clear();
  EXPECT_TRUE(drains());
}

TEST_F(TTLMapTest, ExpiryRemovesEntryAndFreesRoom) {
  TTLMap<int> m(ex, 3, 3);
  ASSERT_TRUE(m.Set("a", 1, 20ms).ok());
  ASSERT_TRUE(m.Set("b", 2, 20ms).ok());
  ASSERT_TRUE(m.Set("long", 3, 1h).ok());
  EXPECT_EQ(m.Set("d", 4, 1h).Message(), "no more TTL map capacity");

  ASSERT_TRUE(runUntil([&] { return m.Len() == 1; }));
  EXPECT_EQ(m.Get("a"), std::nullopt);
  EXPECT_EQ(m.Get("long"), 3);
  EXPECT_EQ(m.Delete("a").Message(), "TTLMap key not found");
  EXPECT_TRUE(m.Set("d", 4, 1h).ok());
  EXPECT_TRUE(m.Set("a", 5, 1h).ok());
  EXPECT_EQ(m.Len(), 3u);
  m.Clear();
  EXPECT_TRUE(drains());
}

// An entry is gone the moment it expires, before any sweep has run: Get
// misses it, Delete does not find it, and Set takes the key again. A sweep
// already due when the key is set again leaves the new entry alone.
TEST_F(TTLMapTest, ExpiredEntryIsGoneBeforeTheSweep) {
  auto strand = asio::make_strand(ioc);
  TTLMap<int> m(strand, 0, 2);
  auto setAt = base::Clock::now();
  ASSERT_TRUE(m.Set("k", 1, 20ms).ok());
  ASSERT_TRUE(m.Set("j", 1, 20ms).ok());
  ioc.poll();  // the sweep's timer is armed
  std::this_thread::sleep_until(setAt + 50ms);
  EXPECT_EQ(m.Get("k"), std::nullopt);
  EXPECT_EQ(m.Delete("j").Message(), "TTLMap key not found");
  // The loop finds the sweep due as soon as it looks; the replacement runs
  // on the same strand after it has looked.
  asio::post(strand, [&] { EXPECT_TRUE(m.Set("k", 2, 1h).ok()); });
  ioc.restart();
  ioc.poll();
  ioc.poll();
  EXPECT_EQ(m.Get("k"), 2);
  EXPECT_EQ(m.Len(), 1u);
  m.Clear();
  EXPECT_TRUE(drains());
}

TEST_F(TTLMapTest, DestroyedWithTheSweepWaiting) {
  auto value = std::make_shared<int>(7);
  std::weak_ptr<int> watch = value;
  auto m = std::make_unique<TTLMap<std::shared_ptr<int>>>(ex, 0, 2);
  auto setAt = base::Clock::now();
  ASSERT_TRUE(m->Set("soon", value, 10ms).ok());
  ASSERT_TRUE(m->Set("late", value, 1h).ok());
  value.reset();
  ioc.poll();  // the sweep is armed
  std::this_thread::sleep_until(setAt + 30ms);  // "soon" is due
  m.reset();
  EXPECT_TRUE(watch.expired());
  // The handlers run after the map is gone, and none is left waiting.
  EXPECT_TRUE(drains());
}

TEST_F(TTLMapTest, ConcurrentUse) {
  auto guard = asio::make_work_guard(ioc);
  std::vector<std::thread> loop;
  for (int i = 0; i < 2; i++) loop.emplace_back([this] { ioc.run(); });

  TTLMap<int> m(ex, 0, 20);
  std::vector<std::thread> users;
  for (int t = 0; t < 4; t++) {
    users.emplace_back([&m, t] {
      for (int i = 0; i < 500; i++) {
        auto key = std::to_string(t) + "-" + std::to_string(i % 50);
        auto ttl = std::chrono::microseconds(500 + 100 * (i % 30));
        auto err = m.Set(key, i, ttl);
        if (err) {
          EXPECT_TRUE(base::IsError(err, ttlmap::ErrKeyExists)) << err.Message();
        }
        (void)m.Get(key);
        if (i % 3 == 0) {
          err = m.Delete(key);
          if (err) {
            EXPECT_TRUE(base::IsError(err, ttlmap::ErrKeyNotFound)) << err.Message();
          }
        }
        (void)m.Len();
      }
    });
  }
  for (auto& u : users) u.join();
  // Once every timer has fired or been stopped the loop threads end.
  guard.reset();
  for (auto& l : loop) l.join();
  EXPECT_EQ(m.Len(), 0u);
}

}  // namespace
