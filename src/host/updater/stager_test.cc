/*
 * Stages small fabricated tarballs from a fake registry into a temporary home and compares the
 * returned Candidate or error text with what then lies on disk. The usual path is to build
 * entries, publish them, which yields a Release whose integrity fits exactly those bytes, call
 * Stage, and list the staging directory. The registry's request counts tell a reused download from
 * a fresh one. Stagings of one version share a directory, so tests either rely on what an earlier
 * call left there or take another version to start clean.
 */
#include "host/updater/stager.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/fs_lock.h"
#include "base/hash.h"
#include "base/text.h"
#include "tests/support/npm_tarball.h"

namespace qv::host::updater {
namespace {

namespace fs = base::fs;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using testkit::FakeResponse;
using testutil::TarEntry;
using namespace std::chrono_literals;

// The three contents differ, so reading the candidate shows which executable was extracted. In the
// map's key order the linux amd64 one is neither first nor last, so picking by position would be
// noticed.
const std::map<std::string, std::string> kBinaries = {
    {"quorvantel-daemon-darwin-arm64", "mac binary"},
    {"quorvantel-daemon-linux-amd64", "the linux amd64 binary"},
    {"quorvantel-daemon-linux-arm64", "arm binary"},
};

// Each test gets its own home and registry, so neither cached tarballs nor request counts carry
// over from one test to the next.
class StagerTest : public ::testing::Test {
 protected:
  // The platform is fixed rather than taken from the machine, so the expected entry name is the
  // same wherever the tests run. Limits stay at 0 and thus mean the defaults until a test sets
  // them.
  Stager MakeStager() {
    Stager s;
    s.Home = home_;
    s.OS = "linux";
    s.Arch = "amd64";
    return s;
  }
  // The integrity is computed from the very bytes published, so even a malformed archive passes
  // the digest check and fails only where its content is read. The package name is always
  // "quorvantel", whatever the manifest inside says.
  Release Publish(const std::string& version, const std::string& tarball) {
    reg_.Publish(version, tarball);
    return Release{"quorvantel", version, reg_.TarballURL(version), testutil::Integrity(tarball)};
  }
  std::string Staging(const std::string& version) { return fs::Join(home_, "updates", version); }
  // A directory that cannot be read gives an empty list, which then fails the caller's comparison.
  // The order is that of ReadDir, and callers using ElementsAre depend on it.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> out;
    if (auto entries = fs::ReadDir(dir)) {
      for (const auto& e : *entries) out.push_back(e.Name);
    }
    return out;
  }
  // Counted at the server by path, so a staging that reuses its cached tarball leaves the number
  // unchanged.
  int Downloads(const std::string& version) {
    return reg_.Server.Count("/tarballs/quorvantel-" + version + ".tgz");
  }

