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
std::string trimmed(std::string_view s);
// The endpoint with every trailing "/" removed.
std::string trimmedEndpoint(const PromptInput& in);
// Both the endpoint and the token are set.
bool apiAvailable(const PromptInput& in);

// ---- Used by more than one prompt ----

void writeTransferredSideConversation(std::string& out, const PromptInput& in);
void writeRequirementDocuments(std::string& out, const PromptInput& in);
void writeApprovedMemoryFiles(std::string& out, const PromptInput& in);

// ---- Package sections of the root prompt ----

void writeSDLCPlan(std::string& out, const PromptInput& in);
void writeMCPPlan(std::string& out, const PromptInput& in);
bool packageDeclaresMCP(std::string_view name, const PromptInput& in);
void writePersistentMemoryGuidance(std::string& out, const PromptInput& in);
void writePreparedRepos(std::string& out, const std::vector<task::repos::PreparedRepo>& repos);
void writeRepoMapGuidance(std::string& out, const PromptInput& in);
void writeLazyRepoCheckout(std::string& out, const PromptInput& in);
void writeDirectHandoffRevisionPlan(std::string& out, const PromptInput& in);
void writeWorkitemStatusCatalog(std::string& out, const PromptInput& in);
void writeTrimmedSection(std::string& out, std::string_view text);

// ---- Bootstrap prompt ----

void writeSDLCOverview(std::string& out, const PromptInput& in);
// The first sentence of an instruction, white space collapsed, at most 96 code points and "…".
std::string instructionSummary(std::string_view instruction);

// ---- Step prompt ----

void writeRequirementReference(std::string& out, const PromptInput& in);
// 64 lower-case hex digits of SHA-256 over name, NUL, content, NUL of each requirement document
// in ascending name order.
std::string requirementDocumentsHash(const PromptInput& in);
void writeCommentReworkReference(std::string& out, const PromptInput& in);

}  // namespace qv::workflow::instructions
