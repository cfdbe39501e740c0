#include "task/skills/loader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "tests/support/sandbox.h"

namespace qv::task::skills {
namespace {

const std::string kDigest(64, 'a');

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

bool Exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

class SkillsLoadTest : public ::testing::Test {
 protected:
  SkillsLoadTest()
      : pkg_(tmp_.Join("package")),
        boot_(tmp_.Join("bootstrap")),
        native_(tmp_.Join("home/skills")) {
    testkit::WriteFile(pkg_ + "/skills/review/SKILL.md", "# review");
    testkit::WriteFile(pkg_ + "/skills/review/ref/notes.md", "notes");
    testkit::WriteFile(pkg_ + "/skills/.hidden/SKILL.md", "# hidden");
    testkit::WriteFile(pkg_ + "/skills/empty/readme.md", "no skill file");
    testkit::MakeDirs(pkg_ + "/skills/dirmarker/SKILL.md");
  }

  Result<std::vector<LoadedSkill>> LoadDoc(const std::string& doc, const std::string& native = "") {
    return Load(pkg_, boot_, doc, "claude", native);
  }

  testkit::TempDir tmp_;
  std::string pkg_, boot_, native_;
};

TEST_F(SkillsLoadTest, PlainFormInstallsIntoBootstrapAndNativeRoot) {
  // The package was extracted read-only: the copies must still be ordinary writable files.
  ASSERT_EQ(::chmod((pkg_ + "/skills/review/SKILL.md").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((pkg_ + "/skills/review/ref/notes.md").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((pkg_ + "/skills/review/ref").c_str(), 0555), 0);
  const std::string doc = R"({"skills":[
      {"id":"sk-1","name":"review","path":"skills/review","version":"1.2","sha256":"abc","extra":true},
      {"name":".hidden","path":"skills/.hidden/"}],
    "requiredSkills":["review"], "unknown": 1})";

  auto r = LoadDoc(doc, native_);

  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  const LoadedSkill& review = (*r)[0];
  EXPECT_EQ(review, (LoadedSkill{.ID = "sk-1",
                                 .Name = "review",
                                 .Version = "1.2",
                                 .SHA256 = "abc",
                                 .SourcePath = pkg_ + "/skills/review",
                                 .TargetPath = boot_ + "/skills/review",
                                 .NativeTargetPath = native_ + "/review",
                                 .Provider = "claude"}));
  EXPECT_EQ((*r)[1].Name, ".hidden");
  for (const std::string& root : {boot_ + "/skills/review", native_ + "/review"}) {
    EXPECT_EQ(testkit::ReadFile(root + "/SKILL.md"), "# review");
    EXPECT_EQ(testkit::ReadFile(root + "/ref/notes.md"), "notes");
    EXPECT_EQ(ModeOf(root + "/SKILL.md"), 0644u);
    EXPECT_EQ(ModeOf(root + "/ref/notes.md"), 0644u);
    EXPECT_EQ(ModeOf(root + "/ref"), 0755u);
  }
  EXPECT_EQ(base::json::Compact(EncodeLoadedSkill((*r)[1])),
            R"({"name":".hidden","sourcePath":")" + pkg_ + R"(/skills/.hidden","targetPath":")" +
                boot_ + R"(/skills/.hidden","nativeTargetPath":")" + native_ +
                R"(/.hidden","provider":"claude"})");
  ::chmod((pkg_ + "/skills/review/ref").c_str(), 0755);
}

TEST_F(SkillsLoadTest, WithoutNativeRootOnlyTheBootstrapCopyIsMade) {
  auto r = LoadDoc(R"({"skills":[{"name":"review","path":"skills/review"}]})");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].NativeTargetPath, "");
  EXPECT_TRUE(Exists(boot_ + "/skills/review/SKILL.md"));
  EXPECT_FALSE(Exists(native_));
}

TEST_F(SkillsLoadTest, CapabilityFormUsesTheCheckedDocument) {
  const std::string doc = R"({"schemaVersion":"quorvantel.capabilities.v1","skills":[
      {"id":"s1","name":"review","path":"skills/review","version":"1","sha256":")" +
                          kDigest + R"(","required":true}]})";
  auto r = LoadDoc(doc);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].SHA256, kDigest);
  EXPECT_EQ((*r)[0].ID, "s1");
}

TEST_F(SkillsLoadTest, NoDocumentInstallsNothing) {
  auto r = LoadDoc("");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  EXPECT_FALSE(Exists(boot_));
}

