/*
 * Exercises capability preparation end to end against a sandbox directory and a fake HTTP server.
 * The fixture serves a small zip and fills a frame and config that succeed as they stand; each
 * test then changes one thing and checks the result, the files on disk, the request counts or the
 * log. Because the cache is process-wide, the fixture empties it before and after each test. The
 * last group goes through HandleConversationTurn to show how a failed preparation affects the turn
 * itself.
 */
#include "daemon/conversation/conversation_capabilities.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>

#include "base/archive.h"
#include "base/clock.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/text.h"
#include "daemon/conversation/test_util.h"
#include "daemon/conversation/conversation_turns.h"
#include "tests/testkit/fake_http_server.h"
#include "tests/support/sandbox.h"

namespace qv::daemon::conversation {
namespace {

namespace fs = base::fs;
namespace archive = base::archive;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testkit::FakeResponse;

// Shared by the ordinary snapshots and by the archive that expands too far. It is stored as
// "manifest.json", the file whose presence marks a package as extracted.
constexpr const char* kManifest =
    R"({"schemaVersion":"quorVantel.taskPackage.v1","packageId":"caps","tenantId":"1",)"
    R"("workitemId":"2","dispatchId":"3","attempt":1})";

// A capability snapshot: one skill, optionally a repository map.
std::string SnapshotZip(const std::string& path, bool repo_map) {
  // The single declared skill matches the single "s1" directory, so tests can expect skills=1 in
  // the log and ["s1"] in the managed list.
  std::vector<archive::WriteEntry> entries = {
      {.Name = "manifest.json", .Data = kManifest},
      {.Name = "skills.json", .Data = R"({"skills":[{"name":"s1","path":"skills/s1"}]})"},
      {.Name = "skills/s1/SKILL.md", .Data = "# s1"},
  };
  if (repo_map) {
    entries.push_back({.Name = "repo-map.json", .Data = R"({"repos":[]})"});
    entries.push_back({.Name = "repos.json", .Data = "[]"});
  }
  // Throws because gtest's fatal assertions need a function returning void, and this one returns a
  // string.
  if (auto st = archive::WriteZip(path, entries); !st)
    throw std::runtime_error(st.error().Message());
  // Returns the bytes actually written, so callers serve and hash the same content.
  return testkit::ReadFile(path);
}

class ConversationCapabilitiesTest : public ::testing::Test {
 protected:
  ConversationCapabilitiesTest() {
    // Entries left by an earlier test in the same process could otherwise turn a preparation into
    // a hit.
    ResetConversationCapabilityCache();
    zip_ = SnapshotZip(sandbox_.Join("snap.zip"), true);
    server_.Respond("GET", "/snap.zip", FakeResponse::Text(200, zip_));
    cfg_ = daemon::config::Default();
    cfg_.WorkspaceRoot = sandbox_.Join("ws");
    cfg_.ServerWSURL = "ws://" + server_.Url().substr(7) + "/ws/executor?token=secret";
    cfg_.MemoryMode = "shared";
    frame_.ConversationID = 11;
    frame_.TurnID = 21;
    frame_.AgentVersionID = 42;
    frame_.CapabilityDownloadURL = server_.Url() + "/snap.zip";
    // Carries the "sha256:" prefix, so the default frame also shows that prefixed digests are
    // accepted by both the directory naming and the archive check.
    frame_.CapabilitySHA256 = "sha256:" + base::hash::Sha256Hex(zip_);
    // The space and the "&" would corrupt a query if the token were not escaped.
    frame_.MCPToken = "tok en&1";
    dir_ = ConversationDir(cfg_.WorkspaceRoot, 11);
  }
  ~ConversationCapabilitiesTest() override { ResetConversationCapabilityCache(); }