  // Must stay declared before home_, whose initialiser uses it.
  fs::TempDir tmp_ = fs::TempDir::New("stager-").value();
  std::string home_ = tmp_.Sub(".quorvantel");
  testutil::FakeRegistry reg_;
};

TEST_F(StagerTest, ExtractsOnlyThisPlatformsBinary) {
  // The manifest says "v1.2.3" while the release says "1.2.3", so the plain success case also
  // needs the prefix to be ignored.
  Release rel = Publish("1.2.3", testutil::TarGz(testutil::PackageEntries("v1.2.3", kBinaries)));
  auto c = MakeStager().Stage(Context::Background(), rel);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(c->Version, "1.2.3");
  EXPECT_EQ(c->Path, fs::Join(Staging("1.2.3"), "candidate"));
  EXPECT_EQ(c->SHA256, base::hash::Sha256Hex("the linux amd64 binary"));
  EXPECT_EQ(*fs::ReadFile(c->Path), "the linux amd64 binary");
  EXPECT_EQ(fs::Stat(c->Path)->Mode, fs::kExecMode);
  EXPECT_EQ(fs::Stat(fs::Join(Staging("1.2.3"), "package.tgz"))->Mode, fs::kSecretMode);
  EXPECT_EQ(fs::Stat(Staging("1.2.3"))->Mode, fs::kPrivateDirMode);
  EXPECT_EQ(fs::Stat(fs::Join(home_, "updates"))->Mode, fs::kPrivateDirMode);
  // The exact list also shows that the other platforms' binaries were not written and that no
  // temporary file stayed behind.
  EXPECT_THAT(Names(Staging("1.2.3")), ElementsAre(".stage.lock", "candidate", "package.tgz"));
}

TEST_F(StagerTest, ReusesAMatchingDownloadAndReplacesADifferentOne) {
  std::string tarball = testutil::TarGz(testutil::PackageEntries("1.2.3", kBinaries));
  Release rel = Publish("1.2.3", tarball);
  Stager s = MakeStager();
  ASSERT_TRUE(s.Stage(Context::Background(), rel));
  // The second call finds package.tgz with the announced digest and extracts from it again, so the
  // count stays at 1.
  ASSERT_TRUE(s.Stage(Context::Background(), rel));
  EXPECT_EQ(Downloads("1.2.3"), 1);

  std::string cached = fs::Join(Staging("1.2.3"), "package.tgz");
  // These bytes have another digest than the release announces, so the cached file must be fetched
  // again and overwritten, not reported as an integrity failure.
  ASSERT_TRUE(fs::WriteFile(cached, "something else", fs::kSecretMode));
  ASSERT_TRUE(s.Stage(Context::Background(), rel));
  EXPECT_EQ(Downloads("1.2.3"), 2);
  EXPECT_EQ(*fs::ReadFile(cached), tarball);

  // A missing cached tarball is an ordinary miss and leads to a third download, even though the
  // candidate of the last run is still there.
  ASSERT_TRUE(fs::Remove(cached));
  ASSERT_TRUE(s.Stage(Context::Background(), rel));
  EXPECT_EQ(Downloads("1.2.3"), 3);
}

TEST_F(StagerTest, DownloadLimitAndIntegrity) {
  std::string tarball = testutil::TarGz(testutil::PackageEntries("1.2.3", kBinaries));
  Release rel = Publish("1.2.3", tarball);
  Stager s = MakeStager();
  // One byte below the real size is the tightest limit that must fail. The same stager gets the
  // exact size further down and must then succeed, so the limit is inclusive.
  s.MaxDownloadBytes = static_cast<int64_t>(tarball.size()) - 1;
  auto over = s.Stage(Context::Background(), rel);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(),
            "npm package download exceeds " + std::to_string(tarball.size() - 1) + " bytes");
  EXPECT_EQ(FindRetryable(over.error()), nullptr);
  // The partly fetched tarball is gone after the failure, while the lock file stays in the
  // directory.
  EXPECT_THAT(Names(Staging("1.2.3")), ElementsAre(".stage.lock"));

  // Nothing of a tarball whose digest differs is kept, let alone extracted.
  Release wrong = rel;
  // A well-formed integrity value of other bytes gets past parsing and fails only when the digests
  // are compared. The fresh stager has the default limit, so the size check cannot answer first.
  wrong.Integrity = testutil::Integrity("other bytes");
  auto mismatch = MakeStager().Stage(Context::Background(), wrong);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message(), "npm package integrity mismatch");
  EXPECT_THAT(Names(Staging("1.2.3")), ElementsAre(".stage.lock"));

  // Success in the same directory also shows that the two failures before left nothing that blocks
  // a later staging.
  s.MaxDownloadBytes = static_cast<int64_t>(tarball.size());
  EXPECT_TRUE(s.Stage(Context::Background(), rel));
}

