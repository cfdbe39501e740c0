// Test helpers: small task packages built in the test, and snapshots of directory trees.
#pragma once

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/archive.h"
#include "base/fs.h"
#include "base/hash.h"
#include "task/dispatch/assignment.h"

namespace qv::task::packageverifier::testing {

namespace archive = base::archive;

// The smallest manifest the tests build on: its identifiers agree with Assignment, and it lists no
// digests. Callers change their own copy, for example to set another dispatchId or add
// fileDigests.
inline nlohmann::json ManifestJSON() {
  return {{"schemaVersion", "quorVantel.taskPackage.v1"},
          {"packageId", "pkg-1"},
          {"tenantId", "t-1"},
          {"workitemId", "w-1"},
          {"dispatchId", "d-1"},
          {"attempt", 1}};
}

// These values must stay in step with ManifestJSON, or packages meant to be good would be refused.
inline dispatch::DispatchAssignment Assignment() {
  dispatch::DispatchAssignment a;
  a.TenantID = "t-1";
  a.WorkitemID = "w-1";
  a.DispatchID = "d-1";
  a.Attempt = 1;
  a.TaskPackageRef.PackageID = "pkg-1";
  return a;
}

inline std::string Digest(const std::string& data) {
  return "sha256:" + base::hash::Sha256Hex(data);
}

// The name is stored as given, so tests can pass unsafe ones such as "../escaped.txt".
inline archive::WriteEntry File(std::string name, std::string data, mode_t mode = 0644) {
  return archive::WriteEntry{.Name = std::move(name), .Mode = mode, .Data = std::move(data)};
}
// The trailing slash is not added here; callers include it, as in "docs/".
inline archive::WriteEntry Dir(std::string name) {
  return archive::WriteEntry{
      .Name = std::move(name), .Type = archive::EntryType::kDir, .Mode = 0755};
}
// The target goes in SymlinkTarget, not Data; extraction writes that text into a regular file.
inline archive::WriteEntry Link(std::string name, std::string target) {
  return archive::WriteEntry{.Name = std::move(name),
                             .Type = archive::EntryType::kSymlink,
                             .Mode = 0777,
                             .SymlinkTarget = std::move(target)};
}
inline archive::WriteEntry ManifestEntry(const nlohmann::json& m) {
  return File("manifest.json", m.dump());
}

// The usual good package: a manifest listing one of its two documents.
inline std::vector<archive::WriteEntry> GoodEntries() {
  nlohmann::json m = ManifestJSON();
  // The digest covers exact bytes, so this text and the data of the docs/workitem.md entry below
  // must change together.
  m["fileDigests"] = {{"docs/workitem.md", Digest("# Task")}};
  return {ManifestEntry(m), Dir("docs/"), File("docs/workitem.md", "# Task"),
          File("notes/free.txt", "unlisted")};
}

inline void WriteZipOrDie(const std::string& path,
                          const std::vector<archive::WriteEntry>& entries) {
  // The first archive is written before its package directory exists.
  if (auto st = base::fs::MakeDirs(base::fs::Dir(path)); !st)
    throw std::runtime_error(st.error().Message());
  if (auto st = archive::WriteZip(path, entries); !st)
    throw std::runtime_error(st.error().Message());
}

// Every path below root with its type, mode and content ("" for directories and links).
inline std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  // A lambda cannot name itself, so it receives itself as the first argument in order to recurse.
  auto walk = [&](auto& self, const std::string& dir, const std::string& rel) -> void {
    auto entries = base::fs::ReadDir(dir);
    // A directory that cannot be read adds no entries and raises no error; a missing root gives an
    // empty map.
    if (!entries) return;
    for (const auto& e : *entries) {
      const std::string path = dir + "/" + e.Name;
      const std::string key = rel.empty() ? e.Name : rel + "/" + e.Name;
      struct stat st {};
      ::lstat(path.c_str(), &st);
      // lstat describes a link itself and not its target. The mode is printed in decimal, so a
      // 0644 file holding "x" becomes "file 420:x".
      std::string desc = std::to_string(st.st_mode & 07777) + ":";
      if (e.Type == base::fs::FileType::kDir) {
        out[key] = "dir " + desc;
        self(self, path, key);
      } else if (e.Type == base::fs::FileType::kSymlink) {
        // Links are recorded with their target and not entered, so a link cycle cannot trap the
        // walk.
        out[key] = "link " + desc + base::fs::ReadLink(path).value_or("");
      } else {
        out[key] = "file " + desc + base::fs::ReadFile(path).value_or("<unreadable>");
      }
    }
  };
  walk(walk, root, "");
  return out;
}

}  // namespace qv::task::packageverifier::testing
