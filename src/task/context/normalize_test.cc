/*
 * Checks Normalize against real directories in a temporary tree, and RenderIdentity against
 * records built in memory. A TestPackage starts with a valid manifest, and a test then adds,
 * replaces or removes entries before calling Normalize. As packages are not shared between tests
 * or table rows, a change made for one case cannot affect another.
 */
#include "task/context/normalize.h"

#include <gtest/gtest.h>

#include "task/context/test_package.h"

namespace qv::task::context {
namespace {

using testing::TestPackage;

// The smallest package that loads: everything but the manifest is absent, and the result must
// still be a success with defaults.
TEST(NormalizeTest, ManifestOnly) {
  TestPackage p;
  auto nc = Normalize(p.Pkg);
  ASSERT_TRUE(nc.has_value()) << nc.error().Message();
  EXPECT_EQ(nc->Manifest.PackageID, "p");
  EXPECT_EQ(nc->Policy, packagecontract::Policy{});
  EXPECT_EQ(nc->WorkerProfileMarkdown, "");
  // The source names the branch taken, so it reads "identity.json" even though this package has no
  // such file.
  EXPECT_EQ(nc->WorkerProfileSource, "identity.json");
  EXPECT_TRUE(nc->Memory.empty());
  EXPECT_TRUE(nc->RequirementDocuments.empty());
}

// Each row spoils one thing in an otherwise valid package and names the start of the expected
// message.
TEST(NormalizeTest, Failures) {
  struct Case {
    const char* Name;
    // A plain function pointer, so the lambdas in the table cannot capture; they reach the package
    // through their parameter.
    void (*Setup)(const TestPackage&);
    std::string WantPrefix;
  };
  const Case cases[] = {
      {"no manifest", [](const TestPackage& p) { std::remove((p.Pkg + "/manifest.json").c_str()); },
       "read manifest.json: open "},
      {"malformed manifest", [](const TestPackage& p) { p.Write("manifest.json", "{"); },
       "decode manifest.json: "},
      {"manifest with a number id",
       [](const TestPackage& p) { p.Write("manifest.json", R"({"dispatchId":3})"); },
       R"(decode manifest.json: cannot unmarshal number into field "dispatchId" of type string)"},
      {"other schema version",
       [](const TestPackage& p) {
         // This is well-formed JSON that decodes, so the refusal comes from the identity check and
         // carries no "decode manifest.json: " prefix.
         p.Write("manifest.json", R"({"schemaVersion":"quorVantel.taskPackage.v2"})");
       },
       "unsupported schemaVersion"},
      {"empty policy", [](const TestPackage& p) { p.Write("policy.json", ""); },
       "decode policy.json: "},
      {"memory is a file", [](const TestPackage& p) { p.Write("memory", "x"); },
       "read memory dir: "},
      {"teammates is a file", [](const TestPackage& p) { p.Write("teammates", "x"); },
       "read teammates dir: "},
      {"requirements is a file", [](const TestPackage& p) { p.Write("requirements", "x"); },
       "read requirements dir: open "},
  };
  for (const Case& c : cases) {
    TestPackage p;
    c.Setup(p);
    auto nc = Normalize(p.Pkg);
    ASSERT_FALSE(nc.has_value()) << c.Name;
    // With a start position of 0, rfind can match only at the beginning, so 0 means "starts with".
    // The rest of the message is left out because it depends on the cause.
    EXPECT_EQ(nc.error().Message().rfind(c.WantPrefix, 0), 0u)
        << c.Name << ": " << nc.error().Message();
  }
  // The empty path is refused before any file is read, so it needs no package and its whole
  // message can be compared.
  auto empty = Normalize("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "package dir is required");
}

// Mixes entries that must be collected with neighbours that must be skipped, so the exact map
// comparisons below catch both a lost and an extra key.
TEST(NormalizeTest, ReadsDocumentsAndDirectories) {
  TestPackage p;
  p.Write("policy.json", R"({"requiredMcpServers":["jira"]})");
  p.Write("workitem.md", "  brief\n");
  // Zero length counts as no written profile, which sends the load on to identity.json.
  p.Write("worker-profile.md", "");
  p.Write("identity.json", R"({"name":"Ada","roleName":"Reviewer"})");
  p.Write("skills.json", "not json at all");
  p.Write("memory/one.md", "m1");
  // Skipped for its suffix, while the next entry has the right suffix but is skipped for being a
  // directory.
  p.Write("memory/notes.txt", "txt");
  p.Mkdir("memory/dir.md");
  p.Write("teammates/alice/conclusion.md", "done");
  // An empty conclusion here and a missing one for carol must both leave the teammate out of the
  // map.
  p.Write("teammates/bob/conclusion.md", "");
  p.Mkdir("teammates/carol");
  // The target is relative to the link's own directory, so this points at teammates/alice;
  // following it would add a second "done".
  p.Symlink("alice", "teammates/alias");
  p.Write("requirements/top.md", "t");
  p.Write("requirements/sub/deep.md", "d");
  // Links are passed over during the requirements walk, so "link.md" must not appear beside
  // "top.md".
  p.Symlink("top.md", "requirements/link.md");

  auto nc = Normalize(p.Pkg);
  ASSERT_TRUE(nc.has_value()) << nc.error().Message();
  EXPECT_EQ(nc->Policy.RequiredMCPServers, std::vector<std::string>{"jira"});
  EXPECT_EQ(nc->WorkitemMarkdown, "  brief\n");
  EXPECT_EQ(nc->WorkerProfileSource, "identity.json");
  // With no workerName set, the title falls back to name, and the missing roleCode gets no line.
  EXPECT_EQ(nc->WorkerProfileMarkdown, "# Ada\n\n## Role\n\n- roleName: Reviewer\n\n");
  EXPECT_EQ(nc->SkillsJSON, "not json at all");
  EXPECT_EQ(nc->Memory, (std::map<std::string, std::string>{{"one.md", "m1"}}));
  EXPECT_EQ(nc->TeammateConclusions, (std::map<std::string, std::string>{{"alice", "done"}}));
  EXPECT_EQ(nc->RequirementDocuments,
            (std::map<std::string, std::string>{{"sub/deep.md", "d"}, {"top.md", "t"}}));
}

TEST(NormalizeTest, WrittenProfileWins) {
  TestPackage p;
  p.Write("worker-profile.md", "# Written\n");
  p.Write("identity.json", R"({"name":"Ada"})");
  auto nc = Normalize(p.Pkg);
  ASSERT_TRUE(nc.has_value());
  EXPECT_EQ(nc->WorkerProfileMarkdown, "# Written\n");
  EXPECT_EQ(nc->WorkerProfileSource, "worker-profile.md");
}

TEST(NormalizeTest, LinksOutOfThePackageAreNotRead) {
  TestPackage p;
  // Lies beside the package directory in the same temporary tree, so the links to it lead out of
  // the package.
  ASSERT_TRUE(base::fs::WriteFile(p.Outside("secret"), "host secret").has_value());
  p.Symlink(p.Outside("secret"), "workitem.md");
  p.Mkdir("memory");
  p.Symlink(p.Outside("secret"), "memory/leak.md");
  // Not collected under its own name because of the suffix, yet its text is reached through the
  // ok.md link.
  p.Write("memory/ok-target.txt", "inside");
  p.Symlink("ok-target.txt", "memory/ok.md");
  auto nc = Normalize(p.Pkg);
  ASSERT_TRUE(nc.has_value()) << nc.error().Message();
  EXPECT_EQ(nc->WorkitemMarkdown, "");
  // at() throws for a missing key, so this also checks that the refused link keeps its entry, with
  // empty text.
  EXPECT_EQ(nc->Memory.at("leak.md"), "");
  EXPECT_EQ(nc->Memory.at("ok.md"), "inside");
}

TEST(RenderIdentityTest, Markdown) {
  struct Case {
    const char* Name;
    Identity Id;
    std::string Want;
  };
  Identity full;
  // Must not show up in the output, because WorkerName takes precedence for the title.
  full.Name = "ignored";
  full.WorkerName = "Ada";
  full.RoleName = "Reviewer";
  full.RoleCode = "rev";
  // This and the text below lose to the snapshot's values, which are set as well.
  full.BusinessBackground = "top background";
  full.Responsibilities = "top text";
  full.AgentSnapshot.BusinessBackground = "Payments team.";
  // List items are trimmed and blank ones dropped, so these three entries give two bullets.
  full.AgentSnapshot.Responsibilities = {"  review code ", "   ", "write notes"};
  full.AgentSnapshot.OperatingRules = {"be kind"};

  // Has no snapshot, so the top-level fields are used; the responsibilities come out as trimmed
  // text, not as a bullet.
  Identity top_only;
  top_only.Name = "Bo";
  top_only.RoleCode = "dev";
  top_only.BusinessBackground = "Shop.";
  top_only.Responsibilities = "  ship it \n";

  // Text made only of whitespace counts as empty, so even the heading is left out.
  Identity blank_responsibilities;
  blank_responsibilities.Responsibilities = " \n\t";

  // The rules list is not empty although its one item is blank, so the expected text keeps the
  // heading with no bullets.
  Identity all_blank_rules;
  all_blank_rules.AgentSnapshot.OperatingRules = {" "};

  const Case cases[] = {
      {"empty", Identity{}, ""},
      {"name only",
       [] {
         Identity i;
         i.Name = "Ada";
         return i;
       }(),
       "# Ada\n\n"},
      {"full", full,
       "# Ada\n\n"
       "## Role\n\n- roleName: Reviewer\n- roleCode: rev\n\n"
       "## Business Background\n\nPayments team.\n\n"
       "## Responsibilities\n\nThese responsibilities apply throughout every SDLC step.\n\n"
       "- review code\n- write notes\n\n"
       "## Operating Rules\n\n- be kind\n\n"},
      {"top-level fields", top_only,
       "# Bo\n\n## Role\n\n- roleCode: dev\n\n## Business Background\n\nShop.\n\n"
       "## Responsibilities\n\nThese responsibilities apply throughout every SDLC step.\n\n"
       "ship it\n\n"},
      {"blank responsibilities", blank_responsibilities, ""},
      {"rules all blank", all_blank_rules, "## Operating Rules\n\n\n"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports every row that differs.
  for (const Case& c : cases) EXPECT_EQ(RenderIdentity(c.Id), c.Want) << c.Name;
}

}  // namespace
}  // namespace qv::task::context
