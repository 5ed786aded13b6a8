/*
 * Turns each event into one text line and passes it to the subscriber's sink. Subscriber::event
 * fetches the current thread's spans and the wall-clock time, then format builds the line: a UTC
 * timestamp, the level name right-aligned to five columns, each enclosing span as name{fields}:,
 * the target with a colon, the escaped message, and the event fields. SubscriberOptions decides
 * whether ANSI styling is added and where lines go. The two init functions parse a filter, build a
 * Subscriber and install it through try_install_global, which returns false if a global subscriber
 * is already installed.
 */
#include "vellumar/log/subscriber.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>
#include <variant>

namespace vellumar::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";
constexpr std::string_view kItalic = "\x1b[3m";

std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// Appends `text` wrapped in `style` when colour is on.
void styled(std::string& out, bool ansi, std::string_view style, std::string_view text) {
  // With colour off the text is appended bare, so plain output carries no escape bytes at all.
  if (ansi) out += style;
  out += text;
  if (ansi) out += kReset;
}

void append_hex_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  if (c >= 0x10) out += kHex[c >> 4];
  out += kHex[c & 0xf];
  out += '}';
}

// Control characters are escaped so that every event stays on one line and text from outside
// (paths, error messages) cannot send terminal escape sequences.
void append_escaped_controls(std::string& out, std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // Bytes of 0x80 and above pass through unchanged, so multi-byte UTF-8 text survives intact.
    switch (ch) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) append_hex_escape(out, c);
        else out += ch;
    }
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    // A quote or backslash gets a backslash in front, and then each byte goes through control
    // escaping on its own, so a"b becomes "a\"b".
    if (ch == '"' || ch == '\\') out += '\\';
    append_escaped_controls(out, std::string_view(&ch, 1));
  }
  out += '"';
}

void append_value(std::string& out, const FieldValue& value) {
  std::visit(
      [&](const auto& v) {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          append_quoted(out, v);
        } else if constexpr (std::is_same_v<V, bool>) {
          out += v ? "true" : "false";
        } else {
          char buf[64];
          // Every other alternative is arithmetic, as to_chars requires. If conversion fails, the
          // range buf..buf is empty and the value is left out rather than written as garbage.
          auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
          out.append(buf, ec == std::errc() ? end : buf);
        }
      },
      value);
}

void append_fields(std::string& out, bool ansi, const Fields& fields) {
  bool first = true;
  for (const Field& f : fields) {
    if (!first) out += ' ';
    first = false;
    styled(out, ansi, kItalic, f.name);
    styled(out, ansi, kDim, "=");
    append_value(out, f.value);
  }
}

void append_timestamp(std::string& out, std::chrono::system_clock::time_point time) {
  using namespace std::chrono;
  // Flooring to microseconds and then to days splits the time into a date and a time of day. For
  // example, 3723.000004 s past midnight prints as T01:02:03.000004Z.
  const auto us = floor<microseconds>(time);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss<microseconds> hms{us - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%06lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  out += buf;
}

}  // namespace

SubscriberOptions SubscriberOptions::from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  SubscriberOptions options;
  // Colour stays on when NO_COLOR is unset or empty; any non-empty value turns it off.
  options.ansi = no_color == nullptr || no_color[0] == '\0';
  options.sink = write_to_stdout;
  return options;
}

Subscriber::Subscriber(Filter filter, SubscriberOptions options)
    : filter_(std::move(filter)), options_(std::move(options)) {
  // With no sink given, lines go to stdout, so event never calls an empty function.
  if (!options_.sink) options_.sink = write_to_stdout;
}

void Subscriber::event(Level level, std::string_view target, std::string_view message, const Fields& fields) const {
  options_.sink(format(level, target, message, fields, current_spans(), std::chrono::system_clock::now()));
}

std::string Subscriber::format(Level level, std::string_view target, std::string_view message, const Fields& fields,
                               std::span<const ActiveSpan> scope, std::chrono::system_clock::time_point time) const {
  const bool ansi = options_.ansi;
  std::string out;
  out.reserve(128);
  if (ansi) out += kDim;
  append_timestamp(out, time);
  if (ansi) out += kReset;
  out += ' ';

  const std::string_view name = level_name(level);
  // Pads to five columns: "INFO" and "WARN" get one leading space, and "ERROR" gets none.
  out.append(5 - std::min<size_t>(5, name.size()), ' ');
  styled(out, ansi, level_colour(level), name);
  out += ' ';

  // Spans are listed in the order they were entered, outermost first, for example req{id=7}:db:.
  for (const ActiveSpan& span : scope) {
    styled(out, ansi, kBold, span.name);
    if (!span.fields.empty()) {
      styled(out, ansi, kBold, "{");
      append_fields(out, ansi, span.fields);
      styled(out, ansi, kBold, "}");
    }
    styled(out, ansi, kDim, ":");
  }
  if (!scope.empty()) out += ' ';

  styled(out, ansi, kDim, std::string(target) + ":");
  if (!message.empty()) {
    out += ' ';
    append_escaped_controls(out, message);
  }
  if (!fields.empty()) {
    out += ' ';
    append_fields(out, ansi, fields);
  }
  out += '\n';
  return out;
}

// The Error-level directive and the stderr writer are both passed to parse_filter_lossy, so the
// value is parsed leniently and problems are reported on stderr. Returns false when a global
// subscriber is already installed.
bool init_from_env_value(std::string_view value) {
  Directive errors_only;
  errors_only.level = Level::Error;
  Filter filter = parse_filter_lossy(value, std::move(errors_only), write_to_stderr);
  return try_install_global(std::make_unique<Subscriber>(std::move(filter), SubscriberOptions::from_environment()));
}

TextResult<bool> init_tracing(std::string_view filter_text) {
  // Unlike the environment form, a bad filter text returns the parse error, and nothing is
  // installed.
  VELLUMAR_ASSIGN_OR_RETURN(Filter filter, parse_filter(filter_text));
  return try_install_global(std::make_unique<Subscriber>(std::move(filter), SubscriberOptions::from_environment()));
}

}  // namespace vellumar::log
