/*
 * Collects the settings for installing the daemon as a service from the environment of the running
 * process, checks that the essentials are there, and lists the variables the service is to
 * receive. ConfigFromEnv fills the record without reporting gaps, Validate reports them, and
 * EnvMap turns the record back into variables. ServicePath extends the search path so that the
 * service can find the provider's command-line tool. The record itself is the only state passed
 * between these steps.
 */
#include "host/service/install_config.h"

#include <unistd.h>

#include <cstdlib>

#include "base/fs.h"
#include "base/process.h"
#include "base/text.h"

namespace qv::host::service {

namespace fs = qv::base::fs;
namespace text = qv::base::text;

namespace {

std::string Env(const char* name) {
  // getenv returns null for an unset variable, and building a string from null is undefined. Unset
  // and empty look the same to callers from here on.
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

std::string EnvOr(const char* name, std::string_view fallback) {
  std::string v = Env(name);
  // A variable set to the empty string also gets the fallback; one holding blanks does not.
  return v.empty() ? std::string(fallback) : v;
}

std::string ExecutablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink adds no terminator and cuts a long target short without an error. A result that fills
  // all 4096 bytes may therefore be cut, and is treated as unknown rather than returned as a wrong
  // path.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return "";
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string ToolPath(std::string_view provider, std::string_view home) {
  // The normalised name serves only this choice, so " Codex " selects codex while the configured
  // provider text stays untouched.
  const std::string p = text::ToLower(text::TrimSpace(provider));
  if (p == "claude") return Env("QUORVANTEL_CLAUDE_PATH");
  if (p == "codex") return Env("QUORVANTEL_CODEX_PATH");
  if (p == "zelto") {
    std::string cli = Env("QUORVANTEL_ZELTO_CLI");
    // Without a home directory no default can be formed, and the empty result makes ServicePath
    // leave PATH alone.
    if (cli.empty() && !home.empty()) {
      cli = fs::Join(home, ".quorvantel", "zelto-cli", "node_modules", ".bin", "zeltocli");
    }
    return cli;
  }
  return "";
}

}  // namespace

Status InstallConfig::Validate() const {
  // The checks stop at the first gap, so a user with several gaps sees them one at a time.
  if (BinaryPath.empty()) {
    return Fail(Error::New(
        "cannot determine daemon binary path; ensure the daemon binary is properly installed"));
  }
  if (ExecutorToken.empty()) {
    return Fail(
        Error::New("QUORVANTEL_EXECUTOR_TOKEN is not set; configure the executor token "
                   "before installing the service"));
  }
  if (ExecutorID.empty()) {
    return Fail(
        Error::New("QUORVANTEL_EXECUTOR_ID is not set; configure the executor ID before "
                   "installing the service"));
  }
  return Ok();
}

std::map<std::string, std::string> InstallConfig::EnvMap() const {
  std::map<std::string, std::string> env = {
      {"QUORVANTEL_WORKSPACE_ROOT", WorkspaceRoot},
      {"QUORVANTEL_EXECUTOR_TOKEN", ExecutorToken},
      {"QUORVANTEL_EXECUTOR_ID", ExecutorID},
      {"QUORVANTEL_RUNTIME_ID", RuntimeID},
      {"QUORVANTEL_PROVIDER", Provider},
      {"QUORVANTEL_MEMORY_MODE", MemoryMode},
      {"QUORVANTEL_MAX_CONCURRENT_DISPATCHES", MaxConcurrent},
      {"QUORVANTEL_LOCAL_API_ADDR", LocalAPIAddr},
  };
  // Pointers avoid copying the strings; they refer to members of this object and are used only
  // within this call.
  const std::pair<const char*, const std::string*> optional[] = {
      {"QUORVANTEL_MODEL", &Model},
      {"QUORVANTEL_REASONING_EFFORT", &ReasoningEffort},
      {"QUORVANTEL_CONTEXT_WINDOW", &ContextWindow},
      {"QUORVANTEL_CLAUDE_SETTINGS", &ClaudeSettings},
      {"PATH", &Path},
      {"QUORVANTEL_SERVER_WS_URL", &ServerWSURL},
      {"QUORVANTEL_SERVER_URL", &ServerURL},
      {"QUORVANTEL_DAEMON_ID", &DaemonID},
  };
  for (const auto& [name, value] : optional) {
    // An empty setting is left out, so the service sees the variable as unset instead of set to
    // nothing.
    if (!value->empty()) env.emplace(name, *value);
  }
  return env;
}

InstallConfig ConfigFromEnv() {
  std::string home;
  if (auto h = fs::HomeDir()) home = *h;
  InstallConfig c;
  c.BinaryPath = ExecutablePath();
  c.WorkspaceRoot = EnvOr("QUORVANTEL_WORKSPACE_ROOT", home + "/quorvantel_workspaces");
  c.ServerWSURL = Env("QUORVANTEL_SERVER_WS_URL");
  c.ServerURL = Env("QUORVANTEL_SERVER_URL");
  c.ExecutorToken = Env("QUORVANTEL_EXECUTOR_TOKEN");
  c.ExecutorID = Env("QUORVANTEL_EXECUTOR_ID");
  c.DaemonID = Env("QUORVANTEL_DAEMON_ID");
  c.RuntimeID = EnvOr("QUORVANTEL_RUNTIME_ID", "rt_claude_default");
  c.Provider = EnvOr("QUORVANTEL_PROVIDER", "claude");
  c.Model = Env("QUORVANTEL_MODEL");
  c.ReasoningEffort = Env("QUORVANTEL_REASONING_EFFORT");
  c.ContextWindow = Env("QUORVANTEL_CONTEXT_WINDOW");
  c.MemoryMode = EnvOr("QUORVANTEL_MEMORY_MODE", "platform");
  c.MaxConcurrent = EnvOr("QUORVANTEL_MAX_CONCURRENT_DISPATCHES", "10");
  c.ClaudeSettings = Env("QUORVANTEL_CLAUDE_SETTINGS");
  c.LocalAPIAddr = EnvOr("QUORVANTEL_LOCAL_API_ADDR", "127.0.0.1:34989");
  // This reads c.Provider, so it must come after the provider's default has been applied.
  c.Path = ServicePath(c.Provider, home);
  c.LogDir = home.empty() ? "" : home + "/.quorvantel/logs";
  return c;
}

std::string ServicePath(std::string_view provider, std::string_view home) {
  const std::string path = Env("PATH");
  if (provider.empty()) provider = "claude";
  std::string tool = ToolPath(provider, home);
  if (tool.empty()) return path;
  // A bare name such as codex is resolved to a full path here, which gives the directory taken
  // below something to work on. If the lookup fails, a file that merely exists is still accepted,
  // even without execute permission.
  if (auto resolved = qv::base::process::LookPath(tool)) {
    tool = *resolved;
  } else if (!fs::Stat(tool)) {
    return path;
  }
  const std::string dir = fs::Dir(tool);
  for (const auto& entry : text::Split(path, ":")) {
    // Whole entries are compared as text, so a directory that is only the beginning of a longer
    // entry does not count as present.
    if (entry == dir) return path;
  }
  // With an empty PATH the directory stands alone; a trailing colon would add an empty entry,
  // which means the current directory.
  return path.empty() ? dir : dir + ":" + path;
}

}  // namespace qv::host::service
