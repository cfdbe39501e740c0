/*
 * Decodes one JSON line into a claudeSDKMessage from parser events, without building a tree for
 * the whole line. Decoder keeps a stack of frames for what is open: key() looks up a member name
 * and parks its slot in the top frame, and the value event that follows takes the slot and stores,
 * skips or refuses the value. Only a block's input and content are built as JSON trees.
 * decodeSDKMessageFast tries the base parser, then the nlohmann parser when the first stops
 * without a hand-back, and turns the outcome into one of three verdicts.
 */
#include "pkg/agent/stream/stream_sax.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "base/json_sax.h"
#include "base/text.h"
#include "pkg/agent/sax_members.h"

namespace qv::pkg::agent {

namespace {

using nlohmann::json;

// base::json's nesting limit: a deeper line is undecodable either way.
constexpr int kMaxDepth = 1000;

// What a member feeds. The members of one record kind are listed together; kSkip is a member
// nobody reads, kUnhandled one the fast path leaves to the tree decoder.
enum class Slot : uint8_t {
  kSkip,
  kUnhandled,
  // the line
  kType,
  kSubtype,
  kSessionID,
  kModel,
  kResult,
  kRequestID,
  kIsError,
  kDurationMs,
  kNumTurns,
  kMessage,
  // "message"
  kRole,
  kMessageModel,
  kContent,
  kUsage,
  // a content block
  kBlockType,
  kText,
  kID,
  kName,
  kToolUseID,
  kInput,
  kBlockContent,
  // "usage"
  kInputTokens,
  kOutputTokens,
  kCacheReadTokens,
  kCacheCreationTokens,
};

using Member = SaxMember<Slot>;

// The four kUnhandled names are listed because a name left out of the table would resolve to kSkip
// and its value be dropped without a trace. Key() refuses them as soon as the name is read, so
// even "usage":null hands the line back.
constexpr std::array<Member, 14> kLineMembers = {{
    {"type", Slot::kType},
    {"subtype", Slot::kSubtype},
    {"session_id", Slot::kSessionID},
    {"model", Slot::kModel},
    {"result", Slot::kResult},
    {"request_id", Slot::kRequestID},
    {"is_error", Slot::kIsError},
    {"duration_ms", Slot::kDurationMs},
    {"num_turns", Slot::kNumTurns},
    {"message", Slot::kMessage},
    {"usage", Slot::kUnhandled},
    {"log", Slot::kUnhandled},
    {"modelUsage", Slot::kUnhandled},
    {"request", Slot::kUnhandled},
}};
constexpr std::array<Member, 4> kMessageMembers = {{
    {"role", Slot::kRole},
    {"model", Slot::kMessageModel},
    {"content", Slot::kContent},
    {"usage", Slot::kUsage},
}};
constexpr std::array<Member, 7> kBlockMembers = {{
    {"type", Slot::kBlockType},
    {"text", Slot::kText},
    {"id", Slot::kID},
    {"name", Slot::kName},
    {"tool_use_id", Slot::kToolUseID},
    {"input", Slot::kInput},
    {"content", Slot::kBlockContent},
}};
constexpr std::array<Member, 4> kUsageMembers = {{
    {"input_tokens", Slot::kInputTokens},
    {"output_tokens", Slot::kOutputTokens},
    {"cache_read_input_tokens", Slot::kCacheReadTokens},
    {"cache_creation_input_tokens", Slot::kCacheCreationTokens},
}};

enum class Kind : uint8_t { kLine, kMessage, kContentArray, kBlock, kUsage, kSkip, kRaw };

// One open object or array being read, or a whole skipped or raw subtree, which shares a single
// frame. The seen bits start fresh for each object, so type may occur in the line and again in a
// block, while {"type":"a","type":"b"} sets bit 0 at the first name, meets it at the second and
// hands the line back.
struct Frame {
  Kind kind;
  Slot pending = Slot::kSkip;  // the slot of the member whose value comes next (objects)
  uint32_t seen = 0;           // members already given, by index in the member list
};

// The parser's event handler. Returning false stops the parse; `fallback_` tells a hand-back
// from a line that is undecodable.
class Decoder {
 public:
  explicit Decoder(claudeSDKMessage& out) : out_(out) {}

  bool fallback() const { return fallback_; }

