// The self-update stager on a downloaded tarball: the input builds a tar (hostile names, links,
// hard links, devices, FIFOs, directories and files among the manifest and the platform
// executable), or, now and then, is the tar's bytes itself; gzipped, it is put in place as the
// cached download whose integrity the release announces. Whatever it holds, nothing is written
// outside the staging directory (not even through a "candidate" link planted there), nothing but
// the download, the lock and the candidate stays in it, and a staged candidate is the executable
// regular file whose digest Stage reports.
#include <sys/stat.h>

#include <fuzzer/FuzzedDataProvider.h>

#include "base/context.h"
#include "base/fs.h"
#include "base/hash.h"
#include "host/updater/stager.h"
#include "tests/support/tarball.h"
#include "fuzz/archive_entries.h"
#include "fuzz/fuzz_support.h"
#include "task/packageverifier/test_package.h"

using namespace qv;
namespace fs = base::fs;
namespace updater = host::updater;
namespace testutil = host::updater::testutil;

namespace {

constexpr const char* kVersion = "1.2.3";
constexpr const char* kNames[] = {"package/package.json",
                                  "package/vendor/quorvantel-daemon-linux-amd64",
                                  "package//package.json",
                                  "package/vendor/./quorvantel-daemon-linux-amd64",
                                  "package\\vendor\\quorvantel-daemon-linux-amd64",
                                  "package/vendor/",
                                  "package/",
                                  "candidate",
                                  "../candidate",
                                  "package/../../outside/x",
                                  "/tmp/x",
                                  "..",
                                  ".",
                                  "",
                                  "package/vendor/x",
                                  "package\\..\\..\\x"};
constexpr char kTypes[] = {'0', '0', '0', '5', '2', '1', '3', '6', 'g', 'x'};

std::string Manifest(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: return in.ConsumeRandomLengthString(80);
    case 1: return R"({"name":"quorvantel","version":"v1.2.3"})";
    default: return R"({"name":"quorvantel","version":"1.2.3"})";
  }
}

std::string Tar(FuzzedDataProvider& in) {
  if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeRemainingBytesAsString();
  std::vector<testutil::TarEntry> entries;
  const int count = in.ConsumeIntegralInRange(0, 8);
  for (int i = 0; i < count; ++i) {
    testutil::TarEntry e;
    e.Name = fuzz::PickName(in, kNames);
    e.Type = kTypes[in.ConsumeIntegralInRange<size_t>(0, std::size(kTypes) - 1)];
    e.Mode = in.ConsumeIntegralInRange<mode_t>(0, 07777);
    if (e.Type == '1' || e.Type == '2') e.Link = fuzz::PickName(in, kNames);
    if (e.Type == '0')
      e.Data = e.Name.ends_with("package.json") ? Manifest(in) : in.ConsumeRandomLengthString(64);
    entries.push_back(std::move(e));
  }
  return testutil::TarBytes(entries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SilenceDefaultLogger();
  static const std::string kRoot = fuzz::WorkDir("fuzz-stager-");
  (void)fs::RemoveAll(kRoot);
  const std::string home = fs::Join(kRoot, "home");
  const std::string outside = fs::Join(kRoot, "outside");
  const std::string staging = fs::Join(home, "updates", kVersion);
  QV_FUZZ_CHECK(fs::MakeDirs(staging).has_value() && fs::MakeDirs(outside).has_value(),
                "create dirs");

  FuzzedDataProvider in(data, size);
  updater::Stager stager;
  stager.Home = home;
  stager.OS = "linux";
  stager.Arch = "amd64";
  if (in.ConsumeBool()) stager.MaxEntries = in.ConsumeIntegralInRange(1, 4);
  if (in.ConsumeBool()) stager.MaxExpandedBytes = in.ConsumeIntegralInRange(1, 200);
  if (in.ConsumeBool()) {
    QV_FUZZ_CHECK(
        fs::Symlink("../../../outside/candidate", fs::Join(staging, "candidate")).has_value(),
        "plant link");
  }
  const std::string tgz = testutil::Gzip(Tar(in));
  const std::string package = fs::Join(staging, "package.tgz");
  QV_FUZZ_CHECK(fs::WriteFile(package, tgz).has_value(), "write the download");

  // The download is already in place and matches, so the URL is never asked.
  updater::Release release{"quorvantel", kVersion, "http://127.0.0.1:9/never.tgz",
                           testutil::Integrity(tgz)};
  auto candidate = stager.Stage(Context::Background(), release);

  auto left = fs::ReadDir(outside);
  QV_FUZZ_CHECK(left.has_value() && left->empty(), "staging wrote outside its directory");
  for (const auto& [path, what] : task::packageverifier::testing::Snapshot(kRoot)) {
    const bool allowed = path == "outside" || path == "home" || path == "home/updates" ||
                         path == "home/updates/1.2.3" || path == "home/updates/1.2.3/.stage.lock" ||
                         path == "home/updates/1.2.3/package.tgz" ||
                         path == "home/updates/1.2.3/candidate";
    QV_FUZZ_CHECK(allowed, "staging left " + path);
  }
  auto kept = fs::ReadFile(package);
  QV_FUZZ_CHECK(kept.has_value() && *kept == tgz, "the download changed");
  if (candidate) {
    QV_FUZZ_CHECK(candidate->Path == fs::Join(staging, "candidate"),
                  "candidate at " + candidate->Path);
    struct stat st {};
    QV_FUZZ_CHECK(::lstat(candidate->Path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                      (st.st_mode & 07777) == 0755,
                  "candidate is not an executable regular file");
    auto bytes = fs::ReadFile(candidate->Path);
    QV_FUZZ_CHECK(bytes.has_value() && base::hash::Sha256Hex(*bytes) == candidate->SHA256,
                  "candidate digest differs from the file");
  }
  return 0;
}
