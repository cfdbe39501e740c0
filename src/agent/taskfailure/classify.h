// Classification of the error text of a failed agent run.
//
// The category decides whether a failed resume may be retried in a fresh session, whether
// guidance that could not be applied is acknowledged, and how the workflow labels a failed
// dispatch; it reaches the server as the failure category of a dispatch result.
#pragma once

#include <string>
#include <string_view>

namespace qv::agent::taskfailure {

inline constexpr std::string_view kContextOverflow = "agent_error.context_overflow";
inline constexpr std::string_view kMissingConfig = "agent_error.missing_config";
inline constexpr std::string_view kProviderAuthOrAccess = "agent_error.provider_auth_or_access";
inline constexpr std::string_view kProviderQuotaLimit = "agent_error.provider_quota_limit";
inline constexpr std::string_view kProviderCapacityOrRateLimit =
    "agent_error.provider_capacity_or_rate_limit";
inline constexpr std::string_view kProviderServerError = "agent_error.provider_server_error";
inline constexpr std::string_view kProviderNetwork = "agent_error.provider_network";
inline constexpr std::string_view kModelNotFoundOrUnavailable =
    "agent_error.model_not_found_or_unavailable";
inline constexpr std::string_view kEmptyOrUnparseableOutput =
    "agent_error.empty_or_unparseable_output";
inline constexpr std::string_view kAgentTimeout = "agent_error.agent_timeout";
inline constexpr std::string_view kRuntimeMissingExecutable =
    "agent_error.runtime_missing_executable";
inline constexpr std::string_view kRuntimeVersionUnsupported =
    "agent_error.runtime_version_unsupported";
inline constexpr std::string_view kProcessFailure = "agent_error.process_failure";
inline constexpr std::string_view kUnknown = "agent_error.unknown";

// The category of an agent failure text. Keywords are searched case-insensitively anywhere in the
// trimmed text, category by category in a fixed order; the first category whose test holds wins.
// A blank text, or one that no test matches, is "agent_error.unknown".
// Pure and thread-safe.
std::string Classify(std::string_view error_text);

}  // namespace qv::agent::taskfailure