  bool null() {
    if (InRaw()) return RawValue(json(nullptr));
    if (auto w = At(); w != Where::kSlot) return w == Where::kIgnore;
    switch (Take()) {
      case Slot::kSkip:
        return true;
      case Slot::kInput:
        return true;  // stays null
      case Slot::kBlockContent:
        // An explicit null engages the optional, which keeps "content":null apart from a block
        // that has no content member.
        block().Content = json(nullptr);
        return true;
      case Slot::kContent:
      case Slot::kUsage:
      case Slot::kType:
      case Slot::kSubtype:
      case Slot::kSessionID:
      case Slot::kModel:
      case Slot::kResult:
      case Slot::kRequestID:
      case Slot::kIsError:
      case Slot::kDurationMs:
      case Slot::kNumTurns:
      case Slot::kRole:
      case Slot::kMessageModel:
      case Slot::kBlockType:
      case Slot::kText:
      case Slot::kID:
      case Slot::kName:
      case Slot::kToolUseID:
      case Slot::kInputTokens:
      case Slot::kOutputTokens:
      case Slot::kCacheReadTokens:
      case Slot::kCacheCreationTokens:
        return true;  // null leaves a field as it is
      default:
        return Fallback();
    }
  }

  bool boolean(bool v) {
    if (InRaw()) return RawValue(json(v));
    if (auto w = At(); w != Where::kSlot) return w == Where::kIgnore;
    switch (Take()) {
      case Slot::kSkip:
        return true;
      case Slot::kIsError:
        out_.IsError = v;
        return true;
      case Slot::kInput:
        block().Input = v;
        return true;
      case Slot::kBlockContent:
        block().Content = json(v);
        return true;
      default:
        return Fallback();
    }
  }

  bool number_integer(json::number_integer_t v) {
    if (InRaw()) return RawValue(json(v));
    return Number(json(v), static_cast<double>(v), v, true);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (InRaw()) return RawValue(json(v));
    // Counts are stored as int64_t, so 18446744073709551615 gives fits = false and a count member
    // hands the line back. The cast result is then unused; duration_ms still takes the double, and
    // raw values keep the unsigned number.
    const bool fits = v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    return Number(json(v), static_cast<double>(v), static_cast<int64_t>(v), fits);
  }
  bool number_float(json::number_float_t v, const json::string_t&) {
    if (InRaw()) return RawValue(json(v));
    return Number(json(v), v, 0, false);
  }

  bool string(json::string_t& v) {
    if (InRaw()) return RawValue(json(std::move(v)));
    if (auto w = At(); w != Where::kSlot) return w == Where::kIgnore;
    switch (Take()) {
      case Slot::kSkip:
        return true;
      case Slot::kType:
        out_.Type = std::move(v);
        return true;
      case Slot::kSubtype:
        out_.Subtype = std::move(v);
        return true;
      case Slot::kSessionID:
        out_.SessionID = std::move(v);
        return true;
      case Slot::kModel:
        out_.Model = std::move(v);
        return true;
      case Slot::kResult:
        out_.ResultText = std::move(v);
        return true;
      case Slot::kRequestID:
        out_.RequestID = std::move(v);
        return true;
      case Slot::kRole:
        content().Role = std::move(v);
        return true;
      case Slot::kMessageModel:
        content().Model = std::move(v);
        return true;
      case Slot::kBlockType:
        block().Type = std::move(v);
        return true;
      case Slot::kText:
        block().Text = std::move(v);
        return true;
      case Slot::kID:
        block().ID = std::move(v);
        return true;
      case Slot::kName:
        block().Name = std::move(v);
        return true;
      case Slot::kToolUseID:
        block().ToolUseID = std::move(v);
        return true;
      case Slot::kInput:
        block().Input = std::move(v);
        return true;
      case Slot::kBlockContent:
        block().Content = json(std::move(v));
        return true;
      default:
        return Fallback();
    }
  }

  bool binary(json::binary_t&) { return Fallback(); }

