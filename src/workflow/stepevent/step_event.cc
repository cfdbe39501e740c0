#include "workflow/stepevent/step_event.h"

#include "base/json_fields.h"

namespace qv::workflow::stepevent {

namespace {

using json::Member;
using json::OmitEmpty;

constexpr json::Fields kChecklistItemFields{
    Member{"id", &ChecklistItem::ID},
    Member{"text", &ChecklistItem::Text},
    Member{"checked", &ChecklistItem::Checked},
};

constexpr json::Fields kStepEventFields{
    Member{"stepId", &StepEvent::StepID},
    Member{"stepAttempt", &StepEvent::StepAttempt, OmitEmpty},
    Member{"type", &StepEvent::Type},
    Member{"state", &StepEvent::State, OmitEmpty},
    Member{"reason", &StepEvent::Reason, OmitEmpty},
    Member{"message", &StepEvent::Message, OmitEmpty},
    Member{"evidenceRefs", &StepEvent::EvidenceRefs, OmitEmpty},
    Member{"checklist", &StepEvent::Checklist, OmitEmpty},
};

}  // namespace

void Encode(json::Writer& w, const ChecklistItem& item) { kChecklistItemFields.Encode(w, item); }
void Encode(json::Writer& w, const StepEvent& event) { kStepEventFields.Encode(w, event); }

json::OrderedValue EncodeChecklistItem(const ChecklistItem& item) {
  return kChecklistItemFields.ToOrdered(item);
}
json::OrderedValue EncodeStepEvent(const StepEvent& event) {
  return kStepEventFields.ToOrdered(event);
}

Status Decode(const json::Value& v, ChecklistItem& out) {
  return kChecklistItemFields.Decode(v, out);
}
Status Decode(const json::Value& v, StepEvent& out) { return kStepEventFields.Decode(v, out); }

}  // namespace qv::workflow::stepevent
