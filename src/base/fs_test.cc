/*
 * Exercises the file, path and temporary-directory helpers, mostly on the real file system, down
 * to exact modes, error texts and what is left behind after a failure. The fixture gives each of
 * its tests a fresh directory, and several tests compare the whole listing of it, so that a stray
 * temporary file shows up as a mismatch. The lexical path functions run from tables of inputs and
 * expected results. Tests that lower the descriptor limit or change HOME put the old value back
 * before they assert on the outcome, and the one that gives up root does so in a forked child.
 */
#include "base/fs.h"
#include "base/fs_stream.h"
#include "base/atomic_temp.h"

#include <grp.h>
#include <limits.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qv::base::fs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The directory is held in an optional because making it can fail: SetUp can then stop the test
// with the error, which a constructor could not do with ASSERT. P turns a name relative to that
// directory into a full path.
class FsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = TempDir::New("fs-test-");
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    tmp_.emplace(std::move(*t));
  }
  std::string P(std::string_view rel) const { return tmp_->Sub(rel); }
  std::optional<TempDir> tmp_;
};

// Lists the names in the order ReadDir gives them. A failed read becomes a single entry such as
// "<open ...>", so the matcher prints the cause instead of an empty list.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  auto entries = ReadDir(dir);
  if (!entries) return {"<" + entries.error().Message() + ">"};
  for (const auto& e : *entries) out.push_back(e.Name);
  return out;
}

// ---- Whole files ----

TEST_F(FsTest, WriteFileAtomicReplacesTargetWithExactMode) {
  // The old content is longer than the new, so a tail left over from it would show in the
  // comparison below.
  ASSERT_TRUE(WriteFile(P("f"), "old content that is longer", kFileMode));
  ::umask(022);
  ASSERT_TRUE(WriteFileAtomic(P("f"), "new", kSecretMode));
  EXPECT_EQ(*ReadFile(P("f")), "new");
  EXPECT_EQ(Stat(P("f"))->Mode, kSecretMode);
  // A mode wider than the umask allows is still applied exactly.
  ASSERT_TRUE(WriteFileAtomic(P("g"), "x", 0666));
  // Under umask 022 a plain open with 0666 would give 0644, so this passes only if the mode is set
  // apart from creation.
  EXPECT_EQ(Stat(P("g"))->Mode, 0666u);
  EXPECT_THAT(Names(tmp_->Path()), ElementsAre("f", "g"));  // no temporary left behind
}

TEST_F(FsTest, WriteFileAtomicFailureLeavesNoTempFile) {
  // The target is a directory: the rename fails after the temp file was written.
  ASSERT_TRUE(MakeDirs(P("target/sub")));
  // A file cannot be renamed over a directory, so the failure comes at the last step, when there
  // is already a temporary file to clean up.
  auto st = WriteFileAtomic(P("target"), "data");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("rename"));
  EXPECT_THAT(Names(tmp_->Path()), ElementsAre("target"));
  EXPECT_THAT(Names(P("target")), ElementsAre("sub"));

  // The directory does not exist.
  st = WriteFileAtomic(P("missing/f"), "data");
  ASSERT_FALSE(st);
  // Callers tell a missing directory from other failures by this predicate, not by the text.
  EXPECT_TRUE(IsNotExist(st.error()));

  // The directory is not writable (root ignores permissions, so only check when it matters).
  if (::geteuid() != 0) {
    ASSERT_TRUE(MakeDirs(P("ro")));
    ASSERT_TRUE(WriteFile(P("ro/f"), "keep"));
    // Mode 0555 still lets the old file be read but forbids creating a temporary file beside it.
    ASSERT_TRUE(Chmod(P("ro"), 0555));
    st = WriteFileAtomic(P("ro/f"), "data");
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(), HasSubstr("permission denied"));
    EXPECT_EQ(*ReadFile(P("ro/f")), "keep");
    EXPECT_THAT(Names(P("ro")), ElementsAre("f"));
  }
}

