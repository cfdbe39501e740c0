/*
 * Builds the URL the executor dials and derives the matching HTTP base from a WebSocket URL.
 * ExecutorEndpoint parses the server's URL, completes its path, and merges its query with the
 * executor's own values, which win over keys of the same name. The query is decoded first and
 * encoded again at the end, so values are not escaped twice.
 */
#include <cctype>
#include <string>
#include <vector>

#include "base/http.h"
#include "base/text.h"
#include "daemon/websocket/conn.h"

namespace qv::daemon::websocket {

namespace http = base::http;

namespace {

// Splits a raw query into decoded pairs; malformed escapes are kept as written.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw) {
  // A percent sign counts only with two hex digits after it: "t%2Bk" gives "t+k", while "5%" stays
  // as it is.
  auto unescape = [](std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') {
        out += ' ';
      } else if (s[i] == '%' && i + 2 < s.size() &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += s[i];
      }
    }
    return out;
  };
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& part : base::text::Split(raw, "&")) {
    if (part.empty()) continue;
    auto eq = part.find('=');
    if (eq == std::string::npos) {
      out.emplace_back(unescape(part), "");
    } else {
      // Splits at the first equals sign and decodes afterwards, so "a=b=c" has the value "b=c".
      out.emplace_back(unescape(std::string_view(part).substr(0, eq)),
                       unescape(std::string_view(part).substr(eq + 1)));
    }
  }
  return out;
}

}  // namespace

Result<std::string> ExecutorEndpoint(std::string_view server_url, std::string_view executor_id,
                                     std::string_view executor_token, int64_t max_concurrent) {
  QV_ASSIGN_OR_RETURN(http::URL u, http::ParseURL(server_url));
  constexpr std::string_view kEndpoint = "/ws/executor";
  while (!u.Path.empty() && u.Path.back() == '/') u.Path.pop_back();
  if (!u.Path.ends_with(kEndpoint)) u.Path += kEndpoint;
  std::vector<std::pair<std::string, std::string>> query;
  for (auto& [k, v] : ParseQuery(u.RawQuery)) {
    // These keys are set again below; the URL's own limit is dropped only when the caller gives a
    // positive one.
    if (k == "executorId" || k == "token" ||
        (k == "maxConcurrentDispatches" && max_concurrent > 0)) {
      continue;
    }
    query.emplace_back(std::move(k), std::move(v));
  }
  query.emplace_back("executorId", std::string(executor_id));
  query.emplace_back("token", std::string(executor_token));
  if (max_concurrent > 0)
    query.emplace_back("maxConcurrentDispatches", std::to_string(max_concurrent));
  u.RawQuery = http::EncodeQuery(std::move(query));
  u.Fragment.clear();
  return u.String();
}

std::string HttpBaseFromWS(std::string_view url) {
  auto u = http::ParseURL(url);
  // Without a host there is no base to build.
  if (!u || u->Host.empty()) return "";
  if (u->Scheme == "ws") {
    u->Scheme = "http";
  } else if (u->Scheme == "wss") {
    u->Scheme = "https";
  }
  u->Path.clear();
  u->RawQuery.clear();
  u->Fragment.clear();
  return u->String();
}

}  // namespace qv::daemon::websocket