TEST_F(StagerTest, DownloadFailures) {
  Release rel = Publish("1.2.3", testutil::TarGz(testutil::PackageEntries("1.2.3", kBinaries)));
  std::string path = "/tarballs/quorvantel-1.2.3.tgz";

  FakeResponse busy = FakeResponse::Text(503, "busy");
  // A number of seconds in the header has to reach the caller as the retry delay, here 7 s.
  busy.Headers.push_back({"Retry-After", "7"});
  reg_.Server.Respond("GET", path, busy);
  auto r = MakeStager().Stage(Context::Background(), rel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "npm package download returned HTTP 503");
  ASSERT_NE(FindRetryable(r.error()), nullptr);
  EXPECT_EQ(FindRetryable(r.error())->RetryAfter, 7s);

  reg_.Server.Respond("GET", path, FakeResponse::Text(404, "gone"));
  r = MakeStager().Stage(Context::Background(), rel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "npm package download returned HTTP 404");
  // A 404 is a final answer, unlike the 503 above, so no retry information may be attached.
  EXPECT_EQ(FindRetryable(r.error()), nullptr);

  // Nothing is expected to listen on this loopback port, so the request fails in transport without
  // any HTTP status. The query is there to show that the error text does not repeat it.
  rel.Tarball = "http://127.0.0.1:1/x.tgz?token=secret";
  r = MakeStager().Stage(Context::Background(), rel);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("download npm package: "));
  EXPECT_THAT(r.error().Message(), ::testing::Not(::testing::HasSubstr("secret")));
  ASSERT_NE(FindRetryable(r.error()), nullptr);
  // Without a response there is no Retry-After, so the failure is retryable with a delay of 0.
  EXPECT_EQ(FindRetryable(r.error())->RetryAfter, 0s);
  EXPECT_THAT(Names(Staging("1.2.3")), ElementsAre(".stage.lock"));
}

