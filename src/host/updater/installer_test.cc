/*
 * Checks the installer's four operations in one process, on small text files standing in for
 * executables. The fixture lays out an installed daemon and a candidate in a temporary directory;
 * a test then runs operations and compares the installed bytes, the recorded transaction and the
 * files left over. Interrupted updates are not provoked by stopping a process: a test writes the
 * record and the executables as a crash would have left them and lets the installer continue from
 * there. Many error texts are compared word for word, so rewording a message in the installer
 * breaks tests here.
 */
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

// GoogleTest builds a new fixture object for each test, so a record, lock or executable written by
// one test never reaches the next.
class InstallerTest : public ::testing::Test {
 protected:
  // Leaves no state file, so a test starts with nothing recorded unless it calls Record or runs an
  // operation itself. The bin directory has to exist before the installed executable can be
  // written into it.
  void SetUp() override {
    ASSERT_TRUE(fs::MakeDirs(bin_));
    ASSERT_TRUE(fs::WriteFile(inst_.InstalledPath(), k_old_, fs::kExecMode));
    ASSERT_TRUE(fs::WriteFile(candidate_, k_new_, fs::kExecMode));
  }

  // An empty `sha` means the digest of k_new_, which is what the candidate file holds, so the
  // defaults describe a swap that is accepted. The id is fixed: a later Tx().Id names the same
  // transaction as an earlier Tx(). The phase stays empty, as Swap expects.
  Transaction Tx(std::string target = "1.1.0", std::string sha = "") {
    if (sha.empty()) sha = base::hash::Sha256Hex(k_new_);
    Transaction t;
    t.Id = "1700000000000000001";
    t.SourceVersion = "1.0.0";
    t.TargetVersion = std::move(target);
    t.CandidateSHA256 = std::move(sha);
    // 1700000000 seconds after the Unix epoch is 2023-11-14T22:13:20Z, the text expected in the
    // stored record.
    t.StartedAt = base::TimePoint(std::chrono::seconds(1700000000));
    return t;
  }
  std::string Installed() { return fs::ReadFile(inst_.InstalledPath()).value_or("<missing>"); }
  // Hard links to one file share an inode and a copy gets its own, which is how the tests tell a
  // link from a copy. Gives 0 when the path cannot be examined.
  ino_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    auto entries = fs::ReadDir(bin_);
    // A directory that cannot be listed yields a non-empty result, so a check for no leftovers
    // fails instead of passing by accident.
    if (!entries) return {"<unreadable>"};
    for (const auto& e : *entries) {
      if (e.Name.ends_with(".tmp")) out.push_back(e.Name);
    }
    return out;
  }
  // Records a transaction directly, as an earlier process would have left it.
  void Record(Transaction t) { ASSERT_TRUE(inst_.Store.Write(t)); }
  std::string Phase() { return inst_.Store.Read().value().Phase; }

  // The two contents must differ, since the tests tell which executable is in place by its bytes
  // alone.
  const std::string k_old_ = "old daemon executable";
  const std::string k_new_ = "new daemon executable, a little longer";
  // Members are initialised in declaration order: bin_ and candidate_ are derived from tmp_, and
  // inst_ from bin_, so these four must stay in this order.
  fs::TempDir tmp_ = fs::TempDir::New("installer-").value();
  std::string bin_ = tmp_.Sub(".quorvantel/bin");
  std::string candidate_ = tmp_.Sub("candidate");
  UnixInstaller inst_{bin_};
};

