// The simdjson readers of the lines agents stream and of the ledger's lines against nlohmann-json
// on the same line: what simdjson reads, nlohmann-json reads with the same values (numbers of the
// same type), and every line reads the same whichever way it goes.
#include "base/json.h"
#include "base/json_ondemand.h"
#include "fuzz/fuzz_support.h"
#include "agent/acp/chunk_line.h"
#include "agent/acp/session_update.h"
#include "agent/stream/stream_json.h"
#include "record/events/event.h"
#include "record/ledger/ledger.h"

using namespace qv;
using nlohmann::json;
namespace od = base::json::ondemand;

namespace {

// The value with the type of every number spelled out.
std::string Typed(const json& v) {
  switch (v.type()) {
    case json::value_t::object: {
      std::string s = "{";
      for (auto it = v.begin(); it != v.end(); ++it) s += it.key() + ":" + Typed(*it) + ",";
      return s + "}";
    }
    case json::value_t::array: {
      std::string s = "[";
      for (const auto& e : v) s += Typed(e) + ",";
      return s + "]";
    }
    case json::value_t::number_unsigned: return "u" + v.dump();
    case json::value_t::number_integer: return "i" + v.dump();
    case json::value_t::number_float: return "f" + v.dump();
    default: return fuzz::Dump(v);
  }
}

void CheckValues(std::string_view line, const base::Result<json>& theirs) {
  od::Line doc;
  if (!doc.Start(line)) return;
  auto obj = doc.RootObject();
  if (!obj) return;
  json mine = json::object();
  for (auto member : *obj) {
    od::sj::field f;
    std::string_view key;
    if (std::move(member).get(f) || f.unescaped_key().get(key)) return;
    if (!od::ToValue(f.value(), mine[std::string(key)], 1)) return;
  }
  if (!doc.AtEnd()) return;
  QV_FUZZ_CHECK(theirs.has_value(), "simdjson read a line nlohmann-json refuses");
  QV_FUZZ_CHECK(Typed(mine) == Typed(*theirs),
                "values differ: " + Typed(mine) + " vs " + Typed(*theirs));
}

json Summary(agent::stream::ClaudeSDKMessage m) {
  json out = {m.Type,
              m.Subtype,
              m.SessionID,
              m.Model,
              m.ResultText,
              m.IsError,
              m.DurationMs,
              m.NumTurns,
              m.RequestID,
              m.Usage.has_value(),
              m.Log.has_value(),
              m.ModelUsage.size(),
              m.Request.value_or(json())};
  std::optional<agent::stream::ClaudeMessageContent> content;
  if (m.DecodedMessage) {
    content = std::move(m.DecodedMessage);
  } else if (m.Message) {
    content = agent::stream::DecodeMessageContent(std::move(*m.Message));
  }
  if (!content) return out;
  json blocks = json::array();
  for (const auto& b : content->Content) {
    blocks.push_back({b.Type, b.Text, b.ID, b.Name, b.ToolUseID, Typed(b.Input),
                      b.Content ? Typed(*b.Content) : "absent"});
  }
  json usage = nullptr;
  if (content->Usage) {
    usage = {content->Usage->InputTokens, content->Usage->OutputTokens,
             content->Usage->CacheReadInputTokens, content->Usage->CacheCreationInputTokens};
  }
  out.push_back({content->Role, content->Model, blocks, usage});
  return out;
}

void CheckClaude(std::string_view line) {
  agent::stream::ClaudeSDKMessage fast;
  if (!agent::stream::DecodeSDKMessageOnDemand(line, fast)) return;
  auto tree = agent::stream::DecodeSDKMessageTree(line);
  QV_FUZZ_CHECK(tree.has_value(), "a stream line read by simdjson is undecodable as a tree");
  QV_FUZZ_CHECK(Summary(std::move(fast)) == Summary(std::move(*tree)),
                "stream line read differently");
}

// A chunk read by simdjson is one nlohmann-json reads the same in its plain shape.
void CheckChunk(std::string_view line, const base::Result<json>& theirs) {
  auto chunk = agent::acp::ReadChunkLine(line);
  if (!chunk) return;
  QV_FUZZ_CHECK(theirs.has_value() && theirs->is_object(), "chunk line is no object");
  const json& v = *theirs;
  QV_FUZZ_CHECK(!v.contains("id"), "chunk line with an id");
  const json& params = v.at("params");
  const json& update = params.at("update");
  QV_FUZZ_CHECK(agent::acp::NormalizedACPUpdateKind(
                    update.at("sessionUpdate").get_ref<const std::string&>()) == chunk->Kind,
                "chunk kind differs");
  std::string session = params.contains("sessionId") && params["sessionId"].is_string()
                            ? params["sessionId"].get<std::string>()
                            : "";
  QV_FUZZ_CHECK(session == chunk->SessionID, "chunk session differs");
  std::string text;
  if (auto c = update.find("content"); c != update.end() && c->is_object()) {
    if (auto t = c->find("text"); t != c->end() && t->is_string()) text = t->get<std::string>();
  }
  QV_FUZZ_CHECK(text == chunk->Text, "chunk text differs");
}

// The ledger's reading of a line, simdjson first, against its document path alone.
void CheckLedgerLine(std::string_view line, const base::Result<json>& theirs) {
  record::events::RuntimeEvent e;
  base::json::Value payload;
  const bool read = record::ledger::internal::DecodeLine(line, e, &payload).has_value();
  record::events::RuntimeEvent want;
  bool decoded = theirs.has_value() && theirs->is_object() &&
                 record::events::Decode(*theirs, want).has_value();
  QV_FUZZ_CHECK(read == decoded, "ledger line read differently");
  if (read) QV_FUZZ_CHECK(e == want, "ledger event differs");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceDefaultLogger();
  std::string_view line = fuzz::AsText(data, size);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  auto theirs = base::json::ParseStrict(line);
  CheckValues(line, theirs);
  CheckClaude(line);
  CheckChunk(line, theirs);
  CheckLedgerLine(line, theirs);
  return 0;
}
