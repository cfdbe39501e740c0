/*
 * Computes the directory tree of one attempt, creates it on disk, and turns step ids into
 * file-name segments. NewLayout validates the identifiers and joins strings only; Create then
 * makes the directories that the Layout names. Since the paths depend on the arguments alone, the
 * same identity gives the same tree each time.
 */
#include "task/capsule/layout.h"

#include <fmt/core.h>

#include "base/fs.h"
#include "base/hash.h"

namespace qv::task::capsule {

namespace {

namespace fs = qv::base::fs;

// An identifier used as one path segment must not be able to name another directory.
bool SingleSegment(std::string_view id) {
  // Join cleans its result, so a ".." would swallow the segment before it, and a NUL would end the
  // path early in system calls.
  return id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

}  // namespace

Result<Layout> NewLayout(std::string_view workspaces_root, std::string_view tenant_id,
                         std::string_view workitem_id, std::string_view dispatch_id,
                         int64_t attempt) {
  // Empty arguments are reported before malformed ones, in parameter order, so with several bad
  // arguments the message is predictable.
  if (workspaces_root.empty()) return Fail(Error::New("workspaces root is required"));
  if (tenant_id.empty()) return Fail(Error::New("tenant ID is required"));
  if (workitem_id.empty()) return Fail(Error::New("workitem ID is required"));
  if (dispatch_id.empty()) return Fail(Error::New("dispatch ID is required"));
  if (attempt <= 0) return Fail(Error::New("attempt must be positive"));
  if (!SingleSegment(tenant_id)) return Fail(Error::New("tenant ID is invalid"));
  if (!SingleSegment(workitem_id)) return Fail(Error::New("workitem ID is invalid"));
  if (!SingleSegment(dispatch_id)) return Fail(Error::New("dispatch ID is invalid"));

  Layout l;
  l.Ref = Ref{std::string(tenant_id), std::string(workitem_id), std::string(dispatch_id), attempt};
  const std::string attempt_dir = fmt::format("attempt-{}", attempt);
  l.Root = fs::Join({workspaces_root, "t", tenant_id, "workitems", workitem_id, "dispatches",
                     dispatch_id, attempt_dir});
  l.PackageDir = fs::Join({l.Root, "package"});
  l.ContextDir = fs::Join({l.Root, "context"});
  l.BootstrapDir = fs::Join({l.Root, "bootstrap"});
  l.WorkspaceDir = fs::Join({l.Root, "workspace"});
  l.ReposDir = fs::Join({l.Root, "repos"});
  // The five artifact directories share the parent "artifacts", which has no field and appears
  // only because Create makes missing parents.
  l.ArtifactsInputDir = fs::Join({l.Root, "artifacts", "input"});
  l.ArtifactsOutputDir = fs::Join({l.Root, "artifacts", "output"});
  l.ArtifactsAttemptsDir = fs::Join({l.Root, "artifacts", "attempts"});
  l.ArtifactsAcceptedDir = fs::Join({l.Root, "artifacts", "accepted"});
  l.ArtifactsPartialDir = fs::Join({l.Root, "artifacts", "partial"});
  l.StateDir = fs::Join({l.Root, "state"});
  l.CheckpointsDir = fs::Join({l.Root, "state", "checkpoints"});
  l.ObservabilityDir = fs::Join({l.Root, "observability"});
  l.ResultDir = fs::Join({l.Root, "result"});
  l.SecretsDir = fs::Join({l.Root, "secrets"});
  l.LogsDir = fs::Join({l.Root, "logs"});
  return l;
}

Status Layout::Create() const {
  const std::string* dirs[] = {
      &PackageDir,
      &ContextDir,
      &BootstrapDir,
      &WorkspaceDir,
      &ReposDir,
      &ArtifactsInputDir,
      &ArtifactsOutputDir,
      &ArtifactsAttemptsDir,
      &ArtifactsAcceptedDir,
      &ArtifactsPartialDir,
      &StateDir,
      &CheckpointsDir,
      &ObservabilityDir,
      &ResultDir,
      &LogsDir,
  };
  // PackageDir comes first, so making it also makes Root, and a Root that cannot be made is
  // reported under PackageDir's name.
  for (const std::string* dir : dirs) {
    if (auto st = fs::MakeDirs(*dir, fs::kDirMode); !st) {
      return Fail(Wrapf(st.error(), "create {}: {}", *dir, st.error()));
    }
  }
  if (auto st = fs::MakeDirs(SecretsDir, fs::kPrivateDirMode); !st) {
    return Fail(Wrapf(st.error(), "create {}: {}", SecretsDir, st.error()));
  }
  return fs::Chmod(SecretsDir, fs::kPrivateDirMode);
}

std::string SafeStepSegment(std::string_view step_id) {
  // Taking the byte as unsigned and comparing fixed ranges keeps the result independent of the
  // locale.
  auto allowed = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  };
  std::string cleaned;
  // True while the previous byte was a disallowed one, so ": " gives a single "_". An underscore
  // in the id itself is copied and ends the run: "a_ b" becomes "a__b".
  bool in_run = false;
  for (unsigned char c : step_id) {
    if (allowed(c)) {
      cleaned += static_cast<char>(c);
      in_run = false;
    } else if (!in_run) {
      // A multi-byte character is a run of disallowed bytes and so becomes one "_".
      cleaned += '_';
      in_run = true;
    }
  }
  auto trimmed = [](char c) { return c == '.' || c == '_' || c == '-'; };
  size_t b = 0;
  size_t e = cleaned.size();
  while (b < e && trimmed(cleaned[b])) ++b;
  while (e > b && trimmed(cleaned[e - 1])) --e;
  // For "..a b.." the cleaned text is "..a_b..", b stops at 2 and e at 5, which leaves "a_b".
  std::string segment = cleaned.substr(b, e - b);
  if (segment.empty()) segment = "step";
  // Only ASCII is left by now, so cutting by bytes cannot split a character.
  if (segment.size() > 80) segment.resize(80);

  segment += '-';
  // The hash covers the original id, not the cleaned text, so ids that differ only in replaced,
  // trimmed or cut characters still get different segments.
  segment += base::hash::Sha256Hex(step_id).substr(0, 16);
  return segment;
}

}  // namespace qv::task::capsule
