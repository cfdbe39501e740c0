/*
 * Runs the plugin loader against a real temporary tree holding a package, a bootstrap directory
 * and a workspace. The helpers build capabilities documents as JSON text, and the fixture's Load
 * derives the native root from the provider, so most tests exercise both copies. The tests cover
 * early exits, file modes, provider matching, malformed documents and symbolic links, both in the
 * package and on the way to a destination. Failure cases check the message and, where files could
 * have been written, the disk as well.
 */
#include "task/plugins/loader.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "task/providerenv/native_plugin_root.h"

namespace qv::task::plugins {
namespace {

namespace fs = qv::base::fs;

// Sixty-four hex characters, the length of a SHA-256 digest in hex, so that the entries carry a
// well-formed value.
const std::string kDigest(64, 'b');

// The `providers` argument is raw JSON array text, and nothing is escaped, so names and paths must
// need no JSON escaping. An empty `path` becomes "plugins/<name>".
std::string PluginEntry(const std::string& name, const std::string& providers, bool required,
                        const std::string& path = "") {
  return R"({"id":"id-)" + name + R"(","name":")" + name + R"(","path":")" +
         (path.empty() ? "plugins/" + name : path) + R"(","version":"1","sha256":")" + kDigest +
         R"(","providers":)" + providers + R"(,"required":)" + (required ? "true" : "false") + "}";
}

// Here `plugins` is the inside of the array, entries joined by commas, whereas `skills` is a
// complete array with its brackets.
std::string Capabilities(const std::string& plugins, const std::string& skills = "[]") {
  return R"({"schemaVersion":"quorvantel.capabilities.v1","skills":)" + skills + R"(,"plugins":[)" +
         plugins + "]}";
}

// Only the package exists after SetUp. The bootstrap and workspace members are mere paths, so a
// test can assert that nothing was created there or plant links before loading.
class LoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = fs::TempDir::New("plugins-test-");
    ASSERT_TRUE(t.has_value());
    tmp_.emplace(std::move(*t));
    pkg_ = tmp_->Sub("package");
    bootstrap_ = tmp_->Sub("bootstrap");
    workspace_ = tmp_->Sub("workspace");
    Write("plugins/fmt/plugin.json", "{}");
    Write("plugins/fmt/hooks/run.sh", "#!/bin/sh\n");
    // The source is made executable so that the mode test can tell a fixed 0644 from a mode copied
    // along with the file.
    ASSERT_TRUE(fs::Chmod(pkg_ + "/plugins/fmt/hooks/run.sh", 0755).has_value());
  }

  void Write(const std::string& rel, const std::string& data) {
    const std::string path = fs::Join({pkg_, rel});
    ASSERT_TRUE(fs::MakeDirs(fs::Dir(path)).has_value());
    ASSERT_TRUE(fs::WriteFile(path, data).has_value());
  }

  // Hides plugins::Load inside the fixture, so tests that need other directories call the
  // qualified name. For claude the root is "<workspace>/.claude/plugins".
  Result<std::vector<LoadedPlugin>> Load(std::string_view provider, const std::string& doc,
                                         bool with_native_root = true) {
    const std::string root =
        with_native_root ? providerenv::NativePluginRoot(provider, workspace_) : "";
    return plugins::Load(pkg_, bootstrap_, root, provider, doc);
  }

  std::optional<fs::TempDir> tmp_;
  std::string pkg_, bootstrap_, workspace_;
};

TEST_F(LoaderTest, NothingToLoad) {
  // An empty document succeeds even with every directory empty, since it returns before they are
  // checked.
  auto none = plugins::Load("", "", "", "claude", "");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  const std::string legacy = R"({"skills":[{"name":"x"}]})";
  auto old = plugins::Load(pkg_, bootstrap_, "", "claude", legacy);
  ASSERT_TRUE(old.has_value()) << old.error().Message();
  EXPECT_TRUE(old->empty());
  // The same older document now fails: the directories are checked before the schema version is
  // read.
  auto no_dirs = plugins::Load(pkg_, "", "", "claude", legacy);
  ASSERT_FALSE(no_dirs.has_value());
  EXPECT_EQ(no_dirs.error().Message(), "package and bootstrap dirs are required");
  EXPECT_FALSE(fs::Exists(bootstrap_));
}