  // Goes straight to the preparation, so repeated calls work on the disk again and are not
  // answered from the table.
  Result<PreparedConversationCapabilities> Prepare() {
    return PrepareConversationCapabilities(Context::Background(), "claude", dir_, cfg_, frame_);
  }
  Result<PreparedConversationCapabilities> PrepareCached() {
    return PrepareConversationCapabilitiesCached(Context::Background(), "claude", dir_, cfg_,
                                                 frame_);
  }
  // Computed from the current zip_, so a test that replaces zip_ gets matching paths and digests.
  std::string Hash() const { return base::hash::Sha256Hex(zip_); }
  std::string PackageDir() const {
    return fs::Join(dir_, ".quorvantel", "capabilities", Hash(), "package");
  }
  // The place where skills must end up for the provider "claude", which both helpers above pass.
  std::string Native(std::string_view name = "") const {
    return fs::Join(dir_, ".claude", "skills", name);
  }
  std::string ManagedFile() const {
    return fs::Join(dir_, ".quorvantel", "managed-skills-claude.json");
  }

  // Declared first and therefore destroyed last, after the server and the other members.
  testkit::Sandbox sandbox_;
  testkit::FakeHttpServer server_;
  std::string zip_;
  daemon::config::Config cfg_;
  websocket::ConversationTurnFrame frame_;
  std::string dir_;
};

TEST(SafeCapabilityHashTest, AcceptsSixteenToHundredTwentyEightHexDigits) {
  // The rows sit on both sides of the limits: 16 and 128 digits pass, 15 and 129 do not.
  // "0123456789abcdeg" has the right length but ends in a non-hex letter, and the "../" row fails
  // on its first dot.
  const std::string upper64(64, 'A');
  struct Case {
    std::string In, Want;
  } cases[] = {
      {"sha256:" + upper64, std::string(64, 'a')},
      {"  0123456789abcdef  ", "0123456789abcdef"},
      {std::string(128, 'f'), std::string(128, 'f')},
      {std::string(15, 'a'), ""},
      {std::string(129, 'a'), ""},
      {"0123456789abcdeg", ""},
      {"SHA256:" + upper64, ""},
      {"sha256:sha256:" + upper64, ""},
      {"../0123456789abcdef", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeCapabilityHash(c.In), c.Want) << c.In;
}

TEST_F(ConversationCapabilitiesTest, HashFallsBackToTheSnapshotDigest) {
  // One digit short of the minimum of 16, so this hash is discarded and the digest takes its
  // place.
  frame_.CapabilityHash = std::string(15, 'a');
  auto key = ConversationPreparedCapabilityKey("claude", dir_, cfg_, frame_);
  ASSERT_TRUE(key);
  // The NUL on either side proves that the digest is a whole part of the key and not a piece of a
  // longer one.
  EXPECT_THAT(*key, HasSubstr(std::string(1, '\0') + Hash() + std::string(1, '\0')));
  // Now neither hash is usable. The text is not blank, so the preparation passes its completeness
  // check and stops at the hash check instead.
  frame_.CapabilitySHA256 = "nothex";
  EXPECT_FALSE(ConversationPreparedCapabilityKey("claude", dir_, cfg_, frame_));
  auto r = Prepare();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "conversation capability hash is invalid");
}

TEST_F(ConversationCapabilitiesTest, KeyJoinsItsSevenParts) {
  // Spaces, capitals and the "/./" suffix must all vanish from the key, or equal turns would miss
  // each other's record.
  cfg_.MemoryMode = " shared ";
  auto key = ConversationPreparedCapabilityKey(" Claude ", dir_ + "/./", cfg_, frame_);
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, base::text::Join({"claude", dir_, "11", "42", Hash(), "shared",
                                    base::hash::Sha256Hex("tok en&1")},
                                   std::string_view("\0", 1)));

