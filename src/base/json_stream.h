// Writers for JSON documents too large to build or render whole: the length of a value's compact
// form without the text, and an indented document written piece by piece, into a string or
// through a bounded buffer to a sink. Both give exactly the bytes (or their count) of the writers
// in json.h.
//
// Thread-safety: CompactSize is reentrant; an IndentWriter is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace qv::base::json {

// The length of Compact(v, opts) (and of CompactSorted), found without building the text. Once
// the count passes `limit` it stops: the result is then some value above `limit`, so comparing it
// with `limit` gives the same answer as comparing the whole length.
size_t CompactSize(const Value& v, size_t limit = std::numeric_limits<size_t>::max(),
                   const WriteOptions& opts = {});

// Takes a document's text piece by piece, in order; false when a piece could not be taken.
using TextSink = std::function<bool(std::string_view piece)>;

// Writes one document in the form of Indent piece by piece, for documents too large to build as
// a tree first: the caller opens and closes objects and arrays in order, names each member with
// Key before its value, and may take the text written so far out of `out` (clear it) between any
// two calls. The caller keeps `out` alive and owns the nesting being well-formed.
class IndentWriter {
 public:
  explicit IndentWriter(std::string& out, const WriteOptions& opts = {});
  // A writer for values that a document's writer places later with Embed at `depth` open objects
  // and arrays: the first value is written without anything before it, each further one with the
  // separator of a further array element.
  IndentWriter(std::string& out, int depth, const WriteOptions& opts = {});
  // A writer that hands its text to `sink` in pieces of at most about kSinkPiece bytes, which is
  // all it holds of it; a run of a string that needs no escapes and is longer than that goes to
  // the sink straight from the caller's text. Once the sink refuses a piece nothing more is
  // written (see ok). Finish hands over the rest.
  explicit IndentWriter(TextSink sink, const WriteOptions& opts = {});
  static constexpr size_t kSinkPiece = 64 << 10;
  IndentWriter(const IndentWriter&) = delete;
  IndentWriter& operator=(const IndentWriter&) = delete;
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  void Null();
  // A whole value, its object members in the Value's own (ascending byte) order.
  void Write(const Value& v);
  // The next value (or values, one after another in an array) as a writer of the same depth wrote
  // them (see above). Text appended to `out` right after Embed continues the same values.
  void Embed(std::string_view text);
  // The number of objects and arrays open.
  int Depth() const { return static_cast<int>(open_.size()); }
  // The final line feed, after the top-level value; a sink's writer then hands over what it holds.
  void Finish();
  // False once the sink refused a piece; always true for a writer into a string.
  bool Ok() const { return !failed_; }

  // What the writer's text goes through (see json.cc); not for callers.
  struct Out;

 private:
  void BeforeValue(Out& out);
  void Open(char bracket);
  void Close(char bracket);
  // A sink's writer: hands what it holds to the sink.
  void Flush();

  std::string own_;  // a sink's writer's buffer
  std::string& out_;
  TextSink sink_;
  bool failed_ = false;
  WriteOptions opts_;
  std::vector<bool> open_;  // per open object or array: nothing written into it yet
  bool after_key_ = false;
};

}  // namespace qv::base::json
