/*
 * Checks that entry names come out of a zip byte for byte and in archive order, and that damaged
 * or absent archives give clear errors. The single test reuses one path: it writes a good archive,
 * keeps its bytes, then overwrites the file with variants made from them.
 */
#include "task/packageverifier/zip_names.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "task/packageverifier/test_package.h"
#include "tests/support/sandbox.h"

namespace qv::task::packageverifier {
namespace {

using namespace testing;
namespace fs = base::fs;

TEST(RawZipEntryNamesTest, NamesAsStoredOrAClearError) {
  testkit::TempDir tmp;
  const std::string zip = tmp.Join("p.zip");
  // The backslash and the lone 0xE9 byte, which is not valid UTF-8, must come back unchanged.
  WriteZipOrDie(zip, {File("manifest.json", "{}"), Dir("docs/"), File("docs\\a.md", "a"),
                      Link("bin/tool", "../x"), File("caf\xe9.txt", "latin-1 name")});
  auto names = RawZipEntryNames(zip);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(*names, (std::vector<std::string>{"manifest.json", "docs/", "docs\\a.md", "bin/tool",
                                              "caf\xe9.txt"}));

  // Trailing bytes after the end record (an archive comment, say) do not hide it.
  const std::string data = fs::ReadFile(zip).value();
  testkit::WriteFile(zip, data + std::string(300, 'c'));
  names = RawZipEntryNames(zip);
  ASSERT_TRUE(names) << names.error().Message();
  EXPECT_EQ(names->size(), 5u);

  struct Case {
    const char* Name;
    std::string Content;
    std::string Want;
  };
  // An end record without a comment takes 22 bytes, so dropping the last 40 removes it whole.
  const Case broken[] = {
      {"not a zip", "just text", "zip central directory not found"},
      {"empty", "", "zip central directory not found"},
      {"directory cut short", data.substr(0, data.size() - 40), "zip central directory not found"},
  };
  for (const auto& c : broken) {
    testkit::WriteFile(zip, c.Content);
    auto got = RawZipEntryNames(zip);
    ASSERT_FALSE(got) << c.Name;
    EXPECT_EQ(got.error().Message(), c.Want) << c.Name;
  }
  // A missing file keeps its not-exist error instead of the central directory message.
  EXPECT_TRUE(fs::IsNotExist(RawZipEntryNames(tmp.Join("missing.zip")).error()));
}

}  // namespace
}  // namespace qv::task::packageverifier