TEST_F(SkillsLoadTest, RefusedDeclarations) {
  struct Case {
    std::string Name;
    std::string Doc;
    std::string Error;  // exact text, or a prefix when it ends with "..."
  };
  const std::vector<Case> cases = {
      {"not json", "{", "decode skills.json: ..."},
      {"array", "[]", "decode skills.json: ..."},
      {"schema not text", R"({"schemaVersion":1})", "decode skills.json: ..."},
      {"skills not a list", R"({"skills":{}})", "decode skills.json: ..."},
      {"capability schema", R"({"schemaVersion":"v0"})", "unsupported capability schema \"v0\""},
      {"capability strict", R"({"schemaVersion":"quorvantel.capabilities.v1","x":1})",
       "decode capabilities: ..."},
      {"required missing",
       R"({"skills":[{"name":"review","path":"skills/review"}],"requiredSkills":["review","lint"]})",
       "required skill lint is missing from skills declaration"},
      {"no name", R"({"skills":[{"path":"skills/review"}]})", "skill name is required"},
      {"dotted name", R"({"skills":[{"name":"re..view","path":"skills/review"}]})",
       "skill re..view: unsafe skill name \"re..view\""},
      {"package root", R"({"skills":[{"name":"review","path":"./"}]})",
       "skill review path: unsafe relative path \"./\""},
      {"escaping path", R"({"skills":[{"name":"review","path":"skills/../../x"}]})",
       "skill review path: unsafe relative path \"skills/../../x\""},
      {"backslash", R"({"skills":[{"name":"review","path":"skills\\review"}]})",
       "skill review path: path must use slash separators: \"skills\\\\review\""},
      {"no SKILL.md", R"({"skills":[{"name":"empty","path":"skills/empty"}]})",
       "skill empty must contain SKILL.md"},
      {"SKILL.md is a dir", R"({"skills":[{"name":"d","path":"skills/dirmarker"}]})",
       "skill d must contain SKILL.md"},
      {"missing dir", R"({"skills":[{"name":"gone","path":"skills/gone"}]})",
       "skill gone must contain SKILL.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    auto r = LoadDoc(c.Doc, native_);
    ASSERT_FALSE(r);
    if (c.Error.ends_with("...")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.Error.substr(0, c.Error.size() - 3)))
          << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.Error);
    }
    // Every one of these is refused before the first copy.
    EXPECT_FALSE(Exists(boot_ + "/skills"));
    EXPECT_FALSE(Exists(native_));
  }
}

TEST_F(SkillsLoadTest, ArgumentErrors) {
  EXPECT_EQ(Load("", boot_, "", "", "").error().Message(), "package dir is required");
  EXPECT_EQ(Load(pkg_, "", "", "", "").error().Message(), "bootstrap dir is required");
}

TEST_F(SkillsLoadTest, CopyFailureNamesTheSkill) {
  // A file where the native root should be makes the second copy fail.
  testkit::WriteFile(tmp_.Join("home/blocked"), "file");
  auto r = Load(pkg_, boot_, R"({"skills":[{"name":"review","path":"skills/review"}]})", "",
                tmp_.Join("home/blocked"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("copy skill review to native root: "))
      << r.error().Message();
  EXPECT_TRUE(Exists(boot_ + "/skills/review/SKILL.md"));
}

// A ".claude" link planted in the workspace, or a link in the bootstrap directory, would send the
// copies into the user's own directories: the copy fails instead and nothing is written there.
TEST_F(SkillsLoadTest, NativeRootOrBootstrapReachedThroughALinkWritesNothingOutside) {
  const std::string doc = R"({"skills":[{"name":"review","path":"skills/review"}]})";
  const std::string users = tmp_.Join("users-claude");
  testkit::MakeDirs(users);
  testkit::MakeDirs(tmp_.Join("workspace"));
  ASSERT_EQ(::symlink(users.c_str(), tmp_.Join("workspace/.claude").c_str()), 0);

  Result<std::vector<LoadedSkill>> r;
  for (const std::string& boot : {boot_, boot_ + "/"}) {
    r = Load(pkg_, boot, doc, "claude", tmp_.Join("workspace/.claude/skills"));
    ASSERT_FALSE(r) << boot;
    EXPECT_EQ(r.error().Message(), "copy skill review to native root: mkdir " +
                                       tmp_.Join("workspace/.claude") + ": not a directory");
  }

  testkit::TempDir other;
  const std::string boot = other.Join("bootstrap");
  testkit::MakeDirs(boot);
  ASSERT_EQ(::symlink(users.c_str(), (boot + "/skills").c_str()), 0);
  r = Load(pkg_, boot, doc, "claude", "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "copy skill review: mkdir " + boot + "/skills: not a directory");

  auto left = base::fs::ReadDir(users);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

}  // namespace
}  // namespace qv::task::skills
