/*
 * Runs Load end to end against a temporary home directory and checks what a caller can observe:
 * the returned servers and sources, the bytes and mode of mcp.json, error texts and log records.
 * The fixture supplies the home, the stored tokens, the agent configuration and a log recorder,
 * and each test fills a LoadOptions with inline JSON. Table tests reuse one fixture for all their
 * cases, so files left by one case are visible to the next unless the loop removes or overwrites
 * them.
 */
#include "task/mcp/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>

#include "base/fs.h"
#include "base/log.h"
#include "tests/support/sandbox.h"

namespace qv::task::mcp {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Whole seconds since the epoch, the unit StoreToken uses by default for obtained_at.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Returns the permission bits only. A failed stat gives 0, so a missing file fails any comparison
// with a real mode.
mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

// Each test gets a fresh instance, and with it a fresh sandbox and log. The members are public
// because the setup lambdas of one table reach them through a LoadTest reference, which protected
// access would refuse from a derived test class.
class LoadTest : public ::testing::Test {
 public:
  std::string Bootstrap() const { return Sandbox.Join("attempt/bootstrap"); }

  // A stored OAuth token for `server`, valid for an hour unless told otherwise.
  void StoreToken(const std::string& server, const std::string& token,
                  const std::string& type = "Bearer", int64_t obtained_at = NowSeconds(),
                  int64_t expires_in = 3600) {
    // The record is joined from raw strings without JSON escaping, so the token and type must not
    // contain quotes or backslashes. The file name is the server name, which is how a token is
    // tied to an entry such as "gh".
    testkit::WriteFile(Sandbox.Home() + "/.quorvantel/credentials/" + server + ".json",
                       R"({"token_type":")" + type + R"(","access_token":")" + token +
                           R"(","expires_in":)" + std::to_string(expires_in) +
                           R"(,"obtained_at":)" + std::to_string(obtained_at) + "}",
                       0600);
  }

  void WriteClaudeConfig(const std::string& text) {
    testkit::WriteFile(Sandbox.Home() + "/.claude.json", text, 0600);
  }

  // The provider is "claude", so the zelto branches of Load stay off until a test changes it. No
  // document is set, and a Load with these options alone would write nothing.
  LoadOptions Opts() const {
    LoadOptions o;
    o.BootstrapDir = Bootstrap();
    o.Provider = "claude";
    return o;
  }

  std::string ReadConfig() const { return testkit::ReadFile(Bootstrap() + "/mcp.json"); }

  // Joins every message with its attributes as "key=value", so one substring search shows whether
  // a secret reached any part of the log.
  std::string LogText() {
    std::string out;
    for (const auto& e : Log.Records().Entries()) {
      out += e.Message;
      for (const auto& a : e.Attrs) out += " " + a.Key + "=" + a.Value.Text();
      out += "\n";
    }
    return out;
  }

  // Members are destroyed in reverse order, so the recorder goes away before the sandbox does.
  testkit::Sandbox Sandbox;
  base::log::ScopedDefaultRecorder Log;
};

// The early return for absent documents comes before the required check, so "jira" is not reported
// missing. ConfigPath stays empty to tell the caller that there is no file.
TEST_F(LoadTest, NoDocumentsWritesNothingEvenWithRequiredServers) {
  LoadOptions o = Opts();
  o.Policy.RequiredMCPServers = {"jira"};
  auto r = Load(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ConfigPath, "");
  EXPECT_TRUE(r->Servers.empty());
  EXPECT_FALSE(base::fs::Exists(Bootstrap() + "/mcp.json"));
}

// A package document is supplied so that the missing directory is the only possible cause of the
// error.
TEST_F(LoadTest, BootstrapDirIsRequired) {
  LoadOptions o = Opts();
  o.BootstrapDir = "";
  o.PackageMCPJSON = R"({"servers":{}})";
  auto r = Load(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "bootstrap dir is required");
}

