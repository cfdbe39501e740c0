/*
 * Turns checklist items and step events into ordered JSON values by walking the field lists that
 * FieldsOf declares for them.
 */
#include "workflow/stepevent/step_event.h"

#include "base/json_fields.h"

namespace qv::workflow::stepevent {

using json::kOmitEmpty;
using json::Member;

json::OrderedValue EncodeChecklistItem(const ChecklistItem& item) {
  return json::FieldsFor<ChecklistItem>().ToOrdered(item);
}
json::OrderedValue EncodeStepEvent(const StepEvent& event) {
  return json::FieldsFor<StepEvent>().ToOrdered(event);
}

}  // namespace qv::workflow::stepevent
