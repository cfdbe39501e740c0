// One-pass decoding of the common stream lines, for the hot path of every claude run.
//
// The lenient decoders of stream_json.h parse a line into a JSON tree and then read the record
// out of it. This decoder reads the record, the "message" content included, straight from the
// parser's events: strings are moved into the record, members nobody reads are skipped without
// being built, and only the raw members ("input", a tool result's "content") are built as trees.
// It applies the same nesting limit as base::json.
//
// It handles the members as the lenient decoders would only in the plain case: each member named
// exactly and given once, with the JSON type of its field. Anything else (a name that matches
// only without regard to case, a member given twice, a mistyped or null record, the members of
// result, log and control lines that it does not read) makes it hand the line back, to be
// decoded through the tree; so both ways always agree.
//
// Thread-safety: a pure function.
#pragma once

#include <string_view>

#include "pkg/agent/stream/stream_json.h"

namespace qv::pkg::agent {

enum class FastDecode {
  kDecoded,      // `out` holds the record
  kUndecodable,  // not a JSON object, a syntax error, or nested too deep: the line is skipped
  kFallback,     // decode the line through the tree instead (`out` is unspecified)
};

FastDecode decodeSDKMessageFast(std::string_view line, claudeSDKMessage& out);

}  // namespace qv::pkg::agent
