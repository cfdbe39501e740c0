#include "base/json_fields.h"

namespace qv::base::json {

void Writer::Write(const RawMessage& raw) {
  Value v;
  to_json(v, raw);
  Write(v);
}

}  // namespace qv::base::json
