/*
 * Marks errors as retryable, merges several into one and searches the result. Is and As follow a
 * join only through its first error, so the searches also recurse into the list a JoinedError
 * holds.
 */
#include "host/updater/errors.h"

namespace qv::host::updater {

Error Retryable(Error cause, base::Duration retry_after) {
  return Error::Make<RetryableError>(std::move(cause), retry_after);
}

std::string JoinedError::Message() const {
  std::string out;
  for (const Error& e : errs_) {
    if (!out.empty()) out += "\n";
    out += e.Message();
  }
  return out;
}

// An empty list still gives a JoinedError, with an empty message and nothing to unwrap.
Error JoinErrors(std::vector<Error> errs) {
  if (errs.size() == 1) return errs.front();
  return Error::Make<JoinedError>(std::move(errs));
}

const RetryableError* FindRetryable(const Error& err) {
  if (const auto* r = err.As<RetryableError>()) return r;
  if (const auto* j = err.As<JoinedError>()) {
    for (size_t i = 1; i < j->Errors().size(); ++i) {
      if (const auto* r = FindRetryable(j->Errors()[i])) return r;
    }
  }
  return nullptr;
}

bool IsAny(const Error& err, const base::Sentinel& s) {
  if (err.Is(s)) return true;
  if (const auto* j = err.As<JoinedError>()) {
    for (const Error& e : j->Errors()) {
      if (IsAny(e, s)) return true;
    }
  }
  return false;
}

}  // namespace qv::host::updater