  // Any of these leaves the turn uncached.
  auto without = [&](auto change) {
    auto f = frame_;
    change(f);
    return ConversationPreparedCapabilityKey("claude", dir_, cfg_, f);
  };
  EXPECT_FALSE(without([](auto& f) { f.CapabilityDownloadURL = " "; }));
  EXPECT_FALSE(without([](auto& f) { f.AgentVersionID = 0; }));
  EXPECT_FALSE(without([](auto& f) { f.MCPToken = ""; }));
}

TEST_F(ConversationCapabilitiesTest, RefreshURLIsBuiltOnTheHTTPBase) {
  cfg_.ServerWSURL = "wss://h/ws?x=1#frag";
  frame_.CapabilityRefreshPath = " /r ";
  frame_.MCPToken = "a b&c";
  EXPECT_EQ(ConversationCapabilityRefreshURL(cfg_, frame_), "https://h/r?token=a+b%26c");
  for (auto change : std::vector<std::function<void()>>{
           [&] { frame_.CapabilityRefreshPath = " "; },
           [&] { cfg_.ServerWSURL = ""; },
           [&] { frame_.MCPToken = " "; },
       }) {
    // The changes act on the fixture's own members, so both are saved and restored. Otherwise the
    // second case would still have the first one's blank path and prove nothing.
    auto saved_cfg = cfg_;
    auto saved_frame = frame_;
    change();
    EXPECT_EQ(ConversationCapabilityRefreshURL(cfg_, frame_), "");
    cfg_ = saved_cfg;
    frame_ = saved_frame;
  }
}

// The refresh request carries the MCP token: a path that would send it to another origin is
// refused before anything is fetched.
TEST_F(ConversationCapabilitiesTest, ARefreshPathLeavingTheServerIsRefused) {
  cfg_.ServerWSURL = "wss://h/ws";
  frame_.MCPToken = "tok";
  for (const std::string path : {"@evil:9/x", "http://evil/x", "//evil/x", "\\\\evil", "/x\ny"}) {
    frame_.CapabilityRefreshPath = path;
    auto url = ConversationCapabilityRefreshURL(cfg_, frame_);
    ASSERT_FALSE(url.has_value()) << path;
    EXPECT_THAT(url.error().Message(), HasSubstr("capabilityRefreshPath: path ")) << path;
    // The full preparation must report the same refusal, not just the URL builder.
    auto prepared = Prepare();
    ASSERT_FALSE(prepared.has_value()) << path;
    EXPECT_THAT(prepared.error().Message(), HasSubstr("does not stay on https://h")) << path;
  }
}

TEST_F(ConversationCapabilitiesTest, PreparesSnapshotSkillsMCPAndRepositoryPrompt) {
  auto r = Prepare();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(fs::Exists(fs::Join(PackageDir(), "manifest.json")));
  EXPECT_TRUE(fs::Exists(Native("s1/SKILL.md")));
  EXPECT_EQ(testkit::ReadFile(ManagedFile()), R"(["s1"])");
  // Owner read and write only, the mode the list's temporary file is created with and keeps
  // through the rename.
  EXPECT_EQ(fs::Stat(ManagedFile())->Mode, 0600u);
  EXPECT_EQ(fs::Stat(fs::Join(dir_, ".quorvantel", "provider-home", "claude"))->Mode, 0700u);
  EXPECT_FALSE(r->Env.empty());
  // The configuration lies under the turn's own directory, here turn 21, while the package is
  // shared by digest.
  EXPECT_EQ(r->McpConfigPath,
            fs::Join(dir_, ".quorvantel", "turns", "21", "bootstrap", "mcp.json"));
  EXPECT_EQ(r->RepositoryContextPrompt,
            "QuorVantel repository context: before analyzing cross-repository impact or making "
            "repository decisions, read \"" +
                PackageDir() + "/repo-map.json\" and \"" + PackageDir() +
                "/repos.json\". The repo map contains every configured inbound/outbound relation "
                "touching repositories bound to this worker. Use the QuorVantel MCP for live "
                "repository or relation queries and updates; do not infer missing relations.\n\n");
}

TEST_F(ConversationCapabilitiesTest, NoDownloadURLIsNoCapabilities) {
  frame_.CapabilityDownloadURL = "  ";
  // Goes through the cached entry point: without a download URL there is no key, so the call falls
  // through to the plain preparation.
  auto r = PrepareCached();
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, PreparedConversationCapabilities{});
  // Not even the ".quorvantel" directory may be created for a turn without capabilities.
  EXPECT_FALSE(fs::Exists(fs::Join(dir_, ".quorvantel")));
}

