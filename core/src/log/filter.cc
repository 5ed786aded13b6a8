/*
 * Parses filter text such as `info,db[query{table="users"}]=debug` into directives, and decides
 * from them which log events and spans are recorded. split_pieces cuts the text into
 * comma-separated pieces, and parse_directive turns each into a target prefix, an optional span
 * selector with field filters, and a level. Strict parsing fails on the first bad piece, while the
 * lossy form reports that piece and drops it. A Filter keeps the directives and the most verbose
 * level any of them admits. Plain directives decide by target alone; span directives are matched
 * in enter_span, whose enables_within is later compared against each ActiveSpan's enables_within
 * in the scope.
 */
#include "vellumar/log/filter.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <type_traits>
#include <utility>
#include <variant>

namespace vellumar::log {
namespace {

constexpr std::string_view kInvalidDirective = "invalid filter directive";
constexpr std::string_view kInvalidLevel =
    "error parsing level filter: expected one of \"off\", \"error\", \"warn\", \"info\", \"debug\", "
    "\"trace\", or a number 0-5";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Targets, span names and field names are module paths and identifiers.
bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
         c == '-' || c == '.';
}

// An empty string passes, so callers that need a name present check emptiness themselves.
bool is_name(std::string_view s) { return std::all_of(s.begin(), s.end(), is_name_char); }

// Only `a` is lowered, so `b` must already be lowercase, as every name in parse_level's table is;
// "INFO" and "Info" both match "info".
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

// Walks `text` keeping track of square brackets and of quoted strings inside them, and calls
// `at_top(i)` for every character outside both. Returns false if a bracket or quote is left open.
template <typename F>
bool scan_top_level(std::string_view text, F&& at_top) {
  int depth = 0;
  bool in_quote = false;
  bool escaped = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_quote) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_quote = false;
      continue;
    }
    // Quotes open only inside brackets, so a '"' at top level, like a ']' with no open '[', is an
    // ordinary character handed to at_top.
    if (depth > 0 && c == '"') {
      in_quote = true;
    } else if (c == '[') {
      ++depth;
    } else if (c == ']' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      // Stopping early counts as balanced: the text after the stop is not examined.
      if (!at_top(i)) return true;
    }
  }
  return depth == 0 && !in_quote;
}

// Splits a filter text into pieces at the commas that separate directives. A comma inside a
// span selector separates field filters, so it does not split; but when a bracket or quote is
// never closed the rest falls back to splitting at every comma, so that one malformed piece
// cannot swallow the directives after it.
std::vector<std::string_view> split_pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  // For `a[s{x="1,2"}]=info,b=warn` only the comma before `b` is at top level, giving the pieces
  // `a[s{x="1,2"}]=info` and `b=warn`.
  const bool balanced = scan_top_level(text, [&](size_t i) {
    if (text[i] == ',') {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
    return true;
  });
  std::string_view rest = text.substr(start);
  if (balanced) {
    pieces.push_back(rest);
  } else {
    // In `a[s,b=warn` the bracket never closes, so the rest (here all of it) is cut at each comma
    // into `a[s` and `b=warn`, and only the first then fails.
    size_t comma;
    while ((comma = rest.find(',')) != std::string_view::npos) {
      pieces.push_back(rest.substr(0, comma));
      rest.remove_prefix(comma + 1);
    }
    pieces.push_back(rest);
  }
  // Pieces left empty by ",," or a trailing comma are dropped; pieces of only spaces remain and
  // are rejected by parse_directive.
  std::erase_if(pieces, [](std::string_view p) { return p.empty(); });
  return pieces;
}

// Splits the inside of a field selector's braces at the commas outside quoted values.
std::vector<std::string_view> split_fields(std::string_view body) {
  std::vector<std::string_view> items;
  size_t start = 0;
  bool in_quote = false;
  bool escaped = false;
  // Brackets are not tracked here: within braces only quoted values can hold a comma.
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_quote) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_quote = false;
    } else if (c == '"') {
      in_quote = true;
    } else if (c == ',') {
      items.push_back(body.substr(start, i - start));
      start = i + 1;
    }
  }
  items.push_back(body.substr(start));
  return items;
}

