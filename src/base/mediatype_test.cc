/*
 * Checks how host lines, letter case and path elements decide the media type, first on tables
 * filled by hand and then through the process table.
 */
#include "base/mediatype.h"

#include <gtest/gtest.h>

namespace qv::base::mediatype {
namespace {

TEST(MediaType, HostLinesOverlayTheBuiltinSet) {
  Table t = Table::Builtin();
  // The lines cover a comment, two extensions before a trailing comment, a type without
  // extensions, a first field without a slash, and an override of the built-in .md.
  t.AddMimeTypes(
      "# comment line\n"
      "text/x-custom\tfoo bar # trailing comment baz\n"
      "application/vnd.only-type\n"
      "notatype qux\n"
      "text/plain-override md\n");
  EXPECT_EQ(t.Lookup(".foo"), "text/x-custom");
  EXPECT_EQ(t.Lookup(".bar"), "text/x-custom");
  EXPECT_EQ(t.Lookup(".baz"), "");  // after the comment mark
  EXPECT_EQ(t.Lookup(".qux"), "");  // the line names no media type
  EXPECT_EQ(t.Lookup(".md"), "text/plain-override");
  EXPECT_EQ(t.Lookup(".json"), "application/json");  // built-in, untouched
}

TEST(MediaType, LookupFallsBackToLowerCase) {
  Table t;
  t.Add(".png", "image/png");
  t.Add(".Z", "application/x-compress");
  EXPECT_EQ(t.Lookup(".PNG"), "image/png");
  EXPECT_EQ(t.Lookup(".Z"), "application/x-compress");
  EXPECT_EQ(t.Lookup(""), "");
}

TEST(MediaType, TypeOfFileUsesTheLastElementsExtension) {
  struct Case {
    std::string Name;
    std::string Want;
  } cases[] = {
      {"deliverables/report.json", "application/json"},
      {"a.b/README", std::string(kOctetStream)},  // the dot is in a directory's name
      {"deliverables/noext", std::string(kOctetStream)},
      {"x/file.unknown-ext-zz", std::string(kOctetStream)},
      {"x/archive.tar.gz", "application/gzip"},
  };
  // These lookups go through the process table, so the results also depend on the machine's own
  // file.
  for (const auto& c : cases) EXPECT_EQ(TypeOfFile(c.Name), c.Want) << c.Name;
}

}  // namespace
}  // namespace qv::base::mediatype