TEST_F(ConversationCapabilitiesTest, IncompleteSnapshotIsRefused) {
  // One required field is spoiled per round, and each must give the same message whichever one is
  // missing.
  for (auto change : std::vector<std::function<void(websocket::ConversationTurnFrame&)>>{
           [](auto& f) { f.AgentVersionID = 0; },
           [](auto& f) { f.CapabilitySHA256 = " "; },
           [](auto& f) { f.MCPToken = ""; },
       }) {
    auto f = frame_;
    change(f);
    auto r = PrepareConversationCapabilities(Context::Background(), "claude", dir_, cfg_, f);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "conversation capability snapshot is incomplete");
  }
}

TEST_F(ConversationCapabilitiesTest, ExpiredURLIsRefreshedWithTheToken) {
  // A 403 stands for an expired download URL. The answer from "/r" then supplies a URL that works.
  server_.Respond("GET", "/expired.zip", FakeResponse::Text(403, "expired"));
  server_.Respond(
      "POST", "/r",
      FakeResponse::Json(200, R"({"downloadUrl":")" + server_.Url() + R"(/snap.zip"})"));
  frame_.CapabilityDownloadURL = server_.Url() + "/expired.zip";
  frame_.CapabilityRefreshPath = "/r";
  auto r = Prepare();
  ASSERT_TRUE(r) << r.error().Message();
  auto refresh = server_.Last("/r");
  ASSERT_TRUE(refresh);
  EXPECT_EQ(refresh->Method, "POST");
  // The server sees the original token after decoding, which shows that the escaping round-trips.
  EXPECT_EQ(refresh->Param("token"), "tok en&1");
  EXPECT_EQ(refresh->Param("x"), "");
  // The renewed URL is fetched once, with no extra attempt.
  EXPECT_EQ(server_.Count("/snap.zip"), 1);

  // Without a refresh path an expired URL fails the download.
  frame_.CapabilityRefreshPath = "";
  // With the earlier digest the extracted package would be found in place, and the expired URL
  // would never be tried.
  frame_.CapabilitySHA256 = std::string(64, 'b');  // another package directory
  auto failed = Prepare();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().Message(), StartsWith("download conversation capabilities: "));
  EXPECT_THAT(failed.error().Message(), HasSubstr("403"));
}

TEST_F(ConversationCapabilitiesTest, WrongDigestFailsVerification) {
  // Well formed with 64 hex digits, so it passes the form check and the failure comes from
  // comparing it with the downloaded archive.
  frame_.CapabilitySHA256 = std::string(64, '0');
  auto r = Prepare();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(),
              StartsWith("verify conversation capabilities: package sha256 mismatch"));
}

TEST_F(ConversationCapabilitiesTest, ExtractedPackageSkipsTheDownload) {
  ASSERT_TRUE(Prepare());
  ASSERT_EQ(server_.Count("/snap.zip"), 1);
  // With the stored archive gone and the server answering 404, the second preparation can succeed
  // only from the extracted package. The request count staying at 1 confirms it.
  ASSERT_TRUE(fs::RemoveAll(fs::Join(dir_, ".quorvantel", "capabilities", Hash(), "download")));
  server_.Respond("GET", "/snap.zip", FakeResponse::Text(404, "gone"));
  auto again = Prepare();
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(server_.Count("/snap.zip"), 1);
}