TEST_F(InstallerTest, SwapInstallsTheCandidateAndKeepsTheReplacedFile) {
  // Taken before the swap, because afterwards the same path names the new file.
  ino_t old_inode = Inode(inst_.InstalledPath());
  auto r = inst_.Swap(candidate_, Tx());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->Changed);
  EXPECT_EQ(Installed(), k_new_);
  EXPECT_EQ(fs::Stat(inst_.InstalledPath())->Mode, fs::kExecMode);
  // The very file that was installed before, not a copy.
  EXPECT_EQ(Inode(inst_.PreviousPath()), old_inode);
  Transaction t = inst_.Store.Read().value();
  // Comparing whole records shows that Swap changes only the phase: id, versions, digest and start
  // time are stored as passed in.
  Transaction want = Tx();
  want.Phase = "swapped";
  EXPECT_EQ(t, want);
  EXPECT_EQ(fs::Stat(inst_.Store.Path)->Mode, fs::kSecretMode);
  EXPECT_EQ(fs::Stat(fs::Join(bin_, ".update.lock"))->Mode, fs::kSecretMode);
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());
  // Every key, in order, one line.
  EXPECT_EQ(
      *fs::ReadFile(inst_.Store.Path),
      R"({"id":"1700000000000000001","sourceVersion":"1.0.0","targetVersion":"1.1.0","candidateSHA256":")" +
          base::hash::Sha256Hex(k_new_) +
          R"(","phase":"swapped","startedAt":"2023-11-14T22:13:20Z","rollbackAttempts":0})"
          "\n");
}

// No transaction is opened when the bytes already match, so there is nothing to commit or roll
// back later.
TEST_F(InstallerTest, IdenticalCandidateChangesNothing) {
  ASSERT_TRUE(fs::WriteFile(inst_.InstalledPath(), k_new_, fs::kExecMode));
  auto r = inst_.Swap(candidate_, Tx("1.1.0", base::hash::Sha256Hex(k_new_)));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Changed);
  EXPECT_FALSE(fs::Exists(inst_.Store.Path));
  EXPECT_FALSE(fs::Exists(inst_.PreviousPath()));
}

TEST_F(InstallerTest, OpenTransactionRefusesSwapBeforeTouchingAnything) {
  for (std::string phase : {"prepared", "swapping", "swapped"}) {
    SCOPED_TRACE(phase);
    // The open transaction has a target and digest of its own, so a refused Swap that overwrote
    // the record would show up in the comparison below.
    Transaction open = Tx("1.0.5", base::hash::Sha256Hex("other"));
    open.Phase = phase;
    Record(open);
    auto r = inst_.Swap(candidate_, Tx());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrUpdateInProgress));
    EXPECT_EQ(r.error().Message(), "another daemon update is in progress");
    ASSERT_NE(FindRetryable(r.error()), nullptr);
    EXPECT_EQ(FindRetryable(r.error())->RetryAfter, base::Duration::zero());
    EXPECT_EQ(inst_.Store.Read().value(), open);
    EXPECT_EQ(Installed(), k_old_);
    EXPECT_FALSE(fs::Exists(inst_.PreviousPath()));
  }
}

TEST_F(InstallerTest, BadDigestsAndUnavailableCandidates) {
  // 62 hex digits decode to 31 bytes; the message counts bytes, not digits. The error is not
  // retryable, unlike that of an unavailable candidate, since the same request would fail again.
  auto short_digest = inst_.Swap(candidate_, Tx("1.1.0", std::string(62, 'a')));
  ASSERT_FALSE(short_digest);
  EXPECT_EQ(short_digest.error().Message(), "invalid candidate digest: got 31 bytes, want 32");
  EXPECT_EQ(FindRetryable(short_digest.error()), nullptr);
  // 64 characters is the right length, so only the hex decoder can object, and its own error is
  // passed on behind the prefix.
  EXPECT_THAT(inst_.Swap(candidate_, Tx("1.1.0", std::string(64, 'g'))).error().Message(),
              StartsWith("invalid candidate digest: encoding/hex: invalid byte"));
  EXPECT_EQ(inst_.Swap("", Tx()).error().Message(), "candidate path is required");

  // An upper-case digest is the same digest.
  std::string upper = base::text::ToUpper(base::hash::Sha256Hex(k_new_));
  // Comes last because this swap succeeds and leaves a "swapped" transaction, which would refuse
  // any further one.
  EXPECT_TRUE(inst_.Swap(candidate_, Tx("1.1.0", upper)));
}

