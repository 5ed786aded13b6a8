// The process-wide subscriber can be installed once per process, so every check of it lives in
// the one test below (in whatever order tests run); the other tests use a ScopedSubscriber.
#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/assert_ok.h"

#include "vellumar/log/log.h"
#include "vellumar/log/subscriber.h"

namespace vellumar::log {
namespace {

// What the global subscriber writes. It must outlive every test, since the subscriber is never
// removed, and it is written from several threads at once.
struct GlobalLines {
  std::mutex mutex;
  std::vector<std::string> lines;

  void add(std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex);
    lines.emplace_back(line);
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex);
    return std::exchange(lines, {});
  }
};

GlobalLines& global_lines() {
  static auto* lines = new GlobalLines();
  return *lines;
}

std::unique_ptr<Subscriber> capturing_subscriber(std::string_view filter) {
  return std::make_unique<Subscriber>(parse_filter(filter).value(),
                                      SubscriberOptions{false, [](std::string_view l) { global_lines().add(l); }});
}

// The installed subscriber is entered from every thread at once: each line stays whole and
// carries the spans of the thread that wrote it, and nothing the filter refuses gets through.
// Meanwhile another thread keeps switching its own scoped subscriber, which moves the cheap
// level check that every thread reads.
void check_entered_from_several_threads() {
  global_lines().take();

  constexpr int kThreads = 6;
  constexpr int kEvents = 200;
  std::atomic<bool> emitting{true};
  std::thread switcher([&] {
    const Subscriber verbose(parse_filter("trace").value(), SubscriberOptions{false, [](std::string_view) {}});
    while (emitting.load()) {
      ScopedSubscriber scope(verbose);
      VELLUMAR_SPAN(span, Level::Trace, "vellumar_core::store", "scoped");
      VELLUMAR_EVENT(Level::Trace, "vellumar_core::store", "to the scoped subscriber only");
    }
  });

  std::vector<std::thread> emitters;
  for (int t = 0; t < kThreads; ++t) {
    emitters.emplace_back([t] {
      VELLUMAR_SPAN(outer, Level::Info, "vellumar_core::store", "work", {"thread", t});
      for (int i = 0; i < kEvents; ++i) {
        VELLUMAR_SPAN(inner, Level::Debug, "vellumar_core::store", "step", {"i", i});
        VELLUMAR_EVENT(Level::Debug, "vellumar_core::store", "event", {"thread", t}, {"i", i});
        VELLUMAR_EVENT(Level::Trace, "vellumar_core::store", "too verbose");
        VELLUMAR_EVENT(Level::Error, "other", "not covered");
      }
    });
  }
  for (auto& t : emitters) t.join();
  emitting.store(false);
  switcher.join();

  const auto lines = global_lines().take();
  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kEvents));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    ASSERT_EQ(line.find('\n'), line.size() - 1) << line;
    const size_t at = line.find(" DEBUG work{thread=");
    ASSERT_NE(at, std::string::npos) << line;
    const int t = std::stoi(line.substr(at + 19));
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    const int i = next[t]++;  // each thread's lines arrive in its own order
    const std::string spans_and_rest = "work{thread=" + std::to_string(t) + "}:step{i=" + std::to_string(i) +
                                       "}: vellumar_core::store: event thread=" + std::to_string(t) +
                                       " i=" + std::to_string(i) + "\n";
    EXPECT_EQ(line.substr(at + 7), spans_and_rest);
  }
}

TEST(GlobalSubscriber, FirstInstallWinsLaterOnesChangeNothingAndEveryThreadIsServed) {
  ASSERT_EQ(global_subscriber(), nullptr) << "nothing else in this binary may install globally";
  EXPECT_EQ(detail::g_max_level.load(), static_cast<int>(Level::Off));
  EXPECT_FALSE(enabled(Level::Error, "vellumar_core"));

  // A bad filter is refused before any install is tried.
  auto bad = init_tracing("warn,vellumar_core=bogus");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(),
            "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
            "\"trace\", or a number 0-5");
  EXPECT_EQ(global_subscriber(), nullptr);

  // Several threads race to install; exactly one of them wins.
  constexpr int kRacers = 8;
  std::vector<const Subscriber*> candidates(kRacers);
  std::vector<char> won(kRacers, 0);
  {
    std::latch start(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&, i] {
        auto subscriber = capturing_subscriber("vellumar_core=debug");
        candidates[i] = subscriber.get();
        start.arrive_and_wait();
        won[i] = try_install_global(std::move(subscriber));
      });
    }
    for (auto& t : racers) t.join();
  }
  const auto winners = std::count(won.begin(), won.end(), 1);
  ASSERT_EQ(winners, 1);
  const Subscriber* first_ptr = candidates[std::find(won.begin(), won.end(), 1) - won.begin()];
  EXPECT_EQ(global_subscriber(), first_ptr);
  EXPECT_EQ(detail::g_max_level.load(), static_cast<int>(Level::Debug));

  // Every later attempt fails quietly: explicit installs, init_tracing, the import-time path.
  EXPECT_FALSE(try_install_global(std::make_unique<Subscriber>(parse_filter("trace").value(), SubscriberOptions{})));
  auto again = init_tracing("debug");
  VELLUMAR_ASSERT_OK(again);
  EXPECT_FALSE(*again);
  testing::internal::CaptureStderr();
  EXPECT_FALSE(init_from_env_value("warn, vellumar_core=bogus ,info"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "ignoring `vellumar_core=bogus`: error parsing level filter: expected one of \"off\", \"error\", "
            "\"warn\", \"info\", \"debug\", \"trace\", or a number 0-5\n");
  EXPECT_EQ(global_subscriber(), first_ptr);

  VELLUMAR_EVENT(Level::Debug, "vellumar_core::store", "recorded", {"n", 1});
  VELLUMAR_EVENT(Level::Error, "other", "not covered");
  VELLUMAR_EVENT(Level::Trace, "vellumar_core::store", "too verbose");
  const auto lines = global_lines().take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG vellumar_core::store: recorded n=1\n"), std::string::npos) << lines[0];

  check_entered_from_several_threads();
}

}  // namespace
}  // namespace vellumar::log
