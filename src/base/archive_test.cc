/*
 * Exercises the zip and tar.gz functions mostly by round trip: archives are built with the
 * library's own writers, read back, and compared on names, types, modes and data. Each test gets a
 * fresh temporary directory from the fixture, and archives, source trees and extraction targets
 * are placed beneath it. The zip tests share one sample archive and depend on its entry order and
 * contents. Damaged inputs are mostly made by cutting or altering that good archive and must
 * produce errors. The extraction tests also inspect the file system afterwards.
 */
#include "base/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/hash.h"

namespace qv::base::archive {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ArchiveTest : public ::testing::Test {
 protected:
  // The directory comes from a factory that can fail, hence the optional member. A fatal assertion
  // here makes gtest skip the test body, so P never dereferences an empty tmp_.
  void SetUp() override {
    auto t = fs::TempDir::New("archive-test-");
    ASSERT_TRUE(t.has_value()) << t.error().Message();
    tmp_.emplace(std::move(*t));
  }
  std::string P(std::string_view rel) const { return tmp_->Sub(rel); }

  // A small task-package-like zip.
  std::string SampleZip() {
    std::string path = P("pkg.zip");
    // ListZip checks these entries by index, and the walk-stopping test counts them, so reordering
    // or adding one means updating those tests.
    std::vector<WriteEntry> entries = {
        {.Name = "manifest.json", .Data = R"({"schema":"x"})"},
        {.Name = "docs/", .Type = EntryType::kDir, .Mode = 0755},
        {.Name = "docs/big.bin", .Data = big_},
        {.Name = "run.sh", .Mode = 0755, .Data = "#!/bin/sh\n"},
        {.Name = "link", .Type = EntryType::kSymlink, .Mode = 0777, .SymlinkTarget = "run.sh"},
    };
    // ASSERT_TRUE would not compile here, since it returns void and this helper returns a string.
    auto st = WriteZip(path, entries);
    EXPECT_TRUE(st) << st.error().Message();
    return path;
  }

  std::optional<fs::TempDir> tmp_;
  // 700003 bytes, large enough that the streaming test expects more than one chunk. The different
  // ending makes a lost or misplaced tail change the hash.
  std::string big_ = std::string(700000, 'b') + "end";
};

TEST_F(ArchiveTest, ListZip) {
  auto list = ListZip(SampleZip());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 5u);
  const auto& l = *list;
  EXPECT_EQ(l[0].Name, "manifest.json");
  EXPECT_EQ(l[0].Type, EntryType::kFile);
  EXPECT_EQ(l[0].Size, 14u);
  // SampleZip sets no mode for this entry, so 0644 is the WriteEntry default passing through the
  // archive.
  EXPECT_EQ(l[0].Mode, 0644u);
  EXPECT_EQ(l[1].Type, EntryType::kDir);
  EXPECT_EQ(l[2].Size, big_.size());
  EXPECT_EQ(l[3].Mode, 0755u);
  EXPECT_EQ(l[4].Type, EntryType::kSymlink);
  EXPECT_EQ(l[4].SymlinkTarget, "run.sh");
}

