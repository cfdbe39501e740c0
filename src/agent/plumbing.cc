/*
 * Helpers for running agent tools as child processes: they log output and keep the end of the
 * error stream, hide secrets in logged arguments, probe versions, add plugin flags, manage a
 * temporary MCP config and read output by line. Most stand alone. A path from WriteMcpConfigToTemp
 * should go back to CleanupMcpConfigTemp, which recognises the directory by its name prefix.
 * DetectCLIVersion passes a successful probe's output through ExtractVersionLine.
 */
#include "agent/plumbing.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/fs.h"
#include "base/line_reader.h"
#include "base/text.h"
#include "agent/env.h"

namespace qv::agent {

namespace fs = base::fs;
namespace text = base::text;

// A blank chunk logs nothing but still reports success, so the writer feeding it carries on.
base::Status LogWriter::Write(std::string_view chunk) {
  std::string_view trimmed = text::TrimSpace(chunk);
  if (!trimmed.empty()) logger_.Debug(prefix_ + std::string(trimmed));
  return base::Ok();
}

// Forwards the chunk before taking the lock, so a slow inner writer does not block Tail. If
// forwarding fails, the chunk is not added to the tail.
base::Status StderrTailWriter::Write(std::string_view chunk) {
  QV_RETURN_IF_ERROR(inner_.Write(chunk));
  std::lock_guard lk(mu_);
  // A chunk that fills the limit replaces the buffer outright. With a limit of 4, "abcdef" leaves
  // "cdef"; otherwise "abc" followed by "de" drops one byte and leaves "bcde".
  if (chunk.size() >= max_) {
    buf_.assign(chunk.substr(chunk.size() - max_));
  } else {
    buf_.append(chunk);
    if (buf_.size() > max_) buf_.erase(0, buf_.size() - max_);
  }
  return base::Ok();
}

std::string StderrTailWriter::Tail() const {
  std::lock_guard lk(mu_);
  // Trims only the returned copy; the buffer keeps its white space because later chunks are
  // appended to it.
  return std::string(text::TrimSpace(buf_));
}

namespace {

std::string SecretPlaceholder(size_t n) { return fmt::format("<redacted {} bytes>", n); }

// True when s holds digits '.' digits '.' digits somewhere.
bool HasVersionTriple(std::string_view s) {
  // Length of the run of digits starting at i, which is 0 at or past the end of the text.
  auto digits_at = [&](size_t i) {
    size_t j = i;
    while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
    return j - i;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    // In "v2.1.0" the scan succeeds at index 1: a is 1, the dots are at 2 and 4, and a digit
    // follows the second. "2.1" fails because no second dot comes after it.
    size_t a = digits_at(i);
    if (a == 0) continue;
    size_t p = i + a;
    if (p >= s.size() || s[p] != '.') continue;
    size_t b = digits_at(p + 1);
    if (b == 0) continue;
    size_t q = p + 1 + b;
    if (q >= s.size() || s[q] != '.') continue;
    if (digits_at(q + 1) > 0) return true;
  }
  return false;
}

}  // namespace

// Skips banners and warnings in front of the version. If no line holds a triple, the whole trimmed
// output is returned, which may span several lines or be empty.
std::string ExtractVersionLine(std::string_view output) {
  for (const auto& line : text::Split(output, "\n")) {
    std::string_view trimmed = text::TrimSpace(line);
    if (!trimmed.empty() && HasVersionTriple(trimmed)) return std::string(trimmed);
  }
  return std::string(text::TrimSpace(output));
}

std::vector<std::string> ArgsForLog(const std::vector<std::string>& args,
                                    const std::vector<std::string>& secrets) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& arg : args) {
    std::string logged = arg;
    for (const auto& secret : secrets) {
      // Backends trim the prompt or join it with other text ("/btw <prompt>", "<system>\n\n
      // <prompt>"), so any argument holding the trimmed secret is hidden whole.
      std::string_view needle = text::TrimSpace(secret);
      // An empty needle is found in every string and would hide every argument, so blank secrets
      // are skipped.
      if (needle.empty() || arg.find(needle) == std::string::npos) continue;
      // "--flag=<text>" keeps its flag.
      auto eq = arg.find('=');
      // The "=" must come before the secret, or the part that is kept could contain it. With the
      // secret "hello", "--prompt=hello" is logged as "--prompt=<redacted 5 bytes>".
      if (arg.starts_with("-") && eq != std::string::npos && eq < arg.find(needle)) {
        logged = arg.substr(0, eq + 1) + SecretPlaceholder(arg.size() - eq - 1);
      } else {
        logged = SecretPlaceholder(arg.size());
      }
      break;
    }
    out.push_back(std::move(logged));
  }
  return out;
}

