// The per-attempt directory tree ("capsule") of a dispatch.
//
// The tree is recomputed from the attempt's identity every time it is needed (the engine, start-up
// recovery, resumed uploads and the local API all call NewLayout), so the path form is a stored
// format: a tree written by one run must be found by the next.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qv::task::capsule {

// Identity of one attempt.
struct Ref {
  std::string TenantID;
  std::string WorkitemID;
  std::string DispatchID;
  int64_t Attempt = 0;

  bool operator==(const Ref&) const = default;
};

// The computed map of one attempt's tree. Every path is the lexical join of the workspaces root
// with fixed segments; a relative workspaces root gives relative paths.
struct Layout {
  capsule::Ref Ref;
  std::string Root;  // <root>/t/<tenant>/workitems/<workitem>/dispatches/<dispatch>/attempt-<n>
  std::string PackageDir;
  std::string ContextDir;
  std::string BootstrapDir;
  std::string WorkspaceDir;
  std::string ReposDir;
  std::string ArtifactsInputDir;
  std::string ArtifactsOutputDir;
  std::string ArtifactsAttemptsDir;
  std::string ArtifactsAcceptedDir;
  std::string ArtifactsPartialDir;
  std::string StateDir;
  std::string CheckpointsDir;
  std::string ObservabilityDir;
  std::string ResultDir;
  std::string SecretsDir;
  std::string LogsDir;

  // Create makes the tree: every directory but SecretsDir with its parents and mode 0755 (as the
  // umask filters it), then SecretsDir with mode 0700, whose mode is then set to 0700 explicitly
  // so neither an existing directory nor the umask leaves it wider. Existing directories are left
  // as they are, so a second call only repairs what is missing. The first failure is returned
  // ("create <dir>: <cause>"); directories made before it stay.
  Status Create() const;

  bool operator==(const Layout&) const = default;
};

// NewLayout computes the layout of one attempt without touching the disk. Fails, with no layout,
// when the workspaces root or an identifier is empty ("workspaces root is required", "tenant ID
// is required", "workitem ID is required", "dispatch ID is required"), when the attempt is not
// positive ("attempt must be positive"), or when an identifier is not a single path segment (it
// holds "/" or a NUL byte, or is "." or ".."): "tenant ID is invalid" and so on.
Result<Layout> NewLayout(std::string_view workspaces_root, std::string_view tenant_id,
                         std::string_view workitem_id, std::string_view dispatch_id,
                         int64_t attempt);

// SafeStepSegment turns a workflow step id into one file-name segment that stays unique per id:
// the id with every run of characters outside [A-Za-z0-9._-] replaced by "_", leading and trailing
// ".", "_" and "-" removed ("step" when nothing is left), cut to 80 bytes, then "-" and the first
// 16 hex digits of the SHA-256 of the original id. At most 97 bytes.
std::string SafeStepSegment(std::string_view step_id);

}  // namespace qv::task::capsule
