// The section writers behind the prompt renderers. Each appends its section to `out` when its
// input calls for one and reports nothing. Internal to this package (declared here for its own
// files and tests).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "workflow/instructions/prompts.h"

namespace qv::workflow::instructions {

// ---- Helpers shared by the renderers ----

// Leading and trailing Unicode white space removed.
std::string Trimmed(std::string_view s);
// The endpoint with every trailing "/" removed.
std::string TrimmedEndpoint(const PromptInput& in);
// Both the endpoint and the token are set.
bool ApiAvailable(const PromptInput& in);

// ---- Used by more than one prompt ----

void WriteTransferredSideConversation(std::string& out, const PromptInput& in);
void WriteRequirementDocuments(std::string& out, const PromptInput& in);
void WriteApprovedMemoryFiles(std::string& out, const PromptInput& in);

// ---- Package sections of the root prompt ----

void WriteSDLCPlan(std::string& out, const PromptInput& in);
void WriteMCPPlan(std::string& out, const PromptInput& in);
bool PackageDeclaresMCP(std::string_view name, const PromptInput& in);
void WritePersistentMemoryGuidance(std::string& out, const PromptInput& in);
void WritePreparedRepos(std::string& out, const std::vector<task::repos::PreparedRepo>& repos);
void WriteRepoMapGuidance(std::string& out, const PromptInput& in);
void WriteLazyRepoCheckout(std::string& out, const PromptInput& in);
void WriteDirectHandoffRevisionPlan(std::string& out, const PromptInput& in);
void WriteWorkitemStatusCatalog(std::string& out, const PromptInput& in);
void WriteTrimmedSection(std::string& out, std::string_view text);

// ---- Bootstrap prompt ----

void WriteSDLCOverview(std::string& out, const PromptInput& in);
// The first sentence of an instruction, white space collapsed, at most 96 code points and "…".
std::string InstructionSummary(std::string_view instruction);

// ---- Step prompt ----

void WriteRequirementReference(std::string& out, const PromptInput& in);
// 64 lower-case hex digits of SHA-256 over name, NUL, content, NUL of each requirement document
// in ascending name order.
std::string RequirementDocumentsHash(const PromptInput& in);
void WriteCommentReworkReference(std::string& out, const PromptInput& in);

}  // namespace qv::workflow::instructions
