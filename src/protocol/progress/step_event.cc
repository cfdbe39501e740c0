/*
 * Converts StepEvent and its ChecklistItem entries to and from JSON; the encoder leaves out empty
 * optional members, and the decoder names the same keys, so a key changed on one side must be
 * changed on the other.
 */
#include "protocol/progress/step_event.h"

namespace qv::protocol::progress {

// An unticked item still carries "checked": false, and an empty text is kept as "".
json::OrderedValue EncodeChecklistItem(const ChecklistItem& item) {
  json::OrderedValue o = json::OrderedValue::object();
  o["id"] = item.ID;
  o["text"] = item.Text;
  o["checked"] = item.Checked;
  return o;
}

// stepId and type are written even when empty; the other members appear only when they hold
// something.
json::OrderedValue EncodeStepEvent(const StepEvent& event) {
  json::OrderedValue o = json::OrderedValue::object();
  o["stepId"] = event.StepID;
  // Zero stands for no attempt number: 0 gives no key, 2 gives "stepAttempt": 2.
  if (event.StepAttempt != 0) o["stepAttempt"] = event.StepAttempt;
  o["type"] = event.Type;
  if (!event.State.empty()) o["state"] = event.State;
  if (!event.Reason.empty()) o["reason"] = event.Reason;
  if (!event.Message.empty()) o["message"] = event.Message;
  if (!event.EvidenceRefs.empty()) o["evidenceRefs"] = event.EvidenceRefs;
  // An empty checklist gives no key, neither null nor [].
  if (!event.Checklist.empty()) {
    json::OrderedValue list = json::OrderedValue::array();
    for (const ChecklistItem& item : event.Checklist) list.push_back(EncodeChecklistItem(item));
    o["checklist"] = std::move(list);
  }
  return o;
}

Status Decode(const json::Value& v, ChecklistItem& out) {
  return json::ObjectReader(v)
      .Field("id", out.ID)
      .Field("text", out.Text)
      .Field("checked", out.Checked)
      .Finish();
}

Status Decode(const json::Value& v, StepEvent& out) {
  return json::ObjectReader(v)
      .Field("stepId", out.StepID)
      .Field("stepAttempt", out.StepAttempt)
      .Field("type", out.Type)
      .Field("state", out.State)
      .Field("reason", out.Reason)
      .Field("message", out.Message)
      .Field("evidenceRefs", out.EvidenceRefs)
      .Field("checklist", out.Checklist)
      .Finish();
}

}  // namespace qv::protocol::progress
