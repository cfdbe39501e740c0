/*
 * Pins the JSON text of a step event: which members appear, in what order, and that the text
 * decodes back to an equal event. EncodeStepEvent builds the value, json::Compact prints it, and
 * json::DecodeAs returns an event or an error.
 */
#include "workflow/stepevent/step_event.h"

#include <gtest/gtest.h>

namespace qv::workflow::stepevent {
namespace {

TEST(StepEventJSON, LeavesOutEmptyFieldsButNotStepIdAndType) {
  StepEvent bare{.StepID = "", .Type = ""};
  EXPECT_EQ(json::Compact(EncodeStepEvent(bare)), R"({"stepId":"","type":""})");

  // The checklist item keeps its empty text and its false flag; only the event's own empty fields
  // are dropped.
  StepEvent full{.StepID = "s1",
                 .StepAttempt = 2,
                 .Type = "completion_requested",
                 .State = "done",
                 .Reason = "r",
                 .Message = "m",
                 .EvidenceRefs = {"a.log"},
                 .Checklist = {{.ID = "c1", .Text = "", .Checked = false}}};
  EXPECT_EQ(json::Compact(EncodeStepEvent(full)),
            R"({"stepId":"s1","stepAttempt":2,"type":"completion_requested","state":"done",)"
            R"("reason":"r","message":"m","evidenceRefs":["a.log"],)"
            R"("checklist":[{"id":"c1","text":"","checked":false}]})");
}

TEST(StepEventJSON, DecodesWhatItEncodes) {
  StepEvent ev{.StepID = "s1",
               .StepAttempt = 3,
               .Type = "progress",
               .EvidenceRefs = {"x", "y"},
               .Checklist = {{.ID = "c", .Text = "t", .Checked = true}}};
  auto back = json::DecodeAs<StepEvent>(json::Compact(EncodeStepEvent(ev)));
  ASSERT_TRUE(back) << back.error().Message();
  // State, Reason and Message were unset and so are absent from the text, which means equality
  // also needs missing members to decode to their defaults.
  EXPECT_EQ(*back, ev);
}

TEST(StepEventJSON, RefusesAMemberOfTheWrongType) {
  // The attempt is the string "2", which must not be converted to a number.
  auto bad = json::DecodeAs<StepEvent>(R"({"stepId":"s","type":"progress","stepAttempt":"2"})");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().Message().find("stepAttempt"), std::string::npos) << bad.error().Message();
}

}  // namespace
}  // namespace qv::workflow::stepevent
