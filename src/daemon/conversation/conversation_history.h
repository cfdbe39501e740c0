// A conversation's memory on disk: the system prompt last received and the history of completed
// exchanges, both in the conversation's own directory.
//
// The directory belongs to one conversation. Two turns of the same conversation that run at once
// append to the history under the file's lock, one line after the other; an append cut short
// (a full disk, a crash) never leaves a piece that a later line completes, and a line that cannot
// be decoded costs only itself. Every function is safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::daemon::conversation {

// Names of the files in the conversation directory.
inline constexpr std::string_view kConversationSystemPromptFile = ".quorvantel-system-prompt";
inline constexpr std::string_view kConversationHistoryFile =
    ".quorvantel-conversation-history.jsonl";

// How many history lines a continuation prompt carries at most.
inline constexpr size_t kConversationContinuationLines = 100;

struct LoadedSystemPrompt {
  std::string Prompt;
  // The stored prompt existed and differed from the frame's byte for byte. A first prompt is no
  // change.
  bool Changed = false;
};

// The prompt a turn runs with. A frame prompt that is not blank is stored (mode 0600 when the
// file is created) and returned untrimmed; a blank one falls back to the stored prompt. Errors:
// "read cached conversation system prompt: ...", "persist conversation system prompt: ...",
// "conversation system prompt is missing: cached prompt is blank", "conversation system prompt
// is missing: frame and local cache are empty", "load conversation system prompt: ...".
Result<LoadedSystemPrompt> LoadConversationSystemPrompt(std::string_view dir,
                                                        std::string_view frame_prompt);

// Appends one {"user","assistant"} line to the history file (created 0600; a link or anything
// but a regular file at the path is refused), holding the file's lock: a piece of a line that an
// earlier append left at the end is cut off first, and on a failed write the file is cut back to
// where it was. Errors: "encode conversation history: ...", "open conversation history: ...",
// "persist conversation history: ...".
Status AppendConversationHistory(std::string_view dir, std::string_view user,
                                 std::string_view reply);

// The message preceded by a transcript of the last 100 history lines that decode, for an agent
// session that starts without the earlier ones; lines that do not decode are passed over (and
// counted in a WARN line of the log). The message unchanged when there is no history or every
// kept entry is blank on both sides. Errors: "read conversation history: ...".
Result<std::string> ConversationContinuationPrompt(std::string_view dir, std::string_view message);

}  // namespace qv::daemon::conversation
