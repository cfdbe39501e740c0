/*
 * Describes kiro to the shared ACP driver, maps its tool titles, and lets a run count as complete
 * when the prompt call fails in one particular way after the work was reported done. Each run gets
 * its own tracker, fed by the message hook; the failure hook asks the tracker and then checks the
 * shape of the error. The tracker accepts a goal_complete call or a terminal command that adds an
 * issue comment through quorvantel, provided the tool result came back as completed.
 */
#include "agent/acpdrivers/kiro.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/text.h"
#include "agent/acp/client.h"
#include "agent/acpdrivers/kimi.h"

namespace qv::agent::acpdrivers {

namespace text = base::text;

namespace {

const AcpMember& KiroMember() {
  static const AcpMember kM = [] {
    AcpMember x;
    x.Name = "kiro";
    x.DefaultCommand = "kiro-cli";
    x.FixedArgs = {"acp", "--trust-all-tools"};
    x.ResumeMethod = "session/load";
    x.PromptUnderContentToo = true;
    x.UsageMerge = AcpUsageMerge::kAddAll;
    x.ToolName = [](std::string_view t) { return KiroToolNameFromTitle(t); };
    return x;
  }();
  return kM;
}

// The calls that report the task done, tracked from their tool-use to their tool-result.
class KiroCompletion {
 public:
  // A tool-use files its call ID under the kind of claim it makes. The matching tool-result takes
  // the ID out again and records whether it succeeded, so a result whose ID was not filed changes
  // nothing.
  void Observe(const Message& m) {
    if (m.CallID.empty()) return;
    if (m.Type == kMessageToolUse) {
      std::lock_guard lk(mu_);
      if (m.Tool == "goal_complete") goal_calls_.insert(m.CallID);
      if (m.Tool == "terminal" && m.Input.is_object()) {
        auto it = m.Input.find("command");
        if (it != m.Input.end() && it->is_string() &&
            IsKiroIssueCommentAddCommand(it->get_ref<const std::string&>())) {
          comment_calls_.insert(m.CallID);
        }
      }
    } else if (m.Type == kMessageToolResult) {
      bool ok = m.Status == "completed";
      std::lock_guard lk(mu_);
      // Each result overwrites its flag: a later failed goal_complete takes the claim back.
      if (goal_calls_.erase(m.CallID) > 0) goal_completed_.store(ok);
      if (comment_calls_.erase(m.CallID) > 0) comment_posted_.store(ok);
    }
  }
  bool Done() const { return goal_completed_.load() || comment_posted_.load(); }

 private:
  std::mutex mu_;
  std::set<std::string> goal_calls_, comment_calls_;
  std::atomic<bool> goal_completed_{false}, comment_posted_{false};
};

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  for (auto& w : text::Fields(s)) out.emplace_back(w);
  return out;
}

void DropAssignments(std::vector<std::string>& words) {
  size_t i = 0;
  while (i < words.size() && IsEnvAssignment(words[i])) ++i;
  words.erase(words.begin(), words.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace

std::string KiroToolNameFromTitle(std::string_view title) {
  static const ToolNameTable kNames = [] {
    ToolNameTable t = KimiToolNameTable();
    // insert leaves existing keys alone, so these entries can add to kimi's table but not override
    // it.
    t.insert({{"code", "code"}, {"todo list", "todo_write"}, {"todo_list", "todo_write"}});
    return t;
  }();
  return ToolNameFromTitle(title, kNames);
}

bool IsEnvAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = word[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    bool digit = c >= '0' && c <= '9';
    // A digit may not come first: A1=x is an assignment, 1A=x is not.
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

bool IsKiroIssueCommentAddCommand(std::string_view command) {
  auto words = Fields(command);
  DropAssignments(words);
  // Splitting on blanks has cut a quoted script into pieces. For bash -c "A=1 ./quorvantel issue
  // comment add" the pieces are rejoined, stripped of the outer quotes, split again and freed of
  // the leading A=1, which leaves the four words checked below.
  if (words.size() >= 3 && words[1] == "-c") {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a plain "bash" is kept whole.
    std::string shell = words[0].substr(words[0].rfind('/') + 1);
    if (shell == "sh" || shell == "bash" || shell == "zsh" || shell == "dash") {
      std::string joined;
      for (size_t i = 2; i < words.size(); ++i) {
        if (i > 2) joined += ' ';
        joined += words[i];
      }
      size_t b = joined.find_first_not_of("\"'");
      size_t e = joined.find_last_not_of("\"'");
      joined = b == std::string::npos ? "" : joined.substr(b, e - b + 1);
      words = Fields(joined);
      DropAssignments(words);
    }
  }
  if (words.size() < 4) return false;
  std::string_view prog = words[0];
  if (prog.starts_with("./")) prog.remove_prefix(2);
  if (prog != "quorvantel" && !prog.ends_with("/quorvantel")) return false;
  return words[1] == "issue" && words[2] == "comment" && words[3] == "add";
}

// The message must equal the phrase once trimmed and lower-cased, while the data only has to
// contain its phrase.
bool IsKiroGoalCompleteCloseError(const base::Error& err) {
  const acp::AcpRPCError* rpc = acp::AsACPRPCError(err);
  if (rpc == nullptr || rpc->Method != "session/prompt" || rpc->Code != -32603) return false;
  if (text::ToLower(text::TrimSpace(rpc->Message)) != "internal error") return false;
  return text::Contains(text::ToLower(rpc->Data), "failed to generate a response");
}

base::Result<Session> KiroTool::Execute(ToolParts& parts, const Context& ctx,
                                        const std::string& prompt, const ExecOptions& opts) {
  auto completion = std::make_shared<KiroCompletion>();
  AcpRunHooks hooks;
  hooks.OnMessage = [completion](const Message& m) { completion->Observe(m); };
  hooks.PromptFailureIsCompletion = [completion](const base::Error& err) {
    // Both halves are needed: this error alone may be a real failure, and a reported completion
    // does not excuse a different error.
    return completion->Done() && IsKiroGoalCompleteCloseError(err);
  };
  return ExecuteACP(parts.Runs, parts.Cfg, KiroMember(), parts.Tuning, std::move(hooks), ctx,
                    prompt, opts);
}

}  // namespace qv::agent::acpdrivers
