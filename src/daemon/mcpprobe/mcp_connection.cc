#include "daemon/mcpprobe/mcp_connection.h"

#include <signal.h>

#include <array>
#include <exception>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/http.h"
#include "base/json.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "daemon/serversession/redact.h"
#include "daemon/websocket/frames_out.h"
#include "agent/env.h"
#include "task/mcp/loader.h"

namespace qv::daemon::mcpprobe {

namespace http = base::http;
namespace json = base::json;
namespace process = base::process;
namespace text = base::text;

namespace {

// A line of the server's standard output longer than this ends the probe.
constexpr size_t kMaxStdioLine = size_t{64} << 10;
// Texts taken from the server's output are cut to this many bytes.
constexpr size_t kMaxEchoedBytes = 200;
// Only the start of the server's standard error can be reported; the rest is read and dropped.
constexpr size_t kMaxKeptStderr = size_t{64} << 10;

std::string Echoed(std::string_view s) {
  return std::string(text::TrimSpace(s).substr(0, kMaxEchoedBytes));
}

// What one line of the server's output says about the initialize request.
enum class ReplyKind { kOther, kSuccess, kError };

// Only a JSON-RPC reply to our own request counts: a line that merely mentions "result" (a log
// line, an error whose message contains the word, a reply to another id) proves nothing. An error
// reply without an id is the server refusing a request it could not read, which is ours.
ReplyKind ClassifyReply(std::string_view line) {
  auto parsed = json::ParseStrict(line);
  if (!parsed || !parsed->is_object()) return ReplyKind::kOther;
  const json::Value& v = *parsed;
  auto jsonrpc = v.find("jsonrpc");
  if (jsonrpc == v.end() || !jsonrpc->is_string() || jsonrpc->get<std::string>() != "2.0") {
    return ReplyKind::kOther;
  }
  auto id = v.find("id");
  const bool ours = id != v.end() && id->is_string() && id->get<std::string>() == kMCPInitializeID;
  const bool has_error = v.contains("error");
  if (ours && v.contains("result") && !has_error) return ReplyKind::kSuccess;
  if (has_error && (ours || id == v.end() || id->is_null())) return ReplyKind::kError;
  return ReplyKind::kOther;
}

// The daemon's environment as an agent run gets it (its secret settings removed), with the cloud
// MCP proxy's credentials added where they apply.
std::vector<std::string> StdioProbeEnv(const std::string& command,
                                       const std::vector<std::string>& args) {
  const auto base_env = ParseEnvEntries(agent::MergeEnvWithoutSecrets(agent::ProcessEnviron(), {}));
  const auto projected = task::mcp::ProjectDaemonCommandEnv(command, args, base_env);
  std::vector<std::string> entries;
  entries.reserve(projected.size());
  for (const auto& [name, value] : projected) entries.push_back(name + "=" + value);
  return entries;
}

// The started server process with the copier of its standard error. Whatever way the probe
// leaves, the destructor kills the whole process group and reaps the process, so neither the
// server nor anything it started outlives the probe.
class StdioProbe {
 public:
  StdioProbe(const Context& ctx, std::unique_ptr<process::Process> proc) : proc_(std::move(proc)) {
    copier_ = std::jthread([this, ctx] { CopyStderr(ctx); });
  }
  ~StdioProbe() {
    (void)proc_->SignalGroup(SIGKILL);
    proc_->Stdin()->Close();
    proc_->Stdout()->Close();
    proc_->Stderr()->Close();
    if (copier_.joinable()) copier_.join();
    proc_.reset();  // reaps the process
  }
  StdioProbe(const StdioProbe&) = delete;
  StdioProbe& operator=(const StdioProbe&) = delete;

  process::Process& Proc() { return *proc_; }

  // Waits for the end of standard error: the server has exited (or the probe's context ended,
  // which kills it), its group is gone, and what it wrote is drained.
  std::string FinishStderr() {
    proc_->Wait();
    (void)proc_->SignalGroup(SIGKILL);
    // A process that escaped the group may still hold the pipe open; what is written is enough.
    proc_->Stderr()->StopWaiting();
    if (copier_.joinable()) copier_.join();
    std::lock_guard lock(mu_);
    return stderr_;
  }

 private:
  void CopyStderr(const Context& ctx) {
    try {
      std::array<char, 4096> buf;
      for (;;) {
        auto n = proc_->Stderr()->Read(ctx, buf);
        if (!n || *n == 0) return;
        std::lock_guard lock(mu_);
        const size_t room = kMaxKeptStderr - stderr_.size();
        stderr_.append(buf.data(), std::min(room, *n));
      }
    } catch (const std::exception&) {
      // Memory exhaustion while appending: what was kept is all there is.
    }
  }

