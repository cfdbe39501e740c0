/*
 * Parses JSON text into document values, renders values back to text, and decodes them into C++
 * variables with errors that name the field at fault. Parsing feeds a reader's events to a
 * depth-limited builder. Rendering goes through templates over an output type, so the same code
 * fills a string, counts bytes or feeds a sink; the streaming writers add separators and track
 * nesting around it. Decoding errors gain a field path as AddParent is applied on the way out.
 * Strictness is a per-thread count that an ObjectReader samples when it is built, unless its
 * caller passes the choice directly.
 */
#include "base/json.h"
#include "base/json_fields.h"
#include "base/json_stream.h"

#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <fmt/core.h>

namespace qv::base::json {
namespace {

constexpr int kMaxDepth = 1000;

// Builds the document from the reader's events, refusing documents nested deeper than kMaxDepth
// so that neither the (recursive) writers, copies nor decoders can exhaust the stack on hostile
// input. Real documents nest a few levels; a thousand is far beyond any of them.
//
// It builds what the library's own DOM builder builds (a repeated member keeps its last value),
// but takes the text of strings and member names over from the reader instead of copying it: a
// large string then exists once, not twice, while the document is read.
template <class J>
class DepthLimitedBuilder {
 public:
  // The reader's event handler: the member and type names are the ones the reader calls.
  // NOLINTBEGIN(readability-identifier-naming)
  using number_integer_t = typename J::number_integer_t;
  using number_unsigned_t = typename J::number_unsigned_t;
  using number_float_t = typename J::number_float_t;
  using string_t = typename J::string_t;
  using binary_t = typename J::binary_t;

  explicit DepthLimitedBuilder(J& result) : root_(result) {}

  bool null() { return Put(nullptr); }
  bool boolean(bool v) { return Put(v); }
  bool number_integer(number_integer_t v) { return Put(v); }
  bool number_unsigned(number_unsigned_t v) { return Put(v); }
  bool number_float(number_float_t v, const string_t&) { return Put(v); }
  bool string(string_t& v) { return Put(std::move(v)); }
  bool binary(binary_t& v) { return Put(J::binary(std::move(v))); }
  bool start_object(std::size_t) { return Open(J::value_t::object); }
  bool start_array(std::size_t) { return Open(J::value_t::array); }
  // operator[] creates the member or finds the earlier one of that name, so in {"a":1,"a":2} both
  // values land in the same slot and 2 stays. The pointer is used by the very next value, before
  // another member can make the object move its storage.
  bool key(string_t& k) {
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    // The exception passes through the reader to ParseWith, which turns it into an Error.
    throw ex;
  }
  // NOLINTEND(readability-identifier-naming)
  bool TooDeep() const { return too_deep_; }

 private:
  // Places v where the document expects the next value; the value placed.
  template <class V>
  J* Place(V&& v) {
    if (open_.empty()) {
      root_ = J(std::forward<V>(v));
      return &root_;
    }
    J& parent = *open_.back();
    if (parent.is_array()) {
      // Growing this array may move its elements, yet no pointer in open_ goes stale: only the
      // innermost container receives values, so the parent grows again only after its open child
      // has been closed.
      parent.emplace_back(std::forward<V>(v));
      return &parent.back();
    }
    *member_ = J(std::forward<V>(v));
    return member_;
  }
  template <class V>
  bool Put(V&& v) {
    Place(std::forward<V>(v));
    return true;
  }
  bool Open(typename J::value_t kind) {
    // A thousand containers may be open at once; the next is refused. Returning false makes the
    // reader stop, and too_deep_ keeps the reason for ParseWith.
    if (open_.size() >= static_cast<std::size_t>(kMaxDepth)) {
      too_deep_ = true;
      return false;
    }
    open_.push_back(Place(kind));
    return true;
  }
  bool Close() {
    open_.pop_back();
    return true;
  }

