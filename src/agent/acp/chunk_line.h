// Reading of the line agents send most: an answer or reasoning chunk.
//
// A streamed answer arrives as thousands of "session/update" notifications, each carrying a few
// words. ReadChunkLine reads such a line with simdjson, without building a tree, and gives the
// three things the client uses: the session id, the update's kind and the chunk's text.
//
// It takes only the plain shape: every member it reads named exactly and given once, with the JSON
// type it expects, and no "id" (a request or a reply). Anything else (another kind of update, a
// name that matches only without regard to case, a member given twice, a malformed line) it hands
// back, to be read the general way; so both ways always agree.
//
// Thread-safety: a pure function.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::agent::acp {

struct ChunkLine {
  std::string SessionID;
  std::string_view Kind;  // kUpdateAgentMessageChunk or kUpdateAgentThoughtChunk
  std::string Text;       // empty when the chunk has no text
};

std::optional<ChunkLine> ReadChunkLine(std::string_view line);

}  // namespace qv::agent::acp
