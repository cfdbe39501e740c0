// Small pieces every agent backend uses around its child process: the writers that log and keep
// the tool's standard error, the version probe, process-group signals, watchdog timers, plugin
// directory arguments and the temporary MCP configuration file.
//
// None of them keeps state between runs; all may be called from any thread.
#pragma once

#include <csignal>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/pipe.h"
#include "base/process.h"
#include "base/timer.h"

namespace qv::agent {

// Anything that takes chunks of a tool's output.
class ChunkWriter {
 public:
  virtual ~ChunkWriter() = default;
  // Takes the whole chunk or fails (nothing taken).
  virtual base::Status Write(std::string_view chunk) = 0;
};

// Logs each chunk of a tool's standard error at DEBUG as one message: the prefix followed by the
// chunk trimmed of white space (blank chunks are not logged). Never fails.
class LogWriter : public ChunkWriter {
 public:
  LogWriter(base::log::Logger logger, std::string prefix)
      : logger_(std::move(logger)), prefix_(std::move(prefix)) {}
  base::Status Write(std::string_view chunk) override;

 private:
  base::log::Logger logger_;
  std::string prefix_;
};

// Forwards to an inner writer and keeps the last `max` bytes written. Write is called by the
// standard-error copier while Tail may be read by the run's reading task.
class StderrTailWriter : public ChunkWriter {
 public:
  static constexpr size_t kDefaultMax = 2048;
  StderrTailWriter(ChunkWriter& inner, size_t max = kDefaultMax) : inner_(inner), max_(max) {}
  // When the inner writer fails, returns its error and keeps nothing.
  base::Status Write(std::string_view chunk) override;
  // The kept bytes trimmed of white space (a cut may fall inside a multi-byte character).
  std::string Tail() const;

 private:
  ChunkWriter& inner_;
  const size_t max_;
  mutable std::mutex mu_;
  std::string buf_;
};

// The argument list as logged. The prompt and the system prompt can hold a dispatch's bearer
// token, so every argument containing one of `secrets` (trimmed; empty ones are ignored) becomes
// "<redacted N bytes>" naming its length; a "-flag=<text>" argument keeps "-flag=" before the
// placeholder. Every backend logs its command through StartProcessRun, which applies this.
std::vector<std::string> ArgsForLog(const std::vector<std::string>& args,
                                    const std::vector<std::string>& secrets);

// The version line of `executable --version` (10 s limit). Errors: "detect version for
// <executable>: <cause>" (for a failed exit, the exit status or the limit's error).
base::Result<std::string> DetectCLIVersion(const Context& ctx, const std::string& executable);

// The first non-blank line (trimmed) containing a match of v?\d+\.\d+\.\d+, else the whole text
// trimmed.
std::string ExtractVersionLine(std::string_view text);

// Hands each line of a tool's output, without its ending, to on_line until the output ends, and
// returns the error that ended it early instead, if any (an over-long line, a read error). The
// read waits on no context: the caller ends it by closing the pipe (its run's watcher does).
base::Status ReadOutputLines(const std::shared_ptr<base::Pipe>& out, size_t max_line,
                             const std::function<void(std::string_view line)>& on_line);

// Sends sig to the process's group (its pid), falling back to the process alone. A null process
// does nothing; failures are ignored.
void SignalProcessGroup(base::process::Process* proc, int sig);

// Re-arms a watchdog for d; an expiry from before the call is never seen afterwards.
void ResetTimer(base::Timer& timer, base::Duration d);
// Disarms a watchdog (null does nothing); a pending expiry notice is discarded.
void StopTimer(base::Timer* timer);

// Appends "--plugin-dir <root>/<name>" for each directory directly under `plugin_root` (symbolic
// links do not count), in byte order of the paths. An empty or unlistable root adds nothing.
std::vector<std::string> AppendPluginDirs(std::vector<std::string> args,
                                          const std::string& plugin_root);

// Appends "--plugin-dir <configDir>/plugins-custom/<name>" for each plugin there (a directory
// holding ".zelto-plugin/plugin.json") whose name is not already among the given plugin dirs.
std::vector<std::string> AppendZeltoLocalPluginDirs(std::vector<std::string> args,
                                                    const std::string& config_dir);

// Writes an MCP configuration document byte for byte to "mcp-config.json" (mode 0600) in a new
// private directory "quorvantel-mcp-*" under the system temporary directory; returns the file's
// path. Errors: "create mcp config temp dir: <cause>", "write mcp config temp file: <cause>"
// (nothing is left behind).
base::Result<std::string> WriteMcpConfigToTemp(std::string_view document);

// Removes what WriteMcpConfigToTemp made: the whole "quorvantel-mcp-*" directory, or only the
// file when it lies elsewhere. Empty paths and errors are ignored.
void CleanupMcpConfigTemp(const std::string& path);

}  // namespace qv::agent
