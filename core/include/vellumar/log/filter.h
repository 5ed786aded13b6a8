// Directive and Filter: the comma-separated directives ("warn,vellumar_core=trace") that choose
// which events and spans the subscriber records, and the parsers that read them.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vellumar/error.h"
#include "vellumar/log/log.h"
#include "vellumar/log/sink.h"

namespace vellumar::log {

// `name` alone matches a span that has the field; `name=value` also compares the value.
// A quoted value matches only text fields; an unquoted one is compared as the field's type.
struct FieldMatch {
  std::string name;
  std::optional<std::string> value;
  bool quoted = false;

  bool operator==(const FieldMatch&) const = default;
};

// `[name{field=value,...}]`: spans of that name (any name when empty) that carry those fields.
struct SpanSelector {
  std::string name;
  std::vector<FieldMatch> fields;

  bool operator==(const SpanSelector&) const = default;
};

// One directive: the level it enables for a target prefix (every target when empty), either
// everywhere or, with a span selector, inside matching spans only.
struct Directive {
  std::string target;
  std::optional<SpanSelector> span;
  Level level = Level::Trace;

  bool operator==(const Directive&) const = default;
};

// "trace"/"5" ... "error"/"1", "off"/"0", names in any letter case.
std::optional<Level> parse_level(std::string_view text);

// Parses one directive (surrounding whitespace ignored); the error is the message text that
// users see.
TextResult<Directive> parse_directive(std::string_view text);

// Splits at commas (those inside a span selector separate field filters instead), drops empty
// pieces and parses each trimmed piece; the first bad one fails the whole text.
TextResult<std::vector<Directive>> parse_directives(std::string_view text);

// Like parse_directives, but skips every bad piece, reporting it through `report` as the line
// "ignoring `{piece}`: {error}\n".
std::vector<Directive> parse_directives_lossy(std::string_view text, const LineSink& report);

// Decides which events and spans are recorded. Among directives without a span selector the most
// specific one covering the target wins (longest target; among equal ones the later). A span
// directive matches spans by the span's own target, name and fields, and enables its level for
// the span and for everything recorded inside it, whatever the inner targets; it only adds to
// what the other directives enable.
class Filter {
 public:
  Filter() = default;  // enables nothing
  explicit Filter(std::vector<Directive> directives);
  // `default_directive` applies only when `directives` is empty.
  Filter(std::vector<Directive> directives, Directive default_directive);

  // The most verbose level any directive can enable; Off when none can.
  Level max_level() const { return max_level_; }

  bool enabled(Level level, std::string_view target, std::span<const ActiveSpan> scope) const;

  struct SpanDecision {
    bool enabled = false;
    Level enables_within = Level::Off;
  };
  // Whether a span about to be entered inside `scope` is recorded, and what it enables within.
  SpanDecision enter_span(Level level, std::string_view target, std::string_view name,
                          const Fields& fields, std::span<const ActiveSpan> scope) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  bool static_enabled(Level level, std::string_view target) const;

  std::vector<Directive> directives_;
  Level max_level_ = Level::Off;
};

// The strict parse of a whole filter text, with no default directive.
TextResult<Filter> parse_filter(std::string_view text);

// The lenient parse: bad pieces are reported and skipped; when none is left the filter holds
// `default_directive` alone.
Filter parse_filter_lossy(std::string_view text, Directive default_directive, const LineSink& report);

}  // namespace vellumar::log