TEST_F(ArchiveTest, StreamsZipEntries) {
  std::string zip = SampleZip();
  // Hash while streaming, as a verifier does.
  hash::Sha256 h;
  size_t chunks = 0;
  ASSERT_TRUE(ExtractZipEntry(zip, "docs/big.bin", [&](std::string_view c) -> Status {
    h.Update(c);
    ++chunks;
    return Ok();
  }));
  // The digest matches only if the chunks arrive complete and in order.
  EXPECT_EQ(h.HexDigest(), hash::Sha256Hex(big_));
  EXPECT_GT(chunks, 1u);

  EXPECT_EQ(*ReadZipEntry(zip, "manifest.json"), R"({"schema":"x"})");
  auto missing = ReadZipEntry(zip, "nope.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
  auto limited = ReadZipEntry(zip, "docs/big.bin", 1000);
  ASSERT_FALSE(limited);
  EXPECT_THAT(limited.error().Message(), HasSubstr("larger than 1000 bytes"));

  // A visitor's own error ends the walk and comes back unchanged.
  static constexpr Sentinel kMine{"mine"};
  int seen = 0;
  auto st = VisitZip(zip, [&](const Entry&, EntryReader&) -> Status {
    ++seen;
    return Fail(kMine);
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kMine));
  // The sample holds five entries, so a count of one shows that the walk stopped at the first
  // error.
  EXPECT_EQ(seen, 1);
}

TEST_F(ArchiveTest, HostileZipInputsAreErrors) {
  std::string good = *fs::ReadFile(SampleZip());
  // Each label becomes both the file name and the failure message. A zip's closing record takes 22
  // bytes when it has no comment, so dropping 30 bytes removes it and cuts into what precedes it.
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"garbage", std::string(5000, 'G')},
      {"truncated-head", good.substr(0, good.size() / 3)},
      {"truncated-tail", good.substr(0, good.size() - 30)},
      {"zip-magic-only", std::string("PK\x03\x04", 4) + std::string(40, '\xff')},
  };
  for (const auto& [name, bytes] : cases) {
    std::string path = P(name + ".zip");
    ASSERT_TRUE(fs::WriteFile(path, bytes));
    // Listing and reading all data must fail cleanly (never crash or hang).
    Status st = VisitZip(path, [](const Entry&, EntryReader& r) -> Status {
      // Unread data is skipped, so draining every entry is what brings damage inside the data to
      // light.
      return r.CopyTo([](std::string_view) { return Ok(); });
    });
    EXPECT_FALSE(st) << name;
    // EXPECT_FALSE does not leave the loop, so this guard keeps error() from being called on a
    // success.
    if (!st) {
      EXPECT_THAT(st.error().Message(), HasSubstr(path)) << name;
    }
  }
  auto missing = ListZip(P("absent.zip"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(fs::IsNotExist(missing.error()));
}

TEST_F(ArchiveTest, ZipWithCorruptedDataFailsOnRead) {
  std::string good = *fs::ReadFile(SampleZip());
  // Flip bytes inside the compressed data of the big entry: the listing may succeed, but the
  // data must not be handed over as if it were intact.
  std::string bad = good;
  // XOR with a nonzero value changes every byte in the range. The offsets are fixed, so they
  // depend on the small entries written ahead of docs/big.bin; changing those can move the damage
  // elsewhere.
  for (size_t i = 200; i < 400; ++i) bad[i] = static_cast<char>(bad[i] ^ 0x5a);
  std::string path = P("corrupt.zip");
  ASSERT_TRUE(fs::WriteFile(path, bad));
  auto data = ReadZipEntry(path, "docs/big.bin");
  // This alone would accept altered data returned as a success; the next check narrows the outcome
  // to an error.
  EXPECT_TRUE(!data || *data != big_);
  if (data) ADD_FAILURE() << "corrupted entry read back without error";
}

// Modes differ from the defaults so that a dropped mode shows up. The 160-character name exceeds
// the 100-byte name field of a tar header, and the last entry covers a file without data.
std::vector<WriteEntry> TreeEntries() {
  return {
      {.Name = "a", .Type = EntryType::kDir, .Mode = 0750},
      {.Name = "a/file.txt", .Mode = 0640, .Data = "hello"},
      {.Name = "a/exec", .Mode = 0755, .Data = "#!/bin/sh\n"},
      {.Name = std::string(150, 'n') + "/long-name", .Data = "long"},
      {.Name = "a/link", .Type = EntryType::kSymlink, .Mode = 0777, .SymlinkTarget = "file.txt"},
      {.Name = "empty", .Data = ""},
  };
}

TEST_F(ArchiveTest, MemoryWriterAddsFilesOneAtATime) {
  auto w = TarGzMemoryWriter::New();
  ASSERT_TRUE(w) << w.error().Message();
  const std::string long_name = std::string(150, 'n') + "/file";
  ASSERT_TRUE(w->AddFile("a/b.txt", "hello", 0600, 1700000000));
  ASSERT_TRUE(w->AddFile(long_name, "", 0600, 1700000001));
  auto bytes = w->Finish();
  ASSERT_TRUE(bytes) << bytes.error().Message();
  // Finish spends the writer, so a later AddFile has to report an error.
  EXPECT_FALSE(w->AddFile("late", "x", 0600, 0));

  auto read = ReadTarGzBytes(*bytes);
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].Entry.Name, "a/b.txt");
  EXPECT_EQ((*read)[0].Entry.Type, EntryType::kFile);
  EXPECT_EQ((*read)[0].Entry.Mode, 0600u);
  EXPECT_EQ((*read)[0].Data, "hello");
  EXPECT_EQ((*read)[1].Entry.Name, long_name);
}

TEST_F(ArchiveTest, TarGzRoundTripInMemoryAndOnDisk) {
  auto bytes = WriteTarGzBytes(TreeEntries());
  ASSERT_TRUE(bytes) << bytes.error().Message();
  ASSERT_TRUE(WriteTarGz(P("t.tar.gz"), TreeEntries()));

  // Both results go through the same comparison, so the memory and disk paths must agree with
  // TreeEntries entry by entry.
  for (auto read : {ReadTarGzBytes(*bytes), ReadTarGz(P("t.tar.gz"))}) {
    ASSERT_TRUE(read) << read.error().Message();
    std::vector<std::tuple<std::string, EntryType, mode_t, std::string, std::string>> got;
    for (const auto& r : *read)
      got.emplace_back(r.Entry.Name, r.Entry.Type, r.Entry.Mode, r.Data, r.Entry.SymlinkTarget);
    auto want = TreeEntries();
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(std::get<0>(got[i]).find(want[i].Name), 0u) << i;  // directories may gain a '/'
      EXPECT_EQ(std::get<1>(got[i]), want[i].Type) << want[i].Name;
      EXPECT_EQ(std::get<2>(got[i]), want[i].Mode) << want[i].Name;
      EXPECT_EQ(std::get<3>(got[i]), want[i].Data) << want[i].Name;
      EXPECT_EQ(std::get<4>(got[i]), want[i].SymlinkTarget) << want[i].Name;
    }
  }

  // The files hold 5 + 10 + 4 = 19 bytes. The first one exactly reaches the limit of 5, and the
  // second goes over it.
  auto limited = ReadTarGzBytes(*bytes, 5);
  ASSERT_FALSE(limited);
  EXPECT_THAT(limited.error().Message(), HasSubstr("larger than"));
  auto garbage = ReadTarGzBytes(std::string(3000, 'x'));
  ASSERT_FALSE(garbage);
  auto truncated = ReadTarGzBytes(std::string_view(*bytes).substr(0, bytes->size() / 2));
  EXPECT_FALSE(truncated);
}

