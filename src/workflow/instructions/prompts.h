// The prompt renderers: the Markdown texts the coding agent reads.
//
// RenderRootPrompt renders the full runtime contract of a dispatch (stored as
// "runtime-contract.md" in the bootstrap directory); RenderBootstrapPrompt a short orientation for
// a new provider session that points at that contract; RenderStepPrompt the instructions of one
// turn of one workflow step.
//
// Texts are built by appending fixed pieces in a fixed order. A section whose input is missing or
// cannot be decoded is left out silently; rendering never fails and writes no file.
//
// The texts carry the dispatch's bearer token, which the agent needs for the local API: never log
// a rendered prompt or send it anywhere but to the agent.
//
// Thread-safety: pure functions of their input (the root prompt also reads the package's
// "roster.json"); safe to call for several dispatches at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "task/dispatch/assignment.h"
#include "task/context/normalize.h"
#include "task/repos/prepare.h"

namespace qv::workflow::instructions {

// The input of the renderers, filled by the engine. The six directories come from the attempt's
// layout and are never empty. RuntimeAPIEndpoint and DispatchToken may be empty; every section
// that needs them is written only when both are set. The step fields are set only for step
// prompts. The renderers only read the record.
struct PromptInput {
  task::dispatch::DispatchAssignment Assignment;
  task::context::NormalizedContext Context;
  std::vector<task::repos::PreparedRepo> Repos;  // in preparation order
  std::string PackageDir;
  std::string BootstrapDir;
  std::string WorkspaceDir;
  std::string ContextDir;
  std::string ArtifactsOutputDir;
  std::string ResultDir;
  std::string RuntimeAPIEndpoint;
  std::string DispatchToken;
  std::string ActiveStepID;
  int64_t StepAttempt = 0;
  std::string GateFeedback;
  // The step prompt is embedded in a resumed provider session that has not seen this dispatch's
  // bootstrap prompt: carry the requirement documents and the transferred side conversation in
  // full instead of references to them.
  bool IncludeSessionContext = false;
};

std::string RenderRootPrompt(PromptInput in);
std::string RenderBootstrapPrompt(PromptInput in);
std::string RenderStepPrompt(PromptInput in);

}  // namespace qv::workflow::instructions
