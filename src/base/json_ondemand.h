// Reading JSON lines with simdjson's On-Demand API, for the few line formats read at a rate where
// building a tree of every line costs more than the work done with it: what agents stream, and
// the ledger's lines. Every other document is read with nlohmann-json through base/json.h.
//
// Include this header from .cc files only: it brings in simdjson's, which no header of ours
// exposes.
//
// A reader walks a line's document, takes the members it knows and reads every other value
// through with Skip, so that a line counts as read only when all of it is well-formed. simdjson
// accepts less than nlohmann-json does (integers beyond 64 bits, a byte order mark) and gives the
// same values for what both accept. So a reader that meets anything it does not take (an error,
// nesting deeper than kMaxDepth, a shape it does not read) leaves the line to the format's
// nlohmann decoder, which then decides, error included.
//
// Thread-safety: a Line is used by one thread; the functions are reentrant.
#pragma once

#include <simdjson.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace qv::base::json::ondemand {

namespace sj = simdjson::ondemand;

// The nesting a reader follows itself; a deeper line is left to the nlohmann decoder, which
// applies base/json's limit.
inline constexpr int kMaxDepth = 64;

// One line's document. The text is copied into a padded buffer (simdjson reads a little past the
// end of what it is given, never past the padding); short lines reuse the thread's buffer and
// parser.
class Line {
 public:
  Line() = default;
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;
  ~Line();

  // Starts reading `text`; false when simdjson refuses it at once (invalid UTF-8, a control
  // character or an open string). Call once per Line.
  bool Start(std::string_view text);
  sj::document& Doc() { return doc_; }
  // The root value as an object; nullopt when it is none or malformed.
  std::optional<sj::object> RootObject();
  // Whether nothing but white space follows the root value, once it has been read whole.
  bool AtEnd();

 private:
  struct Scratch;
  Scratch* scratch_ = nullptr;  // the thread's, while this Line holds it
  std::unique_ptr<sj::parser> own_parser_;
  simdjson::padded_string own_text_;
  sj::document doc_;
};

// Hands each member of `obj`, in order, to `fn(key, value)`: its name unescaped (valid until the
// next member is read) and its value, which fn may read or leave (the walk reads a value left
// unread through when it moves on). Stops at the first false from fn. false on any simdjson
// error and when fn refuses a member; true once every member was handed over.
template <class F>
bool ForEachMember(sj::object& obj, F&& fn) {
  for (auto member : obj) {
    sj::field f;
    std::string_view key;
    if (std::move(member).get(f) != simdjson::SUCCESS ||
        f.unescaped_key().get(key) != simdjson::SUCCESS) {
      return false;
    }
    if (!fn(key, f.value())) return false;
  }
  return true;
}

// Reads a value through (containers to the end), at nesting `depth` (the root object's members
// are at depth 1); false when any of it is malformed or nested deeper than kMaxDepth.
bool Skip(sj::value v, int depth);

// The value as nlohmann-json would have parsed it (non-negative integers unsigned, negative ones
// signed, a repeated member keeping its last value); false as for Skip.
bool ToValue(sj::value v, nlohmann::json& out, int depth);

// Reads a number as a double, as nlohmann-json reads it (every number from outside is read so:
// simdjson's own get_double() misreads long ones); false when it is not a number simdjson takes.
bool GetDouble(sj::value v, double& out);

// Reads a text member; false when it is not a string. A null leaves `out` as it is when
// `null_ok`.
bool GetText(sj::value v, std::string& out, bool null_ok = true);

// Where a member name leads within an object whose readable members are `names` (at most 32):
// its index; kOther for a name that is none of them; nullopt when the reader must leave the line:
// a member given twice (`seen` remembers those given) or, with `fold`, a name that matches one
// only without regard to ASCII case (the lenient decoders would take it).
inline constexpr int kOther = -1;
template <size_t N>
std::optional<int> MatchMember(const std::array<std::string_view, N>& names, std::string_view key,
                               uint32_t& seen, bool fold) {
  static_assert(N <= 32);
  for (size_t i = 0; i < N; ++i) {
    if (names[i] == key) {
      if (seen & (1u << i)) return std::nullopt;
      seen |= 1u << i;
      return static_cast<int>(i);
    }
    if (fold && base::text::EqualFold(names[i], key)) return std::nullopt;
  }
  return kOther;
}

// ForEachMember over an object whose readable members are `names`: `fn(index, value)` reads each
// of those and returns whether it took it, every other member is read through with Skip at
// `depth`. false as for ForEachMember, and where MatchMember says to leave the line.
template <size_t N, class F>
bool ReadMembers(sj::object& obj, const std::array<std::string_view, N>& names, bool fold,
                 int depth, F&& fn) {
  uint32_t seen = 0;
  return ForEachMember(obj, [&](std::string_view key, sj::value& v) {
    auto at = MatchMember(names, key, seen, fold);
    return at && (*at == kOther ? Skip(v, depth) : fn(*at, v));
  });
}

}  // namespace qv::base::json::ondemand