TEST_F(InstallerTest, UnavailableCandidatesAreRetryable) {
  ASSERT_TRUE(fs::MakeDirs(tmp_.Sub("dir")));
  ASSERT_TRUE(fs::WriteFile(tmp_.Sub("other"), "tampered", fs::kExecMode));
  struct Case {
    std::string Path;
    std::string Cause;
  };
  const Case cases[] = {
      {tmp_.Sub("missing"), "no such file or directory"},
      {tmp_.Sub("dir"), "not a regular file"},
      {tmp_.Sub("other"), "SHA-256 mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    // Tx() carries the digest of k_new_, so the readable file holding "tampered" fails on its
    // content, while the other two cases fail before there is content to compare.
    auto r = inst_.Swap(c.Path, Tx());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(kErrCandidateUnavailable));
    EXPECT_THAT(r.error().Message(), StartsWith("update candidate unavailable: " + c.Path + ": "));
    EXPECT_THAT(r.error().Message(), HasSubstr(c.Cause));
    EXPECT_NE(FindRetryable(r.error()), nullptr);
  }
  EXPECT_EQ(Installed(), k_old_);
  EXPECT_FALSE(fs::Exists(inst_.Store.Path));
}

TEST_F(InstallerTest, CommittedTargetDecidesWhetherOlderCandidatesInstall) {
  // 1.4.0 was committed and is what runs.
  Transaction committed = Tx("1.4.0", base::hash::Sha256Hex(k_old_));
  committed.Phase = "committed";
  for (std::string target : {"1.4.0", "1.3.9"}) {
    SCOPED_TRACE(target);
    // Recorded anew for each target, because the previous pass ended with the foreign record in
    // the file.
    Record(committed);
    auto same = inst_.Swap(candidate_, Tx(target));
    ASSERT_TRUE(same) << same.error().Message();
    EXPECT_FALSE(same->Changed);

    // An equal or older target counts as already done only if the installed bytes match the
    // committed digest. Here they do not, so Swap reports an error instead of an unchanged result.
    Transaction foreign = committed;
    foreign.CandidateSHA256 = base::hash::Sha256Hex("something else");
    Record(foreign);
    auto mismatch = inst_.Swap(candidate_, Tx(target));
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error().Message(), "committed update 1.4.0 does not match installed daemon");
  }
  EXPECT_EQ(Installed(), k_old_);

  Record(committed);
  auto newer = inst_.Swap(candidate_, Tx("1.4.1"));
  ASSERT_TRUE(newer) << newer.error().Message();
  EXPECT_TRUE(newer->Changed);
  EXPECT_EQ(Installed(), k_new_);

  Transaction odd = committed;
  odd.TargetVersion = "1.4";
  // Also replaces the "swapped" record left by the 1.4.1 swap, which would otherwise refuse the
  // next one as in progress.
  Record(odd);
  // Puts different bytes back, since a candidate equal to the installed executable counts as
  // already installed.
  ASSERT_TRUE(fs::WriteFile(inst_.InstalledPath(), k_old_, fs::kExecMode));
  EXPECT_EQ(inst_.Swap(candidate_, Tx()).error().Message(),
            R"(compare committed update target: version "1.4" is not a stable semantic version)");
}

