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
using testing::attemptTrees;
using ::testing::StartsWith;

const Context bg = Context::Background();

// A connection that accepts every frame and lets the test act on it as the server would.
class serverSink final : public serversession::frameSink {
 public:
  Status SendJSON(const json::Value& frame) override {
    if (onFrame) onFrame(frame);
    return Ok();
  }
  std::function<void(const json::Value&)> onFrame;
};

struct publishFixture {
  publishFixture() {
    cfg.WorkspaceRoot = trees.root();
    sender = std::make_shared<serversession::taskResultSender>(
        std::make_shared<resultoutbox::Store>(""));
  }
  std::optional<resultoutbox::Record> stored(int64_t id) {
    return sender->outbox().Get(id).value();
  }

  attemptTrees trees;
  config::Config cfg;
  std::shared_ptr<serversession::taskResultSender> sender;
};

TEST(RecoveredResults, StoredResultsBecomeTheirFrames) {
  struct Case {
    std::string name;
    std::string result;    // runtime-result.json; empty: none
    std::string proposal;  // handoff-proposal.json; empty: none
    std::string dispatch = "31";
    std::string err;  // the expected error; empty: published
    // Checks of the stored frame when published.
    std::function<void(const json::Value&)> check = nullptr;
  };
  const std::vector<Case> cases = {
      {"completed gives the completion frame",
       R"({"state":"completed","output":"done","checkpointSeq":4,"checkpointSha256":"ab"})",
       R"({"nextOwner":"reviewer","summary":"please review"})", "31", "",
       [](const json::Value& f) {
         EXPECT_EQ(f["success"], true);
         EXPECT_EQ(f["resultSummary"], "done");
         EXPECT_EQ(f["workitemId"], 70);
         EXPECT_EQ(f["checkpointSeq"], 4);
         EXPECT_EQ(f["handoff"]["to"], "reviewer");
       }},
      {"failed keeps category, scope and retryable",
       R"({"state":"failed","output":"partial","failureCategory":"agent_error.provider_quota_limit",
           "failureScope":"provider","failureMessage":"quota","retryable":true})",
       "", "31", "",
       [](const json::Value& f) {
         EXPECT_EQ(f["success"], false);
         EXPECT_EQ(f["resultSummary"], "partial");
         EXPECT_EQ(f["error"], "quota");
         EXPECT_EQ(f["failureCategory"], "agent_error.provider_quota_limit");
         EXPECT_EQ(f["failureScope"], "provider");
         EXPECT_EQ(f["retryable"], true);
       }},
      {"an invalid proposal is published as a failure", R"({"state":"completed","output":"x"})",
       "{not json", "31", "",
       [](const json::Value& f) {
         EXPECT_EQ(f["success"], false);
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
    SCOPED_TRACE(c.name);
    publishFixture f;
    const auto a = attemptTrees::assignment(c.dispatch, 2);
    if (!c.result.empty()) f.trees.result(a, c.result);
    if (!c.proposal.empty()) {
      ASSERT_TRUE(fs::WriteFile(fs::Join(f.trees.layout(a).ResultDir, "handoff-proposal.json"),
                                c.proposal));
    }
    auto state = publishRecoveredUploadResult(bg, f.sender.get(), f.cfg, a);
    if (!c.err.empty()) {
      ASSERT_FALSE(state);
      EXPECT_THAT(state.error().Message(), StartsWith(c.err));
      EXPECT_TRUE(f.sender->outbox().List().value().empty());  // nothing sent
      continue;
    }
    ASSERT_TRUE(state) << state.error().Message();
    auto rec = f.stored(31);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->Attempt, 2);
    EXPECT_EQ(rec->Frame["type"], "TASK_RESULT");
    c.check(rec->Frame);
  }
}

