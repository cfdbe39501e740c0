// A workflow step's completion gate and checklist entries, as the workflow definition
// ("sdlc.json") and the progress document ("sdlc-progress.json") carry them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/json_fields.h"

namespace qv::workflow::sdlc {

namespace json = qv::base::json;

// One checklist entry of a step. All three keys are always written.
struct ChecklistItem {
  std::string ID;
  std::string Text;
  bool Checked = false;

  bool operator==(const ChecklistItem&) const = default;
};

// A kind of delivery evidence the step must record ("kind" always written, "acceptedStates"
// when not empty).
struct EvidenceRequirement {
  std::string Kind;
  std::vector<std::string> AcceptedStates;

  bool operator==(const EvidenceRequirement&) const = default;
};

// A command the completion gate runs. Cwd "repo://<name>" means that repository's checkout. All
// three keys are always written.
struct VerificationCommand {
  std::vector<std::string> Argv;
  std::string Cwd;
  int64_t TimeoutSeconds = 0;

  bool operator==(const VerificationCommand&) const = default;
};

// Which repositories the completion gate checks for delivered commits, and how.
struct GitDeliveryPolicy {
  std::vector<std::string> Repositories;
  std::string Scope;  // "CHANGED" (any case) instead of naming repositories
  std::string
      Branch;  // "CURRENT", "SOURCE_DELIVERY" or "SOURCE_DELIVERY_OR_CURRENT"; always written
  std::string BranchPattern;
  bool RequireRemoteHead = false;

  bool operator==(const GitDeliveryPolicy&) const = default;
};

// The completion gate of one step. Its JSON form leaves out every key whose value is false, empty
// or absent, so an empty policy is written as {}. The step state machine evaluates
// ChecklistRequired, EvidenceRequired, RequiredArtifacts and ReviewRequired; the workflow loop's
// completion gate the rest.
struct GatePolicy {
  bool ChecklistRequired = false;
  bool EvidenceRequired = false;
  std::vector<std::string> RequiredArtifacts;
  std::vector<EvidenceRequirement> RequiredEvidence;
  bool ReviewRequired = false;
  std::vector<VerificationCommand> VerificationCommands;
  std::optional<GitDeliveryPolicy> GitDelivery;

  bool operator==(const GatePolicy&) const = default;
};

// Lenient decoders (undeclared keys ignored, a member of the wrong type fails the record).
Status Decode(const json::Value& v, ChecklistItem& out);
Status Decode(const json::Value& v, EvidenceRequirement& out);
Status Decode(const json::Value& v, VerificationCommand& out);
Status Decode(const json::Value& v, GitDeliveryPolicy& out);
Status Decode(const json::Value& v, GatePolicy& out);

// The document forms described above, keys in declaration order.
void Encode(json::Writer& w, const ChecklistItem& item);
void Encode(json::Writer& w, const EvidenceRequirement& r);
void Encode(json::Writer& w, const VerificationCommand& c);
void Encode(json::Writer& w, const GitDeliveryPolicy& g);
void Encode(json::Writer& w, const GatePolicy& policy);

}  // namespace qv::workflow::sdlc