base::Result<std::string> DetectCLIVersion(const Context& ctx, const std::string& executable) {
  auto [probe_ctx, cancel] = Context::WithTimeout(ctx, std::chrono::seconds(10));
  base::process::Command cmd;
  cmd.Argv = {executable, "--version"};
  cmd.Env = BuildEnv({});
  cmd.WaitDelay = std::chrono::seconds(2);
  auto out = base::process::Output(probe_ctx, std::move(cmd));
  // Has to be read before cancel(), which would itself put an error on the context and make any
  // failure look like a cancelled probe.
  std::optional<Error> ctx_err = probe_ctx.Err();
  cancel();
  if (!out)
    return base::Fail(Wrapf(out.error(), "detect version for {}: {}", executable, out.error()));
  if (!out->Status.Success()) {
    // A probe ended by its limit reports the limit, not the kill it caused.
    std::string cause = out->Status.Text();
    if (!out->Status.WaitError.empty()) cause = out->Status.WaitError;
    // Applies only when the process did not exit by itself; an ordinary non-zero exit keeps its
    // own status text even if the limit passed meanwhile.
    if (ctx_err && !out->Status.Exited()) cause = ctx_err->Message();
    return base::Fail(Errorf("detect version for {}: {}", executable, cause));
  }
  return ExtractVersionLine(out->Out);
}

void SignalProcessGroup(base::process::Process* proc, int sig) {
  if (proc == nullptr) return;
  (void)proc->SignalGroup(sig);
}

void ResetTimer(base::Timer& timer, base::Duration d) { timer.Reset(d); }

void StopTimer(base::Timer* timer) {
  if (timer != nullptr) timer->Stop();
}

std::vector<std::string> AppendPluginDirs(std::vector<std::string> args,
                                          const std::string& plugin_root) {
  if (plugin_root.empty()) return args;
  auto entries = fs::ReadDir(plugin_root);
  if (!entries) return args;
  std::vector<std::string> paths;
  for (const auto& e : *entries) {
    if (e.Type == fs::FileType::kDir) paths.push_back(plugin_root + "/" + e.Name);
  }
  // Sorted by path so that the command line does not depend on the order of the directory listing.
  std::sort(paths.begin(), paths.end());
  for (auto& p : paths) {
    args.push_back("--plugin-dir");
    args.push_back(std::move(p));
  }
  return args;
}

std::vector<std::string> AppendZeltoLocalPluginDirs(std::vector<std::string> args,
                                                    const std::string& config_dir) {
  if (config_dir.empty()) return args;
  std::string custom = fs::Join(config_dir, "plugins-custom");
  auto entries = fs::ReadDir(custom);
  if (!entries) return args;
  std::vector<std::string> seen;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--plugin-dir" && i + 1 < args.size()) {
      // Compared by the last path component after cleaning, so "/a/foo/" counts as "foo" wherever
      // it lies. Plugins already in the arguments therefore win over custom ones of the same name.
      seen.push_back(fs::Base(fs::Clean(args[i + 1])));
      ++i;
    }
  }
  for (const auto& e : *entries) {
    std::string path = fs::Join(custom, e.Name);
    auto dir = fs::Stat(path);
    if (!dir || !dir->IsDir()) continue;
    auto manifest = fs::Stat(fs::Join(path, ".zelto-plugin", "plugin.json"));
    // A directory without a regular manifest file is not treated as a plugin and is passed over
    // silently.
    if (!manifest || !manifest->IsRegular()) continue;
    if (std::find(seen.begin(), seen.end(), e.Name) != seen.end()) continue;
    args.push_back("--plugin-dir");
    args.push_back(path);
    seen.push_back(e.Name);
  }
  return args;
}

base::Result<std::string> WriteMcpConfigToTemp(std::string_view document) {
  auto dir = fs::MakeTempDir("quorvantel-mcp-");
  if (!dir) return base::Fail(Wrapf(dir.error(), "create mcp config temp dir: {}", dir.error()));
  std::string path = fs::Join(*dir, "mcp-config.json");
  if (auto st = fs::WriteFile(path, document, fs::kSecretMode); !st) {
    // Removes the new directory even when the file was never created, since the cleanup works from
    // the path alone.
    CleanupMcpConfigTemp(path);
    return base::Fail(Wrapf(st.error(), "write mcp config temp file: {}", st.error()));
  }
  return path;
}

void CleanupMcpConfigTemp(const std::string& path) {
  if (path.empty()) return;
  std::string dir = fs::Dir(path);
  // Only a parent directory with the prefix used by WriteMcpConfigToTemp is removed whole; for any
  // other path just the file goes, leaving its neighbours. The two prefixes must stay the same.
  if (fs::Base(dir).starts_with("quorvantel-mcp-")) {
    (void)fs::RemoveAll(dir);
  } else {
    (void)fs::Remove(path);
  }
}

base::Status ReadOutputLines(const std::shared_ptr<base::Pipe>& out, size_t max_line,
                             const std::function<void(std::string_view line)>& on_line) {
  base::LineReader reader(out, max_line);
  for (;;) {
    // The background context sets no deadline, so the loop lasts until the pipe ends or fails. An
    // error is returned, an empty optional is the normal end, and anything else is a line for the
    // callback.
    auto line = reader.NextView(Context::Background());
    if (!line) return base::Fail(line.error());
    if (!*line) return {};
    on_line(**line);
  }
}

}  // namespace qv::agent
