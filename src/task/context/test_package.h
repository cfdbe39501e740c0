// A small extracted task package on disk for the context tests.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/fs.h"

namespace qv::task::context::testing {

inline constexpr const char* kManifest =
    R"({"schemaVersion":"quorVantel.taskPackage.v1","packageId":"p","tenantId":"1",)"
    R"("workitemId":"2","dispatchId":"3","attempt":1})";

class TestPackage {
 public:
  TestPackage() {
    auto t = base::fs::TempDir::New("context-test-");
    if (!t) std::abort();
    tmp_.emplace(std::move(*t));
    Pkg = tmp_->Sub("package");
    Write("manifest.json", kManifest);
  }

  // Writes `rel` below the package, creating its parents.
  void Write(const std::string& rel, const std::string& data) const {
    const std::string path = base::fs::Join({Pkg, rel});
    ASSERT_TRUE(base::fs::MakeDirs(base::fs::Dir(path)).has_value());
    ASSERT_TRUE(base::fs::WriteFile(path, data).has_value()) << path;
  }
  void Mkdir(const std::string& rel) const {
    ASSERT_TRUE(base::fs::MakeDirs(base::fs::Join({Pkg, rel})).has_value());
  }
  void Symlink(const std::string& target, const std::string& rel) const {
    ASSERT_TRUE(base::fs::Symlink(target, base::fs::Join({Pkg, rel})).has_value());
  }
  // A path outside the package, in the same temporary tree.
  std::string Outside(const std::string& rel) const { return tmp_->Sub(rel); }

  std::string Pkg;

 private:
  std::optional<base::fs::TempDir> tmp_;
};

}  // namespace qv::task::context::testing