TEST_F(ConversationCapabilitiesTest, CacheHitsOnlyTheSameKey) {
  base::log::ScopedCapture capture;
  ASSERT_TRUE(PrepareCached());
  // The turn id is not part of the key, so this call must hit.
  frame_.TurnID = 22;
  auto hit = PrepareCached();
  ASSERT_TRUE(hit);
  // The hit hands back the first turn's record, paths included.
  EXPECT_THAT(hit->McpConfigPath, HasSubstr("/turns/21/"));
  // A new token and then a new memory mode each change the key, so both calls prepare afresh. The
  // package is already on disk by then.
  frame_.MCPToken = "other";
  ASSERT_TRUE(PrepareCached());
  cfg_.MemoryMode = "provider-local";
  ASSERT_TRUE(PrepareCached());

  std::vector<std::string> kinds;
  for (const std::string& line : capture.Lines()) {
    // Checks each captured line for both tokens, since the hit and the full preparation log
    // separately.
    EXPECT_THAT(line, ::testing::Not(HasSubstr("tok en")));
    EXPECT_THAT(line, ::testing::Not(HasSubstr("other")));
    if (line.find("cache hit") != std::string::npos) kinds.push_back("hit");
    if (line.find("capabilities loaded") != std::string::npos) kinds.push_back("loaded");
  }
  // One word per call in order: first preparation, hit for turn 22, then a miss for the token and
  // one for the memory mode.
  EXPECT_THAT(kinds, ElementsAre("loaded", "hit", "loaded", "loaded"));
  EXPECT_THAT(capture.Text(), HasSubstr("conversation capabilities cache hit conversationId=11 "
                                        "turnId=22 agentVersionId=42 mcp=" +
                                        hit->McpConfigPath));
  // skills=1 counts what the package declares and mcp=0 the loaded servers. The MCP configuration
  // path is still filled in that case.
  EXPECT_THAT(capture.Text(), HasSubstr("conversation capabilities loaded conversationId=11 "
                                        "turnId=21 agentVersionId=42 hash=" +
                                        Hash() + " skills=1 mcp=0"));
}

TEST_F(ConversationCapabilitiesTest, SkillsOfThePreviousPreparationAreRemoved) {
  // "old" is on the managed list and must go. "keep" is not listed, so it belongs to someone else
  // and must stay.
  testkit::WriteFile(Native("old/SKILL.md"), "# old");
  testkit::WriteFile(Native("keep/SKILL.md"), "# not ours");
  // A managed name that is a link leading out of the skill directory goes as a link.
  testkit::WriteFile(sandbox_.Join("outside/precious.txt"), "x");
  ASSERT_TRUE(fs::Symlink(sandbox_.Join("outside"), Native("linked")));
  // "missing" has no entry on disk, which must not stop the removal of the others or fail the
  // preparation.
  testkit::WriteFile(ManagedFile(), R"(["old","linked","missing"])");

  auto r = Prepare();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(fs::Exists(Native("old")));
  EXPECT_FALSE(fs::Exists(Native("linked")));
  EXPECT_TRUE(fs::Exists(Native("keep")));
  // Following the link would have emptied the directory it points to.
  EXPECT_EQ(testkit::ReadFile(sandbox_.Join("outside/precious.txt")), "x");
  EXPECT_EQ(testkit::ReadFile(ManagedFile()), R"(["s1"])");
}

TEST_F(ConversationCapabilitiesTest, UnsafeManagedNamesStopTheRemoval) {
  testkit::WriteFile(sandbox_.Join("ws/x/SKILL.md"), "# x");
  testkit::WriteFile(Native("mine/SKILL.md"), "# the user's own");
  for (const char* name : {"../x", "a/b", "a\\b", "", "..", "."}) {
    SCOPED_TRACE(name);
    // Written anew each round because the round before removed it.
    testkit::WriteFile(Native("first/SKILL.md"), "# first");
    // "first" is a valid name placed ahead of the bad one, to show that the loop works in order
    // and keeps what it has already done.
    testkit::WriteFile(ManagedFile(),
                       base::json::Compact(base::json::Value::array({"first", name})));
    auto r = Prepare();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "remove stale conversation skills: unsafe managed skill name " +
                                       base::text::Quote(name));
    EXPECT_FALSE(fs::Exists(Native("first")));  // names before the bad one stay removed
  }
  EXPECT_TRUE(fs::Exists(sandbox_.Join("ws/x/SKILL.md")));
  EXPECT_TRUE(fs::Exists(Native("mine/SKILL.md")));  // "." named the whole skill directory

  // Unfinished JSON fails at the decode step, and the error names the file.
  testkit::WriteFile(ManagedFile(), "{");
  auto bad = Prepare();
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(),
              StartsWith("remove stale conversation skills: decode " + ManagedFile() + ": "));
}