  J& root_;
  std::vector<J*> open_;  // the open objects and arrays, innermost last
  J* member_ = nullptr;   // the value of the member named last
  bool too_deep_ = false;
};

// "[json.exception.parse_error.101] parse error at line 1, column 2: syntax error ..." without
// the library's bracketed tag.
std::string CleanParseMessage(std::string_view what) {
  if (!what.empty() && what.front() == '[') {
    size_t close = what.find("] ");
    if (close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  return std::string(what);
}

// With whole false, text after the first value is ignored; with whole true it is an error.
template <class J>
Result<J> ParseWith(std::string_view text, bool whole) {
  J result;
  DepthLimitedBuilder<J> builder(result);
  try {
    bool ok = J::sax_parse(text.begin(), text.end(), &builder, J::input_format_t::json, whole);
    // Tested before ok, because a depth refusal also makes sax_parse return false and would
    // otherwise be reported as an invalid document.
    if (builder.TooDeep()) return Fail(Error::New("parse json: exceeded max depth"));
    if (!ok) return Fail(Error::New("parse json: invalid document"));
  } catch (const nlohmann::json::exception& e) {
    std::string msg = CleanParseMessage(e.what());
    if (whole && msg.ends_with("; expected end of input")) {
      msg = "invalid character after top-level value: " + msg;
    }
    return Fail(Error::New("parse json: " + msg));
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("parse json: ") + e.what()));
  }
  return result;
}

// ---- Writer ----

constexpr char kHex[] = "0123456789abcdef";

// Counts what the writers below would write instead of writing it, and tells them to stop once
// the count passes `limit`.
struct CountingOut {
  size_t N = 0;
  size_t Limit = std::numeric_limits<size_t>::max();
  void operator+=(char) { ++N; }
  void operator+=(std::string_view s) { N += s.size(); }
  void append(std::string_view s) { N += s.size(); }
  void append(size_t count, char) { N += count; }
};

bool Stop(const std::string&) { return false; }
// The writers ask this between members, elements and runs of text, so N can pass Limit by a piece
// before they stop.
bool Stop(const CountingOut& out) { return out.N > out.Limit; }

// The bytes written as they are: printable ASCII that is neither a quote, a backslash nor (in
// the second table, for escaped HTML) one of '<', '>' and '&'. One table lookup per byte keeps the
// scan of long texts cheap.
struct PlainBytes {
  bool Plain[256] = {};
  bool PlainHtml[256] = {};
  // Control characters and bytes from 0x80 up stay false in both tables, which sends them to the
  // escaping and decoding steps of WriteString.
  constexpr PlainBytes() {
    for (int c = 0x20; c < 0x80; ++c) {
      Plain[c] = c != '"' && c != '\\';
      PlainHtml[c] = Plain[c] && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr PlainBytes kPlainBytes;

template <class Out>
void WriteString(Out& out, std::string_view s, const WriteOptions& opts) {
  out += '"';
  const bool* plain = opts.EscapeHtml ? kPlainBytes.PlainHtml : kPlainBytes.Plain;
  size_t i = 0;
  while (i < s.size()) {
    if (Stop(out)) return;
    // Most text needs no escape: a run of such bytes is appended at once.
    size_t run = i;
    while (run < s.size() && plain[static_cast<unsigned char>(s[run])]) ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (opts.EscapeHtml && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    // A negative rune marks bytes that do not decode; they are replaced by an escaped U+FFFD, so
    // the output stays valid text. U+2028 and U+2029 are legal in JSON strings but were line ends
    // in older JavaScript string literals.
    auto [r, n] = text::DecodeRune(s.substr(i));
    if (r < 0) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

template <class Out>
void WriteDouble(Out& out, double d) {
  if (!std::isfinite(d)) {
    // Not representable in JSON; writing never fails, so the value becomes null.
    out += "null";
    return;
  }
  char buf[64];
  double abs = std::fabs(d);
  // Values from 1e-6 up to, but not including, 1e21 are written as plain decimals, others with an
  // exponent: 0.5 stays "0.5", 1e21 becomes "1e+21". Zero needs its own test because it is below
  // 1e-6. The limits also keep the fixed form within buf, where 1e300 would need 301 digits.
  bool exponent = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  if (exponent) {
    // Two-digit negative exponents are written without the leading zero: 1e-07 -> 1e-7.
    size_t n = text.size();
    // For "2.5e-07" n is 7, so the "e", "-" and "0" sit at 3, 4 and 5, and erasing index 5 leaves
    // "2.5e-7". In "1e-100" the "e" is not at n - 4, so nothing is erased.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
}

template <class Out>
void Newline(Out& out, int indent, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(indent * depth), ' ');
}

// An indent of 0 gives one line without spaces; depth matters only for indentation. When Stop
// answers true the function returns without closing its brackets, so the output is then
// incomplete.
template <class Out, class J>
void Write(Out& out, const J& v, const WriteOptions& opts, int indent, bool sort, int depth) {
  using nlohmann::detail::value_t;
  switch (v.type()) {
    case value_t::null:
    case value_t::discarded:
    case value_t::binary: out += "null"; return;
    case value_t::boolean: out += v.template get<bool>() ? "true" : "false"; return;
    case value_t::number_integer: out += std::to_string(v.template get<int64_t>()); return;
    case value_t::number_unsigned: out += std::to_string(v.template get<uint64_t>()); return;
    case value_t::number_float: WriteDouble(out, v.template get<double>()); return;
    case value_t::string:
      WriteString(out, v.template get_ref<const typename J::string_t&>(), opts);
      return;
    case value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& element : v) {
        if (Stop(out)) return;
        if (!first) out += ',';
        first = false;
        if (indent > 0) Newline(out, indent, depth + 1);
        Write(out, element, opts, indent, sort, depth + 1);
      }
      if (indent > 0) Newline(out, indent, depth);
      out += ']';
      return;
    }
    case value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      auto member = [&](const std::string& key, const J& value) {
        if (!first) out += ',';
        first = false;
        if (indent > 0) Newline(out, indent, depth + 1);
        WriteString(out, key, opts);
        out += indent > 0 ? ": " : ":";
        Write(out, value, opts, indent, sort, depth + 1);
      };
      // Sorting pointers leaves v as it was and copies neither names nor values. Names compare
      // byte by byte.
      if (sort) {
        std::vector<std::pair<const std::string*, const J*>> members;
        members.reserve(v.size());
        for (auto it = v.begin(); it != v.end(); ++it) {
          members.emplace_back(&it.key(), &it.value());
        }
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return *a.first < *b.first; });
        for (const auto& [key, value] : members) {
          if (Stop(out)) return;
          member(*key, *value);
        }
      } else {
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (Stop(out)) return;
          member(it.key(), it.value());
        }
      }
      if (indent > 0) Newline(out, indent, depth);
      out += '}';
      return;
    }
  }
  out += "null";
}

template <class J>
std::string Render(const J& v, const WriteOptions& opts, int indent, bool sort) {
  std::string out;
  Write(out, v, opts, indent, sort, 0);
  if (indent > 0) out += '\n';
  return out;
}

// A count rather than a flag, so nested StrictScopes work: when an inner one ends, the count drops
// from 2 to 1 and strictness stays on.
thread_local int strict_depth = 0;

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseWith<Value>(text, false); }
Result<Value> ParseStrict(std::string_view text) { return ParseWith<Value>(text, true); }
Result<OrderedValue> ParseOrdered(std::string_view text) {
  return ParseWith<OrderedValue>(text, true);
}

std::string Indent(const Value& v, const WriteOptions& opts) { return Render(v, opts, 2, false); }
std::string Indent(const OrderedValue& v, const WriteOptions& opts) {
  return Render(v, opts, 2, false);
}
std::string Compact(const Value& v, const WriteOptions& opts) { return Render(v, opts, 0, false); }
std::string Compact(const OrderedValue& v, const WriteOptions& opts) {
  return Render(v, opts, 0, false);
}
std::string CompactSorted(const Value& v, const WriteOptions& opts) {
  return Render(v, opts, 0, true);
}
std::string CompactSorted(const OrderedValue& v, const WriteOptions& opts) {
  return Render(v, opts, 0, true);
}

// A result no greater than limit is the exact size. A greater one only shows that the limit was
// passed, since the writer may have stopped partway.
size_t CompactSize(const Value& v, size_t limit, const WriteOptions& opts) {
  CountingOut out{.Limit = limit};
  Write(out, v, opts, 0, false, 0);
  return out.N;
}

// The writer's text goes into its string; a sink's writer hands it on whenever it holds a piece's
// worth, and gives a long run of text to the sink straight from where it is.
struct IndentWriter::Out {
  IndentWriter& W;
  void operator+=(char c) {
    W.out_ += c;
    Spill();
  }
  void operator+=(std::string_view s) { append(s); }
  void append(std::string_view s) {
    // What was buffered earlier is flushed first to keep the order. A run of at least kSinkPiece
    // then goes straight to the sink, while a shorter one starts the next piece. Without a sink
    // everything collects in out_.
    if (W.sink_ && W.out_.size() + s.size() > kSinkPiece) {
      W.Flush();
      if (s.size() >= kSinkPiece) {
        if (!W.failed_) W.failed_ = !W.sink_(s);
        return;
      }
    }
    W.out_.append(s);
    Spill();
  }
  void append(size_t count, char c) {
    W.out_.append(count, c);
    Spill();
  }
  void Spill() {
    if (W.sink_ && W.out_.size() >= kSinkPiece) W.Flush();
  }
};

// Although declared after the templates that call it, this overload is found through its
// argument's type when they are instantiated. It lets a long value end early once the writer's
// Ok() turns false.
bool Stop(const IndentWriter::Out& out) { return !out.W.Ok(); }

IndentWriter::IndentWriter(std::string& out, const WriteOptions& opts) : out_(out), opts_(opts) {}

// Resumes inside a document already begun: depth containers count as open and non-empty, and
// after_key_ makes the first value follow directly, without comma or newline.
IndentWriter::IndentWriter(std::string& out, int depth, const WriteOptions& opts)
    : out_(out), opts_(opts), open_(static_cast<size_t>(depth), false), after_key_(true) {}

// Here out_ refers to the writer's own buffer; with the other constructors it is the caller's
// string, which must outlive the writer.
IndentWriter::IndentWriter(TextSink sink, const WriteOptions& opts)
    : out_(own_), sink_(std::move(sink)), opts_(opts) {
  own_.reserve(2 * kSinkPiece);
}

// After a failure the sink is not called again, but the buffer is still cleared so that it cannot
// grow. It is reused once sink_ returns, so a sink must not hold on to the text it was handed.
void IndentWriter::Flush() {
  if (!failed_ && !out_.empty()) failed_ = !sink_(out_);
  out_.clear();
}

// The text goes in unchanged, so its inner lines keep their indentation. Text written by the
// constructor that takes a depth lines up when that depth equals the number of containers open
// here.
void IndentWriter::Embed(std::string_view text) {
  Out out{*this};
  BeforeValue(out);
  out += text;
}

// An entry of open_ is true while its container is empty, so the first value gets no comma. Each
// value starts a line of its own, except one that follows a key or stands at the top level.
void IndentWriter::BeforeValue(Out& out) {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (open_.empty()) return;
  if (!open_.back()) out += ',';
  open_.back() = false;
  Newline(out, 2, static_cast<int>(open_.size()));
}

// BeforeValue has to run before the push, because the comma and indentation belong to the parent
// container.
void IndentWriter::Open(char bracket) {
  Out out{*this};
  BeforeValue(out);
  out += bracket;
  open_.push_back(true);
}

// Needs an open container. Its entry is popped before the newline so the bracket lines up with the
// line that opened it; an empty container closes at once, as "[]" or "{}".
void IndentWriter::Close(char bracket) {
  Out out{*this};
  const bool empty = open_.back();
  open_.pop_back();
  if (!empty) Newline(out, 2, static_cast<int>(open_.size()));
  out += bracket;
}

void IndentWriter::Key(std::string_view key) {
  Out out{*this};
  BeforeValue(out);
  WriteString(out, key, opts_);
  out += ": ";
  after_key_ = true;
}

void IndentWriter::String(std::string_view s) {
  Out out{*this};
  BeforeValue(out);
  WriteString(out, s, opts_);
}

void IndentWriter::Int(int64_t v) {
  Out out{*this};
  BeforeValue(out);
  out += std::to_string(v);
}

void IndentWriter::Bool(bool v) {
  Out out{*this};
  BeforeValue(out);
  out += v ? "true" : "false";
}

void IndentWriter::Null() {
  Out out{*this};
  BeforeValue(out);
  out += "null";
}

void IndentWriter::Write(const Value& v) {
  Out out{*this};
  BeforeValue(out);
  // Qualified because this member hides the template of the same name. The number of open
  // containers serves as the depth, so nested lines continue from the current level.
  json::Write(out, v, opts_, 2, false, static_cast<int>(open_.size()));
}

// With a sink this call is required: a last piece shorter than kSinkPiece stays in the buffer
// until then.
void IndentWriter::Finish() {
  Out out{*this};
  out += '\n';
  if (sink_) Flush();
}

// One flag does without a stack: opening a container clears comma_ and closing it sets comma_
// again, as the closed container is itself a value of its parent. In {"a":[],"b":1} the "]" sets
// it, so "b" gets its comma.
void CompactWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (comma_) out_ += ',';
}

