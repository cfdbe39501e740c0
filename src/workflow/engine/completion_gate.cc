/*
 * Judges a completion request from the files a step left on disk, the state of its repositories
 * and the results of its commands. Evaluate calls the checks one after another and turns the first
 * error it gets back into a failed verdict, so later checks do not run. The commands come last;
 * each has its directory resolved first, and that may check out a repository that is not on disk
 * yet. The gate's methods are const and hand back errors rather than keep state, so what one check
 * leaves for another is on the disk.
 */
#include "workflow/engine/completion_gate.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/context.h"
#include "base/fs.h"
#include "base/fs_retry.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/unicode.h"
#include "agent/env.h"
#include "workflow/engine/gate_command.h"
#include "workflow/engine/git_delivery.h"
#include "record/artifacts/manifests.h"

namespace qv::workflow::engine {
namespace fs = base::fs;
namespace json = base::json;
namespace text = base::text;

namespace {

// What follows the prefix is looked up as a repository name, then as its path. A value without the
// prefix is treated as a directory.
constexpr std::string_view kRepoCwdPrefix = "repo://";

// A limit far beyond any real command that still leaves room in a nanosecond clock.
constexpr int64_t kMaxVerificationTimeoutSeconds = int64_t{100} * 365 * 24 * 3600;

// One entry of the delivery evidence document. The gate reads kind, externalId and state; the
// other keys are for the reader of the delivered files.
struct DeliveryEvidence {
  // Compared trimmed and in upper case, so " pr " in the document satisfies a requirement for
  // "PR".
  std::string Kind;
  std::string Provider;
  std::string ExternalID;
  std::string URL;
  std::string State;
  std::string Branch;
  std::string Commit;
};

struct DeliveryEvidenceDocument {
  std::vector<DeliveryEvidence> Evidence;
};

// The pointer parameter only selects the overload for a type; its value is not used. The key
// strings are the document's format, so changing one changes what agents must write.
constexpr auto FieldsOf(const DeliveryEvidence*) {
  return json::Fields{
      json::Member{"kind", &DeliveryEvidence::Kind},
      json::Member{"provider", &DeliveryEvidence::Provider},
      json::Member{"externalId", &DeliveryEvidence::ExternalID},
      json::Member{"url", &DeliveryEvidence::URL},
      json::Member{"state", &DeliveryEvidence::State},
      json::Member{"branch", &DeliveryEvidence::Branch},
      json::Member{"commit", &DeliveryEvidence::Commit},
  };
}

constexpr auto FieldsOf(const DeliveryEvidenceDocument*) {
  return json::Fields{
      json::Member{"evidence", &DeliveryEvidenceDocument::Evidence},
  };
}

// A list as the reasons print it: "[lint test]".
std::string ListText(const std::vector<std::string>& list) {
  return "[" + text::Join(list, " ") + "]";
}

std::string NormalizedKind(std::string_view kind) {
  return text::ToUpper(text::TrimUnicodeSpace(kind));
}

GateDecision Failed(std::string reason, std::vector<std::string> refs) {
  return GateDecision{std::string(kGateVerdictFailed), std::move(reason), std::move(refs)};
}

}  // namespace

bool ContainsFold(const std::vector<std::string>& list, std::string_view value) {
  std::string_view want = text::TrimUnicodeSpace(value);
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) {
    return text::EqualFoldUnicode(text::TrimUnicodeSpace(e), want);
  });
}

// Only existence is tested; Evaluate validates the contents separately. A look-up failure other
// than absence is returned as an error, since answering false would let an unreadable hand-off
// pass for one that was not written.
Result<bool> HandoffOutputPresent(std::string_view output_dir) {
  auto info = fs::Stat(fs::Join(output_dir, "handoff", "metadata.json"));
  if (info) return true;
  if (fs::IsNotExist(info.error())) return false;
  return Fail(info.error().Wrap("stat handoff metadata"));
}

std::vector<std::string> MissingRequiredArtifacts(const std::vector<std::string>& dirs,
                                                  const std::vector<std::string>& required) {
  std::vector<std::string> missing;
  for (const auto& path : required) {
    // Only paths inside the artifact trees count: "/etc/passwd" exists, but is no artifact.
    if (!fs::IsLocal(path)) {
      missing.push_back(path);
      continue;
    }
    const std::string rel = fs::Clean(path);
    // A path such as "a/.." is local but cleans to ".", which would match the directory itself, so
    // it counts as missing. Any failed look-up counts as absent, and an empty directory name is
    // skipped, so an unset accepted directory cannot supply a match.
    bool present = rel != "." && std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) {
                     return !d.empty() && fs::Stat(fs::Join(d, rel)).has_value();
                   });
    if (!present) missing.push_back(path);
  }
  return missing;
}