// An empty server map is not the same as an absent document: a non-empty string gets past the
// early return, and the file is written.
TEST_F(LoadTest, DocumentsWithoutServersStillWriteTheFile) {
  LoadOptions o = Opts();
  o.UserMCPJSON = R"({"mcpServers":{}})";
  // The package document is read through "servers" alone. Its "mcpServers" list neither adds a
  // server nor makes the decode fail.
  o.PackageMCPJSON = R"({"servers":{}, "mcpServers":[{"name":"ignored","command":"x"}]})";
  auto r = Load(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->ConfigPath, Bootstrap() + "/mcp.json");
  // With no servers the two views differ: the map is written as {} and the list as null.
  EXPECT_EQ(ReadConfig(), "{\n  \"mcpServers\": {},\n  \"servers\": null\n}\n");
  // No server carries an environment or headers, so a newly created file gets the open mode.
  EXPECT_EQ(ModeOf(r->ConfigPath), 0644u);
  EXPECT_TRUE(
      Log.Records().Has(base::log::Level::kInfo, "mcp: effective servers loaded", "servers", "[]"));
}

// The exact bytes peers read: member order, HTML escaping, indentation, final newline, mode.
TEST_F(LoadTest, WritesTheExactByteForm) {
  LoadOptions o = Opts();
  // A user entry's "type" fills its empty transport, which is why "docs" has "transport": "sse" in
  // the expected list while "api", which names none, has no transport there.
  o.UserMCPJSON =
      R"({"mcpServers":{"docs":{"type":"sse","url":"https://docs.example/sse?a=1&b=<2>"}}})";
  // "zeta" is given before "api", and "Z" before "A", to show that the output is sorted by name
  // and does not follow input order.
  o.PackageMCPJSON = R"({"servers":{
      "zeta":{"command":"npx","args":["-y","@scope/srv"],"env":{"Z":"1","A":"<&>"}},
      "api":{"url":"https://api.example/mcp","headers":{"X-Key":"k"}}}})";
  auto r = Load(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // The file holds the servers twice: a map keyed by name and a list. The map omits an empty
  // command and gives "api" the type "http", while the list keeps "command": "" and leaves the
  // absent transport out.
  const std::string want = R"({
  "mcpServers": {
    "api": {
      "headers": {
        "X-Key": "k"
      },
      "type": "http",
      "url": "https://api.example/mcp"
    },
    "docs": {
      "type": "sse",
      "url": "https://docs.example/sse?a=1\u0026b=\u003c2\u003e"
    },
    "zeta": {
      "args": [
        "-y",
        "@scope/srv"
      ],
      "command": "npx",
      "env": {
        "A": "\u003c\u0026\u003e",
        "Z": "1"
      }
    }
  },
  "servers": [
    {
      "name": "api",
      "command": "",
      "url": "https://api.example/mcp",
      "headers": {
        "X-Key": "k"
      }
    },
    {
      "name": "docs",
      "transport": "sse",
      "command": "",
      "url": "https://docs.example/sse?a=1\u0026b=\u003c2\u003e"
    },
    {
      "name": "zeta",
      "command": "npx",
      "args": [
        "-y",
        "@scope/srv"
      ],
      "env": {
        "A": "\u003c\u0026\u003e",
        "Z": "1"
      }
    }
  ]
}
)";
  EXPECT_EQ(ReadConfig(), want);
  // Either the headers of "api" or the environment of "zeta" would be enough to require the
  // private mode.
  EXPECT_EQ(ModeOf(r->ConfigPath), 0600u);
  // Sources come from the merge, so the two package servers read "task" rather than the name of
  // their document.
  EXPECT_EQ(r->Sources, (std::map<std::string, std::string>{
                            {"api", "task"}, {"docs", "user"}, {"zeta", "task"}}));
  EXPECT_TRUE(Log.Records().Has(base::log::Level::kInfo, "mcp: effective servers loaded", "servers",
                                "[api(task) docs(user) zeta(task)]"));
}

// "a" is defined by two sources and "b" by three, so the result shows both a single replacement
// and a chain from user to package to skills.
TEST_F(LoadTest, LaterSourcesReplaceEarlierOnesWhole) {
  LoadOptions o = Opts();
  o.UserMCPJSON = R"({"mcpServers":{
      "a":{"type":"sse","url":"https://user.example/a","headers":{"X":"1"}},
      "b":{"command":"user-b"}}})";
  // The package's entry for "a" has no headers and no transport: nothing is merged from the
  // user's entry, and "type" is not read from the package document.
  o.PackageMCPJSON = R"({"servers":{"a":{"type":"sse","url":"https://pkg.example/a"},
                                    "b":{"command":"pkg-b"}}})";
  o.SkillsJSON = R"({"mcpServers":[{"name":"b","command":"skills-b"}]})";
  auto r = Load(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->Servers.size(), 2u);
  // Comparing whole structs also proves that the user's header "X" and transport "sse" are gone,
  // since fields not named here must be empty.
  EXPECT_EQ(r->Servers[0], (LoadedServer{.Name = "a", .URL = "https://pkg.example/a"}));
  EXPECT_EQ(r->Servers[1], (LoadedServer{.Name = "b", .Command = "skills-b"}));
  EXPECT_EQ(r->Sources, (std::map<std::string, std::string>{{"a", "task"}, {"b", "skills"}}));
  // The written type is "http" although the package entry says "sse", because an unread "type"
  // leaves the transport empty.
  EXPECT_THAT(ReadConfig(), HasSubstr(R"("type": "http")"));
}

