/*
 * Renders a worker profile and a workitem text into two Markdown documents, writes both, and then
 * puts the same two texts as one marked block into each native file listed. Compile drives this:
 * it checks the options before it touches the disk and returns at the first failure. Both render
 * functions are pure, so the block is built by rendering again rather than by reading the written
 * files back.
 */
#include "workflow/bootstrap/compile.h"

#include <fmt/core.h>

#include "base/fs.h"
#include "base/regex.h"
#include "base/text.h"
#include "base/unicode.h"

namespace qv::workflow::bootstrap {

namespace {

namespace fs = qv::base::fs;
namespace text = qv::base::text;

// A begin marker whose attributes hold no hyphen, then the shortest text up to the next end
// marker, across lines.
const base::regex::Regex& ManagedBlockPattern() {
  // Compiled on the first call and shared afterwards. The lazy ".*?" ends at the nearest end
  // marker; a greedy one would swallow the user's text between two blocks.
  static const base::regex::Regex kRe = base::regex::Regex::MustCompile(
      "(?s)<!-- BEGIN QUORVANTEL-RUNTIME [^-]*?-->.*?<!-- END QUORVANTEL-RUNTIME -->");
  return kRe;
}

std::string ManagedBlock(const task::context::NormalizedContext& ctx, const CompileOptions& opts) {
  // The profile already ends in a line feed, so the one added here makes an empty line between the
  // two documents. The trim below drops the brief's final line feed, which puts the end marker on
  // the line right after the text.
  const std::string body = RenderRuntimeProfile(ctx, opts) + "\n" + RenderTaskBrief(ctx, opts);
  return fmt::format(
      "<!-- BEGIN QUORVANTEL-RUNTIME dispatchId={} attempt={} -->\n{}\n"
      "<!-- END QUORVANTEL-RUNTIME -->",
      opts.DispatchID, opts.Attempt, text::TrimUnicodeSpace(body));
}

Status WriteManagedBlock(const std::string& path, const std::string& block) {
  QV_RETURN_IF_ERROR(fs::MakeDirs(fs::Dir(path), fs::kDirMode), "create native parent");
  // Stays empty when the file does not exist, so a missing file and an empty one are treated
  // alike. Another read error stops here, as writing would replace text that was not read.
  std::string content;
  if (auto old = fs::ReadFile(path); old) {
    content = std::move(*old);
  } else if (!fs::IsNotExist(old.error())) {
    return Fail(old.error().Wrap("read native file"));
  }
  std::string updated;
  if (content.empty()) {
    updated = block + "\n";
  } else if (ManagedBlockPattern().Match(content)) {
    // The block goes in literally: "$" would otherwise name a group.
    updated = ManagedBlockPattern().ReplaceAll(content, text::ReplaceAll(block, "$", "$$"));
  } else {
    updated = content;
    // "my notes" becomes "my notes", an empty line and the block, while text that already ends in
    // a line feed gets no second one here.
    if (!updated.ends_with('\n')) updated += '\n';
    updated += "\n" + block + "\n";
  }
  QV_RETURN_IF_ERROR(fs::WriteFile(path, updated, fs::kFileMode), "write native file");
  return Ok();
}

}  // namespace

std::string RenderRuntimeProfile(const task::context::NormalizedContext& ctx,
                                 const CompileOptions& opts) {
  // Trimming leaves exactly one empty line between the header and the profile, whatever blank
  // lines or Unicode spaces surround the source text.
  return fmt::format(
      "# QuorVantel Runtime Profile\n\nProvider: {}\nDispatch: {}\nAttempt: {}\n\n{}\n",
      opts.Provider, opts.DispatchID, opts.Attempt,
      text::TrimUnicodeSpace(ctx.WorkerProfileMarkdown));
}

std::string RenderTaskBrief(const task::context::NormalizedContext& ctx,
                            const CompileOptions& opts) {
  // A blank workitem text is no error: it trims to nothing and the document ends in three line
  // feeds.
  return fmt::format("# QuorVantel Task Brief\n\nDispatch: {}\n\n{}\n", opts.DispatchID,
                     text::TrimUnicodeSpace(ctx.WorkitemMarkdown));
}

qv::Result<Result> Compile(const task::context::NormalizedContext& ctx,
                           const CompileOptions& opts) {
  // Provider and the two context texts are not checked; empty ones are rendered as empty.
  if (opts.BootstrapDir.empty()) return Fail(Error::New("bootstrap dir is required"));
  if (opts.DispatchID.empty()) return Fail(Error::New("dispatch ID is required"));
  if (opts.Attempt <= 0) return Fail(Error::New("attempt must be positive"));
  QV_RETURN_IF_ERROR(fs::MakeDirs(opts.BootstrapDir, fs::kDirMode), "create bootstrap dir");

  Result out;
  out.RuntimeProfilePath = fs::Join(opts.BootstrapDir, "runtime-profile.md");
  out.TaskBriefPath = fs::Join(opts.BootstrapDir, "task-brief.md");
  QV_RETURN_IF_ERROR(
      fs::WriteFile(out.RuntimeProfilePath, RenderRuntimeProfile(ctx, opts), fs::kFileMode),
      "write runtime profile");
  QV_RETURN_IF_ERROR(fs::WriteFile(out.TaskBriefPath, RenderTaskBrief(ctx, opts), fs::kFileMode),
                     "write task brief");
  // Built once, so the native files get identical blocks.
  const std::string block = ManagedBlock(ctx, opts);
  for (const auto& path : opts.ProviderNativePaths) {
    QV_RETURN_IF_ERROR(WriteManagedBlock(path, block));
  }
  out.ProviderNativePaths = opts.ProviderNativePaths;
  return out;
}

}  // namespace qv::workflow::bootstrap
