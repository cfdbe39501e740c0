#include "task/context/mount_plan.h"

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/hash.h"
#include "task/context/test_package.h"

namespace qv::task::context {
namespace {

namespace fs = qv::base::fs;
using testing::TestPackage;

struct Planned {
  std::string Target;
  std::string Kind;
  std::string Source;
  std::string Scope;
  bool operator==(const Planned&) const = default;
};

std::vector<Planned> Summary(const MountIndex& index) {
  std::vector<Planned> out;
  for (const MountRecord& r : index.Records) out.push_back({r.Target, r.Kind, r.Source, r.Scope});
  return out;
}

Result<MountIndex> Plan(const TestPackage& p, bool include_memory) {
  auto nc = Normalize(p.Pkg);
  if (!nc) return Fail(nc.error());
  return BuildMountPlanWithOptions(p.Pkg, include_memory, *nc);
}

TEST(MountPlanTest, ManifestOnly) {
  TestPackage p;
  auto index = Plan(p, true);
  ASSERT_TRUE(index.has_value()) << index.error().Message();
  EXPECT_TRUE(index->Records.empty());
  EXPECT_EQ(MarshalIndex(*index), "{\n  \"version\": \"1\",\n  \"records\": null\n}");
  auto empty = BuildMountPlanWithOptions("", true, NormalizedContext{});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "package dir is required");
}

TEST(MountPlanTest, PlansEveryKindSortedByTarget) {
  TestPackage p;
  p.Write("workitem.md", "brief");
  p.Write("worker-profile.md", "");
  p.Write("identity.json", R"({"name":"Ada"})");
  p.Write("clarification.md", "c");
  p.Write("repo-map.json", "{}");
  p.Write("policy.json", "{}");
  p.Write("skills.json", "{}");
  p.Write("memory/a.md", "m");
  p.Write("memory/b.txt", "t");
  p.Mkdir("memory/sub");
  p.Write("teammates/alice/conclusion.md", "");
  p.Write("teammates/alice/artifacts/out/report.md", "r");
  p.Symlink("out/report.md", "teammates/alice/artifacts/link.md");
  p.Write("requirements/x/needs.md", "s");
  p.Symlink("x/needs.md", "requirements/link.md");
  p.Write("previous/deliverables/d1.md", "d");
  p.Mkdir("previous/deliverables/dir");

  auto index = Plan(p, true);
  ASSERT_TRUE(index.has_value()) << index.error().Message();
  const std::vector<Planned> want = {
      {"artifacts/input/previous/d1.md", "previous_deliverable", "previous/deliverables/d1.md",
       "artifacts_input"},
      {"artifacts/input/teammates/alice/link.md", "teammate_artifact",
       "teammates/alice/artifacts/link.md", "artifacts_input"},
      {"artifacts/input/teammates/alice/out/report.md", "teammate_artifact",
       "teammates/alice/artifacts/out/report.md", "artifacts_input"},
      {"context/clarification.md", "clarification", "clarification.md", "context"},
      {"context/identity.json", "identity", "identity.json", "context"},
      {"context/memory/a.md", "memory", "memory/a.md", "context"},
      {"context/memory/b.txt", "memory", "memory/b.txt", "context"},
      {"context/repo-map.json", "repo_map", "repo-map.json", "context"},
      {"context/requirements/x/needs.md", "requirement_document", "requirements/x/needs.md",
       "context"},
      {"context/task-brief.md", "workitem", "workitem.md", "context"},
      {"context/teammates/alice/conclusion.md", "teammate_conclusion",
       "teammates/alice/conclusion.md", "context"},
      {"context/worker-profile.md", "worker_profile", "worker-profile.md", "context"},
  };
  EXPECT_EQ(Summary(*index), want);
  for (const MountRecord& r : index->Records) {
    EXPECT_TRUE(r.ReadOnly);
    EXPECT_EQ(r.SHA256.size(), 64u);
  }
  EXPECT_EQ(index->Records.back().SHA256, base::hash::Sha256Hex(""));  // empty written profile

  // Memory modes other than "platform" plan no memory files.
  auto without = Plan(p, false);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->Records.size(), want.size() - 2);
  for (const MountRecord& r : without->Records) EXPECT_NE(r.Kind, "memory");
}