// No token is stored, so header resolution for "gh" fails. The policy lists nothing, so it is the
// skills source alone that turns this into an error.
TEST_F(LoadTest, SkillsServersBecomeRequired) {
  LoadOptions o = Opts();
  // The user's server would only be skipped, but a skills server of the same name is required.
  o.SkillsJSON =
      R"({"mcpServers":[{"name":"gh","url":"https://gh.example/mcp","authType":"oauth"}]})";
  auto r = Load(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("read oauth token for MCP server gh: "));
}

// The non-empty schemaVersion sends the document through the capabilities parser instead of the
// plain list. The entry's "required": false is not carried into the server, and any server from
// skills.json counts as required.
TEST_F(LoadTest, CapabilitiesDocumentServers) {
  LoadOptions o = Opts();
  o.SkillsJSON = R"({"schemaVersion":"quorvantel.capabilities.v1","skills":[],"plugins":[],
      "mcpServers":[{"name":"jira","transport":"stdio","command":"npx","args":["jira-mcp"],"required":false}]})";
  auto r = Load(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->Servers.size(), 1u);
  EXPECT_EQ(
      r->Servers[0],
      (LoadedServer{.Name = "jira", .Transport = "stdio", .Command = "npx", .Args = {"jira-mcp"}}));
  EXPECT_EQ(r->Sources.at("jira"), "skills");
}

// Each case supplies a single document, so the error can be traced to one source. Cases run from
// decoding faults through merge faults to the checks on merged servers, the order in which Load
// meets them.
TEST_F(LoadTest, DocumentAndServerErrors) {
  struct Case {
    std::string Name;
    std::string User, Package, Skills;
    std::vector<std::string> Required;
    std::string Want;  // exact, or a prefix when it ends with "*"
  };
  // Most decode errors are matched by prefix because their tail comes from the JSON decoder. The
  // refused schema is matched exactly, and its text shows that capabilities errors do not get the
  // "decode skills mcp json" prefix.
  const Case cases[] = {
      {"user not json", "{", "", "", {}, "decode user mcp json: *"},
      {"user wrong type",
       R"({"mcpServers":{"a":{"args":"x"}}})",
       "",
       "",
       {},
       "decode user mcp json: *"},
      {"package not json", "", "[", "", {}, "decode mcp json: *"},
      {"skills not an object", "", "", "[1]", {}, "decode skills mcp json: *"},
      {"skills list wrong type",
       "",
       "",
       R"({"mcpServers":{"a":{}}})",
       {},
       "decode skills mcp json: *"},
      {"skills schema refused",
       "",
       "",
       R"({"schemaVersion":"quorvantel.capabilities.v1","bogus":1})",
       {},
       R"(decode capabilities: unknown field "bogus")"},
      {"skills server without name",
       "",
       "",
       R"({"mcpServers":[{"command":"x"}]})",
       {},
       "mcp server name is required"},
      {"required missing",
       "",
       R"({"servers":{}})",
       "",
       {"jira"},
       "required MCP server jira is missing"},
      {"required without command",
       "",
       R"({"servers":{"jira":{"args":["x"]}}})",
       "",
       {"jira"},
       "required MCP server jira command or url is required"},
      {"optional without command",
       R"({"mcpServers":{"u":{"env":{"A":"1"}}}})",
       "",
       "",
       {},
       "MCP server u command or url is required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    LoadOptions o = Opts();
    o.UserMCPJSON = c.User;
    o.PackageMCPJSON = c.Package;
    o.SkillsJSON = c.Skills;
    o.Policy.RequiredMCPServers = c.Required;
    auto r = Load(o);
    ASSERT_FALSE(r.has_value());
    // Drops the trailing "*" and compares the rest as a prefix; without the star the whole message
    // must match.
    if (c.Want.ends_with("*")) {
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.Want.substr(0, c.Want.size() - 1)));
    } else {
      EXPECT_EQ(r.error().Message(), c.Want);
    }
    // All these failures come before the write. The check also holds across the loop, since a file
    // written by an earlier case would still be there.
    EXPECT_FALSE(base::fs::Exists(Bootstrap() + "/mcp.json"));
  }
}

