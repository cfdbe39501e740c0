/*
 * Checks which frame the outbox holds after a recovered attempt is published, and when the
 * publication has to fail. The tests write result files into a temporary attempt tree or pass a
 * result directly, call the publishing functions with a real sender, and read the record back from
 * its outbox. Most run without a connection, since a stored record is enough; one attaches a sink
 * that acknowledges the frame while it is being sent.
 */
#include "daemon/recoveryrun/recovered_results.h"

#include <functional>
#include <optional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/recovery_attempts.h"

namespace qv::daemon::recoveryrun {
namespace {

namespace fs = base::fs;
namespace json = base::json;
using testing::AttemptTrees;
using ::testing::StartsWith;

const Context kBg = Context::Background();

// A connection that accepts every frame and lets the test act on it as the server would.
class ServerSink final : public serversession::FrameSink {
 public:
  // The callback runs before SendJSON returns, so an acknowledgement made in it lands while the
  // send is still under way.
  Status SendJSON(const json::Value& frame) override {
    if (OnFrame) OnFrame(frame);
    return Ok();
  }
  std::function<void(const json::Value&)> OnFrame;
};

// Gives a test its own attempt tree, configuration and sender. Trees is declared first and so
// destroyed last, after the fixture has let go of the sender.
struct PublishFixture {
  PublishFixture() {
    Cfg.WorkspaceRoot = Trees.Root();
    Sender = std::make_shared<serversession::TaskResultSender>(
        std::make_shared<resultoutbox::Store>(""));
  }
  // Empty when the outbox has no record for the dispatch; a failing look-up is not expected here,
  // since value() is taken unchecked.
  std::optional<resultoutbox::Record> Stored(int64_t id) {
    return Sender->Outbox().Get(id).value();
  }

  AttemptTrees Trees;
  config::Config Cfg;
  std::shared_ptr<serversession::TaskResultSender> Sender;
};

// Each case goes through PublishRecoveredUploadResult, from the files on disk to the stored frame.
// A case with an Err must fail before anything reaches the outbox.
TEST(RecoveredResults, StoredResultsBecomeTheirFrames) {
  struct Case {
    std::string Name;
    std::string Result;    // runtime-result.json; empty: none
    std::string Proposal;  // handoff-proposal.json; empty: none
    std::string Dispatch = "31";
    // Compared as a prefix, so entries ending in ": " leave the wording of the underlying cause
    // open.
    std::string Err;  // the expected error; empty: published
    // Checks of the stored frame when published.
    std::function<void(const json::Value&)> Check = nullptr;
  };
  const std::vector<Case> cases = {
      {"completed gives the completion frame",
       R"({"state":"completed","output":"done","checkpointSeq":4,"checkpointSha256":"ab"})",
       R"({"nextOwner":"reviewer","summary":"please review"})", "31", "",
       [](const json::Value& f) {
         EXPECT_EQ(f["success"], true);
         EXPECT_EQ(f["resultSummary"], "done");
         // The assignment holds this id as text; the frame carries it as a number.
         EXPECT_EQ(f["workitemId"], 70);
         EXPECT_EQ(f["checkpointSeq"], 4);
         // The proposal's "nextOwner" arrives in the frame as "to" inside "handoff".
         EXPECT_EQ(f["handoff"]["to"], "reviewer");
       }},
      {"failed keeps category, scope and retryable",
       R"({"state":"failed","output":"partial","failureCategory":"agent_error.provider_quota_limit",
           "failureScope":"provider","failureMessage":"quota","retryable":true})",
       "", "31", "",
       [](const json::Value& f) {
         EXPECT_EQ(f["success"], false);
         EXPECT_EQ(f["resultSummary"], "partial");
         // The result's "failureMessage" becomes the frame's "error" when there is no execution
         // error.
         EXPECT_EQ(f["error"], "quota");
         EXPECT_EQ(f["failureCategory"], "agent_error.provider_quota_limit");
         EXPECT_EQ(f["failureScope"], "provider");
         EXPECT_EQ(f["retryable"], true);
       }},
      {"an invalid proposal is published as a failure", R"({"state":"completed","output":"x"})",
       "{not json", "31", "",
       [](const json::Value& f) {
         EXPECT_EQ(f["success"], false);
         // The stored output was "x". The failure made from the bad proposal does not carry it,
         // although the result itself says "completed".
         EXPECT_EQ(f["resultSummary"], "");
         EXPECT_THAT(f["error"].get<std::string>(), StartsWith("invalid handoff proposal: "));
       }},
      {"a result without a state", R"({"output":"x"})", "", "31",
       "recovered runtime result state is required"},
      {"no result file", "", "", "31", "read recovered runtime result: "},
      {"an undecodable result", "{", "", "31", "decode recovered runtime result: "},
      {"a non-numeric dispatch id", R"({"state":"failed"})", "", "abc",
       "parse recovered dispatch id \"abc\": invalid syntax"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    PublishFixture f;
    // Attempt 2 lets the check on the record's Attempt show that the number is taken from the
    // assignment.
    const auto a = AttemptTrees::Assignment(c.Dispatch, 2);
    // An empty text writes no file at all, which is how the missing-file case comes about.
    if (!c.Result.empty()) f.Trees.Result(a, c.Result);
    if (!c.Proposal.empty()) {
      ASSERT_TRUE(fs::WriteFile(fs::Join(f.Trees.Layout(a).ResultDir, "handoff-proposal.json"),
                                c.Proposal));
    }
    auto state = PublishRecoveredUploadResult(kBg, f.Sender.get(), f.Cfg, a);
    if (!c.Err.empty()) {
      ASSERT_FALSE(state);
      EXPECT_THAT(state.error().Message(), StartsWith(c.Err));
      EXPECT_TRUE(f.Sender->Outbox().List().value().empty());  // nothing sent
      continue;
    }
    ASSERT_TRUE(state) << state.error().Message();
    auto rec = f.Stored(31);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Attempt, 2);
    EXPECT_EQ(rec->Frame["type"], "TASK_RESULT");
    c.Check(rec->Frame);
  }
}

