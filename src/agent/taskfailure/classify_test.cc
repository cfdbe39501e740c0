/*
 * Checks Classify against a table of sample texts, at least one for each category. Besides plain
 * keyword hits, the rows pin down letter case, the digit boundaries of the 5xx pattern and the
 * precedence between categories where a text fits more than one. A change to the order of the
 * tests in Classify should therefore show up here as a failing row.
 */
#include "agent/taskfailure/classify.h"

#include <gtest/gtest.h>

#include <string>

namespace qv::agent::taskfailure {
namespace {

// One row of the table. Name serves only to identify the row in a failure message.
struct Case {
  const char* Name;
  std::string Text;
  // A view is enough because the expected values are constants that live as long as the program.
  std::string_view Want;
};

// Several rows hold a near miss next to the real match. "402 payment required" contains
// "required", but that word counts only along with "api key", so the digits decide. "429 too many"
// lacks the rest of "too many requests" and also matches by its number alone. "OPENAI_API_KEY is
// missing" shows that the two parts of a paired test may come in reverse order.
TEST(ClassifyTest, Table) {
  // When adding a row, check the text against the earlier categories too, since a stray number or
  // word can claim it first. The search path row ends as unknown because "file" splits the phrase
  // "executable not found", and its "not found" has no "model" beside it.
  const Case cases[] = {
      {"empty", "", kUnknown},
      {"blank", " \t\n ", kUnknown},
      {"nothing matches", "something odd happened", kUnknown},
      {"not found without model", "file not found", kUnknown},

      {"context length", "This model's maximum context length is 200k", kContextOverflow},
      {"prompt too long", "Prompt is too long", kContextOverflow},
      {"token and limit anywhere", "limit reached for token budget", kContextOverflow},
      // Order: a rate-limit text that mentions tokens lands on the earlier row.
      {"rate limit with tokens", "rate limit: 10000 tokens per minute", kContextOverflow},

      {"missing env", "missing environment variable FOO", kMissingConfig},
      {"missing api_key", "OPENAI_API_KEY is missing", kMissingConfig},
      {"api key required", "An API key is required", kMissingConfig},
      {"no provider", "No LLM provider configured", kMissingConfig},

      {"unauthorized lower", "unauthorized", kProviderAuthOrAccess},
      {"unauthorized mixed", "Unauthorized", kProviderAuthOrAccess},
      {"unauthorized upper", "UNAUTHORIZED", kProviderAuthOrAccess},
      {"status 403", "HTTP 403 Forbidden", kProviderAuthOrAccess},
      {"not logged in", "You are not logged in", kProviderAuthOrAccess},
      // Order: a port number holding "401" beats the network row.
      {"dial tcp with 401 port", "dial tcp 127.0.0.1:24013: connection refused",
       kProviderAuthOrAccess},

      {"402", "402 payment required", kProviderQuotaLimit},
      {"straight apostrophe", "You've hit your limit", kProviderQuotaLimit},
      {"typographic apostrophe", "You\u2019ve hit your limit", kProviderQuotaLimit},
      {"credits", "out of credits", kProviderQuotaLimit},
      {"quota", "Quota exceeded", kProviderQuotaLimit},

      {"429", "429 too many", kProviderCapacityOrRateLimit},
      {"overloaded", "Overloaded", kProviderCapacityOrRateLimit},
      // Order: 529 is capacity even next to a server-error keyword.
      {"529 and bad gateway", "529 bad gateway", kProviderCapacityOrRateLimit},

      {"bad gateway", "Bad Gateway", kProviderServerError},
      {"503 between blanks", "upstream said 503 again", kProviderServerError},
      {"ends in 500", "status 500", kProviderServerError},
      {"500ms is a match", "waited 500ms", kProviderServerError},
      {"5000 is no match", "read 5000 bytes", kUnknown},
      {"1500 is no match", "read 1500 bytes", kUnknown},

      {"dial tcp", "dial tcp 10.0.0.1:80: i/o timeout", kProviderNetwork},
      {"dns", "DNS lookup failed", kProviderNetwork},
      {"stream disconnected", "stream disconnected before completion", kProviderNetwork},

      {"model and not found", "the model foo was not found", kModelNotFoundOrUnavailable},
      {"model then not found far apart", "model x: requested resource not found",
       kModelNotFoundOrUnavailable},
      {"unknown model", "Unknown model: x", kModelNotFoundOrUnavailable},
      {"http 404", "HTTP 404", kModelNotFoundOrUnavailable},

      {"empty output", "claude returned empty output", kEmptyOrUnparseableOutput},
      {"no parseable output", "pi returned no parseable output", kEmptyOrUnparseableOutput},

      {"timed out", "agy timed out after 30m0s", kAgentTimeout},

      {"missing executable", "agy executable not found at \"/x/agy\": no such file",
       kRuntimeMissingExecutable},
      // A bare search-path failure lacks the keyword and falls to later rows.
      {"search path failure", "exec: \"agy\": executable file not found in $PATH", kUnknown},

      {"too old", "cli 1.0 is below the minimum supported version", kRuntimeVersionUnsupported},
      {"newer version", "this feature requires a newer version", kRuntimeVersionUnsupported},

      {"exit status", "claude exited with error: exit status 2", kProcessFailure},
      {"signal", "claude exited with error: signal: killed", kProcessFailure},
      {"initialize failed", "ACP initialize failed", kProcessFailure},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row with its
  // name and text.
  for (const auto& c : cases) {
    EXPECT_EQ(Classify(c.Text), c.Want) << c.Name << ": " << c.Text;
  }
}

}  // namespace
}  // namespace qv::agent::taskfailure
