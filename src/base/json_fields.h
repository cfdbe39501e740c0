// A record's JSON members declared once, as a table, instead of one reader call per member.
//
//   constexpr json::Fields kServerFields{
//       json::Member{"name", &Server::name},
//       json::Member{"args", &Server::args},
//   };
//   Status Decode(const json::Value& v, Server& s) { return kServerFields.Decode(v, s); }
//
// Each entry names the member's JSON key and the field it fills; the field's C++ type is its
// kind (string, integer, bool, list, table, optional, or a record with its own Decode, which
// nests). Members are read in table order with ObjectReader's rules (exact name first, then
// ASCII case-insensitively; an absent member or a JSON null leaves the field as ObjectReader
// leaves it), so the first failing entry of the table names the error, and the error texts are
// ObjectReader's (`cannot unmarshal string into field "outer.inner" of type int64`,
// `unknown field "x"`).
//
// Thread-safety: a table is immutable; decoding with it is reentrant.
#pragma once

#include <string_view>
#include <tuple>

#include "base/error.h"
#include "base/json.h"

namespace qv::base::json {

// One row of a table: the JSON key and the field of T it fills.
template <class T, class M>
struct Member {
  std::string_view name;
  M T::*field;
};
template <class T, class M>
Member(std::string_view, M T::*) -> Member<T, M>;

template <class T, class... M>
class Fields {
 public:
  constexpr explicit Fields(Member<T, M>... members) : members_(members...) {}

  // Decodes v (an object, or null which decodes nothing) into out; strict when called inside
  // DecodeStrict, lenient otherwise. On failure out may hold the members read before the
  // failing one.
  Status Decode(const Value& v, T& out) const {
    ObjectReader r(v);
    return Read(r, out).Finish();
  }
  // Like Decode, but moves strings out of v instead of copying them (see ObjectReader::Taking),
  // for a document the caller is done with.
  Status Take(Value& v, T& out) const {
    ObjectReader r(v, ObjectReader::Taking{});
    return Read(r, out).Finish();
  }
  // Like Decode, but members the table does not list are always refused.
  Status DecodeStrict(const Value& v, T& out) const {
    ObjectReader r(v, /*strict=*/true);
    return Read(r, out).Finish();
  }
  // Reads the table's members through r, for a decoder that reads more members after them.
  ObjectReader& Read(ObjectReader& r, T& out) const {
    std::apply([&r, &out](const auto&... m) { (r.Field(m.name, out.*m.field), ...); }, members_);
    return r;
  }

 private:
  std::tuple<Member<T, M>...> members_;
};
template <class T, class... M>
Fields(Member<T, M>...) -> Fields<T, M...>;

}  // namespace qv::base::json
