/*
 * Sends a built checkpoint to the server as a form and checks the receipt that comes back, or
 * fetches an archive with a plain GET. Responses are capped in size before they are looked at, and
 * a status outside 2xx becomes a typed error that IsRetryable can later recognize. Text taken from
 * a failed upload's answer passes through the redaction helpers before it enters an error.
 */
#include "record/checkpoint/transfer.h"

#include <algorithm>
#include <vector>

#include <fmt/core.h>

#include "base/http.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace qv::record::checkpoint {

namespace http = base::http;
namespace json = base::json;
namespace text = base::text;

namespace {

constexpr int64_t kMaxAnswerBytes = 4096;

// A query value percent-decoded, "+" read as a blank; a malformed escape is kept as written.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // Only a literal plus becomes a blank; an encoded one, "%2B", goes through the next branch
      // and stays a plus.
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && base::text::HexDigitValue(s[i + 1]) >= 0 &&
               base::text::HexDigitValue(s[i + 2]) >= 0) {
      // For "%2F" this gives 2 * 16 + 15 = 47, the slash. The index then moves on by two, and the
      // loop's own step passes the third character. A cut-off "%2" at the end fails the length
      // test and is copied as it stands.
      out.push_back(static_cast<char>(base::text::HexDigitValue(s[i + 1]) * 16 +
                                      base::text::HexDigitValue(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Replaces, in an answer's text, every value of the URL's query, as written and decoded: a
// server that echoes the request (an error page quoting its URL) must not carry the upload
// credentials into our errors, events and logs.
std::string RedactQueryValues(std::string body, std::string_view url) {
  const size_t q = url.find('?');
  if (q == std::string_view::npos) return body;
  std::string_view query = url.substr(q + 1);
  // Without a fragment, find returns npos and substr keeps the whole query.
  query = query.substr(0, query.find('#'));
  std::vector<std::string> secrets;
  for (const std::string& pair : text::Split(query, "&")) {
    // Splitting at the first "=" keeps later ones in the value: "sig=ab==" gives "ab==".
    const size_t eq = pair.find('=');
    if (eq == std::string::npos) continue;
    std::string raw = pair.substr(eq + 1);
    // Decoded before raw is moved from. Both forms are needed, since a server may echo the URL as
    // sent or its parsed parameters.
    std::string decoded = QueryUnescape(raw);
    if (!raw.empty()) secrets.push_back(std::move(raw));
    if (!decoded.empty()) secrets.push_back(std::move(decoded));
  }
  // Longer values first, so that a value holding a shorter one is replaced whole.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& s : secrets) body = text::ReplaceAll(body, s, "[REDACTED]");
  return body;
}

}  // namespace

std::string HTTPStatusError::Message() const {
  return fmt::format("checkpoint upload returned HTTP {}: {}", StatusCode, Excerpt);
}

std::string DownloadStatusError::Message() const {
  return fmt::format("checkpoint download returned HTTP {}", StatusCode);
}

Result<Receipt> Upload(const Context& ctx, std::string_view url, const BuildResult& result) {
  const Metadata& md = result.Metadata;
  http::MultipartBody form;
  form.Parts.push_back(http::FormPart::Field("checkpointSeq", std::to_string(md.CheckpointSeq)));
  // Optional metadata is sent only when set, so the server sees a missing field and not an empty
  // one.
  auto field = [&](const char* name, const std::string& value) {
    if (!value.empty()) form.Parts.push_back(http::FormPart::Field(name, value));
  };
  field("provider", md.Provider);
  field("providerSessionId", md.SessionID);
  field("runtimeId", md.RuntimeID);
  field("activeStepId", md.ActiveStepID);
  form.Parts.push_back(http::FormPart::Bytes("checkpoint", result.Archive, "checkpoint.tar.gz",
                                             "application/octet-stream"));
  http::Request req;
  req.Method = "POST";
  req.Url = std::string(url);
  req.Body = std::move(form);
  req.MaxResponseBytes = kMaxAnswerBytes;
  // A long error page is cut and can still supply an excerpt. A 2xx answer over the limit is cut
  // too, and its JSON then normally fails to decode.
  req.TruncateResponse = true;
  QV_ASSIGN_OR_RETURN(http::Response resp, http::Do(ctx, req));

  if (resp.Status < 200 || resp.Status > 299) {
    std::string excerpt(text::TrimSpace(resp.Body));
    // Redaction happens before the error is built, so the Excerpt member is covered as well as the
    // message.
    return Fail(
        Error::Make<HTTPStatusError>(resp.Status, RedactQueryValues(std::move(excerpt), url)));
  }
  auto receipt = json::DecodeAs<Receipt>(resp.Body);
  if (!receipt)
    return Fail(Wrapf(receipt.error(), "decode checkpoint receipt: {}", receipt.error()));
  // A 2xx status alone does not count as stored: the sequence number must match exactly, while the
  // digest may differ in letter case and surrounding blanks.
  if (receipt->CheckpointSeq != md.CheckpointSeq ||
      !text::EqualFold(text::TrimSpace(receipt->SHA256), result.SHA256)) {
    return Fail(
        Errorf("checkpoint receipt mismatch: got seq={} sha256={}, expected seq={} sha256={}",
               receipt->CheckpointSeq, text::Quote(receipt->SHA256), md.CheckpointSeq,
               text::Quote(result.SHA256)));
  }
  return *receipt;
}

Result<std::string> Download(const Context& ctx, std::string_view url) {
  http::Request req;
  req.Method = "GET";
  req.Url = std::string(url);
  req.MaxResponseBytes = kMaxDownloadBytes;
  req.TruncateResponse = true;
  QV_ASSIGN_OR_RETURN(http::Response resp, http::Do(ctx, req));
  // The body of a failed download is dropped, so the error carries nothing but the status.
  if (resp.Status < 200 || resp.Status > 299) {
    return Fail(Error::Make<DownloadStatusError>(resp.Status));
  }
  return std::move(resp.Body);
}

bool IsRetryable(const std::optional<Error>& err) {
  if (!err) return false;
  // Tested before the fallthrough below, which would otherwise report a cancelled upload as
  // retryable.
  if (err->Is(base::kErrCanceled)) return false;
  if (const auto* status = err->As<HTTPStatusError>()) {
    return status->StatusCode == 408 || status->StatusCode == 429 || status->StatusCode >= 500;
  }
  return true;
}

}  // namespace qv::record::checkpoint
