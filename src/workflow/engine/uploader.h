// How the engine hands its results to an upload destination: the result of the dispatch at its
// end, and each sealed step attempt as soon as it is judged.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "workflow/engine/runtime_result.h"

namespace qv::workflow::engine {

// One sealed step attempt to upload.
struct StepAttemptUpload {
  std::string TenantID;
  std::string WorkitemID;
  std::string DispatchID;
  int64_t Attempt = 0;  // the dispatch attempt
  std::string StepID;
  int64_t StepAttempt = 0;
  // "completed" (the outputs were accepted) or "fix_required".
  std::string GateVerdict;
  // The sealed attempt directory.
  std::string SourceDir;
};

// The engine's uploader. Calls for one attempt come one at a time from the dispatch's tasks.
class Uploader {
 public:
  virtual ~Uploader() = default;
  virtual Status UploadResult(const Context& ctx, const RuntimeResult& result) = 0;
  virtual Status UploadStepAttempt(const Context& ctx, const StepAttemptUpload& upload) = 0;
};

// The uploader of a dispatch without an upload destination: sends nothing, never fails.
class NoopUploader : public Uploader {
 public:
  Status UploadResult(const Context&, const RuntimeResult&) override { return Ok(); }
  Status UploadStepAttempt(const Context&, const StepAttemptUpload&) override { return Ok(); }
};

}  // namespace qv::workflow::engine
