// The client against a fake ACP agent process, driven the way the ACP drivers drive it: one
// reader task feeding output lines to HandleLine, requests issued in order, standard error
// copied into the provider-error sniffer.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/line_reader.h"
#include "base/process.h"
#include "base/text.h"
#include "agent/acp/client.h"
#include "agent/acp/mcp_servers.h"
#include "agent/acp/provider_error.h"
#include "agent/acp/test_util.h"
#include "tests/support/capturing_logger.h"

namespace qv::agent::acp {
namespace {

using nlohmann::json;

class FakeAgent {
 public:
  explicit FakeAgent(std::vector<std::string> extra_args = {}) {
    base::process::Command cmd;
    cmd.Argv = {"python3", std::string(QV_SOURCE_DIR) + "/tests/fixtures/acp/fake_acp_agent.py"};
    for (auto& a : extra_args) cmd.Argv.push_back(a);
    cmd.StdIn = base::process::Stdio::MakePipe();
    cmd.StdOut = base::process::Stdio::MakePipe();
    cmd.StdErr = base::process::Stdio::Writer(
        [this](std::string_view chunk) { (void)Sniffer.Write(chunk); });
    auto started = base::process::Start(std::move(cmd));
    if (!started) throw std::runtime_error(started.error().Message());
    Proc = std::move(*started);

    Client.Cfg.Logger = Logs.Logger();
    Client.StdinWriter = [in = Proc->Stdin()](std::string_view line) { return in->Write(line); };
    Got.Attach(Client);
    Reader = std::jthread([this] {
      base::LineReader lines(Proc->Stdout());
      for (;;) {
        auto line = lines.Next(Context::Background());
        if (!line || !*line) break;
        std::string_view trimmed = base::text::TrimSpace(**line);
        if (!trimmed.empty()) Client.HandleLine(trimmed);
      }
      Client.CloseAllPending(base::Error::New("hermes process exited"));
      // A request registered after the sweep above would wait for ever: a driver ends its run
      // context when the tool's output ends, and so does this harness.
      Stop();
    });
  }

  // Closes the agent's input and waits for it and for the reader.
  base::process::ExitStatus Finish() {
    Proc->Stdin()->Close();
    auto status = Proc->Wait();
    if (Reader.joinable()) Reader.join();
    return status;
  }

  ~FakeAgent() {
    if (Reader.joinable()) Finish();
  }

  CapturingLogger Logs;
  AcpProviderErrorSniffer Sniffer{"hermes"};
  Collected Got;
  ACPClient Client;
  std::unique_ptr<base::process::Process> Proc;
  std::pair<Context, base::CancelFunc> Lifetime = Context::WithCancel(Context::Background());
  const Context& Life = Lifetime.first;
  base::CancelFunc Stop = Lifetime.second;
  std::jthread Reader;
};

TEST(EndToEnd, OneTurnAgainstAFakeAgent) {
  FakeAgent agent;
  auto& c = agent.Client;
  const Context bg = Context::Background();

  auto init = c.Request(bg, "initialize",
                        json{{"protocolVersion", 1}, {"clientCapabilities", json::object()}});
  ASSERT_TRUE(init.has_value()) << init.error().Message();
  auto [http, sse] = ExtractACPMcpCapabilities(*init);
  EXPECT_TRUE(http);
  EXPECT_FALSE(sse);

  auto servers = BuildACPMcpServers(R"({"mcpServers":{
      "files": {"command": "mcp-files", "args": ["--root", "/w"]},
      "docs": {"type": "http", "url": "https://docs.example/mcp"},
      "events": {"type": "sse", "url": "https://events.example/sse"}}})",
                                    &c.Cfg.Logger);
  ASSERT_TRUE(servers.has_value());
  auto kept = FilterACPMcpServersByCapability(*servers, http, sse, "hermes", &c.Cfg.Logger);

  auto opened = c.Request(bg, "session/new", json{{"cwd", "/w"}, {"mcpServers", kept}});
  ASSERT_TRUE(opened.has_value()) << opened.error().Message();
  auto opened_json = json::parse(*opened);
  c.SessionID = opened_json["sessionId"];
  EXPECT_EQ(ExtractACPCurrentModelID(*opened), "fake-model");
  EXPECT_EQ(
      opened_json["receivedMcpServers"],
      json::parse(R"([{"headers":[],"name":"docs","type":"http","url":"https://docs.example/mcp"},
                             {"args":["--root","/w"],"command":"mcp-files","env":[],"name":"files"}])"));

  auto prompt =
      c.Request(bg, "session/prompt",
                json{{"sessionId", c.SessionID}, {"prompt", {{{"type", "text"}, {"text", "hi"}}}}});
  ASSERT_TRUE(prompt.has_value()) << prompt.error().Message();
  ASSERT_EQ(agent.Got.Outcomes.size(), 1u);
  EXPECT_EQ(agent.Got.Outcomes[0].StopReason, "end_turn");
  EXPECT_EQ(agent.Got.Outcomes[0].Usage.InputTokens, 120);
  EXPECT_EQ(c.Usage(), (TokenUsage{100, 30, 0, 0}));

  std::vector<Message> msgs;
  {
    std::lock_guard lk(agent.Got.Mu);
    msgs = agent.Got.Messages;
  }
  ASSERT_EQ(msgs.size(), 5u);
  EXPECT_EQ(msgs[0].Type, "thinking");
  EXPECT_EQ(msgs[0].Content, "planning");
  EXPECT_EQ(msgs[1].Type, "text");
  EXPECT_EQ(msgs[1].Content, "Hello, ");
  EXPECT_EQ(msgs[2].Type, "tool-use");
  EXPECT_EQ(msgs[2].Tool, "read_file");
  EXPECT_EQ(msgs[2].CallID, "call-1");
  EXPECT_EQ(msgs[2].Input, (json{{"path", "/tmp/x"}}));
  EXPECT_EQ(msgs[2].SessionID, "fake-session-1");
  EXPECT_EQ(msgs[3].Type, "tool-result");
  EXPECT_EQ(msgs[3].Output, R"({"bytes":3})");
  EXPECT_EQ(msgs[3].Status, "completed");
  EXPECT_EQ(msgs[4].Content, "world");
  EXPECT_FALSE(c.HasPendingTools());

  auto status = agent.Finish();
  EXPECT_TRUE(status.Success()) << status.Text();
  // The provider error on standard error arrived in two pieces and fails the completed turn.
  auto [final_status, final_error] =
      PromoteACPResultOnProviderError("completed", "", "Hello, world", agent.Sniffer);
  EXPECT_EQ(final_status, "failed");
  EXPECT_EQ(final_error, "hermes provider error: quota exhausted");
  EXPECT_TRUE(agent.Logs.Records().Has(
      base::log::Level::kWarn,
      "dropping sse MCP server: runtime did not advertise mcpCapabilities.sse", "name", "events"));
}

// A tool that dies between requests: the next request fails (by the write or by the end of the
// output), and the daemon carries on.
TEST(EndToEnd, AgentThatExitsFailsTheNextRequest) {
  FakeAgent agent({"--exit-after-initialize"});
  ASSERT_TRUE(
      agent.Client.Request(Context::Background(), "initialize", json::object()).has_value());
  auto r = agent.Client.Request(agent.Life, "session/new", json{{"mcpServers", json::array()}});
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().Message();
  EXPECT_TRUE(text == "hermes process exited" || text.starts_with("write session/new: ") ||
              r.error().Is(base::kErrCanceled))
      << text;
  EXPECT_EQ(agent.Finish().Code, 3);
}

}  // namespace
}  // namespace qv::agent::acp
