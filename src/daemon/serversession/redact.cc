/*
 * Removes a secret and sensitive URL parts from text, chiefly from log lines before they reach
 * stderr. RedactText does the work in two passes, first the secret in its plain and escaped forms,
 * then each URL. SetRedactedSecret stores one secret for the process, and the log writers look it
 * up for every line, so a secret set after InstallLogRedaction still applies to later lines.
 */
#include "daemon/serversession/redact.h"

#include <memory>

#include "base/http.h"
#include "base/log.h"
#include "base/text.h"

namespace qv::daemon::serversession {

namespace {

// Digits, "+", "-" and "." are accepted anywhere, as the scan runs backwards from "://" and does
// not check the first character.
bool IsSchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool EndsURL(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '\'' || c == '<' ||
         c == '>' || c == '`';
}

std::string RedactURLs(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  for (;;) {
    const size_t sep = text.find("://", pos);
    if (sep == std::string_view::npos) break;
    size_t start = sep;
    while (start > pos && IsSchemeChar(text[start - 1])) --start;
    if (start == sep) {  // "://" without a scheme: not a URL
      out.append(text.substr(pos, sep + 3 - pos));
      pos = sep + 3;
      continue;
    }
    size_t end = sep + 3;
    while (end < text.size() && !EndsURL(text[end])) ++end;
    out.append(text.substr(pos, start - pos));
    out += base::http::RedactURL(text.substr(start, end - start));
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

void RedactOccurrences(std::string& s, std::string_view what) {
  // An empty search string matches at every position, so the loop would never end.
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at)) {
    s.replace(at, what.size(), kRedactedMarker);
    // Steps over the marker; otherwise a secret that is part of the marker's own text would be
    // found again forever.
    at += kRedactedMarker.size();
  }
}

// Starts as an empty string, not null, so it can be dereferenced before any secret is set.
std::shared_ptr<const std::string>& ProcessSecret() {
  static std::shared_ptr<const std::string> secret = std::make_shared<const std::string>();
  return secret;
}

}  // namespace

std::string RedactText(std::string_view text, std::string_view secret) {
  std::string out(text);
  if (!secret.empty()) {
    // A secret placed in a URL may be escaped there, and the plain form would then not match. Both
    // escapes are made from the original secret.
    RedactOccurrences(out, secret);
    RedactOccurrences(out, base::http::QueryEscape(secret));
    RedactOccurrences(out, base::http::PathEscape(secret));
  }
  return RedactURLs(out);
}

void SetRedactedSecret(std::string secret) {
  ProcessSecret() = std::make_shared<const std::string>(std::move(secret));
}

std::string RedactSecretAndURLs(std::string_view text) {
  return RedactText(text, *ProcessSecret());
}

// Covers both routes to stderr, the print writer and the default logger, which would otherwise
// each write unredacted lines. The logger's level is set to info here.
void InstallLogRedaction() {
  base::log::SetPrintWriter(
      [](std::string_view line) { base::log::WriteStderr(RedactSecretAndURLs(line)); });
  base::log::SetDefault(base::log::Logger(std::make_shared<base::log::TextHandler>(
      base::log::Level::kInfo,
      [](std::string_view line) { base::log::WriteStderr(RedactSecretAndURLs(line)); })));
}

}  // namespace qv::daemon::serversession
