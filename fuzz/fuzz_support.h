// Shared pieces of the fuzz targets: invariant checks that stop the run, a logger that formats
// every entry and throws it away, the split of an input into output lines, and the checks every
// agent Message must pass whatever the tool printed.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/log.h"
#include "base/text.h"
#include "agent/backend.h"

// Aborts with a message when an invariant of a target does not hold, so that libFuzzer records
// the input as a crash.
#define QV_FUZZ_CHECK(cond, what)                                                      \
  do {                                                                                 \
    if (!(cond)) {                                                                     \
      std::fprintf(stderr, "fuzz invariant failed at %s:%d: %s\n", __FILE__, __LINE__, \
                   std::string(what).c_str());                                         \
      std::abort();                                                                    \
    }                                                                                  \
  } while (0)

namespace qv::fuzz {

inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Formats each entry as the daemon's text handler would (so hostile attribute values go through
// the formatting) and drops it, keeping the fuzzer's output readable.
class DiscardHandler : public base::log::Handler {
 public:
  bool Enabled(base::log::Level) const override { return true; }
  void Handle(const base::log::Entry& entry) override {
    (void)base::log::TextHandler::Format(entry);
  }
};

inline base::log::Logger QuietLogger() {
  static const auto kHandler = std::make_shared<DiscardHandler>();
  return base::log::Logger(kHandler);
}

// Routes the process default logger to QuietLogger once.
inline void SilenceDefaultLogger() {
  static const bool kDone = [] {
    base::log::SetDefault(QuietLogger());
    return true;
  }();
  (void)kDone;
}

// A fresh temporary directory for one fuzz process (the targets empty and reuse it per input),
// removed when the process exits normally.
inline std::string WorkDir(std::string_view prefix) {
  static std::vector<base::fs::TempDir> dirs;
  auto dir = base::fs::TempDir::New(prefix);
  QV_FUZZ_CHECK(dir.has_value(), "create a temporary directory");
  dirs.push_back(std::move(*dir));
  return dirs.back().Path();
}

// JSON text of a document whose strings may hold invalid UTF-8 (replaced, never thrown on).
inline std::string Dump(const nlohmann::json& v) {
  return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Calls fn on each line of text (split at '\n', the last line also when it has no line feed).
template <class Fn>
void ForEachLine(std::string_view text, Fn&& fn) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    fn(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Hands each trimmed, non-empty line of an agent's JSON-RPC output to `handle`, as the drivers'
// reader task does, keeping `read` at the bytes read so far (the line included). For a line that
// is a reply carrying a "result", then calls on_result with the result's compact text (what the
// driver's request returns) and the parsed line.
template <class Handle, class OnResult>
void ForEachRPCLine(std::string_view text, size_t& read, Handle&& handle, OnResult&& on_result) {
  ForEachLine(text, [&](std::string_view line) {
    read += line.size() + 1;
    line = base::text::TrimSpace(line);
    if (line.empty()) return;
    handle(line);
    auto msg = base::json::Parse(line);
    if (!msg || !msg->is_object() || !msg->contains("result")) return;
    on_result(base::json::Compact((*msg)["result"]), *msg);
  });
}

// Depth of nested arrays and objects (a scalar is 0); stops counting past limit.
inline int Depth(const nlohmann::json& v, int limit = 1100) {
  if (limit <= 0 || !(v.is_array() || v.is_object())) return 0;
  int deepest = 0;
  for (const auto& element : v) deepest = std::max(deepest, Depth(element, limit - 1));
  return deepest + 1;
}

// Fixed texts a backend adds of its own ("copilot exited with code N", status words).
inline constexpr size_t kOwnTextSlack = 256;

// A tool result that is not text is rendered with the JSON writer, which writes "<", ">", "&",
// U+2028/U+2029 and an invalid byte as six-byte \u escapes: at most this many bytes per byte read.
inline constexpr size_t kRenderedGrowth = 6;

// What every streamed Message must satisfy after `input_size` bytes of tool output: a known kind,
// no text field longer than the output read so far (plus the backend's own fixed texts; a tool
// result's output up to kRenderedGrowth times that), and a tool input that is null or an object
// within the parser's nesting limit and writable as JSON.
inline void CheckMessage(const agent::Message& m, size_t input_size) {
  using namespace agent;
  const std::string_view kinds[] = {kMessageText,       kMessageThinking, kMessageToolUse,
                                    kMessageToolResult, kMessageStatus,   kMessageLog,
                                    kMessageError};
  bool known = false;
  for (auto k : kinds) known = known || m.Type == k;
  QV_FUZZ_CHECK(known, "message type " + m.Type);
  const size_t bound = input_size + kOwnTextSlack;
  for (const std::string* field :
       {&m.Content, &m.Tool, &m.CallID, &m.Output, &m.Status, &m.Level, &m.SessionID}) {
    const size_t limit = field == &m.Output && m.Type == kMessageToolResult
                             ? kRenderedGrowth * input_size + kOwnTextSlack
                             : bound;
    QV_FUZZ_CHECK(field->size() <= limit, "message field of " + std::to_string(field->size()) +
                                              " bytes from " + std::to_string(input_size));
  }
  QV_FUZZ_CHECK(m.Input.is_null() || m.Input.is_object(), "tool input is not an object");
  QV_FUZZ_CHECK(Depth(m.Input) <= 1000, "tool input nested deeper than the parser allows");
  (void)base::json::Compact(m.Input);
}

}  // namespace qv::fuzz