TEST_F(StagerTest, RefusesReleasesOfAnotherKind) {
  Release rel{"quorvantel", "1.2.3", "https://x/y.tgz", testutil::Integrity("x")};
  struct Case {
    Release Rel;
    std::string Error;
  };
  // Each copy spoils one field of an otherwise valid release, so the error can only come from that
  // field.
  Release other = rel, unstable = rel, badsum = rel;
  other.Package = "Quorvantel";
  unstable.Version = "1.2.3-rc.1";
  badsum.Integrity = "md5-xyz";
  const Case cases[] = {
      {other, R"(unexpected package "Quorvantel")"},
      {unstable, R"(version "1.2.3-rc.1" is not a stable semantic version)"},
      {badsum, R"(unsupported npm integrity "md5-xyz")"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(MakeStager().Stage(Context::Background(), c.Rel).error().Message(), c.Error);
  // The release is checked before any directory is made, so a refused one does not even create the
  // home.
  EXPECT_FALSE(fs::Exists(home_));
}

// The package's entries with `extra` inserted after the manifest and the binaries.
std::vector<TarEntry> With(std::vector<TarEntry> extra, const std::string& version = "1.2.3") {
  auto entries = testutil::PackageEntries(version, kBinaries);
  // At the end of the archive the extra entries come after everything the stager needs, so a
  // stager that stopped reading once it had the manifest and the binary would miss them.
  entries.insert(entries.end(), extra.begin(), extra.end());
  return entries;
}

TEST_F(StagerTest, ArchiveChecks) {
  // The padding alone is 1 << 20 bytes, the whole manifest limit, so the text around it takes it
  // over. It is valid JSON with the right name and version, which leaves size as the only reason
  // to refuse it.
  std::string big_manifest =
      R"({"name":"quorvantel","version":"1.2.3","pad":")" + std::string(1 << 20, 'x') + "\"}";
  struct Case {
    std::string Label;
    std::vector<TarEntry> Entries;
    std::string Error;  // empty: staging succeeds
  };
  // The type characters are those of tar: '0' regular file, '1' hard link, '2' symbolic link, '3'
  // character device, '5' directory, '6' FIFO. Names are compared after normalising, so
  // "package//package.json" and "package/vendor/./..." count as duplicates, and backslashes
  // separate path parts just as slashes do.
  const std::vector<Case> cases = {
      {"parent", With({{"../x", '0', "x"}}), R"(unsafe npm package path "../x")"},
      {"absolute", With({{"/etc/x", '0', "x"}}), R"(unsafe npm package path "/etc/x")"},
      {"escapes", With({{"package/../../x", '0', "x"}}),
       R"(unsafe npm package path "package/../../x")"},
      {"dotdot", With({{"..", '5'}}), R"(unsafe npm package path "..")"},
      {"dot", With({{"./", '5'}}), R"(unsafe npm package path "./")"},
      {"empty", With({{"", '0', "x"}}), R"(unsafe npm package path "")"},
      {"backslash escape", With({{"package\\..\\..\\x", '0', "x"}}),
       R"(unsafe npm package path "package\\..\\..\\x")"},
      {"symlink outside package", With({{"other/l", '2', "", "/etc/passwd"}}),
       R"(link entry is not allowed: "other/l")"},
      {"symlink first",
       [] {
         auto e = testutil::PackageEntries("1.2.3", kBinaries);
         // Placed before the manifest, the link has to be refused although nothing wanted has been
         // read yet.
         e.insert(e.begin(), TarEntry{"package/l", '2', "", "x"});
         return e;
       }(),
       R"(link entry is not allowed: "package/l")"},
      {"hard link", With({{"package/h", '1', "", "package/package.json"}}),
       R"(link entry is not allowed: "package/h")"},
      {"fifo", With({{"package/f", '6'}}), R"(special entry is not allowed: "package/f")"},
      {"device", With({{"package/d", '3'}}), R"(special entry is not allowed: "package/d")"},
      {"duplicate manifest", With({{"package//package.json", '0', "{}"}}),
       "duplicate package/package.json"},
      {"duplicate binary", With({{"package/vendor/./quorvantel-daemon-linux-amd64", '0', "x"}}),
       R"(duplicate platform binary "package/vendor/quorvantel-daemon-linux-amd64")"},
      {"manifest too big",
       {{"package/package.json", '0', big_manifest}},
       "invalid package/package.json"},
      {"manifest is a directory", {{"package/package.json/", '5'}}, "invalid package/package.json"},
      {"binary is a directory",
       {{"package/vendor/quorvantel-daemon-linux-amd64/", '5'},
        {"package/package.json", '0', "{}"}},
       "platform binary must be a regular file"},
      {"no manifest",
       {{"package/vendor/quorvantel-daemon-linux-amd64", '0', "b"}},
       "missing package/package.json"},
      {"manifest not json", {{"package/package.json", '0', "{"}}, "decode package/package.json: "},
      {"manifest name", testutil::PackageEntries("1.2.3", kBinaries, "other"),
       R"(package name mismatch: "other")"},
      {"manifest version", testutil::PackageEntries("1.2.4", kBinaries),
       R"(package version mismatch: got "1.2.4" want "1.2.3")"},
      {"no binary", testutil::PackageEntries("1.2.3", {{"quorvantel-daemon-linux-arm64", "arm"}}),
       R"(missing platform binary "package/vendor/quorvantel-daemon-linux-amd64")"},
      {"backslash names",
       {{"package\\package.json", '0', R"({"name":"quorvantel","version":"1.2.3"})"},
        {"package\\vendor\\quorvantel-daemon-linux-amd64", '0', "the linux amd64 binary"}},
       ""},
      {"v-prefixed manifest version", testutil::PackageEntries("v1.2.3", kBinaries), ""},
      {"spaced manifest version", testutil::PackageEntries(" v1.2.3 ", kBinaries), ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    // A version of its own per case, so that no case finds another's files.
    std::string version = "1.2." + std::to_string(100 + n++);
    std::vector<TarEntry> entries = c.Entries;
    for (auto& e : entries) {
      // The suffix also matches the manifest written with a backslash. The directory case ends in
      // a slash and is left alone.
      if (e.Name.ends_with("package.json") && e.Type == '0') {
        // The quotes are part of the search text, so only a whole "1.2.3" is adapted. The
        // "manifest version" case, the twenty-first, runs as 1.2.120: its manifest keeps "1.2.4",
        // and the expected error becomes: got "1.2.4" want "1.2.120".
        e.Data = base::text::ReplaceAll(e.Data, "\"1.2.3\"", "\"" + version + "\"");
        e.Data = base::text::ReplaceAll(e.Data, "\"v1.2.3\"", "\"v" + version + "\"");
        e.Data = base::text::ReplaceAll(e.Data, "\" v1.2.3 \"", "\" v" + version + " \"");
      }
    }
    std::string error =
        base::text::ReplaceAll(c.Error, "want \"1.2.3\"", "want \"" + version + "\"");
    Release rel = Publish(version, testutil::TarGz(entries));
    auto r = MakeStager().Stage(Context::Background(), rel);
    if (error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*fs::ReadFile(r->Path), "the linux amd64 binary");
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, because the text of the JSON decoder follows the "decode
      // package/package.json: " prefix.
      EXPECT_THAT(r.error().Message(), StartsWith(error));
      EXPECT_EQ(FindRetryable(r.error()), nullptr);
    }
    // Nothing but the two allowed entries is ever written from the archive, and a refused
    // package leaves no executable: only the checked tarball and the lock stay.
    for (const auto& name : Names(Staging(version))) {
      EXPECT_TRUE(name == ".stage.lock" || name == "package.tgz" ||
                  (name == "candidate" && error.empty()))
          << name;
    }
  }
}

TEST_F(StagerTest, EntryCountAndDeclaredSizeLimits) {
  // 4096 entries: the manifest, the binary and 4094 directories.
  std::vector<TarEntry> entries =
      testutil::PackageEntries("1.2.3", {{"quorvantel-daemon-linux-amd64", "bin"}});
  // PackageEntries gives two entries here, so i runs from 0 to 4093 and the archive holds exactly
  // the default maximum.
  for (int i = 0; entries.size() < 4096; ++i)
    entries.push_back({"package/d" + std::to_string(i) + "/", '5'});
  Release rel = Publish("1.2.3", testutil::TarGz(entries));
  EXPECT_TRUE(MakeStager().Stage(Context::Background(), rel));
  entries.push_back({"package/one-more/", '5'});
  // The manifest inside still says 1.2.3, but the count is exceeded while the archive is being
  // read, so that error comes before any version mismatch.
  rel = Publish("1.2.4", testutil::TarGz(entries));
  rel.Version = "1.2.4";
  auto over = MakeStager().Stage(Context::Background(), rel);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "npm package entry count exceeds 4096");

  // Declared sizes count for every entry, also the ones skipped.
  entries = testutil::PackageEntries("1.2.5", {{"quorvantel-daemon-linux-amd64", "bin"}});
  entries.push_back({"package/README.md", '0', std::string(1000, 'r')});
  int64_t total = 0;
  // Only the entries' data is summed. Tar headers and padding do not count towards the limit, or
  // staging with exactly this total would fail.
  for (const auto& e : entries) total += static_cast<int64_t>(e.Data.size());
  rel = Publish("1.2.5", testutil::TarGz(entries));
  Stager s = MakeStager();
  s.MaxExpandedBytes = total;
  EXPECT_TRUE(s.Stage(Context::Background(), rel));
  s.MaxExpandedBytes = total - 1;
  // The downloaded tarball stays, so the next run reads the same archive and differs only in its
  // limit being one byte lower.
  ASSERT_TRUE(fs::Remove(fs::Join(Staging("1.2.5"), "candidate")));
  auto big = s.Stage(Context::Background(), rel);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(),
            "npm package expanded size exceeds " + std::to_string(total - 1) + " bytes");
}