TEST(RecoveredResults, WithoutASenderOnlyTheStateIsReturned) {
  PublishFixture f;
  const auto a = AttemptTrees::Assignment("abc");  // not even parsed without a sender
  f.Trees.Result(a, R"({"state":"timed_out"})");
  // The file is still read and decoded without a sender, because the caller needs the state either
  // way.
  EXPECT_EQ(PublishRecoveredUploadResult(kBg, nullptr, f.Cfg, a).value(), "timed_out");
  EXPECT_TRUE(PublishRecoveredResult(kBg, nullptr, Error::New("x"), f.Cfg, a, {}));
}

// With an empty result beside it, the execution error alone makes the frame a failure. The
// category must be absent from the frame, not present as an empty text.
TEST(RecoveredResults, AnExecutionErrorIsPublishedAlone) {
  PublishFixture f;
  const auto a = AttemptTrees::Assignment("32");
  ASSERT_TRUE(PublishRecoveredResult(kBg, f.Sender.get(), Error::New("execute dispatch: killed"),
                                     f.Cfg, a, {}));
  const json::Value frame = f.Stored(32)->Frame;
  EXPECT_EQ(frame["success"], false);
  EXPECT_EQ(frame["error"], "execute dispatch: killed");
  EXPECT_FALSE(frame.contains("failureCategory"));

  auto bad = AttemptTrees::Assignment("33");
  // The dispatch id "33" is valid, so parsing gets as far as the workitem id, which is the second
  // one checked.
  bad.WorkitemID = "w";
  const Status st = PublishRecoveredResult(kBg, f.Sender.get(), std::nullopt, f.Cfg, bad, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "parse recovered workitem id \"w\": invalid syntax");
}

TEST(RecoveredResults, AnOutcomeCountsAsPublishedOnlyOnDiskOrAcknowledged) {
  // The record could not be written to disk: the outbox holds it in memory and resends it, but a
  // stop would lose it, so it is not published yet.
  {
    AttemptTrees trees;
    // A plain file where the outbox needs a directory makes the write to disk fail, while the rest
    // of the root stays usable.
    ASSERT_TRUE(fs::WriteFile(fs::Join(trees.Root(), ".outbox"), "a file, not a directory"));
    config::Config cfg;
    cfg.WorkspaceRoot = trees.Root();
    serversession::TaskResultSender sender(std::make_shared<resultoutbox::Store>(trees.Root()));
    const Status st = PublishRecoveredResult(kBg, &sender, Error::New("x"), cfg,
                                             AttemptTrees::Assignment("41"), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "persist recovered TASK_RESULT dispatchId=41: held in memory only");
    // Has also counts a record held in memory and HasStored only one on disk, so true followed by
    // false pins down the memory-only state.
    EXPECT_TRUE(sender.Outbox().Has(41).value());
    EXPECT_FALSE(sender.Outbox().HasStored(41).value());
  }
  // The server acknowledged the outcome before the look-up: it was delivered.
  {
    PublishFixture f;
    auto sink = std::make_shared<ServerSink>();
    sink->OnFrame = [&](const json::Value& frame) {
      (void)f.Sender->Acknowledge(frame.value("dispatchId", int64_t{0}));
    };
    // The sink has to be attached before publishing, as the acknowledgement must come from within
    // that send.
    f.Sender->Attach(sink, [] {});
    EXPECT_TRUE(PublishRecoveredResult(kBg, f.Sender.get(), Error::New("x"), f.Cfg,
                                       AttemptTrees::Assignment("42"), {}));
    // The acknowledgement removed the record, so the success above cannot rest on one still being
    // in the outbox.
    EXPECT_FALSE(f.Sender->Outbox().Has(42).value());
  }
  // Neither stored, held nor acknowledged.
  {
    PublishFixture f;
    // The id "0" parses as a number, but the outbox takes no record for it, neither on disk nor in
    // memory, which leads to the error without the "held in memory only" ending.
    const Status st = PublishRecoveredResult(kBg, f.Sender.get(), Error::New("x"), f.Cfg,
                                             AttemptTrees::Assignment("0"), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "persist recovered TASK_RESULT dispatchId=0");
  }
}

// The outbox keeps one record per dispatch, not per attempt: publishing attempt 2 of dispatch 51
// overwrites the record of attempt 1, so the list holds one entry, with the later message.
TEST(RecoveredResults, ANewAttemptReplacesTheEarlierOutcome) {
  PublishFixture f;
  workflow::engine::RuntimeResult failed;
  failed.State = "failed";
  failed.FailureMessage = "first";
  ASSERT_TRUE(PublishRecoveredResult(kBg, f.Sender.get(), std::nullopt, f.Cfg,
                                     AttemptTrees::Assignment("51", 1), failed));
  failed.FailureMessage = "second";
  ASSERT_TRUE(PublishRecoveredResult(kBg, f.Sender.get(), std::nullopt, f.Cfg,
                                     AttemptTrees::Assignment("51", 2), failed));
  auto rec = f.Stored(51);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attempt, 2);
  EXPECT_EQ(rec->Frame["error"], "second");
  EXPECT_EQ(f.Sender->Outbox().List().value().size(), 1u);
}

}  // namespace
}  // namespace qv::daemon::recoveryrun
