// The one redaction of the daemon's outgoing text.
//
// Every daemon log line and every text sent to the server passes through RedactSecretAndURLs: URLs
// lose their query, fragment and user information (where tokens travel), and the executor token is
// replaced wherever it appears, in its raw and its escaped forms. InstallLogRedaction puts the
// function in front of both loggers of the process, so no log line can skip it.
//
// Thread-safety: SetRedactedSecret is called once at start, before other threads run; everything
// else may run on any thread.
#pragma once

#include <string>
#include <string_view>

namespace qv::daemon::serversession {

inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// `text` with every URL passed through RedactURL and every occurrence of `secret` (raw,
// query-escaped and path-escaped) replaced by kRedactedMarker. An empty secret replaces nothing.
std::string RedactText(std::string_view text, std::string_view secret);

// Sets the process's secret (the executor token) for RedactSecretAndURLs.
void SetRedactedSecret(std::string secret);

// RedactText with the process's secret.
std::string RedactSecretAndURLs(std::string_view text);

// Routes the plain logger and the process-default structured logger through RedactSecretAndURLs,
// writing to standard error.
void InstallLogRedaction();

}  // namespace qv::daemon::serversession