// Requirements are checked in their given order. For each one only the first entry of its kind is
// judged, so an entry further down the document does not make up for an earlier one with a blank
// id or a state that is not accepted.
Status ValidateRequiredDeliveryEvidence(std::string_view output_dir,
                                        const std::vector<sdlc::EvidenceRequirement>& required) {
  if (required.empty()) return Ok();
  // A passing descriptor shortage must not turn a step back.
  auto raw =
      fs::ReadFileWaitingOut(Context::Background(), fs::Join(output_dir, kDeliveryEvidencePath));
  if (!raw) {
    if (fs::IsNotExist(raw.error())) {
      return Fail(
          Errorf("missing required delivery evidence: write {} and continue the active step",
                 kDeliveryEvidencePath));
    }
    return Fail(raw.error().Wrap("read required delivery evidence"));
  }
  DeliveryEvidenceDocument doc;
  auto parsed = json::ParseStrict(*raw);
  Status decoded = parsed ? json::internal::DecodeInto(*parsed, doc) : Fail(parsed.error());
  if (!decoded) {
    return Fail(Errorf("invalid {}: {}", kDeliveryEvidencePath, decoded.error().Message()));
  }

  for (const auto& requirement : required) {
    const std::string kind = NormalizedKind(requirement.Kind);
    auto match =
        std::find_if(doc.Evidence.begin(), doc.Evidence.end(),
                     [&](const DeliveryEvidence& e) { return NormalizedKind(e.Kind) == kind; });
    if (match == doc.Evidence.end()) {
      return Fail(Errorf(
          "missing required {} evidence: querying an existing resource and finding none is not "
          "completion; create it with an available tool and record its externalId",
          kind));
    }
    if (text::TrimUnicodeSpace(match->ExternalID).empty()) {
      return Fail(
          Errorf("invalid {} evidence: externalId is required; a creation or search URL is not a "
                 "created resource",
                 kind));
    }
    // Without accepted states a non-blank externalId is enough and the state may be anything, even
    // empty.
    if (!requirement.AcceptedStates.empty() &&
        !ContainsFold(requirement.AcceptedStates, match->State)) {
      return Fail(
          Errorf("incomplete {} evidence: state {} is not one of {}; continue the active step",
                 kind, text::Quote(match->State), ListText(requirement.AcceptedStates)));
    }
  }
  return Ok();
}

Status StepCompletionGate::EnsureVerificationRepo(const task::repos::PreparedRepo& repo) const {
  auto info = fs::Stat(repo.TargetDir);
  if (info) {
    // An existing directory is used as it is, without a new checkout, so the commands see the work
    // already in it.
    if (info->IsDir()) return Ok();
    return Fail(Errorf("repo target is not a directory: {}", repo.TargetDir));
  }
  // Only plain absence leads to a checkout. Any other failure leaves unknown what is at the path,
  // so it is reported instead.
  if (!fs::IsNotExist(info.error())) {
    return Fail(info.error().Wrap(fmt::format("stat repo target {}", repo.TargetDir)));
  }
  task::repos::MaterializeRequest req{.Name = repo.Name,
                                      .URL = repo.URL,
                                      .Ref = repo.Ref,
                                      .Path = repo.Path,
                                      .TargetDir = repo.TargetDir,
                                      .Branch = repo.Branch,
                                      .WorktreeBranch = repo.WorktreeBranch,
                                      .SshPrivateKey = repo.SshPrivateKey};
  Result<task::repos::MaterializeResult> done;
  if (Materializer != nullptr) {
    done = Materializer->Materialize(req);
  } else {
    done = task::repos::NewGitMaterializer().Materialize(req);
  }
  if (!done) {
    return Fail(
        done.error().Wrap(fmt::format("materialize repo {} for verification cwd", repo.Name)));
  }
  return Ok();
}

Result<std::string> StepCompletionGate::ResolveVerificationCWD(std::string_view cwd) const {
  if (cwd.empty()) return WorkspaceDir;
  if (text::HasPrefix(cwd, kRepoCwdPrefix)) {
    std::string_view id = cwd.substr(kRepoCwdPrefix.size());
    if (id.empty()) return Fail(Error::New("repo cwd is missing repo id"));
    auto it = std::find_if(Repos.begin(), Repos.end(),
                           [&](const task::repos::PreparedRepo& r) { return r.Name == id; });
    if (it == Repos.end()) {
      it = std::find_if(Repos.begin(), Repos.end(),
                        [&](const task::repos::PreparedRepo& r) { return r.Path == id; });
    }
    if (it == Repos.end()) return Fail(Errorf("unknown repo cwd {}", text::Quote(cwd)));
    if (it->TargetDir.empty()) {
      return Fail(Errorf("repo cwd {} has no target dir", text::Quote(cwd)));
    }
    QV_RETURN_IF_ERROR(EnsureVerificationRepo(*it));
    return it->TargetDir;
  }
  // Package-declared commands stay inside the workspace: a relative directory is taken from
  // there (never from the daemon's own working directory), and nothing may climb out of it.
  std::string dir = fs::IsAbs(cwd) ? fs::Clean(cwd) : fs::Join(WorkspaceDir, cwd);
  // In workspace "/w", "sub" gives "/w/sub" and the absolute "/w/sub" is accepted too, while
  // "../x" is refused. With no workspace set, each value that reaches this point is refused.
  if (WorkspaceDir.empty() || !fs::IsWithin(WorkspaceDir, dir)) {
    return Fail(Errorf("verification cwd {} is outside the workspace", text::Quote(cwd)));
  }
  return dir;
}