TEST_F(LoaderTest, InstallsCopiesWithFixedModes) {
  // The umask is process-wide and would alter the modes of new files. It is pinned for the load
  // and restored before the first ASSERT, which could leave the test early.
  const mode_t old = ::umask(022);
  auto loaded = Load("claude", Capabilities(PluginEntry("fmt", R"(["Claude"])", false)));
  ::umask(old);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().Message();
  ASSERT_EQ(loaded->size(), 1u);
  const LoadedPlugin& p = (*loaded)[0];
  EXPECT_EQ(p.Name, "fmt");
  EXPECT_EQ(p.Provider, "claude");
  EXPECT_EQ(p.SourcePath, pkg_ + "/plugins/fmt");
  EXPECT_EQ(p.TargetPath, bootstrap_ + "/plugins/fmt");
  EXPECT_EQ(p.NativeTargetPath, workspace_ + "/.claude/plugins/fmt");
  // Both copies must have the same content and modes; the script's 0755 becomes 0644 in each.
  for (const std::string& dir : {p.TargetPath, p.NativeTargetPath}) {
    EXPECT_EQ(*fs::ReadFile(dir + "/plugin.json"), "{}");
    EXPECT_EQ(fs::Stat(dir + "/hooks/run.sh")->Mode, 0644u) << dir;
    EXPECT_EQ(fs::Stat(dir + "/hooks")->Mode, 0755u) << dir;
  }
  EXPECT_EQ(
      base::json::Compact(EncodeLoadedPlugin(p)).find("nativeTargetPath") != std::string::npos,
      true);

  // The provider as the caller spelled it; no native root means one copy only.
  auto upper = Load("CLAUDE", Capabilities(PluginEntry("fmt", R"(["claude"])", true)), false);
  // This load wrote onto the bootstrap copy made by the first, so an existing target is not an
  // error.
  ASSERT_TRUE(upper.has_value()) << upper.error().Message();
  ASSERT_EQ(upper->size(), 1u);
  EXPECT_EQ((*upper)[0].Provider, "CLAUDE");
  EXPECT_EQ((*upper)[0].NativeTargetPath, "");
  EXPECT_EQ(base::json::Compact(EncodeLoadedPlugin((*upper)[0])).find("nativeTargetPath"),
            std::string::npos);
}

TEST_F(LoaderTest, ProviderRules) {
  Write("plugins/other/a.txt", "a");
  struct Case {
    std::string Name;
    std::string Provider;
    std::string Plugins;
    std::string Want;  // empty: loads without error
    size_t Loaded = 0;
  };
  // The codex row is optional and still fails, because listing the provider is enough to reach the
  // native support check. In the zelto row both plugins load, the second through a
  // case-insensitive match on "ZELTO".
  const Case cases[] = {
      {"other provider, optional", "claude", PluginEntry("fmt", R"(["codex"])", false), "", 0},
      {"other provider, required", "claude", PluginEntry("fmt", R"(["codex"])", true),
       "required plugin fmt does not support provider claude"},
      {"no native support", "codex", PluginEntry("fmt", R"(["codex"])", false),
       "required plugin fmt cannot be activated by provider codex; use a skill/MCP capability or "
       "a provider with --plugin-dir support"},
      {"zelto supported", "zelto",
       PluginEntry("fmt", R"(["zelto"])", false) + "," + PluginEntry("other", R"(["ZELTO"])", true),
       "", 2},
      {"path is a file", "claude",
       PluginEntry("fmt", R"(["claude"])", false, "plugins/fmt/plugin.json"),
       "plugin fmt package is missing"},
      {"path absent", "claude", PluginEntry("fmt", R"(["claude"])", false, "plugins/none"),
       "plugin fmt package is missing"},
  };
  for (const Case& c : cases) {
    auto loaded = Load(c.Provider, Capabilities(c.Plugins));
    if (c.Want.empty()) {
      ASSERT_TRUE(loaded.has_value()) << c.Name << ": " << loaded.error().Message();
      EXPECT_EQ(loaded->size(), c.Loaded) << c.Name;
    } else {
      ASSERT_FALSE(loaded.has_value()) << c.Name;
      EXPECT_EQ(loaded.error().Message(), c.Want) << c.Name;
    }
  }
}

TEST_F(LoaderTest, DocumentErrors) {
  struct Case {
    std::string Doc;
    std::string WantPrefix;
  };
  // The rows fail at successive stages: "{" in the strict parse, the array and the numeric version
  // in the version-only decode, and the last in ParseCapabilities, whose message gets no "decode
  // capabilities" prefix.
  const Case cases[] = {
      {"{", "decode capabilities: "},
      {"[1]", "decode capabilities: cannot unmarshal array"},
      {R"({"schemaVersion":1})", "decode capabilities: cannot unmarshal number"},
      {Capabilities(
           PluginEntry("fmt", R"(["claude"])", false),
           R"([{"id":"s","name":"s","path":"../s","version":"1","sha256":")" + kDigest + R"("}])"),
       R"(unsafe capability path "../s")"},
  };
  for (const Case& c : cases) {
    auto loaded = Load("claude", c.Doc);
    ASSERT_FALSE(loaded.has_value()) << c.Doc;
    // With position 0, rfind can match only at the start, which makes this a prefix test.
    EXPECT_EQ(loaded.error().Message().rfind(c.WantPrefix, 0), 0u) << loaded.error().Message();
  }
  // The last document also lists a valid plugin, yet nothing is copied, because the whole document
  // is parsed before the first copy.
  EXPECT_FALSE(fs::Exists(bootstrap_ + "/plugins"));
}

