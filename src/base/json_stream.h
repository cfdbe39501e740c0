// Writers for JSON documents too large to build or render whole: the length of a value's compact
// form without the text, and an indented document written piece by piece. Both give exactly the
// bytes (or their count) of the writers in json.h.
//
// Thread-safety: CompactSize is reentrant; an IndentWriter is used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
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
  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  void Key(std::string_view key);
  void String(std::string_view s);
  void Int(int64_t v);
  void Bool(bool v);
  // A whole value, its object members in the Value's own (ascending byte) order.
  void Write(const Value& v);
  // The next value (or values, one after another in an array) as a writer of the same depth wrote
  // them (see above). Text appended to `out` right after Embed continues the same values.
  void Embed(std::string_view text);
  // The number of objects and arrays open.
  int Depth() const { return static_cast<int>(open_.size()); }
  // The final line feed, after the top-level value.
  void Finish();

 private:
  void BeforeValue();
  void Open(char bracket);
  void Close(char bracket);

  std::string& out_;
  WriteOptions opts_;
  std::vector<bool> open_;  // per open object or array: nothing written into it yet
  bool after_key_ = false;
};

}  // namespace qv::base::json
