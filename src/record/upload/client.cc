#include "record/upload/client.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <set>

#include "base/fs.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "record/upload/form.h"

namespace qv::record::upload {
namespace fs = base::fs;
namespace http = base::http;
namespace json = base::json;
namespace text = base::text;

// ---- Records ----

json::OrderedValue FileToJSON(const File& f) { return json::FieldsFor<File>().ToOrdered(f); }

// An empty list of file receipts is left out like an absent one, which the table cannot say.
json::OrderedValue ReceiptToJSON(const Receipt& r) {
  json::OrderedValue v = json::OrderedValue::object();
  v["remoteRef"] = r.RemoteRef;
  if (r.Files && !r.Files->empty()) v["files"] = json::ToOrdered(*r.Files);
  return v;
}

// ---- Error kinds ----

std::string RejectedFilesError::Message() const {
  std::vector<std::string> entries;
  entries.reserve(Files.size());
  for (const FileReceipt& f : Files) entries.push_back(fmt::format("{} ({})", f.Path, f.Code));
  return "upload rejected required files: " + text::Join(entries, ", ");
}

Error Retryable(Error cause) { return Error::Make<RetryableError>(std::move(cause)); }
Error Terminal(Error cause) { return Error::Make<TerminalError>(std::move(cause)); }
bool IsRetryable(const Error& err) { return err.As<RetryableError>() != nullptr; }
bool IsTerminal(const Error& err) { return err.As<TerminalError>() != nullptr; }

// ---- Redaction of echoed URLs ----

namespace {

// Percent-decoding as a query value is decoded ("+" is a space); a malformed escape is kept.
std::string Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = base::text::HexDigitValue(s[i + 1]);
      int lo = base::text::HexDigitValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += (plus_is_space && s[i] == '+') ? ' ' : s[i];
  }
  return out;
}

// The texts of url that must never be quoted back: every query value and the user information,
// as written and decoded.
std::vector<std::string> SecretsOf(std::string_view url) {
  std::set<std::string> secrets;
  auto add = [&](std::string_view raw, bool plus_is_space) {
    if (raw.empty()) return;
    secrets.emplace(raw);
    secrets.insert(Unescape(raw, plus_is_space));
  };
  std::string query;
  std::string user_info;
  if (auto parsed = http::ParseURL(url)) {
    query = parsed->RawQuery;
    user_info = parsed->UserInfo;
  } else if (auto q = url.find('?'); q != std::string_view::npos) {
    // Not a URL we could parse: everything between "?" and "#" counts as its query.
    std::string_view rest = url.substr(q + 1);
    query = rest.substr(0, rest.find('#'));
  }
  for (const std::string& pair : text::Split(query, "&")) {
    auto eq = pair.find('=');
    if (eq != std::string::npos) add(std::string_view(pair).substr(eq + 1), true);
  }
  if (!user_info.empty()) {
    add(user_info, false);
    std::string_view info = user_info;
    auto colon = info.find(':');
    add(info.substr(0, colon), false);
    if (colon != std::string_view::npos) add(info.substr(colon + 1), false);
  }
  std::vector<std::string> out(secrets.begin(), secrets.end());
  // Longer values first, so that a value containing a shorter one is replaced whole.
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

// One pass, so that a short secret never matches inside a marker already written.
std::string RedactWith(std::string_view body, const std::vector<std::string>& secrets) {
  std::string out;
  out.reserve(body.size());
  for (size_t i = 0; i < body.size();) {
    auto hit = std::find_if(secrets.begin(), secrets.end(),
                            [&](const std::string& s) { return body.substr(i).starts_with(s); });
    if (hit != secrets.end()) {
      out += "[REDACTED]";
      i += hit->size();
    } else {
      out += body[i++];
    }
  }
  return out;
}

size_t LongestSecret(const std::vector<std::string>& secrets) {
  return secrets.empty() ? 0 : secrets.front().size();
}

}  // namespace

std::string RedactEchoedURL(std::string_view text_in, std::string_view url) {
  return RedactWith(text_in, SecretsOf(url));
}

// ---- Receipt checks ----

Status CheckFileReceipts(const Receipt& receipt, const std::vector<File>& sent) {
  if (!receipt.Files) return Ok();
  const auto& receipts = *receipt.Files;
  if (receipts.size() != sent.size()) {
    return Fail(Errorf("upload receipt file count {} does not match sent file count {}",
                       receipts.size(), sent.size()));
  }
  std::vector<bool> seen(sent.size(), false);
  std::vector<FileReceipt> rejected;
  for (const FileReceipt& r : receipts) {
    if (r.Index < 0 || r.Index >= static_cast<int64_t>(sent.size())) {
      return Fail(Errorf("upload receipt index {} is out of range", r.Index));
    }
    size_t i = static_cast<size_t>(r.Index);
    if (seen[i]) return Fail(Errorf("upload receipt index {} is duplicated", r.Index));
    seen[i] = true;
    if (r.Path != sent[i].Path) {
      return Fail(Errorf("upload receipt path {} does not match sent path {} at index {}",
                         text::Quote(r.Path), text::Quote(sent[i].Path), r.Index));
    }
    std::string status = text::ToUpper(r.Status);
    if (status != "ACCEPTED" && status != "REJECTED") {
      return Fail(
          Errorf("upload receipt has unknown status {} for {}", text::Quote(r.Status), r.Path));
    }
    if (status == "REJECTED" && sent[i].Required) rejected.push_back(r);
  }
  if (!rejected.empty()) return Fail(Error::Make<RejectedFilesError>(std::move(rejected)));
  return Ok();
}