// The agent works in the conversation directory: a link it planted on the way to the package or
// the turn's bootstrap must not carry the skills and the MCP configuration (with its token)
// anywhere else.
TEST_F(ConversationCapabilitiesTest, PlantedLinksInTheConversationDirectoryAreRefused) {
  const std::string caps = fs::Join(".quorvantel", "capabilities", Hash());
  // Covers each directory level on the way to the package, the download and the bootstrap
  // directory, because a link at any of them would redirect the writes below it.
  const std::vector<std::string> planted = {
      ".quorvantel",
      ".quorvantel/turns",
      ".quorvantel/turns/21",
      ".quorvantel/turns/21/bootstrap",
      ".quorvantel/capabilities",
      caps,
      caps + "/package",
      caps + "/download",
  };
  int n = 0;
  for (const std::string& rel : planted) {
    SCOPED_TRACE(rel);
    // A new conversation directory per round keeps the previous link out of the way. n is raised
    // here, so round one pairs "conv-0" with "outside-1".
    dir_ = sandbox_.Join("ws/conv-" + std::to_string(n++));
    const std::string outside = sandbox_.Join("outside-" + std::to_string(n));
    ASSERT_TRUE(fs::MakeDirs(outside));
    // Creates just the parents; the last component has to be the link itself.
    ASSERT_TRUE(fs::MakeDirs(fs::Dir(fs::Join(dir_, rel))));
    ASSERT_TRUE(fs::Symlink(outside, fs::Join(dir_, rel)));
    auto r = Prepare();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(),
              "check conversation directory: " + fs::Join(dir_, rel) + " is a symbolic link");
    // The refusal must come before any write, so the link's target stays empty.
    EXPECT_THAT(*fs::ReadDir(outside), IsEmpty());
  }
}

TEST_F(ConversationCapabilitiesTest, LocalDownloadURLs) {
  const std::string snap = sandbox_.Join("store/snap.zip");
  testkit::WriteFile(snap, zip_);
  // Sets the mode explicitly so that it does not depend on the umask.
  ASSERT_EQ(::chmod(snap.c_str(), 0600), 0);
  const std::string download = fs::Join(dir_, ".quorvantel", "capabilities", Hash(), "download");
  frame_.CapabilityDownloadURL = "file://" + snap;
  auto r = Prepare();
  ASSERT_TRUE(r) << r.error().Message();
  // The copy in the download directory is readable by its owner alone, like the source file.
  EXPECT_EQ(fs::Stat(fs::Join(download, "task-package.zip"))->Mode, 0600u);

  // A file that fails the check is not kept in the conversation directory.
  const std::string secret = sandbox_.Join("home/.secret");
  testkit::WriteFile(secret, "not for the agent");
  ASSERT_EQ(::chmod(secret.c_str(), 0600), 0);
  // A file URL and a plain path must be treated alike. The digest does not match this file's
  // content, so the preparation copies it, rejects it and must then remove the copy.
  for (std::string url : {"file://" + secret, secret}) {
    SCOPED_TRACE(url);
    frame_.CapabilityDownloadURL = url;
    // A different digest selects a directory that holds no package yet, so the file is really
    // fetched.
    frame_.CapabilitySHA256 = std::string(64, 'c');
    auto failed = Prepare();
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error().Message(),
                StartsWith("verify conversation capabilities: package sha256 mismatch"));
    EXPECT_FALSE(fs::Exists(
        fs::Join(dir_, ".quorvantel", "capabilities", std::string(64, 'c'), "download")));
  }
}

