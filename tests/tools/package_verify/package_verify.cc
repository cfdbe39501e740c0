// package_verify: runs task package verification and extraction on one archive.
//
//   package_verify --zip PATH --dest DIR [--sha256 HEX] [--assignment FILE] [--read-only]
//
// Prints the package's manifest as one JSON line and exits 0, or prints {"error":"<text>"} and
// exits 1 (2 for a bad command line). A test and diagnostics tool; it is not installed.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "base/fs.h"
#include "base/json.h"
#include "task/dispatch/assignment.h"
#include "task/packagecontract/manifest.h"
#include "task/packageverifier/verifier.h"

namespace {

namespace json = qv::base::json;

int Fail(const std::string& text, int code = 1) {
  json::OrderedValue out = {{"error", text}};
  std::printf("%s\n", json::Compact(out).c_str());
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::string zip, dest, sha, assignment_file;
  bool read_only = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    bool ok = true;
    if (arg == "--zip") {
      ok = value(zip);
    } else if (arg == "--dest") {
      ok = value(dest);
    } else if (arg == "--sha256") {
      ok = value(sha);
    } else if (arg == "--assignment") {
      ok = value(assignment_file);
    } else if (arg == "--read-only") {
      read_only = true;
    } else {
      ok = false;
    }
    if (!ok) {
      return Fail(
          "usage: package_verify --zip PATH --dest DIR [--sha256 HEX] [--assignment FILE] "
          "[--read-only]",
          2);
    }
  }

  std::optional<qv::task::dispatch::DispatchAssignment> assignment;
  if (!assignment_file.empty()) {
    auto doc = qv::base::fs::ReadFile(assignment_file, 16u << 20);
    if (!doc) return Fail(doc.error().Message());
    auto decoded = qv::task::dispatch::DecodeAssignment(*doc);
    if (!decoded) return Fail(decoded.error().Message());
    assignment = std::move(*decoded);
  }

  auto manifest = qv::task::packageverifier::VerifyAndExtract(
      zip, sha, dest, assignment ? &*assignment : nullptr, read_only);
  if (!manifest) return Fail(manifest.error().Message());
  std::printf("%s\n", json::Compact(qv::task::packagecontract::EncodeManifest(*manifest)).c_str());
  return 0;
}