TEST_F(InstallerTest, CommitRules) {
  EXPECT_TRUE(fs::IsNotExist(inst_.Commit("1.1.0").error()));
  ASSERT_TRUE(inst_.Swap(candidate_, Tx()));
  EXPECT_EQ(inst_.Commit("1.0.0").error().Message(),
            R"(update target is "1.1.0", not running version "1.0.0")");
  // The leading "v" is not stripped, so this does not match the recorded "1.1.0".
  EXPECT_EQ(inst_.Commit("v1.1.0").error().Message(),
            R"(update target is "1.1.0", not running version "v1.1.0")");
  ASSERT_TRUE(inst_.Commit("1.1.0"));
  EXPECT_EQ(Phase(), "committed");
  ASSERT_TRUE(inst_.Commit("1.1.0"));
  EXPECT_EQ(Phase(), "committed");

  // The version matches here, which leaves the phase as the only reason to refuse.
  Transaction prepared = Tx();
  prepared.Phase = "prepared";
  Record(prepared);
  EXPECT_EQ(inst_.Commit("1.1.0").error().Message(), "cannot commit update in phase prepared");
}

TEST_F(InstallerTest, RollbackRestoresACopyOnce) {
  ino_t old_inode = Inode(inst_.InstalledPath());
  ASSERT_TRUE(inst_.Swap(candidate_, Tx()));
  // A foreign id is refused without using up the single attempt: the owner's rollback below still
  // works.
  EXPECT_EQ(inst_.Rollback("someone-else").error().Message(),
            R"(update transaction "someone-else" is owned by "1700000000000000001")");
  ASSERT_TRUE(inst_.Rollback(Tx().Id));
  EXPECT_EQ(Installed(), k_old_);
  // A fresh copy; the previous executable stays where it is.
  EXPECT_NE(Inode(inst_.InstalledPath()), old_inode);
  // Since the previous file survives the restore, Recover can compare its digest with that of the
  // installed one when a rollback died before recording its end.
  EXPECT_EQ(Inode(inst_.PreviousPath()), old_inode);
  EXPECT_EQ(fs::Stat(inst_.InstalledPath())->Mode, fs::kExecMode);
  Transaction t = inst_.Store.Read().value();
  EXPECT_EQ(t.Phase, "rolled_back");
  EXPECT_EQ(t.RollbackAttempts, 1);
  EXPECT_EQ(inst_.Rollback(Tx().Id).error().Message(), "update rollback already attempted");
  EXPECT_THAT(Leftovers(), ::testing::IsEmpty());

  // Keeps the same id, so the refusal comes from the phase and not from ownership.
  Transaction committed = Tx();
  committed.Phase = "committed";
  Record(committed);
  EXPECT_EQ(inst_.Rollback(Tx().Id).error().Message(),
            "cannot roll back update in phase committed");
}

TEST_F(InstallerTest, RecoverSettlesInterruptedTransactions) {
  EXPECT_TRUE(inst_.Recover());  // nothing recorded

  Transaction t = Tx();
  t.Phase = "prepared";
  Record(t);
  ASSERT_TRUE(inst_.Recover());
  EXPECT_EQ(Phase(), "rolled_back");
  // "prepared" is recorded before the installed executable is replaced, so there is nothing to
  // restore and no attempt is counted.
  EXPECT_EQ(inst_.Store.Read()->RollbackAttempts, 0);

  // Crash after the rename: the new executable is in place.
  ASSERT_TRUE(fs::WriteFile(inst_.InstalledPath(), k_new_, fs::kExecMode));
  t.Phase = "swapping";
  Record(t);
  ASSERT_TRUE(inst_.Recover());
  EXPECT_EQ(Phase(), "swapped");
  ASSERT_TRUE(inst_.Commit("1.1.0"));

  // Crash before the rename: the previous executable comes back.
  ASSERT_TRUE(fs::WriteFile(inst_.InstalledPath(), "half-way", fs::kExecMode));
  ASSERT_TRUE(fs::WriteFile(inst_.PreviousPath(), k_old_, fs::kExecMode));
  Record(t);
  ASSERT_TRUE(inst_.Recover());
  EXPECT_EQ(Installed(), k_old_);
  EXPECT_EQ(inst_.Store.Read()->Phase, "rolled_back");
  EXPECT_EQ(inst_.Store.Read()->RollbackAttempts, 1);
  ASSERT_TRUE(inst_.Recover());  // settled: nothing more happens
  EXPECT_EQ(inst_.Store.Read()->RollbackAttempts, 1);

  // Only the installed one exists: left in place.
  ASSERT_TRUE(fs::Remove(inst_.PreviousPath()));
  Record(t);
  ASSERT_TRUE(inst_.Recover());
  EXPECT_EQ(Installed(), k_old_);
  EXPECT_EQ(Phase(), "rolled_back");

  // Neither exists.
  ASSERT_TRUE(fs::Remove(inst_.InstalledPath()));
  Record(t);
  EXPECT_EQ(inst_.Recover().error().Message(),
            "recover update: installed and previous daemons are unavailable");

  // Both executables are still missing, yet the digest error is the one reported: the digest is
  // decoded before their absence is.
  t.CandidateSHA256 = "zz";
  Record(t);
  EXPECT_THAT(inst_.Recover().error().Message(), StartsWith("invalid staged candidate digest: "));
}

