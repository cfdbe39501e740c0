// VerifyAndExtract on a zip built from the input: a manifest (sometimes listing digests, right or
// wrong) and a few entries with hostile names, types and data, or, now and then, the input's
// bytes as the archive itself. Nothing is ever written outside the destination, and a refused
// package leaves the destination's earlier tree exactly as it was.
#include <fuzzer/FuzzedDataProvider.h>

#include "base/archive.h"
#include "base/fs.h"
#include "base/hash.h"
#include "fuzz/archive_entries.h"
#include "fuzz/fuzz_support.h"
#include "task/packageverifier/test_package.h"
#include "task/packageverifier/verifier.h"

using namespace qv;
namespace archive = base::archive;
namespace fs = base::fs;
namespace pv = task::packageverifier;

namespace {

constexpr const char* kNames[] = {"manifest.json",
                                  "docs/workitem.md",
                                  "docs/",
                                  "docs",
                                  "../escaped.txt",
                                  "/tmp/escaped.txt",
                                  "a/../../b",
                                  "docs\\a.md",
                                  "./docs/a.md",
                                  "docs//a.md",
                                  "out",
                                  "out/escaped.txt",
                                  "earlier.txt",
                                  "input.zip",
                                  ".",
                                  "..",
                                  "",
                                  "a/b/c/d.txt",
                                  "docs/./../docs/a.md"};

std::vector<archive::WriteEntry> BuildEntries(FuzzedDataProvider& in) {
  auto entries = fuzz::HostileEntries(in, kNames, "..");
  if (in.ConsumeBool()) {
    nlohmann::json m = pv::testing::ManifestJSON();
    if (in.ConsumeBool()) {
      for (const auto& e : entries) {
        if (e.Type == archive::EntryType::kDir || !in.ConsumeBool()) continue;
        const std::string& listed =
            e.Type == archive::EntryType::kSymlink ? e.SymlinkTarget : e.Data;
        m["fileDigests"][e.Name] = pv::testing::Digest(in.ConsumeBool() ? listed : listed + "x");
      }
    }
    if (in.ConsumeBool()) m[in.ConsumeRandomLengthString(12)] = in.ConsumeRandomLengthString(12);
    const std::string text = in.ConsumeBool() ? fuzz::Dump(m) : in.ConsumeRandomLengthString(128);
    auto where = entries.begin() + in.ConsumeIntegralInRange<size_t>(0, entries.size());
    entries.insert(where, pv::testing::File("manifest.json", text));
  }
  return entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kRoot = fuzz::WorkDir("fuzz-package-");
  (void)fs::RemoveAll(kRoot);
  QV_FUZZ_CHECK(fs::MakeDirs(kRoot, fs::kPrivateDirMode).has_value(), "create work dir");
  const std::string zip = fs::Join(kRoot, "input.zip");
  const std::string dest = fs::Join(kRoot, "dest");
  QV_FUZZ_CHECK(fs::MakeDirs(fs::Join(dest, "docs")).has_value(), "create destination");
  QV_FUZZ_CHECK(fs::WriteFile(fs::Join(dest, "earlier.txt"), "earlier").has_value(), "seed dest");

  FuzzedDataProvider in(data, size);
  if (in.ConsumeIntegralInRange(0, 7) == 0) {
    QV_FUZZ_CHECK(fs::WriteFile(zip, in.ConsumeRemainingBytesAsString()).has_value(), "write zip");
  } else if (!archive::WriteZip(zip, BuildEntries(in))) {
    return 0;  // a name the zip writer itself refuses
  }
  const auto before = pv::testing::Snapshot(dest);
  auto a = pv::testing::Assignment();
  auto m = pv::VerifyAndExtract(zip, "", dest, in.ConsumeBool() ? &a : nullptr, false);

  // Only the archive and the destination may exist in the work directory afterwards.
  for (const auto& [path, what] : pv::testing::Snapshot(kRoot)) {
    QV_FUZZ_CHECK(path == "input.zip" || path == "dest" || path.starts_with("dest/"),
                  "written outside the destination: " + path);
  }
  if (!m) {
    QV_FUZZ_CHECK(pv::testing::Snapshot(dest) == before,
                  "a refused package changed the destination: " + m.error().Message());
  }
  return 0;
}