TEST_F(StagerTest, NotGzipOrBrokenStream) {
  auto entries = testutil::PackageEntries("1.2.3", kBinaries);
  // The integrity covers the uncompressed tar, so the digest check passes and the missing gzip
  // header is what fails.
  Release plain = Publish("1.2.3", testutil::TarBytes(entries));
  EXPECT_EQ(MakeStager().Stage(Context::Background(), plain).error().Message(),
            "open npm package gzip: gzip: invalid header");

  std::string gz = testutil::TarGz(entries);
  // Half the stream keeps a valid gzip header, so opening succeeds and the error appears only
  // while reading. The integrity is again that of the cut bytes.
  Release cut = Publish("1.2.4", gz.substr(0, gz.size() / 2));
  EXPECT_THAT(MakeStager().Stage(Context::Background(), cut).error().Message(),
              StartsWith("read npm package: "));
}

TEST_F(StagerTest, ConcurrentStagingsOfOneVersionDownloadOnce) {
  Release rel = Publish("1.2.3", testutil::TarGz(testutil::PackageEntries("1.2.3", kBinaries)));
  // Starting as failures, the results show up a thread that never assigned its own.
  Result<Candidate> a = Fail(Error::New("not run")), b = Fail(Error::New("not run"));
  {
    // Each thread has its own Stager, so only the lock file can keep them apart. The one that
    // waits then finds a matching package.tgz and does not download. Both threads are joined at
    // the end of the block, before a and b are read.
    std::jthread ta([&] { a = MakeStager().Stage(Context::Background(), rel); });
    std::jthread tb([&] { b = MakeStager().Stage(Context::Background(), rel); });
  }
  ASSERT_TRUE(a) << a.error().Message();
  ASSERT_TRUE(b) << b.error().Message();
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(Downloads("1.2.3"), 1);
}