Status StepCompletionGate::RunVerificationCommands(const base::Context& ctx) const {
  for (const auto& command : VerificationCommands) {
    // Has to come before argv[0] is read below.
    if (command.Argv.empty()) continue;
    QV_ASSIGN_OR_RETURN(std::string dir, ResolveVerificationCWD(command.Cwd));
    base::Duration limit = kVerificationDefaultTimeout;
    // Zero and negative values keep the 60 second default.
    if (command.TimeoutSeconds > 0) {
      limit =
          std::chrono::seconds(std::min(command.TimeoutSeconds, kMaxVerificationTimeoutSeconds));
    }
    // A copy, because the call below consumes it while the failure text still needs the command as
    // the package wrote it.
    std::vector<std::string> argv = command.Argv;
    // A relative program path names a file where the command runs, not where the daemon runs.
    if (argv[0].find('/') != std::string::npos && !fs::IsAbs(argv[0]) && !dir.empty()) {
      // In "/w/sub", "tools/check.sh" becomes "/w/sub/tools/check.sh". A bare name such as "make"
      // has no slash and is passed on unchanged.
      argv[0] = fs::Join(dir, argv[0]);
    }
    auto [limited, cancel] = base::Context::WithTimeout(ctx, limit);
    GateCommandRun run = RunGateCommand(limited, std::move(argv), dir, agent::BuildEnv({}),
                                        kVerificationOutputLimit);
    cancel();
    if (run.Success) continue;
    std::string output = std::move(run.Output);
    if (run.Truncated) output += "\n... (truncated)";
    return Fail(Errorf("verification command {} failed (exit: {}):\n{}", ListText(command.Argv),
                       run.Failure, output));
  }
  return Ok();
}

GateDecision StepCompletionGate::Evaluate(const base::Context& ctx,
                                          std::vector<std::string> evidence_refs) const {
  // Every answer carries a copy, so that the references survive even a failure while one is
  // being built.
  try {
    auto present = HandoffOutputPresent(ArtifactsOutputDir);
    // A failed look-up fails the gate even when no hand-off is required, because it is unknown
    // whether there is one to validate.
    if (!present) return Failed(present.error().Message(), evidence_refs);
    if (HandoffRequired && !*present) {
      return Failed(
          "structured handoff is required for successful delivery; submit the current step "
          "attempt handoff before completion",
          evidence_refs);
    }
    // A hand-off written on any step must be complete.
    if (*present) {
      if (Status st = record::artifacts::ValidateHandoffOutput(ArtifactsOutputDir); !st) {
        return Failed(st.error().Message(), evidence_refs);
      }
    }
    if (FinalStep) {
      // Both directories count, so an artifact delivered by an earlier accepted step need not be
      // written again by the last one.
      auto missing =
          MissingRequiredArtifacts({ArtifactsOutputDir, ArtifactsAcceptedDir}, SuccessArtifacts);
      if (!missing.empty()) {
        return Failed("missing required artifacts: " + ListText(missing), evidence_refs);
      }
    }
    if (Status st = ValidateRequiredDeliveryEvidence(ArtifactsOutputDir, RequiredEvidence); !st) {
      return Failed(st.error().Message(), evidence_refs);
    }
    if (GitDelivery) {
      if (Status st = ValidateGitDelivery(ctx, Repos, ReworkDispatch, *GitDelivery); !st) {
        return Failed(st.error().Message(), evidence_refs);
      }
    }
    // Reached only when the checks of files and git have passed, since commands can take up to
    // their full time limit. A checkout made here stays even if a command then fails.
    if (Status st = RunVerificationCommands(ctx); !st) {
      return Failed(st.error().Message(), evidence_refs);
    }
    return GateDecision{std::string(kGateVerdictCompleted), std::string(kGateReasonCompleted),
                        evidence_refs};
  } catch (const std::exception& e) {
    // The checks report their errors as Status, so this catches what is thrown on the way, such as
    // an allocation failure, and the caller still gets a verdict.
    return Failed(std::string("evaluate step gate: ") + e.what(), evidence_refs);
  } catch (...) {
    return Failed("evaluate step gate: unexpected failure", evidence_refs);
  }
}

}  // namespace qv::workflow::engine
