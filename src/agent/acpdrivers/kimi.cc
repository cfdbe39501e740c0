/*
 * Describes kimi to the shared ACP driver and turns the titles of its tools into common tool
 * names. The member record carries the naming hook, which goes through kimi's table to the general
 * title rule. That rule takes the table as an argument, so another backend can apply it to its own
 * names.
 */
#include "agent/acpdrivers/kimi.h"

#include <algorithm>
#include <map>

#include "base/text.h"

namespace qv::agent::acpdrivers {

namespace {

const AcpMember& KimiMember() {
  static const AcpMember kM = [] {
    AcpMember x;
    x.Name = "kimi";
    x.DefaultCommand = "kimi";
    x.FixedArgs = {"acp"};
    x.ResumeMethod = "session/resume";
    x.TrimmedModelKey = false;
    x.Gated = false;
    x.UsageMerge = AcpUsageMerge::kAddInputOutput;
    x.ToolName = [](std::string_view t) { return KimiToolNameFromTitle(t); };
    return x;
  }();
  return kM;
}

}  // namespace

const ToolNameTable& KimiToolNameTable() {
  // Keys are lower-case and keep their spaces, because the lookup comes before spaces turn into
  // underscores; a key with capitals would never match.
  static const ToolNameTable kNames = {
      {"bash", "terminal"},
      {"shell", "terminal"},
      {"terminal", "terminal"},
      {"run command", "terminal"},
      {"run shell command", "terminal"},
      {"read", "read_file"},
      {"read file", "read_file"},
      {"write", "write_file"},
      {"write file", "write_file"},
      {"edit", "edit_file"},
      {"patch", "edit_file"},
      {"find", "search_files"},
      {"grep", "search_files"},
      {"search", "search_files"},
      {"glob", "glob"},
      {"todo", "todo_write"},
      {"todo write", "todo_write"},
      {"fetch", "web_fetch"},
      {"web fetch", "web_fetch"},
      {"web search", "web_search"},
  };
  return kNames;
}

std::string KimiToolNameFromTitle(std::string_view title) {
  return ToolNameFromTitle(title, KimiToolNameTable());
}

std::string ToolNameFromTitle(std::string_view title, const ToolNameTable& names) {
  std::string_view t = base::text::TrimSpace(title);
  if (t.empty()) return "";
  // A colon in first place does not cut, so ": x" stays whole and ends up as ":_x", while "Web
  // Search: weather" is cut to "Web Search".
  if (size_t colon = t.find(':'); colon != std::string_view::npos && colon > 0) {
    t = base::text::TrimSpace(t.substr(0, colon));
  }
  std::string lower = base::text::ToLower(t);
  if (auto it = names.find(lower); it != names.end()) return it->second;
  // Spaces are replaced one for one, so "Apply Diff" gives "apply_diff", and "read_file" passes
  // through unchanged.
  std::replace(lower.begin(), lower.end(), ' ', '_');
  return lower;
}

base::Result<Session> KimiTool::Execute(ToolParts& parts, const Context& ctx,
                                        const std::string& prompt, const ExecOptions& opts) {
  return ExecuteACP(parts.Runs, parts.Cfg, KimiMember(), parts.Tuning, {}, ctx, prompt, opts);
}

}  // namespace qv::agent::acpdrivers
