// Errors the whole update path shares.
//
// A RetryableError marks a failure worth retrying sooner than the regular check interval (a
// registry or download that is briefly unavailable, a candidate that went missing, an update
// transaction still open), with the delay the server asked for when it named one. Its text is
// the cause's text, unchanged, and it unwraps to the cause, so tests for a sentinel see through
// it. The coordinator finds it anywhere in an error chain, also inside a joined error.
//
// Thread-safety: errors are immutable values.
#pragma once

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qv::host::updater {

class RetryableError : public base::ErrorDetail {
 public:
  RetryableError(Error err, base::Duration retry_after)
      : Err(std::move(err)), RetryAfter(retry_after) {}
  std::string Message() const override { return Err.Message(); }
  const Error* Unwrap() const override { return &Err; }

  Error Err;
  // How long the server asked the client to wait; zero when it said nothing usable.
  base::Duration RetryAfter{0};
};

// `cause` marked as retryable.
Error Retryable(Error cause, base::Duration retry_after = base::Duration{0});

// Several errors reported as one: the texts joined by newlines, every error recognisable (see
// FindRetryable and IsAny; Error::Is and As see the first one).
class JoinedError : public base::ErrorDetail {
 public:
  explicit JoinedError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override;
  const Error* Unwrap() const override { return errs_.empty() ? nullptr : &errs_.front(); }
  const std::vector<Error>& Errors() const { return errs_; }

 private:
  std::vector<Error> errs_;
};

// `errs` as one error; a single error is returned as it is.
Error JoinErrors(std::vector<Error> errs);

// The first RetryableError in err's chain, looking into joined errors too (the first error of a
// join before the ones after it); nullptr when there is none.
const RetryableError* FindRetryable(const Error& err);

// True when the sentinel is in err's chain or in the chain of any error joined into it.
bool IsAny(const Error& err, const base::Sentinel& s);

}  // namespace qv::host::updater