TEST_F(LoaderTest, LinksOutOfThePackageAreRefused) {
  // The file sits beside the package directory, inside the temporary tree but outside the root
  // that reads are confined to.
  ASSERT_TRUE(fs::WriteFile(tmp_->Sub("secret"), "host secret").has_value());
  ASSERT_TRUE(fs::Symlink(tmp_->Sub("secret"), pkg_ + "/plugins/fmt/leak").has_value());
  auto loaded = Load("claude", Capabilities(PluginEntry("fmt", R"(["claude"])", false)));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message().rfind("copy plugin fmt: open ", 0), 0u)
      << loaded.error().Message();
  EXPECT_NE(loaded.error().Message().find("symbolic link leads outside"), std::string::npos);
  EXPECT_FALSE(fs::Exists(bootstrap_ + "/plugins/fmt/leak"));

  // A link inside the package is followed and copied as a plain file.
  ASSERT_TRUE(fs::Remove(pkg_ + "/plugins/fmt/leak").has_value());
  // The relative target resolves from the link's own directory, so it stays within the package.
  ASSERT_TRUE(fs::Symlink("plugin.json", pkg_ + "/plugins/fmt/alias.json").has_value());
  auto ok = Load("claude", Capabilities(PluginEntry("fmt", R"(["claude"])", false)));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  // Lstat does not follow links, so this proves that the copy itself is a file and not a link.
  EXPECT_TRUE(fs::Lstat(bootstrap_ + "/plugins/fmt/alias.json")->IsRegular());

  // A whole plugin directory leading out of the package.
  ASSERT_TRUE(fs::MakeDirs(tmp_->Sub("elsewhere")).has_value());
  ASSERT_TRUE(fs::WriteFile(tmp_->Sub("elsewhere/id_rsa"), "key").has_value());
  ASSERT_TRUE(fs::Symlink(tmp_->Sub("elsewhere"), pkg_ + "/plugins/ext").has_value());
  // The linked directory passes the loader's directory check, so the refusal comes from the copy
  // step and carries its prefix.
  auto ext = Load("claude", Capabilities(PluginEntry("ext", R"(["claude"])", false)));
  ASSERT_FALSE(ext.has_value());
  EXPECT_EQ(ext.error().Message().rfind("copy plugin ext: ", 0), 0u) << ext.error().Message();
  EXPECT_FALSE(fs::Exists(bootstrap_ + "/plugins/ext/id_rsa"));
}

// A ".claude" link planted in the workspace would send the plugin into the user's own
// configuration: the activation fails instead and nothing is written there.
TEST_F(LoaderTest, NativeRootReachedThroughALinkWritesNothingOutside) {
  const std::string users = tmp_->Sub("users-claude");
  // The "plugins" directory exists in advance, so a copy that did follow the link would find its
  // destination and show up in the listing below.
  ASSERT_TRUE(fs::MakeDirs(users + "/plugins").has_value());
  ASSERT_TRUE(fs::MakeDirs(workspace_).has_value());
  ASSERT_TRUE(fs::Symlink(users, workspace_ + "/.claude").has_value());
  auto loaded = Load("claude", Capabilities(PluginEntry("fmt", R"(["claude"])", false)));
  ASSERT_FALSE(loaded.has_value());
  // The bootstrap copy has already succeeded here; only the native copy meets the link, at the
  // ".claude" component.
  EXPECT_EQ(loaded.error().Message(),
            "activate plugin fmt: mkdir " + workspace_ + "/.claude: not a directory");
  EXPECT_TRUE(fs::ReadDir(users + "/plugins")->empty());

  // The same for a link in the bootstrap directory (the first load's bootstrap copy goes first).
  ASSERT_TRUE(fs::RemoveAll(bootstrap_ + "/plugins").has_value());
  ASSERT_TRUE(fs::Symlink(users + "/plugins", bootstrap_ + "/plugins").has_value());
  // Without a native root the ".claude" link plays no part, so the failure can only come from the
  // bootstrap copy.
  loaded = Load("claude", Capabilities(PluginEntry("fmt", R"(["claude"])", false)), false);
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().Message(),
            "copy plugin fmt: mkdir " + bootstrap_ + "/plugins: not a directory");
  EXPECT_TRUE(fs::ReadDir(users + "/plugins")->empty());
}

}  // namespace
}  // namespace qv::task::plugins