TEST_F(ConversationCapabilitiesTest, OversizedCapabilityPackagesAreRefused) {
  // One byte below the archive's size, the smallest excess that must be refused.
  task::packagesource::HTTPSource small{.MaxPackageBytes = static_cast<int64_t>(zip_.size()) - 1};
  auto r =
      PrepareConversationCapabilities(Context::Background(), "claude", dir_, cfg_, frame_, small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "download conversation capabilities: package exceeds " +
                                     std::to_string(zip_.size() - 1) + " bytes");
  // The request was made, so the limit acted on the response, and no archive may be left behind.
  EXPECT_EQ(server_.Count("/snap.zip"), 1);
  EXPECT_FALSE(fs::Exists(
      fs::Join(dir_, ".quorvantel", "capabilities", Hash(), "download", "task-package.zip")));

  // A small archive that expands past four times the limit: refused, no partial tree left.
  const std::string bomb_path = sandbox_.Join("bomb.zip");
  // One MiB of zero bytes compresses to a small fraction of its size, which makes the download
  // small and the extraction large.
  ASSERT_TRUE(
      archive::WriteZip(bomb_path, {{.Name = "manifest.json", .Data = kManifest},
                                    {.Name = "zeros.bin", .Data = std::string(1 << 20, '\0')}}));
  const std::string bomb = testkit::ReadFile(bomb_path);
  // Guards the test's own premise: four times the archive must still be less than the 1048576
  // bytes of the one entry.
  ASSERT_LT(bomb.size() * 4, size_t{1} << 20);
  server_.Respond("GET", "/bomb.zip", FakeResponse::Text(200, bomb));
  frame_.CapabilityDownloadURL = server_.Url() + "/bomb.zip";
  frame_.CapabilitySHA256 = base::hash::Sha256Hex(bomb);
  // The limit equals the archive's size, so the download passes and the refusal has to come from
  // the extraction limit of four times that.
  task::packagesource::HTTPSource limited{.MaxPackageBytes = static_cast<int64_t>(bomb.size())};
  auto expanded =
      PrepareConversationCapabilities(Context::Background(), "claude", dir_, cfg_, frame_, limited);
  ASSERT_FALSE(expanded);
  EXPECT_EQ(expanded.error().Message(),
            "verify conversation capabilities: package expands beyond " +
                std::to_string(bomb.size() * 4) + " bytes");
  const std::string root =
      fs::Join(dir_, ".quorvantel", "capabilities", base::hash::Sha256Hex(bomb));
  // The root directory itself remains, but both "download" and "package" must be gone. A partial
  // package holding a manifest would be taken for a complete one next time.
  EXPECT_THAT(*fs::ReadDir(root), IsEmpty());
}

TEST_F(ConversationCapabilitiesTest, PackageWithoutRepoMapGivesNoPrompt) {
  // Replacing zip_ makes Hash() follow, so the digest set below matches the new archive.
  zip_ = SnapshotZip(sandbox_.Join("plain.zip"), false);
  server_.Respond("GET", "/plain.zip", FakeResponse::Text(200, zip_));
  frame_.CapabilityDownloadURL = server_.Url() + "/plain.zip";
  frame_.CapabilitySHA256 = Hash();
  auto r = Prepare();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->RepositoryContextPrompt, "");
}

// The turn's side: a preparation that cannot finish within its budget costs the turn its
// capabilities, not the turn.
class ConversationCapabilityBudgetTest : public ConversationCapabilitiesTest {};

