// Cleaning of the answer text the pi tool streams.
//
// Text deltas can carry tool-call markup ("call:name{...}" or "response:name{...}", optionally
// closed by "<tool_call|>") and model control tokens ("<|name>", "<name|>"). The sanitizer drops
// complete markups, removes control tokens, and holds back the end of the text whenever it could be
// the start of a markup or a token that the next delta completes. The held-back text is released
// at the end of the run (unchanged but for control tokens).
//
// Positions and lengths are in bytes. All functions are pure except that DrainPiTextBuffer and
// FlushPiTextBuffer update the caller's pending text; a pending text belongs to one run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace qv::agent::cli {

// Appends delta to pending and returns the text that may be emitted now; pending keeps the rest.
std::string DrainPiTextBuffer(std::string& pending, std::string_view delta);

// Empties pending and returns everything it held, markups that never closed included, with
// control tokens removed.
std::string FlushPiTextBuffer(std::string& pending);

// (text to emit now, rest to keep pending) for a whole text.
std::pair<std::string, std::string> DrainPiSanitizedText(std::string_view s);

// How many leading bytes of a text without markup prefix may be emitted.
size_t SafePiTextEmitLen(std::string_view t);

// True for "<" followed by up to 63 name characters, "|" or ">" (the start of a control token).
bool LooksLikePiControlTokenPrefix(std::string_view t);

// Position and length of the earliest "call:" or "response:" at or after start; position -1 when
// neither occurs.
std::pair<long, size_t> NextPiToolMarkupPrefix(std::string_view s, size_t start);

// For a markup whose name begins at i0: (end position, true) once its body's braces close, else
// (0, false).
std::pair<size_t, bool> ScanPiToolMarkupEnd(std::string_view s, size_t i0);

// The text with every control token removed.
std::string StripPiControlTokens(std::string_view s);

}  // namespace qv::agent::cli