TEST(MountPlanTest, RenderedProfileAndMaterialize) {
  TestPackage p;
  p.Write("workitem.md", "brief");
  p.Write("identity.json", R"({"workerName":"Ada"})");
  p.Write("teammates/bob/artifacts/a.txt", "artifact");
  auto index = Plan(p, true);
  ASSERT_TRUE(index.has_value()) << index.error().Message();
  const MountRecord& profile = index->Records.back();
  EXPECT_EQ(profile.Source, "__rendered_identity__");
  EXPECT_EQ(profile.SHA256, base::hash::Sha256Hex("# Ada\n\n"));
  EXPECT_EQ(MarshalIndex(*index).find("renderedContent"), std::string::npos);

  auto out = fs::TempDir::New("context-out-");
  ASSERT_TRUE(out.has_value());
  const std::string ctx = out->Sub("context");
  const std::string input = out->Sub("artifacts/input");
  ASSERT_TRUE(MaterializeMountPlan(*index, p.Pkg, ctx, input).has_value());
  EXPECT_EQ(*fs::ReadFile(ctx + "/task-brief.md"), "brief");
  EXPECT_EQ(*fs::ReadFile(ctx + "/worker-profile.md"), "# Ada\n\n");
  EXPECT_EQ(*fs::ReadFile(input + "/teammates/bob/a.txt"), "artifact");
  const std::string first = *fs::ReadFile(ctx + "/index.json");
  EXPECT_EQ(first, MarshalIndex(*index));
  EXPECT_NE(first.back(), '\n');

  // A second run over the same package gives the same bytes.
  auto again = Plan(p, true);
  ASSERT_TRUE(again.has_value());
  ASSERT_TRUE(MaterializeMountPlan(*again, p.Pkg, ctx, input).has_value());
  EXPECT_EQ(*fs::ReadFile(ctx + "/index.json"), first);
}

TEST(MountPlanTest, SourceChangedAfterPlanning) {
  TestPackage p;
  p.Write("workitem.md", "brief");
  auto index = Plan(p, true);
  ASSERT_TRUE(index.has_value());
  p.Write("workitem.md", "tampered");
  auto out = fs::TempDir::New("context-out-");
  const std::string ctx = out->Sub("context");
  auto st = MaterializeMountPlan(*index, p.Pkg, ctx, out->Sub("input"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "digest mismatch for \"workitem.md\": got " +
                                      base::hash::Sha256Hex("tampered") + " want " +
                                      base::hash::Sha256Hex("brief"));
  EXPECT_FALSE(fs::Exists(ctx + "/index.json"));
}

TEST(MountPlanTest, MaterializeRefusesBadRecords) {
  TestPackage p;
  p.Write("workitem.md", "brief");
  const std::string digest = base::hash::Sha256Hex("brief");
  auto out = fs::TempDir::New("context-out-");
  const std::string ctx = out->Sub("context");
  const std::string input = out->Sub("input");
  struct Case {
    MountRecord Record;
    std::string Want;
  };
  const Case cases[] = {
      {{"k", "workitem.md", "context/x.md", digest, true, "workspace", ""},
       R"(unknown scope "workspace" for "context/x.md")"},
      {{"k", "workitem.md", "context/x.md", digest, true, "artifacts_input", ""},
       R"(target "context/x.md" does not match scope "artifacts_input")"},
      {{"k", "workitem.md", "context/../../escape.md", digest, true, "context", ""},
       "target path \"context/../../escape.md\" escapes root \"" + ctx + "\""},
      {{"k", "../outside.md", "context/x.md", digest, true, "context", ""},
       R"(source path "../outside.md" escapes package dir)"},
      {{"k", "missing.md", "context/x.md", digest, true, "context", ""},
       R"(read source "missing.md": open )"},
  };
  for (const Case& c : cases) {
    MountIndex index;
    index.Records = {c.Record};
    auto st = MaterializeMountPlan(index, p.Pkg, ctx, input);
    ASSERT_FALSE(st.has_value()) << c.Want;
    EXPECT_EQ(st.error().Message().substr(0, c.Want.size()), c.Want);
  }
  EXPECT_FALSE(fs::Exists(out->Sub("escape.md")));
  EXPECT_FALSE(fs::Exists(ctx + "/index.json"));
}

TEST(MountPlanTest, LinksOutOfThePackage) {
  TestPackage p;
  ASSERT_TRUE(fs::WriteFile(p.Outside("secret"), "host secret").has_value());
  // A single file leading out is skipped like an unreadable one.
  p.Symlink(p.Outside("secret"), "workitem.md");
  auto index = Plan(p, true);
  ASSERT_TRUE(index.has_value()) << index.error().Message();
  EXPECT_TRUE(index->Records.empty());

  // Inside a planned directory it fails the plan with a clear error.
  p.Mkdir("memory");
  p.Symlink(p.Outside("secret"), "memory/leak.md");
  auto leak = Plan(p, true);
  ASSERT_FALSE(leak.has_value());
  EXPECT_EQ(leak.error().Message().rfind("plan memory: open ", 0), 0u) << leak.error().Message();
  EXPECT_NE(leak.error().Message().find("symbolic link leads outside"), std::string::npos);
}

}  // namespace
}  // namespace qv::task::context
