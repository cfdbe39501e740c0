// Checkpoint archive restore into a temporary attempt: the input builds a tar.gz (a
// "checkpoint.json", valid or not, and entries with hostile names and types), or, now and then,
// is the archive's bytes itself. Whatever it holds, nothing is written outside the attempt's
// directories, not even through a symbolic link planted in them, and no temporary directory
// outlives the call.
#include <fuzzer/FuzzedDataProvider.h>

#include "base/archive.h"
#include "base/context.h"
#include "base/fs.h"
#include "fuzz/archive_entries.h"
#include "fuzz/fuzz_support.h"
#include "record/checkpoint/restore.h"
#include "task/packageverifier/test_package.h"

using namespace qv;
namespace archive = base::archive;
namespace fs = base::fs;
namespace checkpoint = record::checkpoint;

namespace {

// Names for archive members and for the paths inside the metadata. The table mixes places in the
// attempt's layout with parent steps, an absolute path, an empty name, bare directories and a
// backslash.
constexpr const char* kNames[] = {"checkpoint.json",
                                  "state/sdlc-progress.json",
                                  "state/recovery-summary.json",
                                  "artifacts/output/a.txt",
                                  "artifacts/output/link/escaped.txt",
                                  "artifacts/attempts/1/x",
                                  "artifacts/accepted/y",
                                  "state/step-uploads/r.json",
                                  "../escaped.txt",
                                  "/tmp/escaped.txt",
                                  "state/../../escaped.txt",
                                  "repos/r/untracked/f",
                                  "repos/r/bundle",
                                  "repos/r/patch",
                                  ".",
                                  "",
                                  "state/",
                                  "artifacts/output/",
                                  "a\\b"};

// Binds the table above, so a path written in the metadata can equal the name of a member in the
// same archive.
std::string PickName(FuzzedDataProvider& in) { return fuzz::PickName(in, kNames); }

// One draw in four gives arbitrary text, which need not be JSON. Otherwise the fixed schema and
// dispatch id are present and the fuzzed part is the sequence number, from -128 to 127, and up to
// two repos.
std::string Metadata(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 3) == 0) return in.ConsumeRandomLengthString(200);
  nlohmann::json md = {{"schemaVersion", checkpoint::kCheckpointSchema},
                       {"checkpointSeq", in.ConsumeIntegral<int8_t>()},
                       {"dispatchId", "d-1"}};
  const int repos = in.ConsumeIntegralInRange(0, 2);
  for (int i = 0; i < repos; ++i) {
    // The fixed name "r" matches the "repos/r/..." entries of the table, so metadata and members
    // can refer to the same repo.
    nlohmann::json r = {{"name", in.ConsumeBool() ? std::string("r") : PickName(in)}};
    if (in.ConsumeBool()) r["bundlePath"] = PickName(in);
    if (in.ConsumeBool()) r["patchPath"] = PickName(in);
    if (in.ConsumeBool()) r["untracked"] = {PickName(in), PickName(in)};
    // The first push turns the absent key into an array; with zero repos the document has no
    // "repos" key at all.
    md["repos"].push_back(std::move(r));
  }
  // Random names may hold invalid UTF-8, which a plain dump would throw on.
  return fuzz::Dump(md);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceDefaultLogger();
  // One root serves the whole process, so it is emptied before each input; leftovers of an earlier
  // input would otherwise trip the checks below.
  static const std::string kRoot = fuzz::WorkDir("fuzz-checkpoint-");
  (void)fs::RemoveAll(kRoot);
  // The two directories are siblings, so a write one level above the attempt still lands under the
  // root, where the snapshot below sees it.
  const std::string attempt = fs::Join(kRoot, "attempt");
  const std::string outside = fs::Join(kRoot, "outside");
  task::capsule::Layout layout;
  layout.StateDir = fs::Join(attempt, "state");
  layout.CheckpointsDir = fs::Join(attempt, "checkpoints");
  layout.ArtifactsOutputDir = fs::Join(attempt, "artifacts/output");
  layout.ArtifactsAttemptsDir = fs::Join(attempt, "artifacts/attempts");
  layout.ArtifactsAcceptedDir = fs::Join(attempt, "artifacts/accepted");
  for (const std::string* dir : std::initializer_list<const std::string*>{
           &outside, &layout.StateDir, &layout.CheckpointsDir, &layout.ArtifactsOutputDir,
           &layout.ArtifactsAttemptsDir, &layout.ArtifactsAcceptedDir}) {
    QV_FUZZ_CHECK(fs::MakeDirs(*dir).has_value(), "create " + *dir);
  }
  // A link that something else planted in the attempt, pointing out of it.
  QV_FUZZ_CHECK(
      fs::Symlink("../../outside", fs::Join(layout.ArtifactsOutputDir, "link")).has_value(),
      "plant link");

  FuzzedDataProvider in(data, size);
  std::string bytes;
  // One draw in eight passes raw bytes. An empty input also comes here, because an exhausted
  // provider returns the low end of the range, and Restore then gets zero bytes.
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    bytes = in.ConsumeRemainingBytesAsString();
  } else {
    std::vector<archive::WriteEntry> entries;
    if (in.ConsumeBool())
      entries.push_back(task::packageverifier::testing::File("checkpoint.json", Metadata(in)));
    // These follow the metadata and may include a second "checkpoint.json", so duplicates reach
    // Restore too.
    for (auto& e : fuzz::HostileEntries(in, kNames, "../../outside"))
      entries.push_back(std::move(e));
    auto written = archive::WriteTarGzBytes(entries);
    if (!written) return 0;  // a name the tar writer itself refuses
    bytes = std::move(*written);
  }

  checkpoint::RestoreOptions opts;
  opts.Layout = layout;
  (void)checkpoint::Restore(Context::Background(), bytes, "", opts);

  // Restore's result is dropped above, so these checks hold for refused archives as well as
  // restored ones.
  auto left = fs::ReadDir(outside);
  QV_FUZZ_CHECK(left.has_value() && left->empty(), "restore wrote outside the attempt");
  for (const auto& [path, what] : task::packageverifier::testing::Snapshot(kRoot)) {
    // The slash matters: a sibling such as "attempt-x" must fail the check.
    QV_FUZZ_CHECK(path == "outside" || path == "attempt" || path.starts_with("attempt/"),
                  "restore wrote outside the attempt: " + path);
  }
  // This directory was created empty for this input, so anything in it now was left by Restore.
  auto temps = fs::ReadDir(layout.CheckpointsDir);
  QV_FUZZ_CHECK(temps.has_value() && temps->empty(), "a restore directory outlived the call");
  return 0;
}
