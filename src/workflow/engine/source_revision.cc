/*
 * Records which branch and commits each prepared repository ended on, asking git in each checkout
 * and writing the answers as one JSON document below the accepted directory. Repositories are
 * handled in order: a missing target is described from its prepared fields, a directory through
 * two git calls. Entries gather in memory and the file is written after the loop, so a failure at
 * any repository leaves an earlier document as it was.
 */
#include "workflow/engine/source_revision.h"

#include "base/context.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"
#include "agent/env.h"
#include "base/fs_within.h"
#include "workflow/engine/gate_command.h"

namespace qv::workflow::engine {
namespace fs = base::fs;
namespace json = base::json;
namespace text = base::text;

namespace {

constexpr size_t kSourceRevisionOutputKeep = size_t{1} << 20;

std::string Trimmed(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

}  // namespace

Result<std::string> SourceRevisionGitOutput(std::string_view dir,
                                            const std::vector<std::string>& args) {
  // Each argument stays its own argv element, so {"rev-parse", "HEAD"} for /w/api runs as git -C
  // /w/api rev-parse HEAD, and -C spares this process a change of directory.
  std::vector<std::string> argv{"git", "-C", std::string(dir)};
  argv.insert(argv.end(), args.begin(), args.end());
  GateCommandRun run = RunGateCommand(Context::Background(), std::move(argv), {},
                                      agent::BuildEnv({}), kSourceRevisionOutputKeep);
  if (!run.Success) {
    return Fail(Errorf("git {}: {}: {}", text::Join(args, " "), run.Failure, Trimmed(run.Output)));
  }
  // Git ends its output with a newline; left in place, it would break the caller's comparison of
  // HEAD with Commit and end up in the JSON.
  return Trimmed(run.Output);
}

Status WriteRuntimeSourceRevisionArtifact(std::string_view accepted_dir,
                                          std::string_view dispatch_id,
                                          const std::vector<task::repos::PreparedRepo>& repos) {
  json::OrderedValue entries = json::OrderedValue::array();
  auto record = [&](const std::string& name, const std::string& branch, const std::string& base,
                    const std::string& head) {
    json::OrderedValue e = json::OrderedValue::object();
    e["name"] = name;
    if (!branch.empty()) e["branch"] = branch;
    if (!base.empty()) e["baseCommit"] = base;
    e["headCommit"] = head;
    entries.push_back(std::move(e));
  };
  for (const task::repos::PreparedRepo& repo : repos) {
    if (repo.TargetDir.empty()) continue;
    auto info = fs::Stat(repo.TargetDir);
    if (!info) {
      // Only a missing target counts as never checked out; any other stat error ends the whole
      // operation.
      if (!fs::IsNotExist(info.error())) {
        return Fail(info.error().Wrap(fmt::format("stat repo {}", repo.Name)));
      }
      if (!repo.DeliveryBaseCommit.empty() && !repo.Ref.empty()) {
        record(repo.Name, repo.DeliveryBranch, repo.DeliveryBaseCommit, repo.Ref);
      }
      continue;
    }
    if (!info->IsDir()) continue;
    QV_ASSIGN_OR_RETURN(std::string head,
                        SourceRevisionGitOutput(repo.TargetDir, {"rev-parse", "HEAD"}),
                        fmt::format("resolve repo {} head", repo.Name));
    // On a detached HEAD this command succeeds and prints nothing, so an empty name is a normal
    // answer that the choice below must handle.
    QV_ASSIGN_OR_RETURN(std::string current,
                        SourceRevisionGitOutput(repo.TargetDir, {"branch", "--show-current"}),
                        fmt::format("resolve repo {} branch", repo.Name));
    std::string branch;
    if (!repo.DeliveryBranch.empty() && text::EqualFold(head, repo.Commit)) {
      // Nothing was committed on top of the prepared checkout: the delivery is still the one it
      // continues, whatever branch the checkout happens to be on.
      branch = repo.DeliveryBranch;
    } else if (!current.empty()) {
      branch = current;
    } else if (!repo.DeliveryBranch.empty()) {
      branch = repo.DeliveryBranch;
    } else {
      branch = repo.Branch;
    }
    // When both base fields are empty, record drops the baseCommit key.
    record(repo.Name, branch,
           repo.DeliveryBaseCommit.empty() ? repo.Commit : repo.DeliveryBaseCommit, head);
  }
  if (entries.empty()) return Ok();
  json::OrderedValue doc = json::OrderedValue::object();
  doc["dispatchId"] = std::string(dispatch_id);
  doc["repositories"] = std::move(entries);
  const std::string root(accepted_dir);
  // The file below goes into this directory, so the name must stay the parent in
  // kRuntimeSourceRevisionFile.
  QV_RETURN_IF_ERROR(base::fs::MakeDirsWithin(root, "deliverables"),
                     "create runtime source revision directory");
  QV_RETURN_IF_ERROR(base::fs::WriteFileWithin(root, kRuntimeSourceRevisionFile, json::Indent(doc),
                                               base::fs::WriteMode::kReplace),
                     "write runtime source revision");
  return Ok();
}

}  // namespace qv::workflow::engine