TextResult<FieldMatch> parse_field_filter(std::string_view item) {
  item = trim(item);
  if (item.empty()) return unexpected(std::string("empty field filter"));
  FieldMatch match;
  const size_t eq = item.find('=');
  const std::string_view name = trim(item.substr(0, eq));
  if (name.empty()) return unexpected("missing field name in `" + std::string(item) + "`");
  if (!is_name(name)) return unexpected("invalid field name `" + std::string(name) + "`");
  match.name = std::string(name);
  // A name without '=' leaves value unset, which value_matches reads as "the field is present with
  // any value".
  if (eq == std::string_view::npos) return match;

  const std::string_view value = trim(item.substr(eq + 1));
  if (value.empty()) return unexpected("missing value for field `" + match.name + "`");
  if (value.front() != '"') {
    // Selector punctuation in a bare value means the selector itself is malformed ("x=1}}",
    // "x=a=b"); such a value has to be quoted.
    const bool plain = std::none_of(value.begin(), value.end(), [](char c) {
      return c == '"' || c == '{' || c == '}' || c == '[' || c == ']' || c == '=' || c == ',' || is_space(c);
    });
    if (!plain) return unexpected("invalid value for field `" + match.name + "`");
    match.value = std::string(value);
    return match;
  }
  std::string text;
  size_t i = 1;
  // A backslash takes the next character literally, so `"a\"b"` yields a"b; a backslash as the
  // last character is kept, and the missing closing quote is then reported as unterminated.
  for (; i < value.size(); ++i) {
    char c = value[i];
    if (c == '"') break;
    if (c == '\\' && i + 1 < value.size()) c = value[++i];
    text.push_back(c);
  }
  if (i >= value.size()) return unexpected("unterminated string value for field `" + match.name + "`");
  if (i + 1 != value.size()) return unexpected("unexpected text after the string value of field `" + match.name + "`");
  match.value = std::move(text);
  // Marks that value_matches compares this value only against string fields.
  match.quoted = true;
  return match;
}

TextResult<SpanSelector> parse_span_selector(std::string_view inner) {
  SpanSelector selector;
  const size_t brace = inner.find('{');
  const std::string_view name = inner.substr(0, brace);
  if (!is_name(name)) return unexpected(std::string(kInvalidDirective));
  selector.name = std::string(name);
  // `[{x=1}]` gives an empty name, which span_matches treats as any span name.
  if (brace == std::string_view::npos) {
    // "[]" selects nothing in particular; reject it rather than guess.
    if (name.empty()) return unexpected(std::string(kInvalidDirective));
    return selector;
  }
  if (inner.back() != '}') return unexpected(std::string(kInvalidDirective));
  // For inner `q{x=1}`, brace is 1 and the body is the three characters `x=1` between the braces.
  const std::string_view body = inner.substr(brace + 1, inner.size() - brace - 2);
  for (std::string_view item : split_fields(body)) {
    auto field = parse_field_filter(item);
    if (!field.ok()) return unexpected("invalid field filter: " + field.error());
    selector.fields.push_back(std::move(field).value());
  }
  return selector;
}

template <typename T>
std::optional<T> parse_number(std::string_view text) {
  T value{};
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

bool value_matches(const FieldMatch& match, const FieldValue& value) {
  if (!match.value) return true;
  const std::string& want = *match.value;
  if (match.quoted) {
    const auto* s = std::get_if<std::string>(&value);
    return s != nullptr && *s == want;
  }
  // Unquoted values compare by the field's type: as text for strings, against exactly "true" or
  // "false" for bools, by numeric value for numbers.
  return std::visit(
      [&](const auto& v) -> bool {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::string>) {
          return v == want;
        } else if constexpr (std::is_same_v<V, bool>) {
          return want == (v ? "true" : "false");
        } else if constexpr (std::is_same_v<V, double>) {
          auto d = parse_number<double>(want);
          return d && *d == v;
        } else {
          // Integers try the field's own type first, then double, so "3.0" still matches an
          // integer field holding 3.
          if (auto n = parse_number<V>(want)) return *n == v;
          auto d = parse_number<double>(want);
          return d && *d == static_cast<double>(v);
        }
      },
      value);
}

bool span_matches(const Directive& d, std::string_view target, std::string_view name, const Fields& fields) {
  // A byte prefix: an empty directive target matches every target, and "db" also matches "dbx".
  if (!target.starts_with(d.target)) return false;
  if (!d.span->name.empty() && d.span->name != name) return false;
  // Every field filter must be met by some field of the span; their order and any extra fields do
  // not matter.
  for (const FieldMatch& m : d.span->fields) {
    const bool found = std::any_of(fields.begin(), fields.end(),
                                   [&](const Field& f) { return f.name == m.name && value_matches(m, f.value); });
    if (!found) return false;
  }
  return true;
}

bool scope_enables(Level level, std::span<const ActiveSpan> scope) {
  // Any span in scope whose threshold the level reaches enables the event, whatever its target.
  return std::any_of(scope.begin(), scope.end(), [&](const ActiveSpan& s) { return level >= s.enables_within; });
}

}  // namespace

std::optional<Level> parse_level(std::string_view text) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"trace", Level::Trace}, {"debug", Level::Debug}, {"info", Level::Info},
      {"warn", Level::Warn},   {"error", Level::Error}, {"off", Level::Off},
  };
  // The numbers count verbosity upwards, the reverse of the enumeration's order.
  static constexpr std::pair<std::string_view, Level> kNumbers[] = {
      {"5", Level::Trace}, {"4", Level::Debug}, {"3", Level::Info},
      {"2", Level::Warn},  {"1", Level::Error}, {"0", Level::Off},
  };
  // Names are tried case-insensitively first; numbers must match exactly, so "05" or "3 " fail.
  for (const auto& [name, level] : kNames)
    if (equals_ignore_case(text, name)) return level;
  for (const auto& [number, level] : kNumbers)
    if (text == number) return level;
  return std::nullopt;
}

