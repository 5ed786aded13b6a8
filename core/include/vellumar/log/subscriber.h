// Subscriber: turns recorded events into one human-readable line each and writes them out. A
// process has at most one global subscriber; it is set once and never replaced.
#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vellumar/error.h"
#include "vellumar/log/filter.h"
#include "vellumar/log/log.h"
#include "vellumar/log/sink.h"

namespace vellumar::log {

struct SubscriberOptions {
  bool ansi = true;  // colour codes in the line
  // Standard output when empty. Called from every thread that emits, without a lock of the
  // subscriber's own, so a sink that keeps state has to guard it.
  LineSink sink;

  // Standard output, with colour unless NO_COLOR is set to a non-empty value right now.
  static SubscriberOptions from_environment();
};

class Subscriber {
 public:
  Subscriber(Filter filter, SubscriberOptions options);

  const Filter& filter() const { return filter_; }
  bool ansi() const { return options_.ansi; }

  // Writes the line of one event inside the calling thread's spans, stamped now.
  void event(Level level, std::string_view target, std::string_view message, const Fields& fields) const;

  // The line (trailing line break included):
  //   {UTC time to microseconds} {level, right-aligned to 5} {span{fields}:}... {target}: {message} {fields}
  std::string format(Level level, std::string_view target, std::string_view message, const Fields& fields,
                     std::span<const ActiveSpan> scope, std::chrono::system_clock::time_point time) const;

 private:
  Filter filter_;
  SubscriberOptions options_;
};

// Installs `subscriber` as the process's global subscriber unless one is installed already;
// returns whether this call installed it. The subscriber lives until the process ends.
bool try_install_global(std::unique_ptr<Subscriber> subscriber);

// The global subscriber, or null before the first install.
const Subscriber* global_subscriber();

// While alive, events and spans of the constructing thread go to `subscriber` instead of the
// global one. For tests, so that they need no global install.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(const Subscriber& subscriber);
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;
  ~ScopedSubscriber();

 private:
  const Subscriber* previous_;
  const Subscriber* installed_;
};

// The install at module import: `value` is the log-filter environment variable's text (empty
// when unset). Bad directives are reported on standard error and skipped; with none left only
// errors are recorded. Returns whether a subscriber was installed; never fails.
bool init_from_env_value(std::string_view value);

// The install on request: a bad directive fails with its message and installs nothing; otherwise
// returns whether a subscriber was installed (false when one already was).
TextResult<bool> init_tracing(std::string_view filter);

}  // namespace vellumar::log
