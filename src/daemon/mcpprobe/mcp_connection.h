// The MCP connection test: whether an MCP server that a user is configuring on the server can be
// reached from this machine.
//
// The server names either a URL (transport "sse" or "http") or a local command with arguments
// (transport "stdio", or none). The probe only checks that the server answers its first request;
// it keeps no session. Its outcome is one "MCP_CONNECTION_TEST_RESULT" frame with a short fixed
// Chinese text for people ("连接成功" on success) and the time the probe took.
//
// The texts the probes return are the messages of unsuccessful answers; an empty text is success:
//   "MCP 连接方式不支持: <transport>"  unknown transport (trimmed, in its own case)
//   "MCP 地址仅支持 HTTP/HTTPS"         a URL that is not absolute http(s) with a host
//   "连接超时"                          the probe's limit (or the connection) ended it
//   "MCP 本地命令为空"                  stdio with a blank command
//   "MCP 进程未返回初始化响应"          the process ended without a usable line
//   "HTTP <code> <code> <reason>"      an HTTP answer outside 200..299 ("HTTP 404 404 Not Found")
//   the text of an error               request, transport, pipe, start, write or read failure
//
// A stdio probe runs the command in a process group of its own with the daemon's environment less
// its secret settings; the whole group is killed and reaped on every way out, so nothing the
// probed server started outlives the probe. The HTTP probe follows no redirect: a redirect is
// itself the answer.
//
// Thread-safety: every function may run on any thread, several at once; nothing is shared.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "daemon/conversation/conversation_turns.h"
#include "daemon/websocket/frames_in.h"

namespace qv::daemon::mcpprobe {

// The request both probes send: a fixed compact JSON-RPC "initialize" of 181 bytes.
inline constexpr std::string_view kMCPInitializeRequest =
    R"({"jsonrpc":"2.0","id":"quorvantel-connect-test","method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"QuorVantel","version":"1.0"}}})";
inline constexpr std::string_view kMCPInitializeID = "quorvantel-connect-test";

inline constexpr std::string_view kMCPConnected = "连接成功";
inline constexpr std::string_view kMCPTransportUnsupported = "MCP 连接方式不支持: ";
inline constexpr std::string_view kMCPURLNotHTTP = "MCP 地址仅支持 HTTP/HTTPS";
inline constexpr std::string_view kMCPTimedOut = "连接超时";
inline constexpr std::string_view kMCPCommandEmpty = "MCP 本地命令为空";
inline constexpr std::string_view kMCPNoInitializeResponse = "MCP 进程未返回初始化响应";

// The limit of one probe, from the arrival of its frame.
inline constexpr Duration kMCPProbeLimit = std::chrono::seconds(30);

// What bounds a probe; tests shorten the limit or run it on a FakeClock.
struct McpProbeOptions {
  Duration Limit = kMCPProbeLimit;
  // The probe context's timer and the measured duration; null means the real clock.
  qv::base::Clock* Clock = nullptr;
};

// Runs the test a "MCP_CONNECTION_TEST" frame asks for and writes its one answer through
// `sender`:
//   {"type":"MCP_CONNECTION_TEST_RESULT","testId":..,"success":..,"message":..,"durationMs":..}
// `ctx` is the connection's context: its end ends the probe early ("连接超时"). The frame's
// "testId", "transport", "command", "args" and "url" are used. The message passes the daemon's
// redaction. A failed write is dropped: the answer is neither logged, stored nor sent again.
//
// Blocks for the probe (at most opts.Limit plus the write), so the frame handler calls it on a
// task of its own; `sender` (the result sender) must outlive the call. Never throws.
void HandleMCPConnectionTest(const Context& ctx, conversation::FrameSender& sender,
                             const websocket::MCPConnectionTestFrame& frame,
                             const McpProbeOptions& opts = {});

// Picks the probe by the transport, trimmed and lower-cased: "sse" and "http" the HTTP probe,
// "stdio" and "" the stdio probe. The message, empty on success. `client_limit` bounds the HTTP
// probe's request on its own.
std::string RunMCPConnectionTest(const Context& ctx, std::string_view transport,
                                 const std::string& command, const std::vector<std::string>& args,
                                 std::string_view url, Duration client_limit = kMCPProbeLimit);

// "sse": GET of the URL with "Accept: text/event-stream"; otherwise a POST of
// kMCPInitializeRequest. Any 2xx answer is success; its body is never read.
std::string RunHTTPMCPConnectionTest(const Context& ctx, std::string_view transport,
                                     std::string_view url, Duration client_limit = kMCPProbeLimit);

// Starts the command (unchanged) with the arguments, writes kMCPInitializeRequest and a newline
// to it, and reads its standard output line by line (64 KiB at most a line) until a JSON-RPC
// reply to kMCPInitializeID: one with "result" and no "error" is success; an error reply (also
// one without an id) answers its line, trimmed and cut to 200 bytes. When the output ends first:
// the trimmed standard error, else the last non-blank line, cut to 200 bytes, else
// kMCPNoInitializeResponse.
std::string RunStdioMCPConnectionTest(const Context& ctx, const std::string& command,
                                      const std::vector<std::string>& args);

// NAME to value of "NAME=value" entries; entries without "=" are dropped, a later entry of a name
// replaces an earlier one.
std::map<std::string, std::string> ParseEnvEntries(const std::vector<std::string>& entries);

}  // namespace qv::daemon::mcpprobe
