// The hub's rules: who receives a broadcast, when a page is dropped, when
// the job ends; the batching of a page's waiting messages; the WebSocket
// endpoint's command lines.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "web/ui/hub.h"
#include "web/ui/ws.h"

namespace asio = boost::asio;

namespace {

// A hub running on its own loop; Settle runs the loop until the hub has
// handled everything sent to it.
struct HubFixture : ::testing::Test {
  asio::io_context io;
  std::shared_ptr<ui::Hub> hub = std::make_shared<ui::Hub>(io.get_executor());
  base::ContextPtr ctx = base::Context::WithCancel(base::Context::Background());
  int cancels = 0;
  bool stopped = false;

  void SetUp() override {
    asio::co_spawn(io, hub->Run(ctx, [this] { cancels++; }), [this](std::exception_ptr) { stopped = true; });
    Settle();
  }
  void TearDown() override {
    ctx->Cancel();
    Settle();
  }
  void Settle() {
    io.restart();
    io.poll();
  }
  ui::ClientPtr Join() {
    auto c = std::make_shared<ui::Client>(hub.get());
    EXPECT_TRUE(hub->Register(c));
    return c;
  }
};

std::vector<std::string> Drain(ui::Queue<std::string>& q) {
  std::vector<std::string> out;
  while (auto m = q.TryPop()) out.push_back(*m);
  return out;
}

TEST_F(HubFixture, BroadcastReachesEveryRegisteredPageInOrder) {
  auto a = Join();
  auto b = Join();
  hub->Broadcast("one");
  hub->Broadcast("two");
  Settle();
  EXPECT_EQ(Drain(a->Send), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(Drain(b->Send), (std::vector<std::string>{"one", "two"}));

  // A page that left gets nothing more and its queue is closed; the others
  // go on and the job is not ended.
  hub->Unregister(a);
  hub->Broadcast("three");
  Settle();
  EXPECT_TRUE(a->Send.Done());
  EXPECT_EQ(Drain(b->Send), (std::vector<std::string>{"three"}));
  EXPECT_EQ(cancels, 0);
}

TEST_F(HubFixture, LastPageLeavingEndsTheJobAndUnknownPagesChangeNothing) {
  auto a = Join();
  auto stranger = std::make_shared<ui::Client>(hub.get());
  hub->Unregister(stranger);
  Settle();
  EXPECT_EQ(cancels, 0);
  EXPECT_FALSE(stranger->Send.Done());

  hub->Unregister(a);
  hub->Unregister(a);  // the reader and a drop may both report it
  Settle();
  EXPECT_EQ(cancels, 1);
  EXPECT_TRUE(a->Send.Done());
}

TEST_F(HubFixture, SlowPageIsDroppedWhenItsQueueHolds256Messages) {
  auto slow = Join();
  auto fast = Join();
  for (size_t i = 0; i < ui::kSendQueue; i++) hub->Broadcast("m" + std::to_string(i));
  Settle();
  Drain(fast->Send);
  EXPECT_EQ(slow->Send.Size(), ui::kSendQueue);
  EXPECT_FALSE(slow->Send.Done());

  hub->Broadcast("one too many");
  Settle();
  // Dropped, not waited for: its queue is closed with what it held, and it
  // gets nothing more; the other page is served.
  EXPECT_EQ(slow->Send.Size(), ui::kSendQueue);
  EXPECT_FALSE(slow->Send.TryPush("late"));
  EXPECT_EQ(Drain(fast->Send), (std::vector<std::string>{"one too many"}));
  hub->Broadcast("after");
  Settle();
  EXPECT_EQ(Drain(fast->Send), (std::vector<std::string>{"after"}));
  // A drop is not a page leaving: the job goes on.
  EXPECT_EQ(cancels, 0);
}

TEST_F(HubFixture, EndOfContextStopsTheHubAndClosesEveryQueue) {
  auto a = Join();
  Settle();
  ctx->Cancel();
  Settle();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(a->Send.Done());
  EXPECT_FALSE(hub->Register(std::make_shared<ui::Client>(hub.get())));
  EXPECT_FALSE(hub->Broadcast("x"));
}

TEST(UIQueue, WaitingMessagesTravelAsOneMessageSeparatedByLineFeeds) {
  asio::io_context io;
  ui::Queue<std::string> q(io.get_executor(), 4);
  EXPECT_FALSE(ui::TakeBatch(q).has_value());
  q.TryPush("{\"a\": 1}");
  q.TryPush("server version = v1");
  q.TryPush("third");
  EXPECT_EQ(ui::TakeBatch(q), "{\"a\": 1}\nserver version = v1\nthird");
  EXPECT_FALSE(ui::TakeBatch(q).has_value());

  // Capacity: the fifth message is refused; closing keeps what waits.
  for (int i = 0; i < 4; i++) EXPECT_TRUE(q.TryPush(std::to_string(i)));
  EXPECT_FALSE(q.TryPush("4"));
  q.Close();
  EXPECT_FALSE(q.Done());
  EXPECT_EQ(ui::TakeBatch(q), "0\n1\n2\n3");
  EXPECT_TRUE(q.Done());
}

TEST(UIQueue, WaitWakesOnPushFromAnotherThreadAndOnClose) {
  asio::io_context io;
  ui::Queue<std::string> q(io.get_executor(), 4);
  int woke = 0;
  auto waiter = [&]() -> asio::awaitable<void> {
    co_await q.Wait();
    woke++;
    q.TryPop();
    co_await q.Wait();
    woke++;
  };
  asio::co_spawn(io, waiter(), asio::detached);
  io.poll();
  EXPECT_EQ(woke, 0);
  std::thread([&] { q.TryPush("x"); }).join();
  io.restart();
  io.poll();
  EXPECT_EQ(woke, 1);
  q.Close();
  io.restart();
  io.poll();
  EXPECT_EQ(woke, 2);
}

TEST(UICommandLine, LineFeedsBecomeSpacesAndSurroundingSpaceGoes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"version", "version"},
      {"  run get\nhttp://x/1M \n", "run get http://x/1M"},
      {"\n\t\n", ""},
      {"run\nserver -id s\nget tarvik://s/1k", "run server -id s get tarvik://s/1k"},
  };
  for (const auto& c : cases) EXPECT_EQ(ui::CommandLine(c.in), c.want) << c.in;
}

}  // namespace
