// The literal text of the numbers of a JSON document.
//
// Parse turns numbers into int64, uint64 or double values, which loses how they were written:
// "1.50" reads back as 1.5, "1e3" as 1000. Documents that use numbers as identifiers need the
// text exactly as written; NumberTexts gives it beside the parsed value.
//
// Thread-safety: reentrant.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::base::json {

// The literal text of every number in the first JSON value of `text` (what Parse reads; anything
// after that value is not looked at), keyed by the JSON pointer of its place
// ("/humanTeammates/0/userId", with "~" and "/" in keys written "~0" and "~1"). Where an object
// repeats a key, the last occurrence wins, as in Parse, so the entry at a place where the parsed
// value holds a number is that number's text; entries at places that hold something else in the
// parsed value are left-overs of repeated keys and mean nothing. Fails where Parse fails.
Result<std::map<std::string, std::string>> NumberTexts(std::string_view text);

// The JSON pointer token of one object key or array index ("a/b" -> "a~1b").
std::string PointerToken(std::string_view key);

}  // namespace qv::base::json
