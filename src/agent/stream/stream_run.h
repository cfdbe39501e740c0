// The run of a tool that speaks the JSON-lines stream protocol (claude, codebuddy): start the
// process, write the prompt line, read and act on the output lines, answer control requests, and
// end with exactly one Result.
//
// Thread-safety: ExecuteStream may be called concurrently; each run owns its state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/pipe.h"
#include "agent/backend.h"
#include "agent/run_group.h"
#include "agent/run_tuning.h"
#include "agent/stream/stream_json.h"

namespace qv::agent::stream {

// How one stream tool differs from another.
struct StreamToolTraits {
  StreamFlavor Flavor;
  std::string DefaultCommand;
  // The tool leads a process group of its own; the group is killed on cancellation and after
  // every run.
  bool OwnProcessGroup = false;
  // The input is closed right after the prompt (unless the run keeps it open for control
  // requests); otherwise it stays open until the result line.
  bool CloseInputAfterPrompt = false;
  // The final failure text of (status, text, exit error, stderr tail).
  std::function<std::string(const std::string& status, const std::string& text,
                            const std::optional<std::string>& exit_err, const std::string& tail)>
      FinalizeError;
  // Writes the prompt line to the tool's input in one write.
  std::function<base::Status(base::Pipe& input, const std::string& prompt)> WriteInput;
  // Checks the final argument and environment lists before the start.
  std::function<base::Status(const std::vector<std::string>& args,
                             const std::vector<std::string>& env)>
      Preflight;
};

// The session totals that the runs of one backend saw on their result lines, by session id. The
// tool's "modelUsage" counts a session's every run so far; a run that resumes a session known
// here counts only what it added to that total. Holds the latest kMaxSessions sessions; older
// ones are forgotten (a run resuming one counts its own "usage" line instead).
// Thread-safe.
class SessionUsageTotals {
 public:
  static constexpr size_t kMaxSessions = 256;

  // The total last recorded for the session; nullopt when none is held.
  std::optional<std::map<std::string, TokenUsage>> Get(const std::string& session_id) const;
  // Records the session's total; an empty id or total records nothing.
  void Put(const std::string& session_id, std::map<std::string, TokenUsage> total);

 private:
  struct Entry {
    uint64_t Seq = 0;  // when it was last recorded, to forget the oldest
    std::map<std::string, TokenUsage> Total;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> sessions_;
  uint64_t seq_ = 0;
};

// Builds the tool's argument list (without the executable and the MCP file arguments).
using StreamArgsBuilder = std::function<std::vector<std::string>(const ExecOptions&)>;

// Runs one prompt through a stream tool (the body of Execute of the claude and codebuddy
// backends). Errors before the start leave nothing running or on disk. `totals` is the
// backend's: read when the run resumes a session, written with the session's total at its end;
// it must outlive the run (as `runs` does).
base::Result<Session> ExecuteStream(const StreamToolTraits& traits, const RunTuning& tuning,
                                    const Config& cfg, RunGroup& runs, SessionUsageTotals& totals,
                                    const Context& ctx, const std::string& prompt,
                                    const ExecOptions& opts, const StreamArgsBuilder& build_args);

}  // namespace qv::agent::stream