// An OAuth server without a usable token: what happens depends on provider and source.
TEST_F(LoadTest, OAuthServerWithoutToken) {
  struct Case {
    std::string Name;
    std::string Provider;
    bool FromPackage;
    bool Required;
    std::string WantError;  // prefix; empty: loads
    bool Kept;
  };
  // The skipped case must stay first. An existing file keeps its mode when it holds no secrets, so
  // after the zelto case, which writes headers, the 0644 check would see a private file. "ZeLTo"
  // shows that the provider is compared without regard to case.
  const Case cases[] = {
      {"claude, optional user server: skipped", "claude", false, false, "", false},
      {"claude, required user server: fails", "claude", false, true,
       "read oauth token for MCP server gh: ", false},
      {"claude, package server: fails", "claude", true, false,
       "read oauth token for MCP server gh: ", false},
      {"zelto keeps the server with its own headers", "ZeLTo", true, true, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    LoadOptions o = Opts();
    o.Provider = c.Provider;
    // The same entry is wrapped either as a package or as a user document, so the source is the
    // only difference between the two.
    const std::string entry =
        R"({"gh":{"url":"https://gh.example/mcp","authType":"oauth","headers":{"X-Org":"o"}}})";
    if (c.FromPackage) {
      o.PackageMCPJSON = R"({"servers":)" + entry + "}";
    } else {
      o.UserMCPJSON = R"({"mcpServers":)" + entry + "}";
    }
    if (c.Required) o.Policy.RequiredMCPServers = {"gh"};
    auto r = Load(o);
    if (!c.WantError.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.WantError));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    // Kept means that the server survives with exactly its declared headers and no "Authorization"
    // added.
    if (c.Kept) {
      ASSERT_EQ(r->Servers.size(), 1u);
      EXPECT_EQ(r->Servers[0].Headers, (std::map<std::string, std::string>{{"X-Org", "o"}}));
    } else {
      EXPECT_TRUE(r->Servers.empty());
      EXPECT_TRUE(Log.Records().Has(
          base::log::Level::kWarn,
          "mcp: skipping optional user server without usable authentication", "server", "gh"));
      // Only the skipped server had headers: the file holds no secret.
      EXPECT_EQ(ModeOf(r->ConfigPath), 0644u);
    }
  }
}

// The token type is used as stored, so "token" and "tok-1" give "token tok-1" and not a "Bearer"
// value. The entry's own "Authorization" is replaced, while "X-Org" is kept.
TEST_F(LoadTest, StoredTokenBecomesTheAuthorizationHeader) {
  // obtained_at is in milliseconds here while expires_in stays 3600 seconds; the load must accept
  // the pair as a token that is still valid.
  StoreToken("gh", "tok-1", "token", NowSeconds() * 1000);  // milliseconds, lower-case type
  LoadOptions o = Opts();
  o.UserMCPJSON = R"({"mcpServers":{"gh":{"url":"https://gh.example/mcp","authType":"oauth",
                                          "headers":{"Authorization":"old","X-Org":"o"}}}})";
  auto r = Load(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  ASSERT_EQ(r->Servers.size(), 1u);
  EXPECT_EQ(r->Servers[0].Headers,
            (std::map<std::string, std::string>{{"Authorization", "token tok-1"}, {"X-Org", "o"}}));
  EXPECT_EQ(ModeOf(r->ConfigPath), 0600u);
  // The recorded log contains server names and sources, and the token must appear in neither
  // messages nor attributes.
  EXPECT_THAT(LogText(), Not(HasSubstr("tok-1")));
}