void CompactWriter::Open(char bracket) {
  BeforeValue();
  out_ += bracket;
  comma_ = false;
}

void CompactWriter::Close(char bracket) {
  out_ += bracket;
  comma_ = true;
}

void CompactWriter::BeginObject() { Open('{'); }
void CompactWriter::EndObject() { Close('}'); }
void CompactWriter::BeginArray() { Open('['); }
void CompactWriter::EndArray() { Close(']'); }

// Leaves comma_ alone: the value that follows skips the comma through after_key_ and then sets the
// flag itself.
void CompactWriter::Key(std::string_view key) {
  BeforeValue();
  WriteString(out_, key, opts_);
  out_ += ':';
  after_key_ = true;
}

void CompactWriter::String(std::string_view s) {
  BeforeValue();
  WriteString(out_, s, opts_);
  comma_ = true;
}

void CompactWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  comma_ = true;
}

void CompactWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  comma_ = true;
}

void CompactWriter::Double(double v) {
  BeforeValue();
  WriteDouble(out_, v);
  comma_ = true;
}

void CompactWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  comma_ = true;
}

void CompactWriter::Null() {
  BeforeValue();
  out_ += "null";
  comma_ = true;
}

void CompactWriter::Write(const Value& v) {
  BeforeValue();
  json::Write(out_, v, opts_, 0, false, 0);
  comma_ = true;
}