TEST_F(FsTest, WriteFileAtomicStreamJoinsPiecesOrKeepsTheOldFile) {
  ASSERT_TRUE(WriteFile(P("f"), "old"));
  ASSERT_TRUE(WriteFileAtomicStream(P("f"), kSecretMode, [](const AppendPiece& write) -> Status {
    EXPECT_TRUE(write("one "));
    // An empty piece counts as a success and adds nothing: "one ", "" and "two" join to "one two".
    EXPECT_TRUE(write(""));
    EXPECT_TRUE(write("two"));
    return Ok();
  }));
  EXPECT_EQ(*ReadFile(P("f")), "one two");
  EXPECT_EQ(Stat(P("f"))->Mode, kSecretMode);

  // The producer's own failure is returned as it is; the old content stays, no temporary left.
  auto st = WriteFileAtomicStream(P("f"), kFileMode, [](const AppendPiece& write) -> Status {
    // This piece is accepted but reaches the temporary file only; the error that follows must keep
    // it from ever becoming the target.
    write("half");
    return Fail(Error::New("encode: broken"));
  });
  ASSERT_FALSE(st);
  // The comparison is exact, so a path or a "write" prefix added to the producer's error would
  // fail here.
  EXPECT_EQ(st.error().Message(), "encode: broken");
  EXPECT_EQ(*ReadFile(P("f")), "one two");
  EXPECT_THAT(Names(tmp_->Path()), ElementsAre("f"));
}

// The copy is the source's bytes, large or empty, under the target's own mode; a missing source
// leaves the target as it was.
TEST_F(FsTest, CopyFileAtomicCopiesTheBytesOrKeepsTheOldFile) {
  // 3 << 20 is 3145728 bytes, far more than one small buffer. The zero byte set below would cut
  // the copy short if the content were handled as a C string anywhere.
  std::string big(3 << 20, 'x');
  big[12345] = '\0';
  // The empty content comes second, so it has to replace the 3 MiB copy of the first round and not
  // merely create an empty file.
  for (const std::string& content : {big, std::string()}) {
    ASSERT_TRUE(WriteFile(P("src"), content, kFileMode));
    ASSERT_TRUE(CopyFileAtomic(P("src"), P("dst"), kSecretMode));
    EXPECT_EQ(*ReadFile(P("dst")), content);
    EXPECT_EQ(Stat(P("dst"))->Mode, kSecretMode);
  }
  auto st = CopyFileAtomic(P("missing"), P("dst"), kSecretMode);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrNotExist));
  // Empty is what the last round of the loop left in the target.
  EXPECT_EQ(*ReadFile(P("dst")), "");
  EXPECT_THAT(Names(tmp_->Path()), ElementsAre("dst", "src"));
}

// Only names the writer's template can become count as its leftovers.
TEST(AtomicTempTest, NamesOfTheWritersTemplate) {
  // The name gets a leading dot and the suffix .tmp-XXXXXX, in the target's own directory; mkstemp
  // replaces the six X's.
  EXPECT_EQ(AtomicTempTemplate("/a/b/state.json"), "/a/b/.state.json.tmp-XXXXXX");
  // Whatever mkstemp makes of the template is recognised.
  std::string made = Base(AtomicTempTemplate("x/assignment.json"));
  // Does mkstemp's part by hand. The base name has no capital X of its own, so only the six
  // placeholders change.
  for (char& c : made) {
    if (c == 'X') c = 'q';
  }
  EXPECT_TRUE(IsAtomicTempName(made)) << made;

  struct Case {
    std::string_view Name;
    bool Leftover;
  } cases[] = {
      {".assignment.json.tmp-aB3dE9", true},
      {".x.tmp-000000", true},
      {"...tmp-abcdef", true},  // the writer's name for a target called "."
      {"..tmp-abcdef", false},  // no base name
      {".tmp-abcdef", false},
      {"assignment.json.tmp-aB3dE9", false},  // no leading dot
      {".assignment.json.tmp-aB3dE", false},  // five random characters
      {".assignment.json.tmp-aB3dE9x", false},
      {".assignment.json.tmp-aB3d_9", false},
      {".assignment.json.TMP-aB3dE9", false},
      {".assignment.json.tmp.aB3dE9", false},
      {"current-1.json.tmp", false},  // the ledger's own, which it removes itself
      {"", false},
  };
  // The name is printed with each mismatch, since the loop would otherwise not tell which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(IsAtomicTempName(c.Name), c.Leftover) << c.Name;
}