TEST_F(ConversationCapabilityBudgetTest, StalledDownloadEndsAfterTenSecondsAndTheTurnGoesOn) {
  // Sends the first 10 bytes and then stalls for five minutes, so the download has begun but
  // cannot end by itself within the test.
  server_.Respond("GET", "/stalled.zip",
                  FakeResponse::Stalled(zip_.substr(0, 10), std::chrono::minutes(5)));
  frame_.CapabilityDownloadURL = server_.Url() + "/stalled.zip";
  frame_.SystemPrompt = "You are A.";
  frame_.Content = "hello";
  // The budget runs on this clock, so the ten seconds pass without real waiting.
  base::FakeClock clock;
  auto sender = std::make_shared<testing::RecordingSender>();
  auto backend = std::make_shared<testing::FakeAgentBackend>();
  base::log::ScopedCapture capture;
  // Runs on another thread because the call blocks until the clock is advanced from here.
  auto turn = std::async(std::launch::async, [&] {
    HandleConversationTurn(Context::Background(), sender, backend, cfg_, frame_, {.Clock = &clock});
  });
  // Waits until the turn has set its timer. Advancing earlier would move the clock before the
  // budget starts, and the deadline would then not be reached.
  ASSERT_TRUE(clock.WaitForTimers(1));
  // Let the download reach the server before the budget runs out.
  for (int i = 0; i < 2000 && server_.Count("/stalled.zip") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(server_.Count("/stalled.zip"), 1);
  clock.Advance(kConversationCapabilityBudget);
  // Waits for the turn to finish before its log, backend calls and acknowledgements are read.
  turn.get();

  EXPECT_THAT(capture.Text(),
              HasSubstr("WARN conversation capabilities unavailable; continuing without platform "
                        "capabilities conversationId=11 turnId=21 elapsed=10s error=download "
                        "conversation capabilities: "));
  EXPECT_THAT(capture.Text(), HasSubstr("context deadline exceeded"));
  ASSERT_EQ(backend->Calls().size(), 1u);
  // The agent still runs with the user's text, but with no environment and no MCP configuration
  // from the snapshot.
  EXPECT_EQ(backend->Calls()[0].Options.Prompt, "hello");
  EXPECT_THAT(backend->Calls()[0].Options.Env, IsEmpty());
  EXPECT_EQ(backend->Calls()[0].Options.McpConfigPath, "");
  auto acks = sender->OfType("CONVERSATION_TURN_ACK");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["status"], "SUCCESS");
}

TEST_F(ConversationCapabilityBudgetTest, FailedPreparationOfACancelledTurnFailsTheTurn) {
  frame_.SystemPrompt = "You are A.";
  frame_.AgentVersionID = 0;  // would only cost the capabilities
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Cancelled before the turn starts, so the preparation fails while the context is already over.
  cancel();
  auto sender = std::make_shared<testing::RecordingSender>();
  auto backend = std::make_shared<testing::FakeAgentBackend>();
  HandleConversationTurn(ctx, sender, backend, cfg_, frame_);
  // The contrast with the next test: the frame is spoiled in the same way, but a cancelled turn
  // must not reach the agent.
  EXPECT_THAT(backend->Calls(), IsEmpty());
  auto acks = sender->OfType("CONVERSATION_TURN_ACK");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0]["status"], "FAILED");
  // The acknowledgement carries the cancellation and not the incomplete snapshot, which is the
  // less important of the two causes.
  EXPECT_EQ(acks[0]["error"], "context canceled");
}

TEST_F(ConversationCapabilityBudgetTest, IncompleteSnapshotWarnsAndTheTurnGoesOn) {
  frame_.SystemPrompt = "You are A.";
  // With a live context the same defect costs a warning, and the turn still runs the agent and
  // reports success.
  frame_.AgentVersionID = 0;
  auto sender = std::make_shared<testing::RecordingSender>();
  auto backend = std::make_shared<testing::FakeAgentBackend>();
  base::log::ScopedCapture capture;
  HandleConversationTurn(Context::Background(), sender, backend, cfg_, frame_);
  EXPECT_THAT(capture.Text(), HasSubstr("WARN conversation capabilities unavailable; continuing "
                                        "without platform capabilities conversationId=11 "
                                        "turnId=21 elapsed="));
  EXPECT_THAT(capture.Text(), HasSubstr("error=conversation capability snapshot is incomplete"));
  EXPECT_EQ(backend->Calls().size(), 1u);
  EXPECT_EQ(sender->OfType("CONVERSATION_TURN_ACK").at(0)["status"], "SUCCESS");
}

}  // namespace
}  // namespace qv::daemon::conversation