// Text that is not one whole JSON value becomes null, as this function has no way to return an
// error.
void to_json(Value& j, const RawMessage& raw) {
  auto parsed = ParseStrict(raw.Text);
  j = parsed ? std::move(*parsed) : Value(nullptr);
}

void to_json(OrderedValue& j, const RawMessage& raw) {
  auto parsed = ParseOrdered(raw.Text);
  j = parsed ? std::move(*parsed) : OrderedValue(nullptr);
}

// A string met where field "a.b" wants a bool reads: cannot unmarshal string into field "a.b" of
// type bool.
std::string TypeError::Message() const {
  std::string what = json_type_;
  if (!value_.empty()) what += " " + value_;
  if (field_.empty())
    return fmt::format("cannot unmarshal {} into value of type {}", what, target_);
  return fmt::format("cannot unmarshal {} into field \"{}\" of type {}", what, field_, target_);
}

// Builds the path from the inside out: field "b" under parent "a" becomes "a.b", and an empty
// field becomes just "a".
TypeError TypeError::WithParent(std::string_view parent) const {
  std::string path(parent);
  if (!field_.empty()) path += "." + field_;
  return TypeError(json_type_, value_, target_, std::move(path));
}

namespace internal {

std::string JsonTypeName(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "string";
    case Value::value_t::boolean: return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float: return "number";
    case Value::value_t::array: return "array";
    case Value::value_t::object: return "object";
    default: return "null";
  }
}

