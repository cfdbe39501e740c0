#include "record/checkpoint/git.h"

#include <chrono>
#include <mutex>

#include "base/process.h"
#include "base/text.h"
#include "agent/env.h"

namespace qv::record::checkpoint {

namespace {

namespace process = base::process;
namespace text = base::text;

struct GitRun {
  std::string Combined;  // both streams in write order, unless split
  std::string Out;       // split only
  std::string Err;       // split only
  // Empty on success; the start error or the exit status otherwise.
  std::string Failure;
};

// With `split`, standard output and standard error are kept apart; otherwise only together (a
// patch can be large: it is held once).
GitRun Run(const Context& ctx, const std::vector<std::string>& argv, bool split) {
  GitRun r;
  std::mutex mu;
  process::Command cmd;
  cmd.Argv.emplace_back("git");
  cmd.Argv.insert(cmd.Argv.end(), argv.begin(), argv.end());
  cmd.Env = agent::BuildEnv({});
  cmd.NewProcessGroup = true;
  cmd.WaitDelay = std::chrono::seconds(5);
  cmd.Ctx = ctx;
  // Each stream has its own copying thread: one lock keeps the combined buffer in write order.
  cmd.StdOut = process::Stdio::Writer([&](std::string_view chunk) {
    std::lock_guard lk(mu);
    (split ? r.Out : r.Combined).append(chunk);
  });
  cmd.StdErr = process::Stdio::Writer([&](std::string_view chunk) {
    std::lock_guard lk(mu);
    (split ? r.Err : r.Combined).append(chunk);
  });
  auto started = process::Start(std::move(cmd));
  if (!started) {
    r.Failure = started.error().Message();
    return r;
  }
  const process::ExitStatus status = (*started)->Wait();
  started->reset();  // joins the copying threads before r is read
  if (!status.Success()) {
    r.Failure = status.Text();
    if (ctx.Done()) {
      if (auto e = ctx.Err()) r.Failure += " (" + e->Message() + ")";
    }
  }
  return r;
}

std::vector<std::string> WithDir(std::string_view dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-C", std::string(dir)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string DetailOr(std::string_view detail, const std::string& failure) {
  std::string d(text::TrimSpace(detail));
  return d.empty() ? failure : d;
}

}  // namespace

Result<std::string> GitBytes(const Context& ctx, std::string_view dir,
                             const std::vector<std::string>& args) {
  GitRun r = Run(ctx, WithDir(dir, args), /*split=*/false);
  if (!r.Failure.empty()) {
    return Fail(Errorf("git {}: {}", text::Join(args, " "), DetailOr(r.Combined, r.Failure)));
  }
  return std::move(r.Combined);
}

Result<std::string> GitOutput(const Context& ctx, std::string_view dir,
                              const std::vector<std::string>& args) {
  QV_ASSIGN_OR_RETURN(std::string out, GitBytes(ctx, dir, args));
  return std::string(text::TrimSpace(out));
}

Result<std::string> GitStdout(const Context& ctx, std::string_view dir,
                              const std::vector<std::string>& args) {
  GitRun r = Run(ctx, WithDir(dir, args), /*split=*/true);
  if (!r.Failure.empty()) {
    std::string detail(text::TrimSpace(r.Err));
    if (detail.empty()) detail = DetailOr(r.Out, r.Failure);
    return Fail(Errorf("git {}: {}", text::Join(args, " "), detail));
  }
  return std::string(text::TrimSpace(r.Out));
}

Result<std::string> GitCombinedRaw(const Context& ctx, const std::vector<std::string>& argv) {
  GitRun r = Run(ctx, argv, /*split=*/false);
  if (!r.Failure.empty()) return Fail(Error::New(DetailOr(r.Combined, r.Failure)));
  return std::move(r.Combined);
}

}  // namespace qv::record::checkpoint
