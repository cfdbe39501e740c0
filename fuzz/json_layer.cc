// The JSON layer: the lenient and strict readers agree, and every writer's output reads back to
// the value it was written from.
#include "base/json.h"
#include "fuzz/fuzz_support.h"

using namespace qv;
namespace json = base::json;

namespace {

template <class V>
void CheckWriters(const V& v) {
  for (bool escape : {true, false}) {
    const json::WriteOptions opts{.EscapeHtml = escape};
    for (const std::string& text :
         {json::Compact(v, opts), json::Indent(v, opts), json::CompactSorted(v, opts)}) {
      auto back = json::ParseStrict(text);
      QV_FUZZ_CHECK(back.has_value(), "written JSON does not read back: " + text);
      QV_FUZZ_CHECK(*back == json::Value(v), "written JSON reads back to another value: " + text);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = fuzz::AsText(data, size);
  auto lenient = json::Parse(text);
  auto strict = json::ParseStrict(text);
  auto ordered = json::ParseOrdered(text);
  QV_FUZZ_CHECK(strict.has_value() == ordered.has_value(), "strict readers disagree");
  if (strict) {
    QV_FUZZ_CHECK(lenient.has_value() && *lenient == *strict,
                  "lenient reader refuses or changes what the strict one reads");
    CheckWriters(*strict);
    CheckWriters(*ordered);
    QV_FUZZ_CHECK(json::Compact(*strict) == json::CompactSorted(*ordered),
                  "sorted writer depends on member order");
  }
  if (lenient) {
    CheckWriters(*lenient);
    std::string raw_text;
    auto raw = json::FromValue<json::RawMessage>(*lenient);
    QV_FUZZ_CHECK(raw.has_value(), "any value decodes as a raw message");
    auto back = json::ParseStrict(raw->Text);
    QV_FUZZ_CHECK(back.has_value() && *back == *lenient, "raw message does not read back");
  }
  return 0;
}