// The leftovers go from every directory of the tree; look-alikes, directories, links and the
// skipped directories stay.
TEST_F(FsTest, RemoveAtomicTempsTakesOnlyTheWritersLeftovers) {
  ASSERT_TRUE(MakeDirs(P("root/a/b")));
  ASSERT_TRUE(MakeDirs(P("root/skipped")));
  // The name fits the template, but it is a directory, and only files may be taken.
  ASSERT_TRUE(MakeDirs(P("root/.dir.tmp-ABCDEF")));
  ASSERT_TRUE(MakeDirs(P("outside")));
  // Two of these are to go, one at the root and one two levels down. The others differ by a
  // missing dot, five random characters, an ordinary name, a skipped directory or a place outside
  // the root.
  for (const char* f : {"root/.x.json.tmp-abc123", "root/a/b/.y.md.tmp-ZZZ999",
                        "root/x.json.tmp-abc123", "root/a/.x.tmp-abc12", "root/a/keep.json",
                        "root/skipped/.z.json.tmp-abc123", "outside/.o.json.tmp-abc123"}) {
    ASSERT_TRUE(WriteFile(P(f), "data"));
  }
  // The link's own name fits the template too, so this checks that both the link and the file it
  // names stay.
  ASSERT_TRUE(Symlink(P("outside/.o.json.tmp-abc123"), P("root/.l.json.tmp-abc123")));
  // Following this link would reach a matching file in "outside" and delete it.
  ASSERT_TRUE(Symlink(P("outside"), P("root/linked")));

  // The predicate is given the directory's full path, so it can be compared with P() directly.
  auto removed =
      RemoveAtomicTemps(P("root"), [&](std::string_view dir) { return dir == P("root/skipped"); });
  ASSERT_TRUE(removed) << removed.error().Message();
  // Sorted so that the check does not depend on the order in which the tree is walked.
  std::sort(removed->begin(), removed->end());
  EXPECT_THAT(*removed, ElementsAre(P("root/.x.json.tmp-abc123"), P("root/a/b/.y.md.tmp-ZZZ999")));
  EXPECT_THAT(Names(P("root")), ElementsAre(".dir.tmp-ABCDEF", ".l.json.tmp-abc123", "a", "linked",
                                            "skipped", "x.json.tmp-abc123"));
  EXPECT_THAT(Names(P("root/a")), ElementsAre(".x.tmp-abc12", "b", "keep.json"));
  EXPECT_THAT(Names(P("root/skipped")), ElementsAre(".z.json.tmp-abc123"));
  EXPECT_THAT(Names(P("outside")), ElementsAre(".o.json.tmp-abc123"));

  // A root that does not exist is a success with nothing removed, not an error.
  auto none = RemoveAtomicTemps(P("missing"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// WriteAll has two forms: without a name it returns 0 or the errno value, with a name it returns a
// Status whose message carries that name.
TEST_F(FsTest, WriteAllToADescriptor) {
  const int fd = ::open(P("f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string big(1 << 20, 'x');
  EXPECT_EQ(WriteAll(fd, big), 0);
  ::close(fd);
  EXPECT_EQ(*ReadFile(P("f")), big);

  const int ro = ::open(P("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(ro, 0);
  // The descriptor is valid but open for reading only, and write reports that as EBADF.
  EXPECT_EQ(WriteAll(ro, "x"), EBADF);
  auto st = WriteAll(ro, "x", "the/file");
  ::close(ro);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("write the/file: "));
  // Any write to descriptor -1 would fail, so success shows that empty data never reaches the
  // system call.
  EXPECT_TRUE(WriteAll(-1, "", "empty writes nothing"));
}

// The mode given to open applies only to a file it creates, so tightening 0644 on an existing one
// takes a separate step.
TEST_F(FsTest, WriteFileTightensModeOfExistingFile) {
  ASSERT_TRUE(WriteFile(P("secret"), "a", 0644));
  ASSERT_TRUE(WriteFile(P("secret"), "token", kSecretMode));
  EXPECT_EQ(Stat(P("secret"))->Mode, kSecretMode);
  EXPECT_EQ(*ReadFile(P("secret")), "token");
}

TEST_F(FsTest, ReadFileErrors) {
  auto missing = ReadFile(P("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
  EXPECT_EQ(missing.error().Message(), "open " + P("nope") + ": no such file or directory");
  // Still recognisable after more context is added.
  EXPECT_TRUE(IsNotExist(missing.error().Wrap("load config")));

  auto dir = ReadFile(tmp_->Path());
  ASSERT_FALSE(dir);
  // A directory is there, so its error must not be taken for a missing file.
  EXPECT_FALSE(IsNotExist(dir.error()));
  EXPECT_THAT(dir.error().Message(), HasSubstr("is a directory"));

  ASSERT_TRUE(WriteFile(P("big"), std::string(100, 'x')));
  // The limit is inclusive: 100 bytes pass with a limit of 100 and fail with 99.
  EXPECT_TRUE(ReadFile(P("big"), 100).has_value());
  auto big = ReadFile(P("big"), 99);
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error().Message(), HasSubstr("larger than 99 bytes"));
}

// The C library starts these texts with a capital; here they begin in lower case because they
// follow a colon in messages such as "open x: no such file or directory".
TEST(ErrnoTextTest, LowerCaseSystemTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  EXPECT_EQ(ErrnoText(EEXIST), "file exists");
  EXPECT_EQ(ErrnoText(ENOTDIR), "not a directory");
  EXPECT_EQ(ErrnoText(EISDIR), "is a directory");
  EXPECT_EQ(ErrnoText(ENOTEMPTY), "directory not empty");
}

// ---- Lexical paths ----

TEST(PathTest, Clean) {
  // In "a/../.." the first ".." cancels a and the second is kept, giving "..", while at the root
  // it has nowhere to go and is dropped. A name that merely begins with two dots, like "..foo", is
  // an ordinary one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", "."},
      {".", "."},
      {"a/../..", ".."},
      {"//a/", "/a"},
      {"/", "/"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"a/./b/", "a/b"},
      {"a//b", "a/b"},
      {"../../a", "../../a"},
      {"a/b/../../..", ".."},
      {"./a/", "a"},
      {"abc/def/../ghi", "abc/ghi"},
      {"..foo/bar", "..foo/bar"},
      {"a/..", "."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << "Clean(" << in << ")";
}

TEST(PathTest, JoinDirBaseExt) {
  EXPECT_EQ(Join("a", "b", "c"), "a/b/c");
  EXPECT_EQ(Join("a", "", "c"), "a/c");
  // With nothing but empty parts the result is empty, not the "." that Clean gives for an empty
  // path.
  EXPECT_EQ(Join("", ""), "");
  // The parts are joined first and cleaned after: "/x/../y" becomes "/y".
  EXPECT_EQ(Join("/x/", "../y"), "/y");
  EXPECT_EQ(Join("", "/a"), "/a");

  // A trailing slash counts for Dir but not for Base: "a/b/" gives "a/b" and "b". Ext looks at the
  // last dot of the base name only, so "x.d/y" has none and "a.tar.gz" gives ".gz".
  const std::tuple<std::string_view, std::string_view, std::string_view, std::string_view> cases[] =
      {
          // path, Dir, Base, Ext
          {"a/b.txt", "a", "b.txt", ".txt"},
          {"b", ".", "b", ""},
          {"/b", "/", "b", ""},
          {"a/b/", "a/b", "b", ""},
          {"", ".", ".", ""},
          {"/", "/", "/", ""},
          {"x.d/y", "x.d", "y", ""},
          {"a.tar.gz", ".", "a.tar.gz", ".gz"},
      };
  for (const auto& [path, dir, base, ext] : cases) {
    EXPECT_EQ(Dir(path), dir) << path;
    EXPECT_EQ(Base(path), base) << path;
    EXPECT_EQ(Ext(path), ext) << path;
  }
}

TEST(PathTest, Rel) {
  // Each row is base, target and the path that leads from one to the other. From "a/b" to "c/d"
  // nothing is shared, so it goes up twice: "../../c/d".
  const std::tuple<std::string_view, std::string_view, std::string_view> ok[] = {
      {"a/b", "a/b", "."},     {"a/b/.", "a/b", "."},       {"a/b", "a/b/c", "c"},
      {"a/b", "a/c", "../c"},  {"a/b", "c/d", "../../c/d"}, {"/a/b", "/a/b/c/d", "c/d"},
      {"/a", "/b", "../b"},    {"/", "/a/b", "a/b"},        {".", "a/b", "a/b"},
      {"a/b/c", "a", "../.."}, {"..", "../a", "a"},
  };
  for (const auto& [base, target, want] : ok) {
    auto got = Rel(base, target);
    ASSERT_TRUE(got.has_value()) << base << " " << target << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << "Rel(" << base << ", " << target << ")";
  }
  // No answer can be found from the text alone: either one side is absolute and the other is not,
  // or the base climbs above the start through a directory whose name is unknown.
  const std::pair<std::string_view, std::string_view> bad[] = {
      {"/a", "b"}, {"a", "/b"}, {"..", "a"}, {"../a", "b"}};
  for (const auto& [base, target] : bad) {
    auto got = Rel(base, target);
    ASSERT_FALSE(got.has_value()) << base << " " << target;
    EXPECT_THAT(got.error().Message(), HasSubstr("can't make"));
  }
}

// IsLocal and Contained must agree on each row. A path may climb as long as it does not end up
// above its start: "a/.." is the root itself and passes, "a/../.." fails.
TEST(PathTest, Containment) {
  const std::pair<std::string_view, bool> cases[] = {
      {"a/b", true},        {"..foo", true},
      {"a/./../b", true},   {".", true},
      {"a/..", true},       {"", true},
      {"../x", false},      {"..", false},
      {"a/../../x", false}, {"/etc/passwd", false},
      {"a/../..", false},   {"./../x", false},
  };
  for (const auto& [rel, local] : cases) {
    EXPECT_EQ(IsLocal(rel), local) << rel;
    auto joined = Contained("/root", rel);
    EXPECT_EQ(joined.has_value(), local) << rel;
    if (joined) {
      EXPECT_TRUE(IsWithin("/root", *joined)) << *joined;
    } else {
      // The error has to quote the path as the caller gave it, not its cleaned form.
      EXPECT_THAT(joined.error().Message(), HasSubstr(std::string(rel)));
    }
  }
  EXPECT_EQ(*Contained("/root", "a/./../b"), "/root/b");
  EXPECT_EQ(Contained("/root", "/etc/passwd").error().Message(),
            "path \"/etc/passwd\" is absolute");

  EXPECT_TRUE(IsWithin("/root", "/root"));
  EXPECT_TRUE(IsWithin("/root/", "/root/a/../b"));
  // "/rootx/a" begins with the characters of "/root", so a bare prefix test would accept it; the
  // match has to end at a separator.
  EXPECT_FALSE(IsWithin("/root", "/rootx/a"));
  // The path is cleaned before the comparison, otherwise this one would look as if it lay inside.
  EXPECT_FALSE(IsWithin("/root", "/root/../etc"));
  EXPECT_FALSE(IsWithin("/root", "relative"));
}

// ---- Files and directories ----

TEST_F(FsTest, MakeDirsAndStat) {
  ASSERT_TRUE(MakeDirs(P("a/b/c/"), kPrivateDirMode));
  // This call asks for the default mode, yet the check below still finds kPrivateDirMode: a
  // directory that exists keeps its mode.
  ASSERT_TRUE(MakeDirs(P("a/b/c")));  // existing is fine
  auto fi = Stat(P("a/b/c"));
  ASSERT_TRUE(fi);
  EXPECT_TRUE(fi->IsDir());
  EXPECT_EQ(fi->Mode, kPrivateDirMode);

  ASSERT_TRUE(WriteFile(P("a/file"), "12345"));
  auto st = MakeDirs(P("a/file/sub"));
  ASSERT_FALSE(st);
  // The error names the component that is in the way, not the longer path that was asked for.
  EXPECT_EQ(st.error().Message(), "mkdir " + P("a/file") + ": not a directory");
  EXPECT_FALSE(MakeDirs(P("a/file")));

  // The object is reused: fi held the directory's details until here.
  fi = Lstat(P("a/file"));
  EXPECT_TRUE(fi->IsRegular());
  EXPECT_EQ(fi->Size, 5u);
  auto missing = Lstat(P("zzz"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotExist(missing.error()));
}

TEST_F(FsTest, SymlinksLinksAndReadDir) {
  ASSERT_TRUE(WriteFile(P("b"), "data"));
  ASSERT_TRUE(MakeDirs(P("c")));
  // The target is a relative text, stored as given and resolved from the link's own directory.
  ASSERT_TRUE(Symlink("b", P("a")));
  ASSERT_TRUE(Symlink("nowhere", P("dangling")));
  ASSERT_TRUE(Link(P("b"), P("hard")));

  EXPECT_EQ(*ReadLink(P("a")), "b");
  EXPECT_TRUE(Lstat(P("a"))->IsSymlink());
  EXPECT_TRUE(Stat(P("a"))->IsRegular());
  // Exists looks at the link itself, so a dangling one counts as present, while Stat follows it
  // and reports a missing file.
  EXPECT_TRUE(Exists(P("dangling")));
  EXPECT_TRUE(IsNotExist(Stat(P("dangling")).error()));
  EXPECT_EQ(*ReadFile(P("hard")), "data");

  auto entries = ReadDir(tmp_->Path());
  ASSERT_TRUE(entries);
  std::vector<std::pair<std::string, FileType>> got;
  for (const auto& e : *entries) got.emplace_back(e.Name, e.Type);
  // The entries come sorted by name although they were made in another order, and a link is listed
  // as a link whatever it points to.
  EXPECT_THAT(got,
              ElementsAre(std::pair{"a", FileType::kSymlink}, std::pair{"b", FileType::kRegular},
                          std::pair{"c", FileType::kDir}, std::pair{"dangling", FileType::kSymlink},
                          std::pair{"hard", FileType::kRegular}));
}

TEST(AbsTest, CleansAbsolutePathsAndResolvesRelativeOnesAgainstTheWorkingDirectory) {
  char cwd[PATH_MAX];
  ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
  const std::string wd = cwd;
  // In "./x/../../y" the first ".." cancels x and the second climbs above the working directory.
  // An empty path means the working directory itself.
  const std::pair<std::string, std::string> cases[] = {
      {"/a/./b/../c/", "/a/c"},          {"/..", "/"},    {"x/y", Join(wd, "x/y")},
      {"./x/../../y", Join(wd, "../y")}, {"", Clean(wd)},
  };
  for (const auto& [in, want] : cases) {
    auto got = Abs(in);
    ASSERT_TRUE(got) << in << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << "Abs(\"" << in << "\")";
    EXPECT_TRUE(IsAbs(*got));
  }
}

TEST_F(FsTest, RemoveAndRename) {
  ASSERT_TRUE(MakeDirs(P("d/e")));
  // Remove takes an empty directory only, and d still holds e.
  auto st = Remove(P("d"));
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().Message(), HasSubstr("directory not empty"));
  EXPECT_TRUE(Remove(P("d/e")));
  // Unlike RemoveAll at a missing path, a second Remove is an error.
  EXPECT_TRUE(IsNotExist(Remove(P("d/e")).error()));
  ASSERT_TRUE(Rename(P("d"), P("r")));
  EXPECT_TRUE(Stat(P("r"))->IsDir());
  EXPECT_FALSE(Exists(P("d")));
}

TEST_F(FsTest, RemoveAllDoesNotFollowSymlinksOutOfTheTree) {
  ASSERT_TRUE(MakeDirs(P("outside")));
  ASSERT_TRUE(WriteFile(P("outside/keep"), "precious"));
  ASSERT_TRUE(MakeDirs(P("tree/sub/ro")));
  ASSERT_TRUE(WriteFile(P("tree/sub/ro/f"), "x"));
  // The links sit at two depths, at the top of the tree and one level down, so both the first
  // level and the levels below it are checked.
  ASSERT_TRUE(Symlink(P("outside"), P("tree/link")));
  ASSERT_TRUE(Symlink(P("outside"), P("tree/sub/link2")));
  // A read-only directory inside the tree is still removed.
  ASSERT_TRUE(Chmod(P("tree/sub/ro"), 0555));

  ASSERT_TRUE(RemoveAll(P("tree")));
  EXPECT_FALSE(Exists(P("tree")));
  EXPECT_EQ(*ReadFile(P("outside/keep")), "precious");

  // A symbolic link given as the root is removed itself, its target kept.
  ASSERT_TRUE(Symlink(P("outside"), P("rootlink")));
  ASSERT_TRUE(RemoveAll(P("rootlink")));
  EXPECT_FALSE(Exists(P("rootlink")));
  EXPECT_TRUE(Exists(P("outside/keep")));

  // Nothing to remove counts as success, so callers need not check first.
  EXPECT_TRUE(RemoveAll(P("never-existed")));
}

// A tree far deeper than the descriptor limit goes, with a read-only level and links out of the
// tree on the way, without touching what the links name.
TEST_F(FsTest, RemoveAllTakesAVeryDeepTreeWithFewDescriptors) {
  // 5000 levels cannot each hold a descriptor under the limit of 64 set below, and their path of
  // some 10000 characters is longer than PATH_MAX on Linux.
  constexpr int kDepth = 5000;
  ASSERT_TRUE(MakeDirs(P("outside")));
  ASSERT_TRUE(WriteFile(P("outside/keep"), "precious"));
  ASSERT_TRUE(MakeDirs(P("deep")));
  int fd = ::open(P("deep").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Goes down by descriptor, one name at a time, because the full path would be too long to pass
  // to mkdir.
  for (int i = 0; i < kDepth; ++i) {
    ASSERT_EQ(::mkdirat(fd, "d", 0755), 0) << i;
    // True at levels 0, 1000, 2000, 3000 and 4000, each of which gets a read-only file and a link
    // out of the tree.
    if (i % 1000 == 0) {
      int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0444);
      ASSERT_GE(f, 0);
      ::close(f);
      ASSERT_EQ(::symlinkat(P("outside").c_str(), fd, "link"), 0);
    }
    int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(next, 0) << i;
    // Level 2500 loses its write permission only after its child was made and opened, since no
    // entry could be added afterwards.
    if (i == kDepth / 2) {
      ASSERT_EQ(::fchmod(fd, 0555), 0);
    }
    ::close(fd);
    fd = next;
  }
  ::close(fd);

  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  struct rlimit low = old;
  // Only the soft limit is lowered, so it can be raised again without privileges.
  low.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  Status st = RemoveAll(P("deep"));
  // Restored before the result is judged; a failed assertion ends the test at once and would leave
  // the low limit to the tests after it.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_FALSE(Exists(P("deep")));
  EXPECT_EQ(*ReadFile(P("outside/keep")), "precious");
}

TEST_F(FsTest, RemoveAllTakesReadOnlyFileAtTheRoot) {
  // Deleting needs write permission on the directory, not on the file, so 0444 must be no
  // obstacle.
  ASSERT_TRUE(WriteFile(P("f"), "x", 0444));
  ASSERT_TRUE(RemoveAll(P("f")));
  EXPECT_FALSE(Exists(P("f")));
}

// Extracted packages are read-only trees owned by the daemon's user. Root ignores permissions,
// so the removal runs in a child that gives up root first.
TEST_F(FsTest, RemoveAllTakesReadOnlyTreesWithoutPrivileges) {
  constexpr uid_t kNobody = 65534;
  const bool root = ::geteuid() == 0;
  if (root) {
    // The child runs as this user and could not create anything in a directory that still belongs
    // to root.
    ASSERT_EQ(::chown(tmp_->Path().c_str(), kNobody, kNobody), 0);
  }
  // Giving up root cannot be undone, so it is left to a process that ends right after.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The order is fixed: once setuid has succeeded the process may no longer change its groups.
    // The child leaves through _exit with a code for each step, so neither the test framework nor
    // the fixture's cleanup runs twice.
    if (root && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
      ::_exit(10);
    if (::geteuid() == 0) ::_exit(11);
    if (!MakeDirs(P("outside")) || !WriteFile(P("outside/keep"), "k")) ::_exit(12);
    // Read-only at every level, a directory its owner cannot even list or enter, one it can
    // enter and write but not list, an empty one it can list but not enter, and a link out of
    // the tree.
    for (const char* d : {"t/ro/deeper", "t/locked/inner", "t/blind", "t/ro/listonly"}) {
      if (!MakeDirs(P(d))) ::_exit(13);
    }
    for (const char* f : {"t/ro/deeper/a", "t/ro/b", "t/locked/inner/c", "t/blind/d"}) {
      if (!WriteFile(P(f), "x", 0444)) ::_exit(14);
    }
    if (!Symlink(P("outside"), P("t/ro/link"))) ::_exit(15);
    // Inner directories come before the ones that hold them: after "t/locked" is set to 0, its
    // child "inner" could no longer be reached.
    const std::pair<const char*, mode_t> modes[] = {
        {"t/ro/listonly", 0400}, {"t/ro/deeper", 0555}, {"t/ro", 0555}, {"t/locked/inner", 0555},
        {"t/locked", 0},         {"t/blind", 0300},     {"t", 0555}};
    for (const auto& [d, m] : modes) {
      if (!Chmod(P(d), m)) ::_exit(16);
    }
    if (!RemoveAll(P("t"))) ::_exit(20);
    if (Exists(P("t"))) ::_exit(21);
    if (!Exists(P("outside/keep"))) ::_exit(22);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this is checked before the code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "child step failed (20: RemoveAll returned an error)";
}

TEST_F(FsTest, CopyTreeKeepsModesAndSymlinks) {
  ASSERT_TRUE(MakeDirs(P("src/bin")));
  ASSERT_TRUE(MakeDirs(P("src/locked")));
  ASSERT_TRUE(WriteFile(P("src/bin/tool"), "#!/bin/sh\n", kExecMode));
  ASSERT_TRUE(WriteFile(P("src/secret"), "k", kSecretMode));
  ASSERT_TRUE(WriteFile(P("src/locked/f"), "in read-only dir", kFileMode));
  ASSERT_TRUE(Symlink("bin/tool", P("src/rel-link")));
  ASSERT_TRUE(Symlink("/nonexistent/target", P("src/abs-link")));
  // Closed only after its file was written. CopyTree meets the same order: the copy must get its
  // file first and the mode 0555 after.
  ASSERT_TRUE(Chmod(P("src/locked"), 0555));
  ASSERT_TRUE(Chmod(P("src/bin"), kPrivateDirMode));

  ASSERT_TRUE(CopyTree(P("src"), P("dst")));

  EXPECT_EQ(Stat(P("dst/bin/tool"))->Mode, kExecMode);
  EXPECT_EQ(Stat(P("dst/secret"))->Mode, kSecretMode);
  EXPECT_EQ(Stat(P("dst/bin"))->Mode, kPrivateDirMode);
  EXPECT_EQ(Stat(P("dst/locked"))->Mode, 0555u);
  EXPECT_EQ(*ReadFile(P("dst/locked/f")), "in read-only dir");
  EXPECT_TRUE(Lstat(P("dst/rel-link"))->IsSymlink());
  EXPECT_EQ(*ReadLink(P("dst/rel-link")), "bin/tool");
  // The target does not exist, so the link's text has to be copied without resolving it.
  EXPECT_EQ(*ReadLink(P("dst/abs-link")), "/nonexistent/target");
  // The relative link now resolves inside the copy, to dst/bin/tool.
  EXPECT_EQ(*ReadFile(P("dst/rel-link")), "#!/bin/sh\n");
  // Cleanup by TempDir copes with the read-only directories.
}

TEST_F(FsTest, CopyFileAppliesMode) {
  ASSERT_TRUE(WriteFile(P("a"), std::string(3 << 20, 'z')));
  ASSERT_TRUE(CopyFile(P("a"), P("b"), kSecretMode));
  EXPECT_EQ(ReadFile(P("b"))->size(), size_t{3} << 20);
  EXPECT_EQ(Stat(P("b"))->Mode, kSecretMode);
  EXPECT_TRUE(IsNotExist(CopyFile(P("none"), P("c")).error()));
}

// ---- Temporary files and well-known directories ----

TEST_F(FsTest, TempDirsAndFiles) {
  // Declared outside the block so that the path can still be checked after its owner is gone.
  std::string made;
  {
    auto t = TempDir::New("unit-");
    ASSERT_TRUE(t);
    made = t->Path();
    EXPECT_EQ(Dir(made), Clean(SystemTempDir()));
    EXPECT_TRUE(Base(made).starts_with("quorvantel-unit-")) << made;
    EXPECT_EQ(Stat(made)->Mode, kPrivateDirMode);
    ASSERT_TRUE(MakeDirs(t->Sub("x/y")));
    // Ownership passes to the new object. The directory must outlive the move and vanish when the
    // block ends.
    TempDir moved = std::move(*t);
    EXPECT_TRUE(Exists(made));
  }
  EXPECT_FALSE(Exists(made));

  // New adds "quorvantel-" to "unit-" above; a prefix that already begins with it must not get it
  // twice.
  auto already = MakeTempDir("quorvantel-keep-");
  ASSERT_TRUE(already);
  EXPECT_TRUE(Base(*already).starts_with("quorvantel-keep-")) << *already;
  EXPECT_FALSE(Base(*already).starts_with("quorvantel-quorvantel-"));
  // MakeTempDir returns a plain path with no owner, so the test removes the directory itself.
  ASSERT_TRUE(RemoveAll(*already));

  // The random part takes the place of the star, with the text on either side kept.
  auto f = MakeTempFile(tmp_->Path(), "data-*.json");
  ASSERT_TRUE(f);
  EXPECT_TRUE(Base(*f).starts_with("data-"));
  EXPECT_TRUE(Base(*f).ends_with(".json"));
  EXPECT_EQ(Stat(*f)->Mode, kSecretMode);
  // A pattern with a separator is refused, as it would name another directory than the one given.
  EXPECT_FALSE(MakeTempFile(tmp_->Path(), "a/b*"));
}

TEST(HomeDirTest, PrefersHomeVariable) {
  const char* old = std::getenv("HOME");
  // Copied at once, because the pointer from getenv may no longer hold after setenv or unsetenv.
  std::string saved = old ? old : "";
  ::setenv("HOME", "/some/home", 1);
  EXPECT_EQ(*HomeDir(), "/some/home");
  ::unsetenv("HOME");
  auto fallback = HomeDir();  // from the password database
  // Put back before the assertions, which could end the test early. If HOME was not set at first,
  // it is already unset again.
  if (old) ::setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(fallback);
  EXPECT_TRUE(IsAbs(*fallback));
}

}  // namespace
}  // namespace qv::base::fs
