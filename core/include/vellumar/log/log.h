// Structured logging: events and spans with a target, a level and named fields, written by
// one process-wide subscriber. A disabled event costs one relaxed atomic load and compare.
// The directive filter is in filter.h, the subscriber and its install in subscriber.h.
#pragma once

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace vellumar::log {

// Most to least verbose. `Off` is only a filter level, never an event's.
enum class Level : int { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

const char* level_name(Level level);  // "TRACE", "DEBUG", "INFO", "WARN", "ERROR"

using FieldValue = std::variant<int64_t, uint64_t, double, bool, std::string>;

struct Field {
  std::string name;
  FieldValue value;

  Field(std::string n, int v) : name(std::move(n)), value(int64_t{v}) {}
  Field(std::string n, long v) : name(std::move(n)), value(int64_t{v}) {}
  Field(std::string n, long long v) : name(std::move(n)), value(int64_t{v}) {}
  Field(std::string n, unsigned v) : name(std::move(n)), value(uint64_t{v}) {}
  Field(std::string n, unsigned long v) : name(std::move(n)), value(uint64_t{v}) {}
  Field(std::string n, unsigned long long v) : name(std::move(n)), value(uint64_t{v}) {}
  Field(std::string n, double v) : name(std::move(n)), value(v) {}
  Field(std::string n, bool v) : name(std::move(n)), value(v) {}
  Field(std::string n, std::string v) : name(std::move(n)), value(std::move(v)) {}
  Field(std::string n, std::string_view v) : name(std::move(n)), value(std::string(v)) {}
  Field(std::string n, const char* v) : name(std::move(n)), value(std::string(v)) {}
};

using Fields = std::vector<Field>;

namespace detail {
// The most verbose level any installed directive enables; Off until a subscriber is installed.
extern std::atomic<int> g_max_level;
}  // namespace detail

// The cheap pre-check: false means no subscriber could record an event of this level.
inline bool level_enabled(Level level) {
  return static_cast<int>(level) >= detail::g_max_level.load(std::memory_order_relaxed);
}

// A span the calling thread is inside, as the filter and the line layout see it.
struct ActiveSpan {
  Level level;
  std::string target;
  std::string name;
  Fields fields;
  // The most verbose level that span directives matching this span enable for everything
  // recorded inside it; Off when none matched.
  Level enables_within;
  uint64_t id;
};

// The spans the calling thread is inside, outermost first.
std::span<const ActiveSpan> current_spans();

// Whether the installed filter records an event of this level and target inside the current spans.
bool enabled(Level level, std::string_view target);

// Records one event. Call through VELLUMAR_EVENT so that disabled events build no fields.
void emit_event(Level level, std::string_view target, std::string_view message, Fields fields);

// An entered span: events recorded while it is alive (on the same thread) carry its name and
// fields. Spans nest; leaving happens in reverse order on destruction.
class Span {
 public:
  Span() = default;
  Span(Level level, std::string_view target, std::string_view name, Fields fields);
  // The same with the fields `make_fields()` builds; a span whose fields memory cannot hold is
  // not entered, for a span never fails the call it describes.
  template <typename MakeFields, typename = std::enable_if_t<std::is_invocable_r_v<Fields, MakeFields&>>>
  Span(Level level, std::string_view target, std::string_view name, MakeFields&& make_fields) noexcept {
    try {
      enter(level, target, name, make_fields());
    } catch (const std::bad_alloc&) {
    }
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  ~Span();

 private:
  void enter(Level level, std::string_view target, std::string_view name, Fields fields);

  uint64_t id_ = 0;  // process-unique while entered; 0 when the filter did not record the span
};

}  // namespace vellumar::log

// VELLUMAR_EVENT(vellumar::log::Level::Warn, "vellumar_core::store", "message", {"field", value}, ...)
// An event that memory cannot hold (its fields, its line) is dropped: events are written from
// destructors and error paths, which must not fail for them.
#define VELLUMAR_EVENT(level, target, message, ...)                                                 \
  do {                                                                                              \
    if (::vellumar::log::level_enabled(level) && ::vellumar::log::enabled(level, target)) {         \
      try {                                                                                         \
        ::vellumar::log::emit_event(level, target, message, ::vellumar::log::Fields{__VA_ARGS__}); \
      } catch (const std::bad_alloc&) {                                                             \
      }                                                                                             \
    }                                                                                               \
  } while (false)

// Declares a span variable `var` that is entered only when its level is enabled.
#define VELLUMAR_SPAN(var, level, target, name, ...)                                       \
  ::vellumar::log::Span var = ::vellumar::log::level_enabled(level)                        \
      ? ::vellumar::log::Span(level, target, name,                                          \
                              [&]() { return ::vellumar::log::Fields{__VA_ARGS__}; })      \
      : ::vellumar::log::Span()