TEST_F(StagerTest, WaitForTheStagingLockEndsWithTheContext) {
  Release rel = Publish("1.2.3", testutil::TarGz(testutil::PackageEntries("1.2.3", kBinaries)));
  // The directory has to exist before the test can create and hold the lock file in it.
  ASSERT_TRUE(fs::MakeDirs(Staging("1.2.3")));
  auto held = fs::FileLock::TryLock(fs::Join(Staging("1.2.3"), ".stage.lock"));
  ASSERT_TRUE(held);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Result<Candidate> r = Fail(Error::New("not run"));
  std::jthread t([&, c = ctx] { r = MakeStager().Stage(c, rel); });
  // This may come before the thread reaches the lock or while it waits there; both must end in the
  // same error. The lock is held until the test returns, so the staging can never obtain it.
  cancel();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::kErrCanceled));
  // The lock is taken before the download, so a staging that never got it has sent no request.
  EXPECT_EQ(Downloads("1.2.3"), 0);
}

TEST(FileMatchesSHA512Test, MissingMatchingAndDifferent) {
  auto tmp = fs::TempDir::New("sha512-").value();
  ASSERT_TRUE(fs::WriteFile(tmp.Sub("f"), "content"));
  // The function takes the 64 raw bytes, so the Base64 form has to be decoded first.
  std::string digest = *base::hash::Base64Decode(base::hash::Sha512Base64("content"));
  EXPECT_TRUE(*FileMatchesSHA512(tmp.Sub("f"), digest));
  EXPECT_FALSE(*FileMatchesSHA512(tmp.Sub("f"),
                                  *base::hash::Base64Decode(base::hash::Sha512Base64("other"))));
  // A missing file is an error and not false, so the caller can tell it from a file with other
  // content.
  EXPECT_TRUE(fs::IsNotExist(FileMatchesSHA512(tmp.Sub("none"), digest).error()));
}

}  // namespace
}  // namespace qv::host::updater