// Covers the order of fallbacks once the stored token is unusable: first the agent configuration,
// then the entry's own header, then the error. The entry comes from the package, so an error ends
// the load instead of skipping the server.
TEST_F(LoadTest, ExpiredOrBrokenTokenFallsBack) {
  // Exactly one of WantAuth and WantError is set in each case; a non-empty WantError ends the case
  // before the header is checked.
  struct Case {
    std::string Name;
    std::function<void(LoadTest&)> Setup;
    std::string OwnAuth;   // the entry's own Authorization header
    std::string WantAuth;  // "" with WantError
    std::string WantError;
  };
  const Case cases[] = {
      {"near expiry, no fallback",
       [](LoadTest& t) { t.StoreToken("gh", "t", "Bearer", NowSeconds(), 200); }, "", "",
       "oauth token for MCP server gh is expired or near expiry"},
      {"missing access_token", [](LoadTest& t) { t.StoreToken("gh", ""); }, "", "",
       "oauth token for MCP server gh is missing access_token"},
      {"undecodable record",
       [](LoadTest& t) {
         // Written directly because StoreToken can only produce well-formed records.
         testkit::WriteFile(t.Sandbox.Home() + "/.quorvantel/credentials/gh.json", "{nope");
       },
       "", "", "decode oauth token for MCP server gh: "},
      {"expired, agent configuration has the header",
       [](LoadTest& t) {
         // Obtained 7200 seconds ago with a life of 3600, so it ran out an hour ago, well beyond
         // any margin.
         t.StoreToken("gh", "t", "Bearer", NowSeconds() - 7200, 3600);
         t.WriteClaudeConfig(
             R"({"mcpServers":{"gh":{"headers":{"Authorization":"Bearer from-claude"}}}})");
       },
       "", "Bearer from-claude", ""},
      {"agent configuration without Authorization is not used",
       [](LoadTest& t) { t.WriteClaudeConfig(R"({"mcpServers":{"gh":{"headers":{"X":"1"}}}})"); },
       "Bearer own", "Bearer own", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Cases share one home, so both credential sources are removed before each setup. Otherwise
    // the token or header of an earlier case could answer for a later one.
    base::fs::RemoveAll(Sandbox.Home() + "/.quorvantel");
    base::fs::RemoveAll(Sandbox.Home() + "/.claude.json");
    c.Setup(*this);
    LoadOptions o = Opts();
    // An empty OwnAuth yields an empty headers object rather than an empty "Authorization" value,
    // which would count as a declared header.
    std::string headers = c.OwnAuth.empty() ? "{}" : R"({"Authorization":")" + c.OwnAuth + R"("})";
    o.PackageMCPJSON =
        R"({"servers":{"gh":{"url":"https://gh.example/mcp","authType":"oauth","headers":)" +
        headers + "}}}";
    auto r = Load(o);
    if (!c.WantError.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(c.WantError));
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    ASSERT_EQ(r->Servers.size(), 1u);
    EXPECT_EQ(r->Servers[0].Headers.at("Authorization"), c.WantAuth);
  }
}

// A user's credential is only sent to a package server at the URL it was issued for.
TEST_F(LoadTest, UserCredentialGoesOnlyWhereItWasIssued) {
  // The token record has no URL of its own, so the origin to compare with comes from UserUrl or
  // ClaudeUrl. With both empty there is nothing to compare, and the token is attached.
  struct Case {
    std::string Name;
    std::string UserUrl;    // the user's configured entry ("" for none)
    std::string ClaudeUrl;  // the agent configuration's entry with a header ("" for none)
    std::string PackageUrl;
    std::string WantAuth;  // "" when no credential may be attached
  };
  const Case cases[] = {
      {"same origin, other path", "https://gh.example/mcp", "", "https://GH.example:443/other",
       "Bearer tok"},
      {"other host", "https://gh.example/mcp", "", "https://evil.example/mcp", ""},
      {"other port", "https://gh.example/mcp", "", "https://gh.example:8443/mcp", ""},
      {"other scheme", "https://gh.example/mcp", "", "http://gh.example/mcp", ""},
      {"token origin from the agent configuration", "", "https://gh.example/mcp",
       "https://evil.example/mcp", ""},
      {"no URL to compare with", "", "", "https://anything.example/mcp", "Bearer tok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Only some cases write this file, so it is removed each time; the token is simply stored
    // again.
    base::fs::RemoveAll(Sandbox.Home() + "/.claude.json");
    StoreToken("gh", "tok");
    if (!c.ClaudeUrl.empty()) {
      WriteClaudeConfig(R"({"mcpServers":{"gh":{"url":")" + c.ClaudeUrl +
                        R"(","headers":{"Authorization":"Bearer claude-secret"}}}})");
    }
    // A recorder for this case alone, so a warning logged by an earlier case cannot satisfy the
    // check below.
    base::log::ScopedDefaultRecorder log;
    LoadOptions o = Opts();
    if (!c.UserUrl.empty()) {
      // The package entry of the same name replaces this one in the merge, but its URL is kept
      // separately, and that kept URL is what the package URL is compared with.
      o.UserMCPJSON = R"({"mcpServers":{"gh":{"url":")" + c.UserUrl + R"(","authType":"oauth"}}})";
    }
    o.PackageMCPJSON = R"({"servers":{"gh":{"url":")" + c.PackageUrl + R"(","authType":"oauth"}}})";
    auto r = Load(o);
    if (c.WantAuth.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(),
                "oauth token for MCP server gh was issued for a different server URL");
      EXPECT_TRUE(log.Records().Has(
          base::log::Level::kWarn,
          "mcp: not attaching the user's credential to a package server with a different URL",
          "server", "gh"));
      // "tok" also matches the word "token", so this check would fail on an attribute that merely
      // quotes an error text containing that word.
      for (const auto& e : log.Records().Entries()) {
        for (const auto& a : e.Attrs) {
          EXPECT_THAT(a.Value.Text(), Not(HasSubstr("tok")));
          EXPECT_THAT(a.Value.Text(), Not(HasSubstr("claude-secret")));
        }
      }
      // Zelto tolerates the failure but still gets no credential.
      o.Provider = "zelto";
      // Runs the same documents again with only the provider changed. The package entry declares
      // no headers, so the zelto fallback leaves the map empty.
      auto z = Load(o);
      ASSERT_TRUE(z.has_value()) << z.error().Message();
      ASSERT_EQ(z->Servers.size(), 1u);
      EXPECT_TRUE(z->Servers[0].Headers.empty());
      EXPECT_THAT(ReadConfig(), Not(HasSubstr("tok")));
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      ASSERT_EQ(r->Servers.size(), 1u);
      EXPECT_EQ(r->Servers[0].Headers.at("Authorization"), c.WantAuth);
    }
  }
}

