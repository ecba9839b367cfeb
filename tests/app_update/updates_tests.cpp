/*
 * Tests the gate between running commands and an install, and the slot that holds a pending
 * update. Commands take shared guards with `read`, an install takes the exclusive one with
 * `write`, and waiting requests are served in the order they queued. The tests start the competing
 * side on other threads and watch the `queued` count to fix the order of arrival. Guards may be
 * moved between threads and give up their hold once.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "app_update/updates.hpp"

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until the gate has this many queued requests.
void wait_queued(const app_update::UpdateGate& gate, std::size_t n) {
  // Gives up after 2000 sleeps of 1 ms. The ASSERT below leaves only this helper, so the calling
  // test still runs on after a failure.
  for (int i = 0; i < 2000 && gate.queued() != n; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(gate.queued(), n);
}

TEST(UpdateGate, ReadSharesCoexist) {
  app_update::Updates updates;
  auto a = updates.gate.read();
  // `get` brings the guard back to this thread, so both shares are held at once when the readers
  // are counted.
  auto b = std::async(std::launch::async, [&] { return updates.gate.read(); }).get();
  EXPECT_EQ(updates.gate.readers(), 2u);
  EXPECT_EQ(updates.gate.queued(), 0u);
}

TEST(UpdateGate, InstallWaitsForRunningCommandAndLaterCommandsWaitBehindIt) {
  app_update::UpdateGate gate;
  std::vector<std::string> order;
  std::mutex order_mutex;
  auto note = [&](std::string what) {
    std::lock_guard lock(order_mutex);
    order.push_back(std::move(what));
  };

  auto running = gate.read();
  auto install = std::async(std::launch::async, [&] {
    auto hold = gate.write();
    note("install");
    std::this_thread::sleep_for(20ms);
    note("install done");
  });
  // The install must be queued before the later command starts, or that command could share the
  // gate with the running one.
  wait_queued(gate, 1);
  auto later = std::async(std::launch::async, [&] {
    auto share = gate.read();
    note("later command");
  });
  wait_queued(gate, 2);
  EXPECT_FALSE(gate.written());
  // Noted before the release, because the install may write its own note at once afterwards.
  note("running done");
  running.release();
  install.get();
  later.get();
  EXPECT_EQ(order, (std::vector<std::string>{"running done", "install", "install done", "later command"}));
}

TEST(UpdateGate, GuardReleasedOnAnotherThread) {
  app_update::UpdateGate gate;
  auto share = gate.read();
  std::thread([s = std::move(share)]() mutable { s.release(); }).join();
  EXPECT_EQ(gate.readers(), 0u);
  auto exclusive = gate.write();
  EXPECT_TRUE(gate.written());
  std::thread([e = std::move(exclusive)]() mutable {}).join();  // dropped on the other thread
  EXPECT_FALSE(gate.written());
  auto again = gate.read();
  EXPECT_EQ(gate.readers(), 1u);
}

TEST(UpdateGate, StreamOfOverlappingCommandsDoesNotStarveInstall) {
  app_update::UpdateGate gate;
  std::atomic<bool> installed{false};
  std::atomic<bool> stop{false};
  std::atomic<int> after_install{0};
  // Two streams of local commands whose read shares always overlap.
  auto stream = [&] {
    while (!stop) {
      auto share = gate.read();
      if (installed) ++after_install;
      std::this_thread::sleep_for(1ms);
    }
  };
  std::thread s1(stream), s2(stream);
  std::this_thread::sleep_for(10ms);
  auto install = std::async(std::launch::async, [&] {
    auto hold = gate.write();
    installed = true;
  });
  const bool done = install.wait_for(5s) == std::future_status::ready;
  // The streams are stopped and joined before the ASSERT: leaving the test with a joinable
  // `std::thread` would terminate the process. Stopping them also lets a starved install finish,
  // which the future's destructor waits for.
  stop = true;
  s1.join();
  s2.join();
  ASSERT_TRUE(done) << "the install never got the gate";
  EXPECT_TRUE(installed);
}

TEST(UpdateGate, MovedGuardReleasesOnce) {
  app_update::UpdateGate gate;
  auto a = gate.read();
  auto b = std::move(a);
  EXPECT_FALSE(a.held());
  // Releasing a moved-from guard does nothing, so the count stays at the one share in `b`.
  a.release();
  EXPECT_EQ(gate.readers(), 1u);
  b = gate.read();  // the old share is released by the assignment
  EXPECT_EQ(gate.readers(), 1u);
}

TEST(PendingSlot, TryLockNeverWaitsAndKeepsTheUpdate) {
  app_update::Updates updates;
  auto lock = updates.pending.try_lock();
  ASSERT_TRUE(lock);
  EXPECT_FALSE(lock->value());
  lock->value() = app_update::PendingUpdate{"0.1.47", common::Json{{"version", "0.1.47"}}, "archive"};

  // Another holder is refused at once, from any thread.
  EXPECT_FALSE(std::async(std::launch::async, [&] { return updates.pending.try_lock().has_value(); }).get());

  // Released on another thread, the slot can be taken again and still holds the update.
  std::thread([l = std::move(*lock)]() mutable { l.release(); }).join();
  auto again = updates.pending.try_lock();
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->value());
  EXPECT_EQ(again->value()->version, "0.1.47");
  EXPECT_EQ(again->value()->archive, "archive");
  auto taken = std::move(again->value());
  // Moving out of an optional leaves it engaged, so the slot needs this reset to become empty.
  again->value().reset();
  again->release();
  EXPECT_FALSE(updates.pending.try_lock()->value());
  EXPECT_EQ(taken->version, "0.1.47");
}

}  // namespace
