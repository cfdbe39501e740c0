// The providers layer over the real claude backend, driven against a fake claude tool.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "agent/providers/agent_backend.h"
#include "tests/support/fake_tool.h"
#include "tests/support/sandbox.h"

namespace qv::agent::providers {
namespace {

using ::testing::AnyOf;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string Fixture(const std::string& rel) {
  return testkit::ReadFile(std::string(QV_SOURCE_DIR) + "/tests/fixtures/" + rel);
}

// Collects what the sink receives. Types takes Mu itself and returns a copy, so it must not be
// called with Mu already held; std::mutex is not recursive.
struct Events {
  std::mutex Mu;
  std::vector<ProviderEvent> List;
  std::vector<std::string> Types() {
    std::lock_guard lk(Mu);
    std::vector<std::string> out;
    for (const auto& e : List) out.push_back(e.Type);
    return out;
  }
};

class ClaudeProviderTest : public ::testing::Test {
 protected:
  // Removes any value inherited from the surroundings, so that a marker seen by the tool comes
  // from the backend's configuration.
  ClaudeProviderTest() { sandbox_.Env().Unset("IS_SANDBOX"); }

  // The tests may run as root, where claude's unattended mode needs a sandbox marker.
  std::shared_ptr<AgentBackend> Claude() {
    auto b = NewAgentBackend("claude", {.Env = {{"IS_SANDBOX", "1"}}});
    EXPECT_TRUE(b) << b.error().Message();
    return *b;
  }

  testkit::Sandbox sandbox_;
};

TEST_F(ClaudeProviderTest, StreamsEventsAndReturnsResult) {
  auto tool = testkit::InstallFakeTool(sandbox_.Bin(), "claude", Fixture("claude/stream.scenario"));
  auto events = std::make_shared<Events>();
  auto r = Claude()->Execute(
      Context::Background(),
      {.Model = "m1", .Prompt = "hello", .EventSink = [events](std::vector<ProviderEvent>&& batch) {
         // The sink owns a share of the collector, so the collector stays alive for as long as the
         // backend keeps the sink.
         std::lock_guard lk(events->Mu);
         for (ProviderEvent& e : batch) events->List.push_back(std::move(e));
       }});
  EXPECT_EQ(r.Status, "completed");
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.Output, "Hello world");
  // Output covers the text of the whole run, while FinalResponse is only its closing part.
  EXPECT_EQ(r.FinalResponse, "world");
  EXPECT_EQ(r.SessionID, "sess-1");
  EXPECT_EQ(r.Usage, (std::map<std::string, TokenUsage>{{"m1", {30, 5, 100, 6}}}));
  EXPECT_THAT(events->Types(),
              ElementsAre("status", "thinking", "text", "tool_use", "tool_result", "text", "log"));
  {
    std::lock_guard lk(events->Mu);
    // The indexes follow the type order checked above: 0 is the status event, 3 the tool use and 4
    // its result.
    EXPECT_EQ(events->List[0].SessionID, "sess-1");
    EXPECT_EQ(events->List[3].Tool, "Bash");
    EXPECT_EQ(events->List[3].Input, nlohmann::json({{"command", "ls"}}));
    EXPECT_EQ(events->List[4].CallID, "tu1");
  }
  auto records = testkit::ReadFakeToolRecords(tool);
  // One record means the tool was launched once, with no fallback or follow-up turn.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(records[0].StdinLines[0], HasSubstr("hello"));
}

TEST_F(ClaudeProviderTest, RunEnvironmentReachesTheToolThroughPerRunBackend) {
  auto tool = testkit::InstallFakeTool(sandbox_.Bin(), "claude", Fixture("claude/stream.scenario"));
  // A non-empty Env makes the run build its own backend from the configuration's environment
  // merged with this one, so the tool must see both variables.
  auto r = Claude()->Execute(Context::Background(),
                             {.Prompt = "hello", .Env = {{"QV_RUN_ONLY", "yes"}}});
  EXPECT_EQ(r.Status, "completed") << r.Error;
  auto records = testkit::ReadFakeToolRecords(tool);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].Env["QV_RUN_ONLY"], "yes");
  EXPECT_EQ(records[0].Env["IS_SANDBOX"], "1");  // the configuration's environment stays
}

