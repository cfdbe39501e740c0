#include "host/updater/installer.h"

#include <sys/stat.h>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/hash.h"
#include "base/text.h"

namespace qv::host::updater {
namespace {

namespace fs = base::fs;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::MakeDirs(bin));
    ASSERT_TRUE(fs::WriteFile(inst.InstalledPath(), kOld, fs::kExecMode));
    ASSERT_TRUE(fs::WriteFile(candidate, kNew, fs::kExecMode));
  }

  Transaction Tx(std::string target = "1.1.0", std::string sha = "") {
    if (sha.empty()) sha = base::hash::Sha256Hex(kNew);
    Transaction t;
    t.id = "1700000000000000001";
    t.sourceVersion = "1.0.0";
    t.targetVersion = std::move(target);
    t.candidateSHA256 = std::move(sha);
    t.startedAt = base::TimePoint(std::chrono::seconds(1700000000));
    return t;
  }
  std::string Installed() { return fs::ReadFile(inst.InstalledPath()).value_or("<missing>"); }
  ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    auto entries = fs::ReadDir(bin);
    if (!entries) return {"<unreadable>"};
    for (const auto& e : *entries) {
      if (e.name.ends_with(".tmp")) out.push_back(e.name);
    }
    return out;
  }
  // Records a transaction directly, as an earlier process would have left it.
  void Record(Transaction t) { ASSERT_TRUE(inst.Store.Write(t)); }
  std::string Phase() { return inst.Store.Read().value().phase; }

  const std::string kOld = "old daemon executable";
  const std::string kNew = "new daemon executable, a little longer";
  fs::TempDir tmp = fs::TempDir::New("installer-").value();
  std::string bin = tmp.Sub(".quorvantel/bin");
  std::string candidate = tmp.Sub("candidate");
  UnixInstaller inst{bin};
};

TEST_F(InstallerTest, SwapInstallsTheCandidateAndKeepsTheReplacedFile) {
  ino_t old_inode = Inode(inst.InstalledPath());
  auto r = inst.Swap(candidate, Tx());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(Installed(), kNew);
  EXPECT_EQ(fs::Stat(inst.InstalledPath())->mode, fs::kExecMode);
  // The very file that was installed before, not a copy.
  EXPECT_EQ(Inode(inst.PreviousPath()), old_inode);
  Transaction t = inst.Store.Read().value();
  Transaction want = Tx();
  want.phase = "swapped";
  EXPECT_EQ(t, want);
  EXPECT_EQ(fs::Stat(inst.Store.Path)->mode, fs::kSecretMode);
  EXPECT_EQ(fs::Stat(fs::Join(bin, ".update.lock"))->mode, fs::kSecretMode);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
  // Every key, in order, one line.
  EXPECT_EQ(
      *fs::ReadFile(inst.Store.Path),
      R"({"id":"1700000000000000001","sourceVersion":"1.0.0","targetVersion":"1.1.0","candidateSHA256":")" +
          base::hash::Sha256Hex(kNew) +
          R"(","phase":"swapped","startedAt":"2023-11-14T22:13:20Z","rollbackAttempts":0})"
          "\n");
}

TEST_F(InstallerTest, IdenticalCandidateChangesNothing) {
  ASSERT_TRUE(fs::WriteFile(inst.InstalledPath(), kNew, fs::kExecMode));
  auto r = inst.Swap(candidate, Tx("1.1.0", base::hash::Sha256Hex(kNew)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Changed);
  EXPECT_FALSE(fs::Exists(inst.Store.Path));
  EXPECT_FALSE(fs::Exists(inst.PreviousPath()));
}

TEST_F(InstallerTest, OpenTransactionRefusesSwapBeforeTouchingAnything) {
  for (std::string phase : {"prepared", "swapping", "swapped"}) {
    SCOPED_TRACE(phase);
    Transaction open = Tx("1.0.5", base::hash::Sha256Hex("other"));
    open.phase = phase;
    Record(open);
    auto r = inst.Swap(candidate, Tx());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrUpdateInProgress));
    EXPECT_EQ(r.error().Message(), "another daemon update is in progress");
    ASSERT_NE(FindRetryable(r.error()), nullptr);
    EXPECT_EQ(FindRetryable(r.error())->RetryAfter, base::Duration::zero());
    EXPECT_EQ(inst.Store.Read().value(), open);
    EXPECT_EQ(Installed(), kOld);
    EXPECT_FALSE(fs::Exists(inst.PreviousPath()));
  }
}

TEST_F(InstallerTest, BadDigestsAndUnavailableCandidates) {
  auto short_digest = inst.Swap(candidate, Tx("1.1.0", std::string(62, 'a')));
  ASSERT_FALSE(short_digest);
  EXPECT_EQ(short_digest.error().Message(), "invalid candidate digest: got 31 bytes, want 32");
  EXPECT_EQ(FindRetryable(short_digest.error()), nullptr);
  EXPECT_THAT(inst.Swap(candidate, Tx("1.1.0", std::string(64, 'g'))).error().Message(),
              StartsWith("invalid candidate digest: encoding/hex: invalid byte"));
  EXPECT_EQ(inst.Swap("", Tx()).error().Message(), "candidate path is required");

  // An upper-case digest is the same digest.
  std::string upper = base::text::ToUpper(base::hash::Sha256Hex(kNew));
  EXPECT_TRUE(inst.Swap(candidate, Tx("1.1.0", upper)));
}

