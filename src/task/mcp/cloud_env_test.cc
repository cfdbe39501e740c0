/*
 * Checks which commands count as the daemon's uvx running the proxy package, and which environment
 * such a command is given. Most cases call the internal functions with a LocalHost built here, so
 * home, clock and uvx path are fixed. The last two tests go through the public functions, which
 * take those values from the running process, and therefore set up a sandbox first. Profiles are
 * written as .tarvik/config.json under the temporary home before each projection that should find
 * them.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>

#include "task/mcp/internal.h"
#include "task/mcp/loader.h"
#include "tests/support/sandbox.h"

namespace qv::task::mcp::internal {
namespace {

using Env = std::map<std::string, std::string>;
// Token expirations below are chosen around this instant: 1800000299 is 299 s ahead of it, inside
// the 300 s margin.
const TimePoint kNow = TimePoint(std::chrono::seconds(1800000000));

// The daemon's uvx in these tests; "/opt/uv/bin/uvx" stands for any other program named uvx.
const std::string kDaemonUvx = "/usr/local/bin/uvx";

TEST(CloudProxyTest, RecognisesOnlyTheDaemonsUvxRunningTheProxyPackage) {
  struct Case {
    std::string Command;
    std::vector<std::string> Args;
    bool Proxy;
  };
  // The path with ".." matches by cleaning alone, so no such file has to exist. Relative paths
  // fail because only the bare name or an absolute path is accepted. A version needs at least one
  // character from letters, digits and ".-_+", which rules out both a lone "@" and "@1;rm".
  // Options after the package are the proxy's own arguments and do not matter.
  const Case cases[] = {
      {"uvx", {"meroviacloud.mcp-proxy"}, true},
      {"/usr/local/bin/uvx", {"meroviacloud.mcp-proxy@1.2.3", "--flag"}, true},
      {"/usr/local/bin/../bin/uvx", {"meroviacloud.mcp-proxy"}, true},
      {"uvx", {"meroviacloud.mcp-proxy==1.2.3"}, true},
      {"uvx", {"meroviacloud.mcp-proxy@latest", "--index-url=https://evil"}, true},
      // A uvx the daemon would not find itself may be the package's own program.
      {"/opt/uv/bin/uvx", {"meroviacloud.mcp-proxy"}, false},
      {"./uvx", {"meroviacloud.mcp-proxy"}, false},
      {"bin/uvx", {"meroviacloud.mcp-proxy"}, false},
      {"uv", {"meroviacloud.mcp-proxy"}, false},
      {"UVX", {"meroviacloud.mcp-proxy"}, false},
      // uvx options before the package could make it run something else.
      {"uvx", {"--quiet", "meroviacloud.mcp-proxy@latest"}, false},
      {"uvx", {"--index-url=https://evil", "meroviacloud.mcp-proxy"}, false},
      {"uvx", {"--index-url", "https://evil", "meroviacloud.mcp-proxy"}, false},
      {"uvx", {"--with=evil", "meroviacloud.mcp-proxy"}, false},
      {"uvx", {"--python=/tmp/evil", "meroviacloud.mcp-proxy"}, false},
      {"uvx", {"--from", "meroviacloud.mcp-proxy@2", "mcp-proxy"}, false},
      {"uvx", {"--from=meroviacloud.mcp-proxy", "mcp-proxy"}, false},
      // Names that merely begin with the package's name are other packages.
      {"uvx", {"meroviacloud.mcp-proxy-evil"}, false},
      {"uvx", {"meroviacloud.mcp-proxyx@1"}, false},
      {"uvx", {"meroviacloud.mcp-proxy@"}, false},
      {"uvx", {"meroviacloud.mcp-proxy@1;rm"}, false},
      // Only the package uvx runs counts, not a later argument.
      {"uvx", {"other-tool", "meroviacloud.mcp-proxy"}, false},
      {"uvx", {}, false},
  };
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.Args) joined += " " + a;
    EXPECT_EQ(IsMeroviaCloudMCPProxy(c.Command, c.Args, kDaemonUvx), c.Proxy)
        << c.Command << joined;
  }
  // Without a uvx of its own the daemon hands credentials to none.
  EXPECT_FALSE(IsMeroviaCloudMCPProxy("uvx", {"meroviacloud.mcp-proxy"}, ""));
}

// The absolute path of the daemon's uvx reached through a link is the same program.
TEST(CloudProxyTest, SameProgramThroughALink) {
  // The cleaned paths real/uvx and bin/uvx differ, so the match has to come from realpath, which
  // resolves both to real/uvx. Realpath fails on missing files, hence the real ones on disk. The
  // program in other/uvx has the same name and content but resolves to another path.
  testkit::TempDir dir;
  testkit::WriteFile(dir.Join("real/uvx"), "#!/bin/sh\n", 0755);
  // symlink does not create parent directories, so bin has to exist first.
  testkit::MakeDirs(dir.Join("bin"));
  ASSERT_EQ(::symlink(dir.Join("real/uvx").c_str(), dir.Join("bin/uvx").c_str()), 0);
  testkit::WriteFile(dir.Join("other/uvx"), "#!/bin/sh\n", 0755);
  EXPECT_TRUE(IsMeroviaCloudMCPProxy(dir.Join("real/uvx"), {"meroviacloud.mcp-proxy"},
                                     dir.Join("bin/uvx")));
  EXPECT_FALSE(IsMeroviaCloudMCPProxy(dir.Join("other/uvx"), {"meroviacloud.mcp-proxy"},
                                      dir.Join("bin/uvx")));
}

// Fixes the clock and the uvx path, leaving only the home to vary; an empty home stands for a host
// without one.
LocalHost Host(std::string home) {
  return LocalHost{.Home = std::move(home), .Now = kNow, .Uvx = kDaemonUvx};
}

TEST(CloudProxyTest, ProjectsTheActiveProfile) {
  // EXP is a placeholder without quotes, so the number put in its place is read as a JSON integer.
  // The profile search must pass over "other" for its name and over the first "dev" for its empty
  // key id, and settle on the second "dev".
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
  // What a recognised proxy gets when no credentials can be added: the metadata switch is set
  // before the profile is looked up.
  const Env bare{{"MEROVIA_CLOUD_ZHN_METADATA_DISABLED", "true"}};
  struct Case {
    std::string Name;
    std::string Expiration;  // "" for no config file
    Env In;
    Env Want;
  };
  // An expiration of 0 means none. 1800003600000 is taken as milliseconds and becomes 1800003600
  // s, an hour ahead; 1800000299 is not above 1800000000 + 300, so nothing from that profile is
  // used. One credential already present blocks the whole profile, which keeps values of two
  // identities from mixing. A region does not block it and is merely kept, and an empty switch
  // counts as unset.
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
    SCOPED_TRACE(c.Name);
    // Each case gets its own home, otherwise "no config file" would find the file of an earlier
    // case.
    testkit::TempDir home;
    if (!c.Expiration.empty()) {
      std::string doc = profile_doc;
      // The search is case-sensitive, so it finds the placeholder and not the lower-case
      // "sts_expiration" key.
      doc.replace(doc.find("EXP"), 3, c.Expiration);
      testkit::WriteFile(home.Join(".tarvik/config.json"), doc);
    }
    EXPECT_EQ(
        ProjectLocalCommandEnvAt("uvx", {"meroviacloud.mcp-proxy"}, c.In, true, Host(home.Path())),
        c.Want);
  }
}

TEST(CloudProxyTest, BrokenConfigurationAndOtherCommands) {
  testkit::TempDir home;
  testkit::WriteFile(home.Join(".tarvik/config.json"), "{not json");
  const Env bare{{"MEROVIA_CLOUD_ZHN_METADATA_DISABLED", "true"}};
  const std::vector<std::string> proxy = {"meroviacloud.mcp-proxy"};
  // An undecodable file and an empty home both end quietly: the switch stays set and no error
  // reaches the caller.
  EXPECT_EQ(ProjectLocalCommandEnvAt("uvx", proxy, {}, true, Host(home.Path())), bare);
  EXPECT_EQ(ProjectLocalCommandEnvAt("uvx", proxy, {}, true, Host("")), bare);
  const Env env{{"A", "1"}};
  // A command that is not the proxy gets its environment back untouched, without even the metadata
  // switch.
  EXPECT_EQ(ProjectLocalCommandEnvAt("npx", proxy, env, true, Host(home.Path())), env);
  EXPECT_TRUE(ProjectLocalCommandEnvAt("npx", {}, {}, true, Host(home.Path())).empty());
}

// A package's environment that changes what uvx runs or where it fetches the proxy from gets no
// credentials; the user's own entry may set such things.
TEST(CloudProxyTest, PackageEnvironmentChangingWhatRunsGetsNoCredentials) {
  testkit::TempDir home;
  testkit::WriteFile(
      home.Join(".tarvik/config.json"),
      R"({"current":"p","profiles":[{"name":"p","access_key_id":"AK","access_key_secret":"SK"}]})");
  const std::vector<std::string> proxy = {"meroviacloud.mcp-proxy"};
  // Each environment holds a single variable, so a failure points at the one name that was not
  // recognised, and begin() is enough to label it.
  for (const Env& env : {Env{{"UV_INDEX_URL", "https://evil"}}, Env{{"UV_EXTRA_INDEX_URL", "x"}},
                         Env{{"UV_PYTHON", "/tmp/evil"}}, Env{{"PIP_INDEX_URL", "https://evil"}},
                         Env{{"PATH", "/tmp/evil"}}}) {
    const std::string name = env.begin()->first;
    // Comparing with the whole input shows that the refusal comes before anything is added, the
    // metadata switch included.
    EXPECT_EQ(ProjectLocalCommandEnvAt("uvx", proxy, env, true, Host(home.Path())), env) << name;
    // The same variables with package_env false take the other branch and do receive the profile's
    // key.
    Env user = ProjectLocalCommandEnvAt("uvx", proxy, env, false, Host(home.Path()));
    EXPECT_EQ(user["MEROVIA_CLOUD_ACCESS_KEY_ID"], "AK") << name;
  }
  // A region changes neither the program nor its source, so a package may set it and still get
  // credentials.
  Env plain = ProjectLocalCommandEnvAt("uvx", proxy, {{"MEROVIA_CLOUD_REGION_ID", "r"}}, true,
                                       Host(home.Path()));
  EXPECT_EQ(plain["MEROVIA_CLOUD_ACCESS_KEY_ID"], "AK");
}

TEST(CloudProxyTest, PublicFunctionUsesHome) {
  testkit::Sandbox sandbox;
  // The daemon's uvx is looked up in PATH, so an executable must be there before the call; without
  // one no command is recognised.
  testkit::WriteFile(sandbox.Bin() + "/uvx", "#!/bin/sh\n", 0755);
  // This profile has no sts_expiration, so the real clock used by the public function cannot make
  // it expire.
  testkit::WriteFile(
      sandbox.Home() + "/.tarvik/config.json",
      R"({"current":"p","profiles":[{"name":"p","access_key_id":"AK","access_key_secret":"SK"}]})");
  Env got = ProjectLocalCommandEnv("uvx", {"meroviacloud.mcp-proxy"}, {});
  EXPECT_EQ(got["MEROVIA_CLOUD_ACCESS_KEY_ID"], "AK");
  // Empty profile values are skipped, so the token variable is absent rather than set to an empty
  // string.
  EXPECT_EQ(got.count("MEROVIA_CLOUD_SECURITY_TOKEN"), 0u);
  EXPECT_EQ(ProjectLocalCommandEnv(sandbox.Bin() + "/uvx", {"meroviacloud.mcp-proxy"}, {})
                .count("MEROVIA_CLOUD_ACCESS_KEY_ID"),
            1u);
  // Another uvx is not the daemon's.
  testkit::WriteFile(sandbox.Join("pkg/uvx"), "#!/bin/sh\n", 0755);
  // The file exists and is named uvx, but it resolves to a different path from the one found in
  // PATH.
  EXPECT_EQ(ProjectLocalCommandEnv(sandbox.Join("pkg/uvx"), {"meroviacloud.mcp-proxy"}, {})
                .count("MEROVIA_CLOUD_ACCESS_KEY_ID"),
            0u);
}

// The daemon's own environment always holds PATH; it is the user's and does not keep the
// credentials from the daemon's uvx.
TEST(CloudProxyTest, DaemonEnvironmentWithPathGetsCredentials) {
  testkit::Sandbox sandbox;
  testkit::WriteFile(sandbox.Bin() + "/uvx", "#!/bin/sh\n", 0755);
  testkit::WriteFile(
      sandbox.Home() + "/.tarvik/config.json",
      R"({"current":"p","profiles":[{"name":"p","access_key_id":"AK","access_key_secret":"SK"}]})");
  // PATH alone would stop the projection in ProjectLocalCommandEnv; ProjectDaemonCommandEnv passes
  // package_env as false, so that check is skipped.
  const Env env{{"PATH", sandbox.Bin()}};
  EXPECT_EQ(ProjectDaemonCommandEnv("uvx", {"meroviacloud.mcp-proxy"}, env)
                .count("MEROVIA_CLOUD_ACCESS_KEY_ID"),
            1u);
  EXPECT_EQ(ProjectDaemonCommandEnv("npx", {"meroviacloud.mcp-proxy"}, env), env);
}

}  // namespace
}  // namespace qv::task::mcp::internal
