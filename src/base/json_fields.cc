/*
 * Writes embedded JSON by way of a Value, and converts time points to and from text.
 */
#include "base/json_fields.h"

#include "base/text.h"

namespace qv::base::json {

void Writer::Write(const RawMessage& raw) {
  Value v;
  to_json(v, raw);
  Write(v);
}

Status DecodeTimeText(const Value& v, TimePoint& out) {
  std::string t;
  QV_RETURN_IF_ERROR(internal::DecodeInto(v, t));
  // A JSON null leaves t empty, so it skips parsing just as "" does.
  if (!t.empty()) {
    QV_ASSIGN_OR_RETURN(out, text::ParseRFC3339(t));
  }
  return Ok();
}

void EncodeTimeText(Writer& w, const TimePoint& t) { w.String(text::FormatRFC3339Nano(t)); }

}  // namespace qv::base::json
