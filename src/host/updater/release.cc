/*
 * Finds the newest release by asking the registry for one JSON record and building a Release only
 * after its name, version, tarball URL and integrity have all been checked. Latest settles the
 * defaults, refuses an insecure base URL, sends one request and then validates the answer in a
 * fixed order, so the first failing check names the error. Only a failed exchange, a 429 or a 5xx
 * is marked retryable; a record that fails a check is not. The version and integrity parsers keep
 * no state, and the stager calls them too, so loosening one changes what both sides accept.
 */
#include "host/updater/release.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "base/hash.h"
#include "base/http.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace qv::host::updater {

namespace http = base::http;
namespace json = base::json;
namespace text = base::text;

namespace {

// Used only when Client is absent; a Client whose Timeout is zero passes that zero on instead of
// this value.
constexpr base::Duration kDefaultRegistryTimeout = std::chrono::seconds(10);

struct NPMDist {
  std::string Tarball;
  std::string Integrity;
};
struct NPMLatest {
  std::string Name;
  std::string Version;
  NPMDist Dist;
};

using json::Member;
constexpr auto FieldsOf(const NPMDist*) {
  return json::Fields{
      Member{"tarball", &NPMDist::Tarball},
      Member{"integrity", &NPMDist::Integrity},
  };
}
constexpr auto FieldsOf(const NPMLatest*) {
  return json::Fields{
      Member{"name", &NPMLatest::Name},
      Member{"version", &NPMLatest::Version},
      Member{"dist", &NPMLatest::Dist},
  };
}

// Plain http is accepted only to this machine, for tests and local mirrors.
bool IsLoopbackHost(std::string_view host) {
  if (text::EqualFold(host, "localhost") || host == "::1") return true;
  in_addr v4{};
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string h(host);
  return ::inet_pton(AF_INET, h.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

}  // namespace

std::string_view TrimVersionPrefix(std::string_view version) {
  if (!version.empty() && version.front() == 'v') version.remove_prefix(1);
  return version;
}

Result<std::string> ParseIntegrity(std::string_view raw) {
  std::string_view t = text::TrimSpace(raw);
  auto dash = t.find('-');
  if (dash == std::string_view::npos || t.substr(0, dash) != "sha512" || dash + 1 == t.size()) {
    return Fail(Errorf("unsupported npm integrity {}", text::Quote(raw)));
  }
  std::string_view b64 = t.substr(dash + 1);
  // The standard padded alphabet: unpadded text is refused (line breaks do not count).
  size_t significant = 0;
  // 64 bytes encode to 88 characters including "=="; without the padding 86 remain, and 86 % 4 = 2
  // is refused below.
  for (char c : b64) {
    if (c != '\r' && c != '\n') ++significant;
  }
  auto digest = base::hash::Base64Decode(b64);
  if (significant % 4 != 0 || !digest || digest->size() != 64) {
    return Fail(Error::New("invalid npm sha512 integrity"));
  }
  return *digest;
}

Result<StableVersion> ParseStableVersion(std::string_view raw) {
  std::string_view t = TrimVersionPrefix(text::TrimSpace(raw));
  auto fail = [&] {
    return Fail(Errorf("version {} is not a stable semantic version", text::Quote(t)));
  };
  // "1..3" also splits into three parts, so the empty middle one has to be caught inside the loop.
  auto parts = text::Split(t, ".");
  if (parts.size() != 3) return fail();
  uint64_t nums[3];
  for (size_t i = 0; i < 3; ++i) {
    const std::string& p = parts[i];
    if (p.empty()) return fail();
    for (char c : p) {
      if (c < '0' || c > '9') return fail();
    }
    // Digits alone do not prove that the number fits: 18446744073709551616 is one past the 64-bit
    // maximum and comes back with ec set.
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), nums[i]);
    if (ec != std::errc() || end != p.data() + p.size()) return fail();
  }
  return StableVersion{nums[0], nums[1], nums[2]};
}