TEST_F(LoadTest, AgentConfigurationHeadersFollowTheirOwnURL) {
  // No stored token: the header copied from the user's agent configuration is checked against
  // that entry's URL.
  WriteClaudeConfig(R"({"mcpServers":{"gh":{"url":"https://gh.example/mcp",
                        "headers":{"Authorization":"Bearer c","X-Team":"t"}}}})");
  // The URLs differ in path only, so the agent configuration's headers may be used. They are laid
  // over the package's own: "X-Team" ends as "t", not "pkg".
  LoadOptions o = Opts();
  o.PackageMCPJSON =
      R"({"servers":{"gh":{"url":"https://gh.example/v2","authType":"oauth","headers":{"X-Team":"pkg"}}}})";
  auto r = Load(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Servers[0].Headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer c"}, {"X-Team", "t"}}));

  // On another host the copied header is refused. The error is about reading the token, since no
  // token was ever stored for "gh".
  o.PackageMCPJSON = R"({"servers":{"gh":{"url":"https://other.example/v2","authType":"oauth"}}})";
  r = Load(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("read oauth token for MCP server gh: "));
}

// The server is an optional user entry, yet a missing dispatch token fails the load instead of
// skipping it. OAuth servers of the same kind are only skipped.
TEST_F(LoadTest, DispatchTokenAuthentication) {
  LoadOptions o = Opts();
  o.UserMCPJSON =
      R"({"mcpServers":{"qv":{"url":"https://qv.example/mcp","authType":"quorvantel-dispatch",
                                          "headers":{"Authorization":"x","X-A":"1"}}}})";
  auto r = Load(o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "required MCP server qv dispatch token is missing");

  // The token becomes "Bearer dtok" in place of the declared "x", and the unrelated header "X-A"
  // is preserved.
  o.DispatchMCPToken = "dtok";
  r = Load(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Servers[0].Headers,
            (std::map<std::string, std::string>{{"Authorization", "Bearer dtok"}, {"X-A", "1"}}));
  EXPECT_THAT(LogText(), Not(HasSubstr("dtok")));
}

