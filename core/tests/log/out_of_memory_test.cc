// Logging with no memory left: a span that cannot be held is not entered and an event that
// cannot be built is dropped, and neither ends the process, on a thread whose first span it is
// too (its spans are no thread-local object with a destructor, which the C library registers at
// the thread's first use and ends the process when it cannot).
#define VELLUMAR_DEFINE_C_ALLOC_HOOKS
#include "support/c_alloc_hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/child.h"
#include "vellumar/log/log.h"
#include "vellumar/log/subscriber.h"

namespace vellumar::log {
namespace {

TEST(LoggingOutOfMemory, AThreadsFirstSpanAndEventWithNoMemoryLeftAreDropped) {
  if (!c_alloc_hooks::kAvailable) GTEST_SKIP() << "the sanitizers replace the allocator";
  const std::string how = test_support::in_child([] {
    size_t lines = 0, spans_inside = 1;
    std::thread([&] {
      std::vector<std::string> written;
      written.reserve(4);
      Subscriber subscriber(parse_filter("trace").value(),
                            SubscriberOptions{false, [&](std::string_view line) { written.emplace_back(line); }});
      ScopedSubscriber scope(subscriber);
      c_alloc_hooks::fail_from_size(1);
      {
        VELLUMAR_SPAN(span, Level::Info, "vellumar_core::test", "first", {"n", 1});
        spans_inside = current_spans().size();
        VELLUMAR_EVENT(Level::Warn, "vellumar_core::test", "an event", {"field", std::string(40, 'x')});
      }
      c_alloc_hooks::disarm();
      lines = written.size();
    }).join();
    return lines == 0 && spans_inside == 0 ? 0 : 1;
  });
  EXPECT_EQ(how, "exit 0");
}

}  // namespace
}  // namespace vellumar::log
