/*
 * Checks the request records from both sides: texts that must fail, compared with the exact error
 * message, and texts that must decode, with their values read back from the struct members. Both
 * go through the FieldsOf tables, so a renamed key, a reordered entry or an entry bound to the
 * wrong member can show up here. The answer records are not exercised.
 */
#include "daemon/localapi/records.h"

#include <gtest/gtest.h>

namespace qv::daemon::localapi {
namespace {

// The error of a failed decode, or "" when it succeeds.
template <class T>
std::string DecodeError(std::string_view text) {
  auto r = json::DecodeAs<T>(text);
  // A text that decodes against expectation yields "", which equals no Want in the table, so the
  // case fails instead of passing unnoticed.
  return r ? std::string() : r.error().Message();
}

TEST(RecordsTest, DecodeErrorTexts) {
  struct Case {
    // A plain function pointer, so that instantiations of DecodeError for different record types
    // fit in one table.
    std::string (*Decode)(std::string_view);
    const char* Text;
    const char* Want;
  };
  // The first case has two wrong members and expects the one declared first, "type", although
  // "message" comes first in the text. Later cases tell apart a wrong member of the nested record
  // ("checkout.branch"), a wrong nested record ("checkout") and a wrong whole value, which has no
  // field name.
  const Case cases[] = {
      {DecodeError<AgentEvent>, R"({"message":1,"type":2})",
       R"(cannot unmarshal number into field "type" of type string)"},
      {DecodeError<AgentEvent>, R"({"message":[]})",
       R"(cannot unmarshal array into field "message" of type string)"},
      {DecodeError<SubagentEvent>, R"({"prompt":true})",
       R"(cannot unmarshal bool into field "prompt" of type string)"},
      {DecodeError<SubagentEvent>, R"({"name":1})",
       R"(cannot unmarshal number into field "name" of type string)"},
      {DecodeError<CommentRequest>, R"({"contentMd":{}})",
       R"(cannot unmarshal object into field "contentMd" of type string)"},
      {DecodeError<WorkitemStatusRequest>, R"({"status":2})",
       R"(cannot unmarshal number into field "status" of type string)"},
      {DecodeError<HandoffRequest>, R"({"reason":2})",
       R"(cannot unmarshal number into field "reason" of type string)"},
      {DecodeError<CancelRequest>, R"("x")", "cannot unmarshal string into value of type object"},
      {DecodeError<RepoCheckoutRequest>, R"({"checkout":{"branch":1}})",
       R"(cannot unmarshal number into field "checkout.branch" of type string)"},
      {DecodeError<RepoCheckoutRequest>, R"({"checkout":"main"})",
       R"(cannot unmarshal string into field "checkout" of type object)"},
      {DecodeError<RepoCheckoutSpec>, R"({"mode":false})",
       R"(cannot unmarshal bool into field "mode" of type string)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.Decode(c.Text), c.Want) << c.Text;
}

TEST(RecordsTest, MembersFillTheirFields) {
  auto sub = json::DecodeStrict<SubagentEvent>(R"({"subagentId":"i","name":"n","prompt":"p"})");
  ASSERT_TRUE(sub) << sub.error().Message();
  // The values differ, so joining them also proves their places: with name and prompt swapped the
  // result would be "ipn".
  EXPECT_EQ(sub->SubagentID + sub->Name + sub->Prompt, "inp");
  auto hand = json::DecodeStrict<HandoffRequest>(R"({"nextRole":"qa","reason":"r"})");
  ASSERT_TRUE(hand);
  EXPECT_EQ(hand->NextRole + "/" + hand->Reason, "qa/r");
  auto repo = json::DecodeStrict<RepoCheckoutRequest>(
      R"({"repoId":"api","reason":"why","checkout":{"ref":"r","mode":"m","branch":"b"}})");
  // ASSERT ends the test on a failed decode, before the lines below dereference the result.
  ASSERT_TRUE(repo) << repo.error().Message();
  EXPECT_EQ(repo->RepoID + "/" + repo->Reason, "api/why");
  EXPECT_EQ(repo->Checkout.Ref + repo->Checkout.Mode + repo->Checkout.Branch, "rmb");
  auto ev = json::DecodeStrict<AgentEvent>(R"({"type":"t","message":"m"})");
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Type + ev->Message, "tm");
  EXPECT_EQ(json::DecodeStrict<CommentRequest>(R"({"contentMd":"c"})")->ContentMd, "c");
  EXPECT_EQ(json::DecodeStrict<WorkitemStatusRequest>(R"({"status":"s"})")->Status, "s");
  EXPECT_EQ(json::DecodeStrict<CancelRequest>(R"({"reason":"r"})")->Reason, "r");
}

}  // namespace
}  // namespace qv::daemon::localapi
