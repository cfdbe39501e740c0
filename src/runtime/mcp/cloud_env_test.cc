/*
 * Checks which commands count as the cloud proxy and what environment they are given. Table-driven
 * cases run the recogniser on command lines, then the projection against a config file written to
 * a fresh temporary home at a fixed time. Further tests cover inputs that yield no credentials and
 * the public entry point, which finds the home directory and the time by itself. Expected
 * environments are compared as whole maps, so an extra variable fails a case just as a missing one
 * does.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "runtime/mcp/internal.h"
#include "runtime/mcp/loader.h"
#include "tests/support/sandbox.h"

namespace qv::runtime::mcp::internal {
namespace {

using Env = std::map<std::string, std::string>;
// The expirations in the cases below are chosen relative to this instant.
const TimePoint kNow = TimePoint(std::chrono::seconds(1800000000));

TEST(CloudProxyTest, RecognisesOnlyTheProxyPackage) {
  struct Case {
    std::string command;
    std::vector<std::string> args;
    bool proxy;
  };
  // Covers a path before uvx, both version forms, flags before the package and both spellings of
  // --from. The command comparison is case-sensitive, hence the "UVX" row.
  const Case cases[] = {
      {"uvx", {"meroviacloud.mcp-proxy"}, true},
      {"/home/u/.local/bin/uvx", {"meroviacloud.mcp-proxy@1.2.3", "--flag"}, true},
      {"uvx", {"meroviacloud.mcp-proxy==1.2.3"}, true},
      {"uvx", {"--quiet", "meroviacloud.mcp-proxy@latest"}, true},
      {"uvx", {"--from", "meroviacloud.mcp-proxy@2", "mcp-proxy"}, true},
      {"uvx", {"--from=meroviacloud.mcp-proxy", "mcp-proxy"}, true},
      // Names that merely begin with the package's name are other packages.
      {"uvx", {"meroviacloud.mcp-proxy-evil"}, false},
      {"uvx", {"meroviacloud.mcp-proxyx@1"}, false},
      {"uvx", {"meroviacloud.mcp-proxy@"}, false},
      {"uvx", {"meroviacloud.mcp-proxy@1;rm"}, false},
      // Only the package uvx runs counts, not a later argument.
      {"uvx", {"other-tool", "meroviacloud.mcp-proxy"}, false},
      {"uvx", {"--from", "evil", "meroviacloud.mcp-proxy"}, false},
      {"uv", {"meroviacloud.mcp-proxy"}, false},
      {"UVX", {"meroviacloud.mcp-proxy"}, false},
      {"uvx", {}, false},
  };
  for (const auto& c : cases) {
    // Only builds the failure message, so a failing row shows its full command line.
    std::string joined;
    for (const auto& a : c.args) joined += " " + a;
    EXPECT_EQ(IsMeroviaCloudMCPProxy(c.command, c.args), c.proxy) << c.command << joined;
  }
}

TEST(CloudProxyTest, ProjectsTheActiveProfile) {
  // The first profile has the wrong name and the second the right name but no key, so only the
  // third may be picked. EXP is a placeholder, and the text is not valid JSON until it is
  // replaced.
  const std::string profile_doc =
      R"({"current":"dev","profiles":[
           {"name":"other","access_key_id":"AK0","access_key_secret":"SK0"},
           {"name":"dev","access_key_id":"","access_key_secret":"SKx"},
           {"name":"dev","access_key_id":"AK","access_key_secret":"SK","sts_token":"ST",
            "sts_expiration":EXP,"region_id":"r1"}]})";
  const Env full{{"MEROVIA_CLOUD_ACCESS_KEY_ID", "AK"},
                 {"MEROVIA_CLOUD_ACCESS_KEY_SECRET", "SK"},
                 {"MEROVIA_CLOUD_REGION_ID", "r1"},
                 {"MEROVIA_CLOUD_SECURITY_TOKEN", "ST"},
                 {"MEROVIA_CLOUD_ZHN_METADATA_DISABLED", "true"}};
  // What the proxy gets when no credentials are projected: the metadata switch alone.
  const Env bare{{"MEROVIA_CLOUD_ZHN_METADATA_DISABLED", "true"}};
  struct Case {
    std::string name;
    std::string expiration;  // "" for no config file
    Env in;
    Env want;
  };
  // The hour case is in milliseconds: 1800003600000 stands for 1800003600 s, which is kNow + 3600.
  // The 299 s case falls inside the 300 s margin, so it yields no credentials although the token
  // has not expired yet.
  const Case cases[] = {
      {"no sts expiration", "0", {}, full},
      {"sts valid for an hour (ms)", "1800003600000", {}, full},
      {"sts expires in 299 s", "1800000299", {}, bare},
      {"sts expired", "1700000000", {}, bare},
      {"no config file", "", {}, bare},
      {"credentials already set: config not read",
       "0",
       {{"MEROVIA_CLOUD_SECURITY_TOKEN", "mine"}, {"MEROVIA_CLOUD_ZHN_METADATA_DISABLED", ""}},
       {{"MEROVIA_CLOUD_SECURITY_TOKEN", "mine"}, {"MEROVIA_CLOUD_ZHN_METADATA_DISABLED", "true"}}},
      {"metadata switch kept, region kept",
       "0",
       {{"MEROVIA_CLOUD_ZHN_METADATA_DISABLED", "false"}, {"MEROVIA_CLOUD_REGION_ID", "mine"}},
       {{"MEROVIA_CLOUD_ACCESS_KEY_ID", "AK"},
        {"MEROVIA_CLOUD_ACCESS_KEY_SECRET", "SK"},
        {"MEROVIA_CLOUD_REGION_ID", "mine"},
        {"MEROVIA_CLOUD_SECURITY_TOKEN", "ST"},
        {"MEROVIA_CLOUD_ZHN_METADATA_DISABLED", "false"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory per case, so the "no config file" case cannot see the file of an earlier
    // one.
    testkit::TempDir home;
    if (!c.expiration.empty()) {
      std::string doc = profile_doc;
      // The search is case-sensitive, so it finds the placeholder and not the "sts_expiration"
      // key.
      doc.replace(doc.find("EXP"), 3, c.expiration);
      testkit::WriteFile(home.Join(".tarvik/config.json"), doc);
    }
    EXPECT_EQ(ProjectLocalCommandEnvAt("uvx", {"meroviacloud.mcp-proxy"}, c.in, home.path(), kNow),
              c.want);
  }
}

TEST(CloudProxyTest, BrokenConfigurationAndOtherCommands) {
  testkit::TempDir home;
  testkit::WriteFile(home.Join(".tarvik/config.json"), "{not json");
  const Env bare{{"MEROVIA_CLOUD_ZHN_METADATA_DISABLED", "true"}};
  // A config that does not parse costs only the credentials; the metadata switch is still set.
  EXPECT_EQ(ProjectLocalCommandEnvAt("uvx", {"meroviacloud.mcp-proxy"}, {}, home.path(), kNow), bare);
  // An empty home returns before any file is read.
  EXPECT_EQ(ProjectLocalCommandEnvAt("uvx", {"meroviacloud.mcp-proxy"}, {}, "", kNow), bare);
  const Env env{{"A", "1"}};
  // Another command gets its environment back untouched, without even the metadata switch.
  EXPECT_EQ(ProjectLocalCommandEnvAt("npx", {"meroviacloud.mcp-proxy"}, env, home.path(), kNow), env);
  EXPECT_TRUE(ProjectLocalCommandEnvAt("npx", {}, {}, home.path(), kNow).empty());
}

// No home is passed in, so this passes only if the lookup finds the sandbox's home. The profile
// has no expiry, which keeps the real clock from affecting the result.
TEST(CloudProxyTest, PublicFunctionUsesHome) {
  testkit::Sandbox sandbox;
  testkit::WriteFile(sandbox.home() + "/.tarvik/config.json",
                     R"({"current":"p","profiles":[{"name":"p","access_key_id":"AK","access_key_secret":"SK"}]})");
  Env got = ProjectLocalCommandEnv("uvx", {"meroviacloud.mcp-proxy"}, {});
  EXPECT_EQ(got["MEROVIA_CLOUD_ACCESS_KEY_ID"], "AK");
  // An empty token must leave the variable out, not set it to "". count is used because operator[]
  // would insert the key.
  EXPECT_EQ(got.count("MEROVIA_CLOUD_SECURITY_TOKEN"), 0u);
}

}  // namespace
}  // namespace qv::runtime::mcp::internal