  bool start_object(std::size_t) {
    // Counted before anything else, so skipped and raw subtrees fall under the limit too. Going
    // over it returns false without setting fallback_, which makes the line undecodable rather
    // than handed back.
    if (++depth_ > kMaxDepth) return false;
    if (frames_.empty()) {
      frames_.push_back({Kind::kLine});
      return true;
    }
    if (InRaw()) return RawOpen(json::object());
    if (Top().kind == Kind::kSkip) {
      ++skip_depth_;
      return true;
    }
    if (Top().kind == Kind::kContentArray) {
      content().Content.emplace_back();
      frames_.push_back({Kind::kBlock});
      return true;
    }
    switch (Take()) {
      case Slot::kSkip:
        return Skip();
      case Slot::kMessage:
        out_.DecodedMessage.emplace();
        frames_.push_back({Kind::kMessage});
        return true;
      case Slot::kUsage:
        content().Usage.emplace();
        frames_.push_back({Kind::kUsage});
        return true;
      case Slot::kInput:
        return StartRaw(&block().Input, json::object());
      case Slot::kBlockContent:
        block().Content.emplace();
        return StartRaw(&*block().Content, json::object());
      default:
        return Fallback();
    }
  }

  bool start_array(std::size_t) {
    if (++depth_ > kMaxDepth) return false;
    if (frames_.empty()) return false;  // not an object: undecodable
    if (InRaw()) return RawOpen(json::array());
    if (Top().kind == Kind::kSkip) {
      ++skip_depth_;
      return true;
    }
    if (Top().kind == Kind::kContentArray) return Fallback();  // a block that is no object
    switch (Take()) {
      case Slot::kSkip:
        return Skip();
      case Slot::kContent:
        frames_.push_back({Kind::kContentArray});
        return true;
      case Slot::kInput:
        return StartRaw(&block().Input, json::array());
      case Slot::kBlockContent:
        block().Content.emplace();
        return StartRaw(&*block().Content, json::array());
      default:
        return Fallback();
    }
  }

  bool key(json::string_t& name) {
    if (InRaw()) {
      // Raw objects take any name, with no matching or duplicate check: a repeated name overwrites
      // the earlier value in RawInsert.
      raw_key_ = std::move(name);
      return true;
    }
    Frame& f = Top();
    switch (f.kind) {
      case Kind::kSkip:
        // Names inside a skipped subtree are not matched, so repeats or odd case there do not hand
        // the line back.
        return true;
      case Kind::kLine:
        return Key(f, kLineMembers, name);
      case Kind::kMessage:
        return Key(f, kMessageMembers, name);
      case Kind::kBlock:
        return Key(f, kBlockMembers, name);
      case Kind::kUsage:
        return Key(f, kUsageMembers, name);
      default:
        return Fallback();
    }
  }

  bool end_object() { return End(); }
  bool end_array() { return End(); }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  Frame& Top() { return frames_.back(); }
  bool InRaw() const { return !raw_.empty(); }
  // Valid only once start_object has opened message, which emplaces DecodedMessage; the slots that
  // lead here come from the tables used beneath that frame.
  claudeMessageContent& content() { return *out_.DecodedMessage; }
  // Needs a block already appended. The list does not grow while that block is open, so pointers
  // into it held in raw_ stay good.
  claudeContentBlock& block() { return content().Content.back(); }

  bool Fallback() {
    fallback_ = true;
    return false;
  }

  // Where a scalar value lands: in the pending member's slot, nowhere (a skipped member), or
  // nowhere it may (a line that is no object: undecodable; a content block that is no object:
  // handed back).
  enum class Where { kSlot, kIgnore, kStop };
  Where At() {
    if (frames_.empty()) return Where::kStop;
    if (Top().kind == Kind::kSkip) return Where::kIgnore;
    if (Top().kind == Kind::kContentArray) {
      fallback_ = true;
      return Where::kStop;
    }
    return Where::kSlot;
  }

  // The slot of the member whose value has come, consumed.
  Slot Take() { return std::exchange(Top().pending, Slot::kSkip); }

  template <size_t N>
  bool Key(Frame& f, const std::array<Member, N>& members, std::string_view name) {
    auto slot = MatchSaxMember(members, name, f.seen, Slot::kSkip);
    if (!slot || *slot == Slot::kUnhandled) return Fallback();
    f.pending = *slot;
    return true;
  }

