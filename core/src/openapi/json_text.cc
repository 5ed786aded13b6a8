/*
 * Writes JSON values as compact text and reads text into `Json` values. `append_json` switches on
 * the value's type, sending strings (and object keys) to `append_string` and floats to
 * `append_double`, and recursing into arrays and objects; `json_text` is the same walk into a
 * fresh string. `parse_json` runs nlohmann's SAX parser over the text with a `DepthCheckedReader`,
 * which passes every event on to the library's DOM builder and counts the containers that are
 * open. The partly or fully built root is emptied by `dispose` on every way out of `parse_json`.
 */
#include "openapi/json_text.h"

#include "openapi/json_dispose.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <new>
#include <system_error>

namespace vellumar::openapi {
namespace {

// The 256th nested container still opens; the 257th is refused, and the refusal message hard-codes
// the same number.
constexpr int kMaxDepth = 256;

}  // namespace

void append_string(std::string& out, std::string_view s) {
  out += '"';
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof(buf), "\\u%04x", c);
          out += buf;
        } else {
          // Bytes from 0x20 up, including every byte of a multi-byte UTF-8 sequence, are copied
          // unchanged, so the output is exactly as valid UTF-8 as the input.
          out += ch;
        }
    }
  }
  out += '"';
}

void append_double(std::string& out, double v) {
  char buf[64];
  // Without a format argument `to_chars` gives the shortest text that reads back to the same
  // double; 64 bytes is more than any such text needs.
  const auto r = std::to_chars(buf, buf + sizeof(buf), v);
  std::string_view text(buf, static_cast<size_t>(r.ptr - buf));
  const size_t e = text.find('e');
  if (e == std::string_view::npos) {
    out += text;
    // A whole-number double such as 3 prints as "3", which would read back as an integer token;
    // adding ".0" keeps it a float.
    if (text.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // to_chars writes "1e+21" and "1.5e-07"; JSON needs neither the plus sign nor the padding.
  out += text.substr(0, e + 1);
  std::string_view exp = text.substr(e + 1);
  if (!exp.empty() && exp.front() == '+') exp.remove_prefix(1);
  if (!exp.empty() && exp.front() == '-') {
    out += '-';
    exp.remove_prefix(1);
  }
  while (exp.size() > 1 && exp.front() == '0') exp.remove_prefix(1);
  out += exp;
}

void append_json(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<uint64_t>()); break;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (std::isfinite(d)) append_double(out, d);
      else out += "null";
      break;
    }
    case Json::value_t::string: append_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        append_json(out, e);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        append_string(out, it.key());
        out += ':';
        append_json(out, it.value());
      }
      out += '}';
      break;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded: out += "null"; break;
  }
}

std::string json_text(const Json& v) {
  std::string out;
  append_json(out, v);
  return out;
}

namespace {

// Builds the value as nlohmann's own DOM reader does and refuses nesting deeper than
// kMaxDepth as it opens. Counting the depth here keeps the read linear: the library's
// callback reader scans the parent container after every value it closes.
class DepthCheckedReader {
 public:
  using Dom = nlohmann::detail::json_sax_dom_parser<Json>;
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DepthCheckedReader(Json& root) : dom_(root, /*allow_exceptions=*/true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& text) { return dom_.number_float(v, text); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool key(string_t& v) { return dom_.key(v); }
  // The depth is counted before the DOM builder opens anything, so a refused container is never
  // built. The false return stops `sax_parse`, which then reports an incomplete read.
  bool start_object(std::size_t n) { return open() && dom_.start_object(n); }
  bool start_array(std::size_t n) { return open() && dom_.start_array(n); }
  bool end_object() {
    // Every close matches an earlier successful `open`, because a refused open stops the parse, so
    // the depth never goes below zero.
    --depth_;
    return dom_.end_object();
  }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(std::size_t at, const std::string& token, const Exception& e) {
    return dom_.parse_error(at, token, e);
  }

 private:
  bool open() {
    if (depth_ >= kMaxDepth) return false;
    ++depth_;
    return true;
  }

  Dom dom_;
  int depth_ = 0;
};

}  // namespace

Result<Json> parse_json(std::string_view text) {
  Json root;
  // A read that stops part-way leaves a partial value, emptied here so that destroying it
  // allocates nothing.
  const DisposeOnExit dispose_root(root);
  try {
    DepthCheckedReader reader(root);
    // `strict` requires that nothing but white space follows the value. With `allow_exceptions`
    // set on the DOM builder, syntax errors reach the catch clauses below.
    const bool complete = Json::sax_parse(text.begin(), text.end(), &reader, Json::input_format_t::json,
                                          /*strict=*/true, /*ignore_comments=*/false);
    // Syntax errors throw; the reader stops early only at a value nested too deep.
    if (!complete) return TimeSeriesError::serialization("JSON nesting deeper than 256 levels");
  } catch (const std::bad_alloc&) {
    // `std::bad_alloc` is caught before `std::exception`, from which it derives; otherwise it
    // would be reported as a serialisation error.
    return out_of_memory("reading a JSON document");
  } catch (const std::exception& e) {
    return TimeSeriesError::serialization(e.what());
  }
  return Result<Json>(std::move(root));
}

}  // namespace vellumar::openapi