TEST_F(ArchiveTest, TarGzFromDirectoryAndExtract) {
  ASSERT_TRUE(fs::MakeDirs(P("src/sub/deeper")));
  ASSERT_TRUE(fs::WriteFile(P("src/sub/deeper/data.bin"), std::string(600000, 'd')));
  ASSERT_TRUE(fs::WriteFile(P("src/top"), "t", 0600));
  ASSERT_TRUE(fs::WriteFile(P("src/sub/tool"), "x", 0755));
  ASSERT_TRUE(fs::Symlink("../top", P("src/sub/up")));
  // Done last, because a directory without write permission refuses new files to an ordinary user.
  // Extraction meets the same problem: sub precedes its contents in the archive, yet must end up
  // as 0555 with them inside.
  ASSERT_TRUE(fs::Chmod(P("src/sub"), 0555));

  auto entries = EntriesFromDir(P("src"));
  ASSERT_TRUE(entries) << entries.error().Message();
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.Name);
  EXPECT_THAT(names,
              ElementsAre("sub", "sub/deeper", "sub/deeper/data.bin", "sub/tool", "sub/up", "top"));

  ASSERT_TRUE(WriteTarGz(P("tree.tar.gz"), *entries));
  auto st = ExtractTarGz(P("tree.tar.gz"), P("out"));
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(fs::ReadFile(P("out/sub/deeper/data.bin"))->size(), 600000u);
  EXPECT_EQ(fs::Stat(P("out/top"))->Mode, 0600u);
  EXPECT_EQ(fs::Stat(P("out/sub/tool"))->Mode, 0755u);
  EXPECT_EQ(fs::Stat(P("out/sub"))->Mode, 0555u);
  EXPECT_EQ(*fs::ReadLink(P("out/sub/up")), "../top");
}

TEST_F(ArchiveTest, ExtractRefusesToEscapeDestination) {
  // The target has to exist; otherwise the link cases could fail merely because the directory is
  // absent.
  ASSERT_TRUE(fs::MakeDirs(P("outside")));
  const std::pair<std::string, std::vector<WriteEntry>> cases[] = {
      {"parent", {{.Name = "../evil", .Data = "x"}}},
      {"nested-parent", {{.Name = "a/../../evil", .Data = "x"}}},
      {"absolute", {{.Name = P("outside/evil"), .Data = "x"}}},
      // A link planted by one entry must not carry a later entry outside.
      {"through-link",
       {{.Name = "l", .Type = EntryType::kSymlink, .SymlinkTarget = P("outside")},
        {.Name = "l/evil", .Data = "x"}}},
      {"overwrite-via-link",
       {{.Name = "l2", .Type = EntryType::kSymlink, .SymlinkTarget = P("outside/evil")},
        {.Name = "l2", .Data = "x"}}},
  };
  for (const auto& [name, entries] : cases) {
    auto bytes = WriteTarGzBytes(entries);
    ASSERT_TRUE(bytes) << name;
    // A separate destination per case keeps links planted by one case out of the next.
    std::string dest = P("dest-" + name);
    auto st = ExtractTarGzBytes(*bytes, dest);
    if (name == "overwrite-via-link") {
      // Replacing the link itself is fine; its target is left alone.
      ASSERT_TRUE(st) << st.error().Message();
      // Lstat looks at the entry itself; following a surviving link would examine its target
      // instead.
      EXPECT_TRUE(fs::Lstat(dest + "/l2")->IsRegular());
    } else {
      EXPECT_FALSE(st) << name;
    }
    // Both ".." names would land here: from dest-nested-parent, a/../../evil climbs out of a, then
    // out of the destination, into the temporary directory. The absolute and link cases would land
    // in outside/evil.
    EXPECT_FALSE(fs::Exists(P("evil"))) << name;
    EXPECT_FALSE(fs::Exists(P("outside/evil"))) << name;
  }
}

}  // namespace
}  // namespace qv::base::archive