  // Receives three forms of one number: raw for input and block content, d for duration_ms, and i
  // for counts, which is meaningful only when integral is true. For 12.5 the arguments are 12.5,
  // 12.5, 0 and false, so duration_ms stores 12.5 while num_turns hands the line back.
  bool Number(json raw, double d, int64_t i, bool integral) {
    if (auto w = At(); w != Where::kSlot) return w == Where::kIgnore;
    Slot slot = Take();
    auto count = [&](int64_t& field) {
      if (!integral) return Fallback();
      field = i;
      return true;
    };
    switch (slot) {
      case Slot::kSkip:
        return true;
      case Slot::kDurationMs:
        out_.DurationMs = d;
        return true;
      case Slot::kNumTurns:
        return count(out_.NumTurns);
      case Slot::kInputTokens:
        return count(content().Usage->InputTokens);
      case Slot::kOutputTokens:
        return count(content().Usage->OutputTokens);
      case Slot::kCacheReadTokens:
        return count(content().Usage->CacheReadInputTokens);
      case Slot::kCacheCreationTokens:
        return count(content().Usage->CacheCreationInputTokens);
      case Slot::kInput:
        block().Input = std::move(raw);
        return true;
      case Slot::kBlockContent:
        block().Content = std::move(raw);
        return true;
      default:
        return Fallback();
    }
  }

  // One frame stands for the whole skipped subtree, and skip_depth_ counts its open containers.
  // For [["a"]] it goes 1, 2, 1, 0, and End() pops the frame at 0.
  bool Skip() {
    frames_.push_back({Kind::kSkip});
    skip_depth_ = 1;
    return true;
  }

  // A raw member: its value is built as a tree under `root`.
  bool StartRaw(json* root, json first) {
    *root = std::move(first);
    frames_.push_back({Kind::kRaw});
    raw_.push_back(root);
    return true;
  }

  // Stores v in the innermost open raw container and returns its address there, so RawOpen can
  // make it the next parent. The address stays valid while the child is open, because the parent
  // receives nothing more until End() has popped the child.
  json* RawInsert(json v) {
    json& parent = *raw_.back();
    if (parent.is_object()) {
      json& slot = parent[std::move(raw_key_)];
      slot = std::move(v);
      return &slot;
    }
    parent.push_back(std::move(v));
    return &parent.back();
  }
  bool RawValue(json v) {
    RawInsert(std::move(v));
    return true;
  }
  bool RawOpen(json v) {
    raw_.push_back(RawInsert(std::move(v)));
    return true;
  }

  // Undoes what the matching start event pushed. For an input of {"a":[1]}, raw_ holds one entry,
  // then two at the array; the array's end leaves one, and the object's end empties raw_ and pops
  // the kRaw frame, so the next key goes to the block again.
  bool End() {
    --depth_;
    if (InRaw()) {
      raw_.pop_back();
      if (raw_.empty()) frames_.pop_back();  // the kRaw frame
      return true;
    }
    if (Top().kind == Kind::kSkip) {
      if (--skip_depth_ == 0) frames_.pop_back();
      return true;
    }
    frames_.pop_back();
    return true;
  }

  claudeSDKMessage& out_;
  std::vector<Frame> frames_;
  std::vector<json*> raw_;  // the open containers of the raw member being built
  std::string raw_key_;
  int depth_ = 0;
  int skip_depth_ = 0;
  bool fallback_ = false;
};

}  // namespace

// out counts only when the verdict is kDecoded; on a hand-back it may hold the fields read before
// the stop. kUndecodable comes out only after both parsers have failed without a hand-back.
FastDecode decodeSDKMessageFast(std::string_view line, claudeSDKMessage& out) {
  {
    Decoder decoder(out);
    // An exception from the parse or from storing a value counts as a failed first pass and leads
    // on to the second.
    try {
      if (base::json::FastSaxParse(line, decoder, /*whole=*/true)) return FastDecode::kDecoded;
    } catch (const std::exception&) {
    }
    if (decoder.fallback()) return FastDecode::kFallback;
    // Not read here: the library's parser decides, from a clean record.
    out = claudeSDKMessage{};
  }
  // A fresh Decoder is needed, since the first may have stopped with open frames, a nonzero depth
  // and raw pointers into the record just replaced.
  Decoder decoder(out);
  bool ok = false;
  try {
    // Strict mode makes the parser reject text after the closing brace, as in {"type":"assistant"}
    // x.
    ok = json::sax_parse(line.begin(), line.end(), &decoder, json::input_format_t::json,
                         /*strict=*/true);
  } catch (const std::exception&) {
    ok = false;
  }
  if (ok) return FastDecode::kDecoded;
  return decoder.fallback() ? FastDecode::kFallback : FastDecode::kUndecodable;
}

}  // namespace qv::pkg::agent