// ---- Sending ----

namespace {

struct RejectionReply {
  std::optional<bool> Success;
  std::string Code;
  std::string Message;
};

constexpr json::Fields kRejectionReplyFields{
    json::Member{"success", &RejectionReply::Success},
    json::Member{"code", &RejectionReply::Code},
    json::Member{"message", &RejectionReply::Message},
};

// The reply's rejection, when it decodes as one and says "success": false.
std::optional<RejectionReply> AsRejection(std::string_view body) {
  auto v = json::ParseStrict(body);
  if (!v) return std::nullopt;
  RejectionReply r;
  Status st = kRejectionReplyFields.Decode(*v, r);
  if (!st || !r.Success || *r.Success) return std::nullopt;
  return r;
}

// Refuses, before anything is sent, a local path that is a symbolic link or not a regular file.
// A path that cannot be looked at is left to the send, which fails it as retryable.
Status CheckLocalFiles(const std::vector<File>& files) {
  for (const File& f : files) {
    if (f.LocalPath.empty()) continue;
    auto info = fs::Lstat(f.LocalPath);
    if (info && !info->IsRegular())
      return Fail(Errorf("upload file {} is not a regular file", f.Path));
  }
  return Ok();
}

}  // namespace

Result<Receipt> HTTPClient::UploadOne(const Context& ctx, const std::string& key,
                                      const std::vector<File>& files) const {
  // The reply to a failure may quote the request URL: read a little past the quoted limit so that
  // a secret crossing it is still recognised whole, then cut.
  const std::vector<std::string> secrets = SecretsOf(Endpoint);
  auto form = std::make_shared<FormStream>(NewBoundary(), key, files);
  http::Request req;
  req.Method = "POST";
  req.Url = Endpoint;
  req.Headers.emplace_back("Content-Type", form->ContentType());
  req.Body = http::StreamBody{[form](std::span<char> buf) { return form->Read(buf); }};
  req.MaxResponseBytes = kMaxReceiptBytes;
  req.MaxErrorResponseBytes = kMaxErrorBodyBytes + static_cast<int64_t>(LongestSecret(secrets));
  req.TruncateResponse = true;

  const HTTPDo& send = Transport ? Transport : HTTPDo(http::Do);
  auto resp = send(ctx, req);
  if (!resp) return Fail(Retryable(resp.error()));

  if (resp->Status < 200 || resp->Status > 299) {
    std::string excerpt = RedactWith(resp->Body, secrets);
    if (excerpt.size() > static_cast<size_t>(kMaxErrorBodyBytes)) {
      excerpt.resize(kMaxErrorBodyBytes);
    }
    return Fail(Retryable(Errorf("upload status {}: {}", resp->Status, excerpt)));
  }
  if (auto rejection = AsRejection(resp->Body)) {
    return Fail(Retryable(
        Errorf("upload rejected by server code={}: {}", rejection->Code, rejection->Message)));
  }
  auto parsed = json::ParseStrict(resp->Body);
  Result<Receipt> receipt = parsed ? json::FromValue<Receipt>(*parsed) : Fail(parsed.error());
  if (!receipt) return Fail(receipt.error().Wrap("decode upload receipt"));
  if (receipt->RemoteRef.empty()) return Fail(Error::New("upload receipt remoteRef is required"));

  std::vector<File> sent;
  for (const File& f : files) {
    if (!f.LocalPath.empty()) sent.push_back(f);
  }
  QV_RETURN_IF_ERROR(CheckFileReceipts(*receipt, sent));
  return receipt;
}

Result<Receipt> HTTPClient::Upload(const Context& ctx, const Request& req) const {
  if (Endpoint.empty()) return Fail(Error::New("upload endpoint is required"));
  QV_RETURN_IF_ERROR(http::ParseURL(Endpoint));
  // Every batch's files, before the first is sent: a refused file leaves nothing on the server.
  QV_RETURN_IF_ERROR(CheckLocalFiles(req.Files));
  if (req.Files.size() <= kBatchSize) return UploadOne(ctx, req.IdempotencyKey, req.Files);
  const size_t n = (req.Files.size() + kBatchSize - 1) / kBatchSize;
  Receipt last;
  for (size_t i = 1; i <= n; ++i) {
    auto first = req.Files.begin() + static_cast<ptrdiff_t>((i - 1) * kBatchSize);
    auto end =
        req.Files.begin() + static_cast<ptrdiff_t>(std::min(i * kBatchSize, req.Files.size()));
    std::vector<File> batch(first, end);
    auto r = UploadOne(ctx, fmt::format("{}:batch-{}-of-{}", req.IdempotencyKey, i, n), batch);
    if (!r) return Fail(Wrapf(r.error(), "upload batch {}/{}: {}", i, n, r.error()));
    last = std::move(*r);
  }
  return last;
}

Status HTTPClient::Verify(const Context&, const Receipt& receipt) const {
  if (receipt.RemoteRef.empty()) return Fail(Error::New("upload receipt remoteRef is required"));
  return Ok();
}

}  // namespace qv::record::upload