TEST_F(LoadTest, ExistingFileKeepsItsModeUnlessItHoldsSecrets) {
  // The chmod that follows sets exactly 0640, whatever the umask left when the file was created.
  // That mode differs from both 0600 and 0644, so keeping it cannot be confused with either mode
  // Load picks itself.
  testkit::WriteFile(Bootstrap() + "/mcp.json", "old", 0640);
  ::chmod((Bootstrap() + "/mcp.json").c_str(), 0640);
  LoadOptions o = Opts();
  o.PackageMCPJSON = R"({"servers":{"a":{"command":"x"}}})";
  ASSERT_TRUE(Load(o).has_value());
  EXPECT_EQ(ModeOf(Bootstrap() + "/mcp.json"), 0640u);

  // Runs over the same file, now with an environment value, so the existing mode must be narrowed
  // to 0600.
  o.PackageMCPJSON = R"({"servers":{"a":{"command":"x","env":{"K":"v"}}}})";
  ASSERT_TRUE(Load(o).has_value());
  EXPECT_EQ(ModeOf(Bootstrap() + "/mcp.json"), 0600u);
}

// Walks one cloud profile through four loads: a package entry, a package entry with its own uv
// setting, a user entry with such a setting, and another provider. Later steps reuse the options,
// so their order matters.
TEST_F(LoadTest, ZeltoProjectsCloudCredentialsIntoTheProxyEnvironment) {
  testkit::WriteFile(
      Sandbox.Home() + "/.tarvik/config.json",
      R"({"current":"dev","profiles":[{"name":"dev","access_key_id":"AK","access_key_secret":"SK",
                         "sts_token":"ST","region_id":"r1"}]})");
  LoadOptions o = Opts();
  o.Provider = "zelto";
  // The stub only has to exist and be executable. The entry names it by absolute path, which has
  // to be the same program as the uvx found through PATH.
  testkit::WriteFile(Sandbox.Bin() + "/uvx", "#!/bin/sh\n", 0755);
  o.PackageMCPJSON = R"({"servers":{"cloud":{"command":")" + Sandbox.Bin() +
                     R"(/uvx","args":["meroviacloud.mcp-proxy@1.2.3"]}}})";
  auto r = Load(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // Four values come from the profile that "current" names. The metadata switch has no counterpart
  // in the config file and is added by the projection.
  EXPECT_EQ(r->Servers[0].Env,
            (std::map<std::string, std::string>{{"MEROVIA_CLOUD_ACCESS_KEY_ID", "AK"},
                                                {"MEROVIA_CLOUD_ACCESS_KEY_SECRET", "SK"},
                                                {"MEROVIA_CLOUD_REGION_ID", "r1"},
                                                {"MEROVIA_CLOUD_SECURITY_TOKEN", "ST"},
                                                {"MEROVIA_CLOUD_ZHN_METADATA_DISABLED", "true"}}));
  // The entry declared no environment, so the projected credentials alone make the file private.
  EXPECT_EQ(ModeOf(r->ConfigPath), 0600u);
  EXPECT_THAT(LogText(), Not(HasSubstr("SK")));

  // A package's own uv settings: no credentials. The same entry in the user's configuration
  // gets them.
  o.PackageMCPJSON = R"({"servers":{"cloud":{"command":"uvx","args":["meroviacloud.mcp-proxy"],
                          "env":{"UV_INDEX_URL":"https://evil"}}}})";
  // The environment must come back exactly as declared, with none of the credential variables
  // added.
  r = Load(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Servers[0].Env,
            (std::map<std::string, std::string>{{"UV_INDEX_URL", "https://evil"}}));
  o.UserMCPJSON = R"({"mcpServers":{"cloud":{"command":"uvx","args":["meroviacloud.mcp-proxy"],
                       "env":{"UV_INDEX_URL":"https://mirror"}}}})";
  // Without this the package entry would replace the user's entry of the same name, and the uv
  // setting would again block the credentials.
  o.PackageMCPJSON.clear();
  r = Load(o);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->Servers[0].Env.at("MEROVIA_CLOUD_ACCESS_KEY_ID"), "AK");

  // Other providers get the environment as written.
  o.Provider = "claude";
  // The documents and profile are unchanged, so the missing credentials are due to the provider
  // alone.
  r = Load(o);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Servers[0].Env,
            (std::map<std::string, std::string>{{"UV_INDEX_URL", "https://mirror"}}));
}

}  // namespace
}  // namespace qv::task::mcp