Error Mismatch(const Value& v, std::string target, std::string value_text) {
  return Error::Make<TypeError>(JsonTypeName(v), std::move(value_text), std::move(target), "");
}

Error AddParent(const Error& err, std::string_view parent) {
  if (const auto* te = err.As<TypeError>()) {
    return Error::Make<TypeError>(te->WithParent(parent));
  }
  return err;
}

StrictScope::StrictScope() { ++strict_depth; }
StrictScope::~StrictScope() { --strict_depth; }
bool StrictActive() { return strict_depth > 0; }

// Null succeeds and leaves out untouched, so a default set beforehand survives. The bool and
// number decoders do the same.
Status DecodeInto(const Value& v, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(Mismatch(v, "string"));
  out = v.get_ref<const std::string&>();
  return Ok();
}

// Moves the text out, so v remains a string but its content must not be relied on. Null and
// mismatches take the copying version's path.
Status TakeInto(Value& v, std::string& out) {
  if (!v.is_string()) return DecodeInto(std::as_const(v), out);
  out = std::move(v.get_ref<std::string&>());
  return Ok();
}

Status DecodeInto(const Value& v, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Fail(Mismatch(v, "bool"));
  out = v.get<bool>();
  return Ok();
}

namespace {

// The number as its JSON text, for error messages.
std::string NumberText(const Value& v) { return Compact(v); }

// Writes out only on success. A number stored as floating point is refused even when whole, such
// as 1.0. Mismatches between numbers carry the number's text; other kinds are named by type alone.
template <class I>
Status DecodeInteger(const Value& v, I& out) {
  if (v.is_null()) return Ok();
  if (!v.is_number()) return Fail(Mismatch(v, TypeName<I>::Get()));
  if (v.is_number_float()) return Fail(Mismatch(v, TypeName<I>::Get(), NumberText(v)));
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    // For an int, 2147483648 exceeds the maximum of 2147483647 and is refused instead of wrapping.
    if (u > static_cast<uint64_t>(std::numeric_limits<I>::max())) {
      return Fail(Mismatch(v, TypeName<I>::Get(), NumberText(v)));
    }
    out = static_cast<I>(u);
    return Ok();
  }
  auto i = v.get<int64_t>();
  if constexpr (std::is_unsigned_v<I>) {
    if (i < 0) return Fail(Mismatch(v, TypeName<I>::Get(), NumberText(v)));
  } else {
    if (i < static_cast<int64_t>(std::numeric_limits<I>::min()) ||
        i > static_cast<int64_t>(std::numeric_limits<I>::max())) {
      return Fail(Mismatch(v, TypeName<I>::Get(), NumberText(v)));
    }
  }
  out = static_cast<I>(i);
  return Ok();
}

}  // namespace

