// The process-wide subscriber can be installed once per process, so every check of it lives in
// this one test; the other tests use a ScopedSubscriber.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vellumar/log/log.h"
#include "vellumar/log/subscriber.h"

namespace vellumar::log {
namespace {

TEST(GlobalSubscriber, FirstInstallWinsAndLaterOnesChangeNothing) {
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

  std::vector<std::string> lines;
  auto first = std::make_unique<Subscriber>(parse_filter("vellumar_core=debug").value(),
                                            SubscriberOptions{false, [&](std::string_view l) { lines.emplace_back(l); }});
  const Subscriber* first_ptr = first.get();
  ASSERT_TRUE(try_install_global(std::move(first)));
  EXPECT_EQ(global_subscriber(), first_ptr);
  EXPECT_EQ(detail::g_max_level.load(), static_cast<int>(Level::Debug));

  // Every later attempt fails quietly: explicit installs, init_tracing, the import-time path.
  EXPECT_FALSE(try_install_global(std::make_unique<Subscriber>(parse_filter("trace").value(), SubscriberOptions{})));
  auto again = init_tracing("debug");
  ASSERT_TRUE(again.ok());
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
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("DEBUG vellumar_core::store: recorded n=1\n"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace vellumar::log
