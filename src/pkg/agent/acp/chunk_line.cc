/*
 * Turns one line of agent output into a chunkLine in a single streaming pass, or gives nullopt
 * when the line is not a message or thought chunk of the plain shape. readChunkLine drives a
 * Reader with the SAX parser: a key selects a slot, the value event that follows consumes it, and
 * a stack of frames tells which object is open. An event that does not fit returns false, which
 * refuses the line. Fields are filled while the line is still being parsed, so they count only
 * once Result has checked the outcome.
 */
#include "pkg/agent/acp/chunk_line.h"

#include <array>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_sax.h"
#include "pkg/agent/acp/session_update.h"
#include "pkg/agent/sax_members.h"

namespace qv::pkg::agent::acp {

namespace {

using nlohmann::json;

// The objects read, and the members each reads; any other member is skipped.
enum class Kind : uint8_t { kLine, kParams, kUpdate, kContent, kSkip };
enum class Slot : uint8_t {
  kSkip,
  kMethod,
  kParams,
  kSessionID,
  kUpdate,
  kSessionUpdate,
  kContent,
  kType,
  kText,
};

using Member = SaxMember<Slot>;

constexpr std::array<Member, 3> kLineMembers = {{
    {"method", Slot::kMethod},
    {"params", Slot::kParams},
    {"id", Slot::kSkip},  // refused below: a request or a reply
}};
constexpr std::array<Member, 2> kParamsMembers = {{
    {"sessionId", Slot::kSessionID},
    {"update", Slot::kUpdate},
}};
constexpr std::array<Member, 2> kUpdateMembers = {{
    {"sessionUpdate", Slot::kSessionUpdate},
    {"content", Slot::kContent},
}};
constexpr std::array<Member, 2> kContentMembers = {{
    {"type", Slot::kType},
    {"text", Slot::kText},
}};

// One open object. key() stores in pending where the next value belongs, and seen goes to
// MatchSaxMember with that object's keys, so a nested object starts with a seen of its own.
struct Frame {
  Kind kind;
  Slot pending = Slot::kSkip;
  uint32_t seen = 0;
};

// The parser's event handler; returning false hands the line back.
class Reader {
 public:
  // A null leaves a field as it is where the general reading allows it.
  bool null() {
    if (frames_.empty()) return false;
    if (Top().kind == Kind::kSkip) return true;
    // Take() empties the slot whichever way the value goes. A null for method, params, update or
    // sessionUpdate refuses the line, since without them there is no chunk to report.
    switch (Take()) {
      case Slot::kSkip:
      case Slot::kSessionID:
      case Slot::kContent:
      case Slot::kType:
      case Slot::kText:
        return true;
      default:
        return false;
    }
  }
  bool boolean(bool) { return Scalar(); }
  bool number_integer(json::number_integer_t) { return Scalar(); }
  bool number_unsigned(json::number_unsigned_t) { return Scalar(); }
  bool number_float(json::number_float_t, const json::string_t&) { return Scalar(); }
  bool binary(json::binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

  bool string(json::string_t& v) {
    if (frames_.empty()) return false;
    if (Top().kind == Kind::kSkip) return true;
    switch (Take()) {
      case Slot::kSkip:
        return true;
      case Slot::kMethod:
        if (v != "session/update" && v != "session/notification") return false;
        has_method_ = true;
        return true;
      case Slot::kSessionID:
        out_.sessionID = std::move(v);
        return true;
      case Slot::kSessionUpdate:
        // Result() treats an empty out_.kind as no sessionUpdate having been read, so an empty
        // name is refused here. Other kinds of update are refused as soon as their name is seen,
        // even if the content came first.
        if (v.empty()) return false;
        out_.kind = normalizedACPUpdateKind(v);
        return out_.kind == kUpdateAgentMessageChunk || out_.kind == kUpdateAgentThoughtChunk;
      case Slot::kType:
        // The type has to be a string or null, but its value is neither kept nor compared.
        return true;
      case Slot::kText:
        out_.text = std::move(v);
        return true;
      default:
        return false;
    }
  }

  bool start_object(std::size_t) {
    if (frames_.empty()) {
      frames_.push_back({Kind::kLine});
      return true;
    }
    if (Top().kind == Kind::kSkip) {
      ++skip_depth_;
      return true;
    }
    switch (Take()) {
      case Slot::kSkip:
        return Skip();
      case Slot::kParams:
        frames_.push_back({Kind::kParams});
        return true;
      case Slot::kUpdate:
        has_update_ = true;
        frames_.push_back({Kind::kUpdate});
        return true;
      case Slot::kContent:
        frames_.push_back({Kind::kContent});
        return true;
      default:
        return false;
    }
  }

  bool start_array(std::size_t) {
    if (frames_.empty()) return false;
    if (Top().kind == Kind::kSkip) {
      ++skip_depth_;
      return true;
    }
    return Take() == Slot::kSkip && Skip();
  }

  bool key(json::string_t& name) {
    Frame& f = Top();
    switch (f.kind) {
      case Kind::kSkip:
        return true;
      case Kind::kLine:
        if (name == "id") return false;
        return Key(f, kLineMembers, name, /*fold=*/false);
      case Kind::kParams:
        return Key(f, kParamsMembers, name, true);
      case Kind::kUpdate:
        return Key(f, kUpdateMembers, name, true);
      case Kind::kContent:
        return Key(f, kContentMembers, name, true);
    }
    return false;
  }

  bool end_object() { return End(); }
  bool end_array() { return End(); }

  // The line read, when it is a chunk of the plain shape.
  std::optional<chunkLine> Result(bool parsed) {
    // A line can parse well and still lack a part: {"method":"session/update"} alone has no update
    // and gives nullopt. A missing session id or text is not refused; those fields then keep their
    // initial value.
    if (!parsed || !has_method_ || !has_update_ || out_.kind.empty()) return std::nullopt;
    return std::move(out_);
  }

 private:
  Frame& Top() { return frames_.back(); }
  Slot Take() { return std::exchange(Top().pending, Slot::kSkip); }

  // A number or a boolean: only in a member nobody reads.
  bool Scalar() {
    if (frames_.empty()) return false;
    if (Top().kind == Kind::kSkip) return true;
    return Take() == Slot::kSkip;
  }

  template <size_t N>
  bool Key(Frame& f, const std::array<Member, N>& members, std::string_view name, bool fold) {
    // The general reading matches the names below the line's own without regard to case.
    auto slot = MatchSaxMember(members, name, f.seen, Slot::kSkip, fold);
    if (!slot) return false;
    f.pending = *slot;
    return true;
  }

  // Starts passing over an object or array in an unread member. For [1,{"a":2}] the depth is 1 at
  // the outer bracket, 2 inside the object, 1 after it and 0 at the closing bracket, when End()
  // pops the frame.
  bool Skip() {
    frames_.push_back({Kind::kSkip});
    skip_depth_ = 1;
    return true;
  }

  bool End() {
    if (Top().kind == Kind::kSkip) {
      if (--skip_depth_ == 0) frames_.pop_back();
      return true;
    }
    frames_.pop_back();
    return true;
  }

  chunkLine out_;
  std::vector<Frame> frames_;
  int skip_depth_ = 0;
  bool has_method_ = false;
  bool has_update_ = false;
};

}  // namespace

std::optional<chunkLine> readChunkLine(std::string_view line) {
  Reader reader;
  bool parsed = false;
  // An exception thrown while parsing counts as a refused line, so it does not reach the caller.
  try {
    parsed = base::json::FastSaxParse(line, reader, /*whole=*/true);
  } catch (const std::exception&) {
    parsed = false;
  }
  return reader.Result(parsed);
}

}  // namespace qv::pkg::agent::acp