Status DecodeInto(const Value& v, int& out) { return DecodeInteger(v, out); }
Status DecodeInto(const Value& v, int64_t& out) { return DecodeInteger(v, out); }
Status DecodeInto(const Value& v, uint64_t& out) { return DecodeInteger(v, out); }

Status DecodeInto(const Value& v, double& out) {
  if (v.is_null()) return Ok();
  if (!v.is_number()) return Fail(Mismatch(v, "float64"));
  out = v.get<double>();
  return Ok();
}

// Null is copied like any other value here, so it replaces what out held.
Status DecodeInto(const Value& v, Value& out) {
  out = v;
  return Ok();
}

// The text is rendered anew from the parsed value, so the spacing of the source is not kept, and
// null becomes the text "null".
Status DecodeInto(const Value& v, RawMessage& out) {
  out.Text = Compact(v, WriteOptions{.EscapeHtml = false});
  return Ok();
}

}  // namespace internal

ObjectReader::ObjectReader(const Value& v) : ObjectReader(v, internal::StrictActive()) {}

// Null counts as an object without members. Other kinds record a mismatch that Finish reports,
// while Find simply gives nullptr. The reader keeps a pointer to v, so v must outlive it.
ObjectReader::ObjectReader(const Value& v, bool strict) : v_(&v), strict_(strict) {
  if (!v.is_object() && !v.is_null()) status_ = Fail(internal::Mismatch(v, "object"));
}

ObjectReader::ObjectReader(Value& v, Taking) : ObjectReader(std::as_const(v)) { taking_ = true; }

// An exact name wins; failing that, the first member equal but for case is taken. With both "ID"
// and "id" present, Find("id") gives the latter. The pointer returned leads into the document, not
// to a copy.
const Value* ObjectReader::Find(std::string_view name) {
  if (!v_->is_object()) return nullptr;
  auto it = v_->find(name);
  if (it == v_->end()) {
    for (auto cand = v_->begin(); cand != v_->end(); ++cand) {
      if (text::EqualFold(cand.key(), name)) {
        it = cand;
        break;
      }
    }
  }
  if (it == v_->end()) return nullptr;
  if (strict_) {
    // Every spelling of the name belongs to this field, so none of them is unknown.
    for (auto cand = v_->begin(); cand != v_->end(); ++cand) {
      if (text::EqualFold(cand.key(), name)) used_.insert(cand.key());
    }
  }
  return &it.value();
}

// In strict mode this must come after the Find calls, since a member not yet asked for counts as
// unknown. An earlier mismatch takes precedence, and only the first unknown member is reported.
Status ObjectReader::Finish() {
  if (!status_ || !strict_ || !v_->is_object()) return status_;
  for (auto it = v_->begin(); it != v_->end(); ++it) {
    if (!used_.contains(it.key())) return Fail(Errorf("unknown field \"{}\"", it.key()));
  }
  return Ok();
}

}  // namespace qv::base::json