TEST_F(InstallerTest, UnavailableCandidatesAreRetryable) {
  ASSERT_TRUE(fs::MakeDirs(tmp.Sub("dir")));
  ASSERT_TRUE(fs::WriteFile(tmp.Sub("other"), "tampered", fs::kExecMode));
  struct Case {
    std::string path;
    std::string cause;
  };
  const Case cases[] = {
      {tmp.Sub("missing"), "no such file or directory"},
      {tmp.Sub("dir"), "not a regular file"},
      {tmp.Sub("other"), "SHA-256 mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = inst.Swap(c.path, Tx());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrCandidateUnavailable));
    EXPECT_THAT(r.error().Message(), StartsWith("update candidate unavailable: " + c.path + ": "));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.cause));
    EXPECT_NE(FindRetryable(r.error()), nullptr);
  }
  EXPECT_EQ(Installed(), kOld);
  EXPECT_FALSE(fs::Exists(inst.Store.Path));
}

TEST_F(InstallerTest, CommittedTargetDecidesWhetherOlderCandidatesInstall) {
  // 1.4.0 was committed and is what runs.
  Transaction committed = Tx("1.4.0", base::hash::Sha256Hex(kOld));
  committed.phase = "committed";
  for (std::string target : {"1.4.0", "1.3.9"}) {
    SCOPED_TRACE(target);
    Record(committed);
    auto same = inst.Swap(candidate, Tx(target));
    ASSERT_TRUE(same) << same.error().Message();
    EXPECT_FALSE(same->Changed);

    Transaction foreign = committed;
    foreign.candidateSHA256 = base::hash::Sha256Hex("something else");
    Record(foreign);
    auto mismatch = inst.Swap(candidate, Tx(target));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().Message(), "committed update 1.4.0 does not match installed daemon");
  }
  EXPECT_EQ(Installed(), kOld);

  Record(committed);
  auto newer = inst.Swap(candidate, Tx("1.4.1"));
  ASSERT_TRUE(newer) << newer.error().Message();
  EXPECT_TRUE(newer->Changed);
  EXPECT_EQ(Installed(), kNew);

  Transaction odd = committed;
  odd.targetVersion = "1.4";
  Record(odd);
  ASSERT_TRUE(fs::WriteFile(inst.InstalledPath(), kOld, fs::kExecMode));
  EXPECT_EQ(inst.Swap(candidate, Tx()).error().Message(),
            R"(compare committed update target: version "1.4" is not a stable semantic version)");
}

TEST_F(InstallerTest, CommitRules) {
  EXPECT_TRUE(fs::IsNotExist(inst.Commit("1.1.0").error()));
  ASSERT_TRUE(inst.Swap(candidate, Tx()));
  EXPECT_EQ(inst.Commit("1.0.0").error().Message(),
            R"(update target is "1.1.0", not running version "1.0.0")");
  EXPECT_EQ(inst.Commit("v1.1.0").error().Message(),
            R"(update target is "1.1.0", not running version "v1.1.0")");
  ASSERT_TRUE(inst.Commit("1.1.0"));
  EXPECT_EQ(Phase(), "committed");
  ASSERT_TRUE(inst.Commit("1.1.0"));
  EXPECT_EQ(Phase(), "committed");

  Transaction prepared = Tx();
  prepared.phase = "prepared";
  Record(prepared);
  EXPECT_EQ(inst.Commit("1.1.0").error().Message(), "cannot commit update in phase prepared");
}

TEST_F(InstallerTest, RollbackRestoresACopyOnce) {
  ino_t old_inode = Inode(inst.InstalledPath());
  ASSERT_TRUE(inst.Swap(candidate, Tx()));
  EXPECT_EQ(inst.Rollback("someone-else").error().Message(),
            R"(update transaction "someone-else" is owned by "1700000000000000001")");
  ASSERT_TRUE(inst.Rollback(Tx().id));
  EXPECT_EQ(Installed(), kOld);
  // A fresh copy; the previous executable stays where it is.
  EXPECT_NE(Inode(inst.InstalledPath()), old_inode);
  EXPECT_EQ(Inode(inst.PreviousPath()), old_inode);
  EXPECT_EQ(fs::Stat(inst.InstalledPath())->mode, fs::kExecMode);
  Transaction t = inst.Store.Read().value();
  EXPECT_EQ(t.phase, "rolled_back");
  EXPECT_EQ(t.rollbackAttempts, 1);
  EXPECT_EQ(inst.Rollback(Tx().id).error().Message(), "update rollback already attempted");
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());

  Transaction committed = Tx();
  committed.phase = "committed";
  Record(committed);
  EXPECT_EQ(inst.Rollback(Tx().id).error().Message(), "cannot roll back update in phase committed");
}

