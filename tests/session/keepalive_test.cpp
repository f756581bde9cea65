// The keepalive wheel: entries fire in the order of their due times and never before them,
// on a thread of their own context; a cancelled or moved entry does not fire at its old
// time; the holds keep their owners alive while linked and are released at the end.
#include "session/keepalive.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fleet::session {
namespace {

using namespace std::chrono_literals;
using Clock = KeepaliveEntry::Clock;

struct Firing {
  std::string name;
  Clock::time_point due;
  Clock::time_point at;
  std::thread::id thread;
};

struct Probe final : KeepaliveEntry {
  std::string name;
  Clock::time_point due{};
  std::vector<Firing>* log = nullptr;
  std::function<void(Probe&)> then;

  void arm(const asio::any_io_executor& ex, Clock::time_point at, std::shared_ptr<void> hold) {
    due = at;
    schedule(ex, at, std::move(hold));
  }
  using KeepaliveEntry::cancel;

 protected:
  void keepaliveDue() override {
    log->push_back({name, due, Clock::now(), std::this_thread::get_id()});
    if (then) then(*this);
  }
};

std::shared_ptr<Probe> makeProbe(std::string name, std::vector<Firing>& log) {
  auto p = std::make_shared<Probe>();
  p->name = std::move(name);
  p->log = &log;
  return p;
}

std::vector<std::string> names(const std::vector<Firing>& log) {
  std::vector<std::string> out;
  for (const auto& f : log) out.push_back(f.name);
  return out;
}

TEST(KeepaliveWheel, FiresInDueOrderNeverEarlyAndSkipsWhatWasCancelledOrMoved) {
  asio::io_context io(1);
  std::vector<Firing> log;
  const auto t0 = Clock::now();
  // Linked out of order, two of them at the same time; "moved" is first due before all
  // others and then moved behind them, "cancelled" is unlinked before its time.
  const std::pair<const char*, Clock::duration> cases[] = {
      {"c", 60ms}, {"a", 20ms},         {"moved", 5ms},     {"d", 61ms},
      {"b", 40ms}, {"cancelled", 30ms}, {"same-as-b", 40ms}};
  std::vector<std::shared_ptr<Probe>> probes;
  for (const auto& [name, at] : cases) {
    probes.push_back(makeProbe(name, log));
    probes.back()->arm(io.get_executor(), t0 + at, probes.back());
  }
  probes[5]->cancel();
  probes[2]->arm(io.get_executor(), t0 + 80ms, probes[2]);
  // From now on the wheel's holds alone keep the linked probes alive.
  std::vector<std::weak_ptr<Probe>> owners(probes.begin(), probes.end());
  probes.clear();
  EXPECT_TRUE(owners[5].expired());

  io.run();
  EXPECT_EQ(names(log), (std::vector<std::string>{"a", "b", "same-as-b", "c", "d", "moved"}));
  for (const auto& f : log) EXPECT_GE(f.at, f.due) << f.name;
  // Each fired once and was released afterwards.
  for (const auto& w : owners) EXPECT_TRUE(w.expired());
}

// A fixed-rate schedule as the sessions keep it: each tick links the next one from inside
// its own handler, while the other entry waits; both keep their order and their schedule.
TEST(KeepaliveWheel, EntriesRelinkedFromTheirHandlersKeepTheirOwnSchedules) {
  asio::io_context io(1);
  std::vector<Firing> log;
  const auto t0 = Clock::now();
  static constexpr auto kInterval = 15ms;
  static constexpr int kTicks = 4;
  std::vector<std::shared_ptr<Probe>> probes;  // owned here: the holds are left empty
  for (const auto& [name, offset] :
       {std::pair{"early", Clock::duration(2ms)}, std::pair{"late", Clock::duration(9ms)}}) {
    auto p = makeProbe(name, log);
    p->then = [&io, ticks = 1](Probe& self) mutable {
      if (ticks++ < kTicks) self.arm(io.get_executor(), self.due + kInterval, nullptr);
    };
    p->arm(io.get_executor(), t0 + offset + kInterval, nullptr);
    probes.push_back(std::move(p));
  }
  io.run();
  ASSERT_EQ(log.size(), 2u * kTicks);
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].name, i % 2 ? "late" : "early") << i;
    EXPECT_GE(log[i].at, log[i].due) << i;
  }
}

// Each context fires its own entries, on its own thread; ending a context releases the holds
// of entries still linked there, so an owner that holds itself through its entry goes away.
TEST(KeepaliveWheel, EachContextFiresItsOwnAndReleasesTheRestWhenItEnds) {
  std::vector<Firing> logA, logB;
  std::weak_ptr<Probe> pending;
  std::thread::id threadA, threadB;
  {
    asio::io_context a(1), b(1);
    const auto t0 = Clock::now();
    auto pa = makeProbe("a", logA);
    auto pb = makeProbe("b", logB);
    pa->then = [&a](Probe&) { a.stop(); };  // "never" would keep it running
    pa->arm(a.get_executor(), t0 + 5ms, pa);
    pb->arm(b.get_executor(), t0 + 5ms, pb);
    auto never = makeProbe("never", logA);
    never->arm(a.get_executor(), t0 + 1h, never);
    pending = never;
    never.reset();
    pa.reset();
    pb.reset();
    std::thread ta([&] {
      threadA = std::this_thread::get_id();
      a.run();
    });
    std::thread tb([&] {
      threadB = std::this_thread::get_id();
      b.run();
    });
    ta.join();
    tb.join();
    EXPECT_FALSE(pending.expired());  // still linked in a's wheel
  }
  EXPECT_TRUE(pending.expired());
  ASSERT_EQ(names(logA), std::vector<std::string>{"a"});
  ASSERT_EQ(names(logB), std::vector<std::string>{"b"});
  EXPECT_EQ(logA[0].thread, threadA);
  EXPECT_EQ(logB[0].thread, threadB);
}

}  // namespace
}  // namespace fleet::session