TEST_F(InstallerTest, RecoverRemovesOnlyTheInstallersTemporaryFiles) {
  for (const char* name : {".quorvantel-daemon-1a2b.tmp", ".update-state-77.tmp", "notes.tmp",
                           ".quorvantel-daemon-.tmp", "quorvantel-daemon-x.tmp"}) {
    ASSERT_TRUE(fs::WriteFile(fs::Join(bin_, name), "x", fs::kExecMode));
  }
  // A directory is kept even though its name fits the pattern. Of the files above, the one with
  // nothing between prefix and suffix and the one without the leading dot are kept too.
  ASSERT_TRUE(fs::MakeDirs(fs::Join(bin_, ".update-state-dir.tmp")));
  ASSERT_TRUE(inst_.Recover());  // also without any transaction
  std::vector<std::string> names;
  auto entries = fs::ReadDir(bin_);
  ASSERT_TRUE(entries);
  for (const auto& e : *entries) names.push_back(e.Name);
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ::testing::ElementsAre(".quorvantel-daemon-.tmp", ".update-state-dir.tmp",
                                            ".update.lock", "notes.tmp", "quorvantel-daemon",
                                            "quorvantel-daemon-x.tmp"));
}

TEST_F(InstallerTest, UndecodableStateFailsEveryOperation) {
  ASSERT_TRUE(fs::WriteFile(inst_.Store.Path, "{\"id\":", fs::kSecretMode));
  // A truncated record must not pass for a missing one, or Swap would start over an update whose
  // state is unknown. Each operation returns this error unchanged, even where the id or version
  // given would not match either.
  std::string decode_error = inst_.Store.Read().error().Message();
  EXPECT_FALSE(fs::IsNotExist(inst_.Store.Read().error()));
  EXPECT_EQ(inst_.Swap(candidate_, Tx()).error().Message(), decode_error);
  EXPECT_EQ(inst_.Commit("1.1.0").error().Message(), decode_error);
  EXPECT_EQ(inst_.Rollback("x").error().Message(), decode_error);
  EXPECT_EQ(inst_.Recover().error().Message(), decode_error);
  EXPECT_EQ(Installed(), k_old_);

  ASSERT_TRUE(
      fs::WriteFile(inst_.Store.Path, R"({"id":"1","startedAt":"yesterday"})", fs::kSecretMode));
  EXPECT_FALSE(inst_.Store.Read());
  ASSERT_TRUE(
      fs::WriteFile(inst_.Store.Path, R"({"id":"1","rollbackAttempts":"2"})", fs::kSecretMode));
  EXPECT_FALSE(inst_.Store.Read());
  // Undeclared keys are ignored.
  ASSERT_TRUE(fs::WriteFile(inst_.Store.Path, R"({"id":"1","phase":"committed","extra":[1]})",
                            fs::kSecretMode));
  // Most declared keys are absent from this text as well, and it still decodes.
  EXPECT_EQ(inst_.Store.Read()->Phase, "committed");
}

}  // namespace
}  // namespace qv::host::updater
