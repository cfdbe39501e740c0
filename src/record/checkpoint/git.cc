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
  std::string combined;  // both streams in write order, unless split
  std::string out;       // split only
  std::string err;       // split only
  // Empty on success; the start error or the exit status otherwise.
  std::string failure;
};

// With `split`, standard output and standard error are kept apart; otherwise only together (a
// patch can be large: it is held once).
GitRun run(const Context& ctx, const std::vector<std::string>& argv, bool split) {
  GitRun r;
  std::mutex mu;
  process::Command cmd;
  cmd.argv.emplace_back("git");
  cmd.argv.insert(cmd.argv.end(), argv.begin(), argv.end());
  cmd.env = agent::buildEnv({});
  cmd.new_process_group = true;
  cmd.wait_delay = std::chrono::seconds(5);
  cmd.ctx = ctx;
  // Each stream has its own copying thread: one lock keeps the combined buffer in write order.
  cmd.std_out = process::Stdio::Writer([&](std::string_view chunk) {
    std::lock_guard lk(mu);
    (split ? r.out : r.combined).append(chunk);
  });
  cmd.std_err = process::Stdio::Writer([&](std::string_view chunk) {
    std::lock_guard lk(mu);
    (split ? r.err : r.combined).append(chunk);
  });
  auto started = process::Start(std::move(cmd));
  if (!started) {
    r.failure = started.error().Message();
    return r;
  }
  const process::ExitStatus status = (*started)->Wait();
  started->reset();  // joins the copying threads before r is read
  if (!status.Success()) {
    r.failure = status.Text();
    if (ctx.Done()) {
      if (auto e = ctx.Err()) r.failure += " (" + e->Message() + ")";
    }
  }
  return r;
}

std::vector<std::string> withDir(std::string_view dir, const std::vector<std::string>& args) {
  std::vector<std::string> argv{"-C", std::string(dir)};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string detailOr(std::string_view detail, const std::string& failure) {
  std::string d(text::TrimSpace(detail));
  return d.empty() ? failure : d;
}

}  // namespace

Result<std::string> gitBytes(const Context& ctx, std::string_view dir,
                             const std::vector<std::string>& args) {
  GitRun r = run(ctx, withDir(dir, args), /*split=*/false);
  if (!r.failure.empty()) {
    return Fail(Errorf("git {}: {}", text::Join(args, " "), detailOr(r.combined, r.failure)));
  }
  return std::move(r.combined);
}

Result<std::string> gitOutput(const Context& ctx, std::string_view dir,
                              const std::vector<std::string>& args) {
  QV_ASSIGN_OR_RETURN(std::string out, gitBytes(ctx, dir, args));
  return std::string(text::TrimSpace(out));
}

Result<std::string> gitStdout(const Context& ctx, std::string_view dir,
                              const std::vector<std::string>& args) {
  GitRun r = run(ctx, withDir(dir, args), /*split=*/true);
  if (!r.failure.empty()) {
    std::string detail(text::TrimSpace(r.err));
    if (detail.empty()) detail = detailOr(r.out, r.failure);
    return Fail(Errorf("git {}: {}", text::Join(args, " "), detail));
  }
  return std::string(text::TrimSpace(r.out));
}

Result<std::string> gitCombinedRaw(const Context& ctx, const std::vector<std::string>& argv) {
  GitRun r = run(ctx, argv, /*split=*/false);
  if (!r.failure.empty()) return Fail(Error::New(detailOr(r.combined, r.failure)));
  return std::move(r.combined);
}

}  // namespace qv::record::checkpoint