TEST_F(ClaudeProviderTest, CancelFromTheSinkEndsTheRun) {
  // The tool announces its session, sends one text and then sleeps for much longer than the test
  // should take, so the cancellation has to end the run.
  testkit::InstallFakeTool(sandbox_.Bin(), "claude", R"(expect "type":"user"
stdout {"type":"system","subtype":"init","session_id":"sess-c"}
stdout {"type":"assistant","message":{"model":"m1","content":[{"type":"text","text":"working"}]}}
sleep 60000
)");
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto events = std::make_shared<Events>();
  // Kept in a variable, unlike in the other tests, so that the backend can be destroyed at a
  // chosen point below.
  auto b = Claude();
  auto r =
      b->Execute(ctx, {.Prompt = "hello",
                       .EventSink = [events, cancel = cancel](std::vector<ProviderEvent>&& batch) {
                         for (ProviderEvent& e : batch) {
                           // Read before the event is moved into the list, since its Type cannot
                           // be relied on afterwards.
                           const bool text = e.Type == "text";
                           {
                             std::lock_guard lk(events->Mu);
                             events->List.push_back(std::move(e));
                           }
                           // Called once the lock is released, so nothing the cancellation sets
                           // off runs with Mu held.
                           if (text) cancel();
                         }
                       }});
  EXPECT_EQ(r.Status, "cancelled");
  // Whichever came first: the caller's cancellation or the backend's "aborted" result.
  EXPECT_THAT(r.Error, AnyOf("context canceled", "execution cancelled"));
  b.reset();  // waits for the run and its pump
  // Checked only after the backend is gone, when no pump can add further events.
  EXPECT_THAT(events->Types(), ElementsAre("status", "text"));
}

TEST_F(ClaudeProviderTest, Detect) {
  testkit::InstallFakeTool(sandbox_.Bin(), "claude", "stdout 2.1.3 (Claude Code)\n");
  testkit::InstallFakeTool(sandbox_.Bin(), "kiro-cli", "stdout kiro-cli 1.0.4\n");
  // This tool exists but exits with 3, which separates finding an executable from learning its
  // version.
  testkit::InstallFakeTool(sandbox_.Bin(), "broken", "stderr no\nexit 3\n");

  auto d = Claude()->Detect(Context::Background());
  EXPECT_TRUE(d.Available);
  EXPECT_EQ(d.Command, sandbox_.Bin() + "/claude");
  EXPECT_EQ(d.Version, "2.1.3 (Claude Code)");
  EXPECT_EQ(d.Error, "");
  EXPECT_TRUE(d.Models.empty());
  EXPECT_TRUE(d.Features.empty());

  // The id and the executable differ here: with no configured path, kiro is looked up as kiro-cli.
  auto kiro = NewAgentBackend("kiro");
  ASSERT_TRUE(kiro);
  d = (*kiro)->Detect(Context::Background());
  EXPECT_TRUE(d.Available);
  EXPECT_EQ(d.Command, sandbox_.Bin() + "/kiro-cli");
  EXPECT_EQ(d.Version, "kiro-cli 1.0.4");

  // A differently cased id is looked up unchanged (and is not found); NewAgentBackend refuses
  // it, so build the record directly.
  AgentBackendImpl upper("Kiro", nullptr, {});
  // Without a default for this spelling, the id itself is the command, and it is reported back
  // although the lookup fails.
  d = upper.Detect(Context::Background());
  EXPECT_FALSE(d.Available);
  EXPECT_EQ(d.Command, "Kiro");
  EXPECT_THAT(d.Error, HasSubstr("executable file not found"));

  // A configured path replaces the default executable of the id, so the working claude tool
  // installed above is not consulted.
  auto broken = NewAgentBackend("claude", {.ExecutablePath = sandbox_.Bin() + "/broken"});
  ASSERT_TRUE(broken);
  d = (*broken)->Detect(Context::Background());
  EXPECT_TRUE(d.Available);
  EXPECT_EQ(d.Version, "");
  EXPECT_THAT(d.Error, StartsWith("detect version for " + sandbox_.Bin() + "/broken: "));
}

}  // namespace
}  // namespace qv::agent::providers
