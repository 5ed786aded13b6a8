#include "vellumar/log/log.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "thread_owned.h"
#include "vellumar/log/subscriber.h"
#include "vellumar/thread_local.h"
#include "never_destroyed.h"

namespace vellumar::log {

namespace detail {
std::atomic<int> g_max_level{static_cast<int>(Level::Off)};
}  // namespace detail

namespace {

// Leaked on purpose: events may be emitted from static destructors at exit.
std::atomic<const Subscriber*> g_global{nullptr};

// The levels of the global subscriber and of every live ScopedSubscriber; g_max_level is the
// most verbose of them, so a disabled event is refused by the one relaxed load in the macros.
std::mutex g_levels_mutex;
std::vector<Level>& scoped_levels() {
  static NeverDestroyed<std::vector<Level>> levels;
  return *levels;
}

void recompute_max_level_locked() {
  Level level = Level::Off;
  if (const Subscriber* global = g_global.load(std::memory_order_acquire)) level = global->filter().max_level();
  for (Level scoped : scoped_levels()) level = std::min(level, scoped);
  detail::g_max_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

VELLUMAR_THREAD_LOCAL const Subscriber* t_override = nullptr;
// The spans this thread is inside; a thread that has entered none has none made.
ThreadOwned<std::vector<ActiveSpan>> g_spans;
std::atomic<uint64_t> g_next_span_id{1};

std::span<const ActiveSpan> spans_here() {
  const std::vector<ActiveSpan>* spans = g_spans.find();
  return spans == nullptr ? std::span<const ActiveSpan>() : std::span<const ActiveSpan>(*spans);
}

const Subscriber* current_subscriber() {
  if (t_override != nullptr) return t_override;
  return g_global.load(std::memory_order_acquire);
}

}  // namespace

const char* level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
    case Level::Off: return "OFF";
  }
  return "OFF";
}

std::span<const ActiveSpan> current_spans() { return spans_here(); }

bool enabled(Level level, std::string_view target) {
  const Subscriber* subscriber = current_subscriber();
  return subscriber != nullptr && subscriber->filter().enabled(level, target, spans_here());
}

void emit_event(Level level, std::string_view target, std::string_view message, Fields fields) {
  // Checked again so that a direct call cannot slip past the filter.
  const Subscriber* subscriber = current_subscriber();
  if (subscriber == nullptr || !subscriber->filter().enabled(level, target, spans_here())) return;
  subscriber->event(level, target, message, fields);
}

Span::Span(Level level, std::string_view target, std::string_view name, Fields fields) {
  enter(level, target, name, std::move(fields));
}

void Span::enter(Level level, std::string_view target, std::string_view name, Fields fields) {
  const Subscriber* subscriber = current_subscriber();
  if (subscriber == nullptr) return;
  const auto decision = subscriber->filter().enter_span(level, target, name, fields, spans_here());
  if (!decision.enabled) return;
  // A span that memory cannot hold is not entered: logging never fails a call.
  std::vector<ActiveSpan>* spans = g_spans.get();
  if (spans == nullptr) return;
  const uint64_t id = g_next_span_id.fetch_add(1, std::memory_order_relaxed);
  try {
    spans->push_back(
        ActiveSpan{level, std::string(target), std::string(name), std::move(fields), decision.enables_within, id});
  } catch (const std::bad_alloc&) {
    return;
  }
  id_ = id;
}

Span::~Span() {
  if (id_ == 0) return;
  // Normally the innermost span; searching by id keeps the stack right even when spans end out
  // of order (a heap-held span), and leaves it alone for a span ended on another thread.
  std::vector<ActiveSpan>* spans = g_spans.find();
  if (spans == nullptr) return;
  auto it = std::find_if(spans->rbegin(), spans->rend(), [&](const ActiveSpan& s) { return s.id == id_; });
  if (it != spans->rend()) spans->erase(std::next(it).base());
}

bool try_install_global(std::unique_ptr<Subscriber> subscriber) {
  if (subscriber == nullptr) return false;
  std::lock_guard<std::mutex> lock(g_levels_mutex);
  const Subscriber* expected = nullptr;
  if (!g_global.compare_exchange_strong(expected, subscriber.get(), std::memory_order_acq_rel)) return false;
  subscriber.release();
  recompute_max_level_locked();
  return true;
}

const Subscriber* global_subscriber() { return g_global.load(std::memory_order_acquire); }

ScopedSubscriber::ScopedSubscriber(const Subscriber& subscriber) : previous_(t_override), installed_(&subscriber) {
  t_override = installed_;
  std::lock_guard<std::mutex> lock(g_levels_mutex);
  scoped_levels().push_back(subscriber.filter().max_level());
  recompute_max_level_locked();
}

ScopedSubscriber::~ScopedSubscriber() {
  t_override = previous_;
  std::lock_guard<std::mutex> lock(g_levels_mutex);
  auto& levels = scoped_levels();
  auto it = std::find(levels.begin(), levels.end(), installed_->filter().max_level());
  if (it != levels.end()) levels.erase(it);
  recompute_max_level_locked();
}

}  // namespace vellumar::log