TEST_F(InstallerTest, RecoverSettlesInterruptedTransactions) {
  EXPECT_TRUE(inst.Recover());  // nothing recorded

  Transaction t = Tx();
  t.phase = "prepared";
  Record(t);
  ASSERT_TRUE(inst.Recover());
  EXPECT_EQ(Phase(), "rolled_back");
  EXPECT_EQ(inst.Store.Read()->rollbackAttempts, 0);

  // Crash after the rename: the new executable is in place.
  ASSERT_TRUE(fs::WriteFile(inst.InstalledPath(), kNew, fs::kExecMode));
  t.phase = "swapping";
  Record(t);
  ASSERT_TRUE(inst.Recover());
  EXPECT_EQ(Phase(), "swapped");
  ASSERT_TRUE(inst.Commit("1.1.0"));

  // Crash before the rename: the previous executable comes back.
  ASSERT_TRUE(fs::WriteFile(inst.InstalledPath(), "half-way", fs::kExecMode));
  ASSERT_TRUE(fs::WriteFile(inst.PreviousPath(), kOld, fs::kExecMode));
  Record(t);
  ASSERT_TRUE(inst.Recover());
  EXPECT_EQ(Installed(), kOld);
  EXPECT_EQ(inst.Store.Read()->phase, "rolled_back");
  EXPECT_EQ(inst.Store.Read()->rollbackAttempts, 1);
  ASSERT_TRUE(inst.Recover());  // settled: nothing more happens
  EXPECT_EQ(inst.Store.Read()->rollbackAttempts, 1);

  // Only the installed one exists: left in place.
  ASSERT_TRUE(fs::Remove(inst.PreviousPath()));
  Record(t);
  ASSERT_TRUE(inst.Recover());
  EXPECT_EQ(Installed(), kOld);
  EXPECT_EQ(Phase(), "rolled_back");

  // Neither exists.
  ASSERT_TRUE(fs::Remove(inst.InstalledPath()));
  Record(t);
  EXPECT_EQ(inst.Recover().error().Message(),
            "recover update: installed and previous daemons are unavailable");

  t.candidateSHA256 = "zz";
  Record(t);
  EXPECT_THAT(inst.Recover().error().Message(), StartsWith("invalid staged candidate digest: "));
}

TEST_F(InstallerTest, RecoverRemovesOnlyTheInstallersTemporaryFiles) {
  for (const char* name : {".quorvantel-daemon-1a2b.tmp", ".update-state-77.tmp", "notes.tmp",
                           ".quorvantel-daemon-.tmp", "quorvantel-daemon-x.tmp"}) {
    ASSERT_TRUE(fs::WriteFile(fs::Join(bin, name), "x", fs::kExecMode));
  }
  ASSERT_TRUE(fs::MakeDirs(fs::Join(bin, ".update-state-dir.tmp")));
  ASSERT_TRUE(inst.Recover());  // also without any transaction
  std::vector<std::string> names;
  auto entries = fs::ReadDir(bin);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre(".quorvantel-daemon-.tmp", ".update-state-dir.tmp",
                                            ".update.lock", "notes.tmp", "quorvantel-daemon",
                                            "quorvantel-daemon-x.tmp"));
}

TEST_F(InstallerTest, UndecodableStateFailsEveryOperation) {
  ASSERT_TRUE(fs::WriteFile(inst.Store.Path, "{\"id\":", fs::kSecretMode));
  std::string decode_error = inst.Store.Read().error().Message();
  EXPECT_FALSE(fs::IsNotExist(inst.Store.Read().error()));
  EXPECT_EQ(inst.Swap(candidate, Tx()).error().Message(), decode_error);
  EXPECT_EQ(inst.Commit("1.1.0").error().Message(), decode_error);
  EXPECT_EQ(inst.Rollback("x").error().Message(), decode_error);
  EXPECT_EQ(inst.Recover().error().Message(), decode_error);
  EXPECT_EQ(Installed(), kOld);

  ASSERT_TRUE(
      fs::WriteFile(inst.Store.Path, R"({"id":"1","startedAt":"yesterday"})", fs::kSecretMode));
  EXPECT_FALSE(inst.Store.Read());
  ASSERT_TRUE(
      fs::WriteFile(inst.Store.Path, R"({"id":"1","rollbackAttempts":"2"})", fs::kSecretMode));
  EXPECT_FALSE(inst.Store.Read());
  // Undeclared keys are ignored.
  ASSERT_TRUE(fs::WriteFile(inst.Store.Path, R"({"id":"1","phase":"committed","extra":[1]})",
                            fs::kSecretMode));
  EXPECT_EQ(inst.Store.Read()->phase, "committed");
}

}  // namespace
}  // namespace qv::host::updater