  std::unique_ptr<process::Process> proc_;
  std::mutex mu_;  // guards stderr_: the copier may still append while the probe reads it
  std::string stderr_;
  std::jthread copier_;
};

}  // namespace

std::map<std::string, std::string> ParseEnvEntries(const std::vector<std::string>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& entry : entries) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

std::string RunHTTPMCPConnectionTest(const Context& ctx, std::string_view transport,
                                     std::string_view url, Duration client_limit) {
  auto parsed = http::ParseURL(text::TrimSpace(url));
  if (!parsed || parsed->Host.empty() || (parsed->Scheme != "http" && parsed->Scheme != "https")) {
    return std::string(kMCPURLNotHTTP);
  }
  http::Request req;
  req.Url = parsed->String();
  if (text::ToLower(text::TrimSpace(transport)) == "sse") {
    req.Method = "GET";
    req.Headers = {{"Accept", "text/event-stream"}};
  } else {
    req.Method = "POST";
    req.Headers = {{"Content-Type", "application/json"},
                   {"Accept", "application/json, text/event-stream"}};
    req.Body = http::BytesBody{std::string(kMCPInitializeRequest)};
  }
  req.Timeout = client_limit;
  req.FollowRedirects = false;
  // An event stream never ends by itself; the status is all the probe needs.
  req.HeadersOnly = true;

  auto resp = http::Do(ctx, req);
  if (!resp) {
    if (ctx.Done()) return std::string(kMCPTimedOut);
    return resp.error().Message();
  }
  if (resp->Status >= 200 && resp->Status <= 299) return "";
  return fmt::format("HTTP {} {} {}", resp->Status, resp->Status, http::StatusText(resp->Status));
}

std::string RunStdioMCPConnectionTest(const Context& ctx, const std::string& command,
                                      const std::vector<std::string>& args) {
  if (text::TrimSpace(command).empty()) return std::string(kMCPCommandEmpty);

  process::Command cmd;
  cmd.Argv.push_back(command);
  cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  cmd.Env = StdioProbeEnv(command, args);
  cmd.NewProcessGroup = true;  // the end of ctx kills the whole group
  cmd.StdIn = process::Stdio::MakePipe();
  cmd.StdOut = process::Stdio::MakePipe();
  cmd.StdErr = process::Stdio::MakePipe();
  cmd.Ctx = ctx;
  auto started = process::Start(std::move(cmd));
  if (!started) {
    if (ctx.Done()) return std::string(kMCPTimedOut);
    return started.error().Message();
  }
  StdioProbe probe(ctx, std::move(*started));

  if (auto st = probe.Proc().Stdin()->Write(ctx, std::string(kMCPInitializeRequest) + "\n"); !st) {
    if (ctx.Done()) return std::string(kMCPTimedOut);
    return st.error().Message();
  }
  probe.Proc().Stdin()->Close();

  base::LineReader reader(probe.Proc().Stdout(), kMaxStdioLine);
  std::string last_line;
  std::optional<Error> read_error;
  for (;;) {
    auto line = reader.Next(ctx);
    if (!line) {
      read_error = line.error();
      break;
    }
    if (!*line) break;
    switch (ClassifyReply(**line)) {
      case ReplyKind::kSuccess: return "";
      case ReplyKind::kError: return Echoed(**line);
      case ReplyKind::kOther:
        if (!text::TrimSpace(**line).empty()) last_line = std::move(**line);
        break;
    }
  }

  if (ctx.Done()) return std::string(kMCPTimedOut);
  if (read_error) return read_error->Message();
  const std::string err_text = probe.FinishStderr();
  if (ctx.Done()) return std::string(kMCPTimedOut);
  if (!text::TrimSpace(err_text).empty()) return Echoed(err_text);
  if (!text::TrimSpace(last_line).empty()) return Echoed(last_line);
  return std::string(kMCPNoInitializeResponse);
}

std::string RunMCPConnectionTest(const Context& ctx, std::string_view transport,
                                 const std::string& command, const std::vector<std::string>& args,
                                 std::string_view url, Duration client_limit) {
  const std::string_view trimmed = text::TrimSpace(transport);
  const std::string t = text::ToLower(trimmed);
  if (t == "sse" || t == "http") return RunHTTPMCPConnectionTest(ctx, transport, url, client_limit);
  if (t == "stdio" || t.empty()) return RunStdioMCPConnectionTest(ctx, command, args);
  return std::string(kMCPTransportUnsupported) + std::string(trimmed);
}

void HandleMCPConnectionTest(const Context& ctx, conversation::FrameSender& sender,
                             const websocket::MCPConnectionTestFrame& frame,
                             const McpProbeOptions& opts) {
  Clock& clock = opts.Clock ? *opts.Clock : RealClock();
  const TimePoint started = clock.Now();
  auto [probe_ctx, release] = Context::WithTimeout(ctx, opts.Limit, clock);
  std::string message;
  try {
    message = RunMCPConnectionTest(probe_ctx, frame.Transport, frame.Command, frame.Args, frame.URL,
                                   opts.Limit);
  } catch (const std::exception& e) {
    message = fmt::format("unexpected failure: {}", e.what());
  }
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - started);
  release();
  const bool success = message.empty();
  if (success) message = kMCPConnected;
  try {
    (void)sender.SendJSON(websocket::MCPConnectionTestResultFrame(
        frame.TestID, success, serversession::RedactSecretAndURLs(message), took.count()));
  } catch (const std::exception&) {
    // The answer is lost like any failed write.
  }
}

}  // namespace qv::daemon::mcpprobe