TextResult<Directive> parse_directive(std::string_view text) {
  text = trim(text);
  Directive directive;
  // A bare level such as "warn" leaves the target empty, which matches every target.
  if (auto level = parse_level(text)) {
    directive.level = *level;
    return directive;
  }

  // The '=' before the level is the first one outside the span selector: field filters use '='.
  size_t eq = std::string_view::npos;
  // The walk stops at the first top-level '='; in `db[q{x=1}]=debug` that is the one after ']'.
  scan_top_level(text, [&](size_t i) {
    if (text[i] != '=') return true;
    eq = i;
    return false;
  });
  const std::string_view selector = text.substr(0, eq);

  const size_t bracket = selector.find('[');
  const std::string_view target = selector.substr(0, bracket);
  if (!is_name(target)) return unexpected(std::string(kInvalidDirective));
  directive.target = std::string(target);
  if (bracket != std::string_view::npos) {
    if (selector.back() != ']') return unexpected(std::string(kInvalidDirective));
    // For `db[q]`, bracket is 2 and the text passed on is `q`, between the '[' and the final ']'.
    auto span = parse_span_selector(selector.substr(bracket + 1, selector.size() - bracket - 2));
    if (!span.ok()) return unexpected(std::move(span).error());
    directive.span = std::move(span).value();
  } else if (target.empty()) {
    return unexpected(std::string(kInvalidDirective));
  }

  if (eq == std::string_view::npos) {
    directive.level = Level::Trace;  // a bare target enables every level
    return directive;
  }
  auto level = parse_level(text.substr(eq + 1));
  if (!level) return unexpected(std::string(kInvalidLevel));
  directive.level = *level;
  return directive;
}

TextResult<std::vector<Directive>> parse_directives(std::string_view text) {
  std::vector<Directive> directives;
  for (std::string_view piece : split_pieces(text)) {
    // The first failing piece's error ends the whole parse and the directives already read are
    // discarded.
    VELLUMAR_ASSIGN_OR_RETURN(Directive d, parse_directive(piece));
    directives.push_back(std::move(d));
  }
  return directives;
}

std::vector<Directive> parse_directives_lossy(std::string_view text, const LineSink& report) {
  std::vector<Directive> directives;
  for (std::string_view piece : split_pieces(text)) {
    piece = trim(piece);
    auto d = parse_directive(piece);
    if (d.ok()) {
      directives.push_back(std::move(d).value());
    } else if (report) {
      report("ignoring `" + std::string(piece) + "`: " + d.error() + "\n");
    }
  }
  return directives;
}

Filter::Filter(std::vector<Directive> directives) : directives_(std::move(directives)) {
  // Levels rise from Trace to Off, so the minimum is the most verbose level any directive admits;
  // enabled and enter_span turn away anything below it without scanning directives.
  for (const Directive& d : directives_) max_level_ = std::min(max_level_, d.level);
}

// The default is used only when no directive is given, e.g. when every piece of a lossy parse was
// rejected.
Filter::Filter(std::vector<Directive> directives, Directive default_directive)
    : Filter(directives.empty() ? std::vector<Directive>{std::move(default_directive)} : std::move(directives)) {}

bool Filter::static_enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const Directive& d : directives_) {
    if (d.span || !target.starts_with(d.target)) continue;
    // Among plain directives whose target prefixes this one, the longest target wins, the later
    // one on a tie: with "info,db=debug", "db::pool" gets Debug and "web" gets Info.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // With no matching plain directive the event is not enabled here.
  return best != nullptr && level >= best->level;
}

bool Filter::enabled(Level level, std::string_view target, std::span<const ActiveSpan> scope) const {
  // Off is a filter level only; an event or span claiming it is never recorded.
  if (level < max_level_ || level == Level::Off) return false;
  return static_enabled(level, target) || scope_enables(level, scope);
}

Filter::SpanDecision Filter::enter_span(Level level, std::string_view target, std::string_view name,
                                        const Fields& fields, std::span<const ActiveSpan> scope) const {
  SpanDecision decision;
  if (level < max_level_ || level == Level::Off) return decision;
  for (const Directive& d : directives_) {
    // Matching span directives combine by minimum, the most verbose of them, lowering the default
    // SpanDecision starts with.
    if (d.span && span_matches(d, target, name, fields))
      decision.enables_within = std::min(decision.enables_within, d.level);
  }
  // The span is recorded if its own level reaches that threshold, if its target enables it, or if
  // an enclosing span does; the threshold is returned either way for events inside.
  decision.enabled =
      level >= decision.enables_within || static_enabled(level, target) || scope_enables(level, scope);
  return decision;
}

TextResult<Filter> parse_filter(std::string_view text) {
  VELLUMAR_ASSIGN_OR_RETURN(auto directives, parse_directives(text));
  return Filter(std::move(directives));
}

Filter parse_filter_lossy(std::string_view text, Directive default_directive, const LineSink& report) {
  return Filter(parse_directives_lossy(text, report), std::move(default_directive));
}

}  // namespace vellumar::log