TEST(RecoveredResults, WithoutASenderOnlyTheStateIsReturned) {
  publishFixture f;
  const auto a = attemptTrees::assignment("abc");  // not even parsed without a sender
  f.trees.result(a, R"({"state":"timed_out"})");
  EXPECT_EQ(publishRecoveredUploadResult(bg, nullptr, f.cfg, a).value(), "timed_out");
  EXPECT_TRUE(publishRecoveredResult(bg, nullptr, Error::New("x"), f.cfg, a, {}));
}

TEST(RecoveredResults, AnExecutionErrorIsPublishedAlone) {
  publishFixture f;
  const auto a = attemptTrees::assignment("32");
  ASSERT_TRUE(publishRecoveredResult(bg, f.sender.get(), Error::New("execute dispatch: killed"),
                                     f.cfg, a, {}));
  const json::Value frame = f.stored(32)->Frame;
  EXPECT_EQ(frame["success"], false);
  EXPECT_EQ(frame["error"], "execute dispatch: killed");
  EXPECT_FALSE(frame.contains("failureCategory"));

  auto bad = attemptTrees::assignment("33");
  bad.WorkitemID = "w";
  const Status st = publishRecoveredResult(bg, f.sender.get(), std::nullopt, f.cfg, bad, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "parse recovered workitem id \"w\": invalid syntax");
}

TEST(RecoveredResults, AnOutcomeCountsAsPublishedOnlyOnDiskOrAcknowledged) {
  // The record could not be written to disk: the outbox holds it in memory and resends it, but a
  // stop would lose it, so it is not published yet.
  {
    attemptTrees trees;
    ASSERT_TRUE(fs::WriteFile(fs::Join(trees.root(), ".outbox"), "a file, not a directory"));
    config::Config cfg;
    cfg.WorkspaceRoot = trees.root();
    serversession::taskResultSender sender(std::make_shared<resultoutbox::Store>(trees.root()));
    const Status st = publishRecoveredResult(bg, &sender, Error::New("x"), cfg,
                                             attemptTrees::assignment("41"), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(),
              "persist recovered TASK_RESULT dispatchId=41: held in memory only");
    EXPECT_TRUE(sender.outbox().Has(41).value());
    EXPECT_FALSE(sender.outbox().HasStored(41).value());
  }
  // The server acknowledged the outcome before the look-up: it was delivered.
  {
    publishFixture f;
    auto sink = std::make_shared<serverSink>();
    sink->onFrame = [&](const json::Value& frame) {
      (void)f.sender->acknowledge(frame.value("dispatchId", int64_t{0}));
    };
    f.sender->attach(sink, [] {});
    EXPECT_TRUE(publishRecoveredResult(bg, f.sender.get(), Error::New("x"), f.cfg,
                                       attemptTrees::assignment("42"), {}));
    EXPECT_FALSE(f.sender->outbox().Has(42).value());
  }
  // Neither stored, held nor acknowledged.
  {
    publishFixture f;
    const Status st = publishRecoveredResult(bg, f.sender.get(), Error::New("x"), f.cfg,
                                             attemptTrees::assignment("0"), {});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), "persist recovered TASK_RESULT dispatchId=0");
  }
}

TEST(RecoveredResults, ANewAttemptReplacesTheEarlierOutcome) {
  publishFixture f;
  workflow::engine::RuntimeResult failed;
  failed.State = "failed";
  failed.FailureMessage = "first";
  ASSERT_TRUE(publishRecoveredResult(bg, f.sender.get(), std::nullopt, f.cfg,
                                     attemptTrees::assignment("51", 1), failed));
  failed.FailureMessage = "second";
  ASSERT_TRUE(publishRecoveredResult(bg, f.sender.get(), std::nullopt, f.cfg,
                                     attemptTrees::assignment("51", 2), failed));
  auto rec = f.stored(51);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Attempt, 2);
  EXPECT_EQ(rec->Frame["error"], "second");
  EXPECT_EQ(f.sender->outbox().List().value().size(), 1u);
}

}  // namespace
}  // namespace qv::daemon::recoveryrun