Result<int> CompareStableVersions(std::string_view a, std::string_view b) {
  QV_ASSIGN_OR_RETURN(StableVersion va, ParseStableVersion(a));
  QV_ASSIGN_OR_RETURN(StableVersion vb, ParseStableVersion(b));
  if (va < vb) return -1;
  if (va > vb) return 1;
  return 0;
}

Result<Release> RegistrySource::Latest(const Context& ctx) {
  std::string_view trimmed = BaseURL;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  std::string base = trimmed.empty() ? std::string(kDefaultRegistryURL) : std::string(trimmed);
  std::string package = Package.empty() ? std::string(kDefaultPackage) : Package;
  base::Duration timeout = Client ? Client->Timeout : kDefaultRegistryTimeout;
  int64_t limit = MaxResponseSize > 0 ? MaxResponseSize : kDefaultMaxResponseSize;
  base::Clock& now_clock = Clock != nullptr ? *Clock : base::RealClock();

  // Release metadata decides what the daemon installs next: it travels only over TLS, except to
  // a registry on this very machine.
  QV_ASSIGN_OR_RETURN(http::URL parsed, http::ParseURL(base));
  if (parsed.Scheme != "https" && !(parsed.Scheme == "http" && IsLoopbackHost(parsed.Host))) {
    return Fail(Errorf("insecure npm registry URL {}", text::Quote(http::RedactURL(base))));
  }

  http::Request req;
  req.Method = "GET";
  req.Url = base + "/" + http::PathEscape(package) + "/latest";
  req.Headers = {{"Accept", "application/json"}, {"User-Agent", "quorvantel-daemon-updater"}};
  req.Timeout = timeout;
  // One byte more than allowed is requested, so a body of exactly limit bytes can be told from a
  // longer one that was cut off at limit + 1.
  req.MaxResponseBytes = limit + 1;
  req.TruncateResponse = true;
  auto resp = http::Do(ctx, req);
  if (!resp) return Fail(Retryable(resp.error().Wrap("fetch npm latest")));

  if (resp->Status != 200) {
    Error err = Errorf("npm latest returned HTTP {}", resp->Status);
    if (resp->Status == 429 || resp->Status >= 500) {
      return Fail(Retryable(
          err,
          http::ParseRetryAfter(resp->Headers.Get("Retry-After").value_or(""), now_clock.Now())));
    }
    return Fail(err);
  }
  if (static_cast<int64_t>(resp->Body.size()) > limit) {
    return Fail(Errorf("npm latest response exceeds {} bytes", limit));
  }
  auto value = json::ParseStrict(resp->Body);
  if (!value) return Fail(value.error().Wrap("decode npm latest"));
  auto latest = json::FromValue<NPMLatest>(*value);
  if (!latest) return Fail(latest.error().Wrap("decode npm latest"));

  // Compared byte for byte, so a name that differs only in case is a mismatch.
  if (latest->Name != package) {
    return Fail(Errorf("npm package mismatch: got {} want {}", text::Quote(latest->Name),
                       text::Quote(package)));
  }
  QV_RETURN_IF_ERROR(ParseStableVersion(latest->Version));
  auto tarball = http::ParseURL(latest->Dist.Tarball);
  if (!tarball || tarball->Host.empty() ||
      !(tarball->Scheme == "https" || (AllowHTTP && tarball->Scheme == "http"))) {
    return Fail(
        Errorf("invalid npm tarball URL {}", text::Quote(http::RedactURL(latest->Dist.Tarball))));
  }
  // Checked here so that a bad record fails before any download; the digest is dropped, and Stage
  // parses the text again from the Release.
  QV_RETURN_IF_ERROR(ParseIntegrity(latest->Dist.Integrity));
  // The same trimmed text the candidate's self-check and the later commit compare with.
  return Release{package, std::string(TrimVersionPrefix(text::TrimSpace(latest->Version))),
                 latest->Dist.Tarball, latest->Dist.Integrity};
}

}  // namespace qv::host::updater
