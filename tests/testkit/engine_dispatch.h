// A dispatch through the engine as tests and benchmarks run it: the zip of a small task package
// its assignment points at, and readers of the ledger and the files the attempt left.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/archive.h"
#include "base/fs.h"
#include "base/json.h"
#include "record/events/event.h"
#include "task/capsule/layout.h"
#include "record/ledger/ledger.h"

namespace qv::workflow::engine::testing {

inline constexpr const char* kTwoStepWorkflow =
    R"({"sdlcId":"sdlc-1","steps":[{"id":"plan","name":"Plan","required":true},)"
    R"({"id":"build","name":"Build","required":true,"dependsOn":["plan"]}]})";

struct PackageFiles {
  bool WorkerProfile = true;
  std::string SDLC = kTwoStepWorkflow;
};

// The zip of a task package for dispatch d-1 of t-1/w-1, attempt 1, whose manifest names the
// package "pkg-1".
inline std::string BuildTaskPackage(const std::string& path, const PackageFiles& files = {}) {
  base::json::Value manifest = {{"schemaVersion", "quorVantel.taskPackage.v1"},
                                {"packageId", "pkg-1"},
                                {"tenantId", "t-1"},
                                {"workitemId", "w-1"},
                                {"dispatchId", "d-1"},
                                {"attempt", 1}};
  std::vector<base::archive::WriteEntry> entries;
  auto file = [&](std::string name, std::string data) {
    entries.push_back(
        base::archive::WriteEntry{.Name = std::move(name), .Mode = 0644, .Data = std::move(data)});
  };
  file("manifest.json", manifest.dump());
  file("workitem.md", "# Task\nBuild the thing.\n");
  if (files.WorkerProfile) file("worker-profile.md", "\n# Worker\nYou build things.\n\n");
  if (!files.SDLC.empty()) file("sdlc.json", files.SDLC);
  if (auto st = base::fs::MakeDirs(base::fs::Dir(path)); !st) return st.error().Message();
  if (auto st = base::archive::WriteZip(path, entries); !st) return st.error().Message();
  auto data = base::fs::ReadFile(path);
  return data ? *data : "";
}

inline std::vector<record::events::RuntimeEvent> LedgerEvents(const task::capsule::Layout& layout) {
  auto rebuilt = record::ledger::Rebuild(layout.StateDir);
  if (!rebuilt) return {};
  return rebuilt->Events;
}

inline std::vector<std::string> LedgerTypes(const task::capsule::Layout& layout) {
  std::vector<std::string> out;
  for (const auto& e : LedgerEvents(layout)) out.push_back(e.Type);
  return out;
}

inline base::json::Value PayloadOf(const record::events::RuntimeEvent& e) {
  auto v = base::json::Parse(e.Payload.Text);
  return v ? *v : base::json::Value();
}

// The payloads of every event of that type, in ledger order.
inline std::vector<base::json::Value> PayloadsOf(const task::capsule::Layout& layout,
                                                 std::string_view type) {
  std::vector<base::json::Value> out;
  for (const auto& e : LedgerEvents(layout)) {
    if (e.Type == type) out.push_back(PayloadOf(e));
  }
  return out;
}

// The regular files below root that hold `needle`, leaving out those named in `skip`; `checked`
// counts the files read.
inline std::vector<std::string> FilesHolding(const std::string& root, const std::string& needle,
                                             const std::vector<std::string>& skip, int& checked) {
  std::vector<std::string> found;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    auto entries = base::fs::ReadDir(dir);
    if (!entries) {
      found.push_back(dir + " (unreadable)");
      return;
    }
    for (const auto& entry : *entries) {
      const std::string path = base::fs::Join(dir, entry.Name);
      if (entry.Type == base::fs::FileType::kDir) {
        walk(path);
        continue;
      }
      if (entry.Type != base::fs::FileType::kRegular) continue;
      if (std::find(skip.begin(), skip.end(), entry.Name) != skip.end()) continue;
      auto data = base::fs::ReadFile(path);
      if (!data || data->find(needle) != std::string::npos) found.push_back(path);
      ++checked;
    }
  };
  walk(root);
  return found;
}

inline std::string SnapshotState(const task::capsule::Layout& layout) {
  auto rebuilt = record::ledger::Rebuild(layout.StateDir);
  return rebuilt ? rebuilt->Snapshot.RunState : "<unreadable>";
}

}  // namespace qv::workflow::engine::testing
