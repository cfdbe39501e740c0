#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/hash.h"
#include "base/mediatype.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "task/capsule/nofollow_file.h"
#include "record/observability/files.h"
#include "record/observability/summary.h"

namespace qv::record::observability {

namespace fs = base::fs;

namespace {

// Checks UTF-8 validity and the absence of zero bytes over a stream of chunks: a sequence cut by
// a chunk boundary is carried into the next chunk.
class PreviewCheck {
 public:
  void Update(std::string_view chunk) {
    if (!ok_) return;
    if (chunk.find('\0') != std::string_view::npos) {
      ok_ = false;
      return;
    }
    std::string data = carry_;
    data.append(chunk);
    // Hold back a trailing sequence that may continue in the next chunk.
    size_t cut = data.size();
    for (size_t back = 1; back <= 3 && back <= data.size(); ++back) {
      auto b = static_cast<unsigned char>(data[data.size() - back]);
      if ((b & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
      size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
      if (need > back) cut = data.size() - back;
      break;
    }
    carry_ = data.substr(cut);
    if (!base::text::ValidUTF8(std::string_view(data).substr(0, cut))) ok_ = false;
  }
  bool Finish() { return ok_ && carry_.empty(); }

 private:
  bool ok_ = true;
  std::string carry_;
};

// One directory level of the walk: the directory (relative to the root) and its entries left.
struct Level {
  std::string Rel;
  std::vector<fs::DirEntry> Entries;
  size_t Next = 0;
};

Result<std::vector<fs::DirEntry>> SortedEntries(const std::string& dir) {
  QV_ASSIGN_OR_RETURN(auto entries, fs::ReadDir(dir));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.Name < b.Name; });
  return entries;
}

// Copies one file into the content store and describes it.
Result<ContextFile> SnapshotFile(const std::string& root, const std::string& rel,
                                 const std::string& files_dir, const std::string& role) {
  QV_ASSIGN_OR_RETURN(task::capsule::NoFollowFile in, task::capsule::OpenFileNoFollow(root, rel));
  base::hash::Sha256 sha;
  PreviewCheck preview;
  int64_t size = 0;
  // Copy to a temporary name while hashing; the name of the copy is known only at the end.
  std::string tmp_name;
  {
    std::string tmpl = fs::Join(files_dir, ".incoming-XXXXXX");
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return Fail(fs::MakePathError("create", tmpl, errno));
    ::close(fd);
    tmp_name = tmpl;
  }
  base::ScopeGuard remover([path = tmp_name] {
    if (!path.empty()) ::unlink(path.c_str());
  });
  Status st = internal::WriteStreamed(tmp_name, [&](const auto& sink) -> Status {
    std::string buf(size_t{1} << 16, '\0');
    for (;;) {
      QV_ASSIGN_OR_RETURN(size_t n, in.Read(buf.data(), buf.size()));
      if (n == 0) return Ok();
      std::string_view chunk(buf.data(), n);
      sha.Update(chunk);
      preview.Update(chunk);
      size += static_cast<int64_t>(n);
      QV_RETURN_IF_ERROR(sink(chunk));
    }
  });
  QV_RETURN_IF_ERROR(st);
  ContextFile f;
  f.Role = role;
  f.Name = rel;
  f.SizeBytes = size;
  f.SHA256 = sha.HexDigest();
  f.ContentRef = "context/files/" + f.SHA256;
  f.Previewable = preview.Finish();
  std::string name = fs::Base(rel);
  auto dot = name.rfind('.');
  std::string type = dot == std::string::npos
                         ? ""
                         : base::mediatype::TypeByExtension(base::text::ToLower(name.substr(dot)));
  f.MediaType = type.empty() ? "application/octet-stream" : type;
  std::string target = fs::Join(files_dir, f.SHA256);
  // An existing copy holds the same content (it is named by it) and stays as it is.
  if (!fs::Exists(target)) {
    if (::rename(tmp_name.c_str(), target.c_str()) != 0) {
      return Fail(fs::MakePathError("rename", target, errno));
    }
    remover.Dismiss();
  }
  return f;
}

Status SnapshotRoot(const std::string& root, const ContextRoot& spec, const std::string& files_dir,
                    std::vector<ContextFile>& out) {
  auto excluded = [&](const std::string& rel) {
    return std::find(spec.Excluded.begin(), spec.Excluded.end(), rel) != spec.Excluded.end();
  };
  QV_ASSIGN_OR_RETURN(auto top, SortedEntries(root));
  std::vector<Level> stack;
  stack.push_back(Level{"", std::move(top), 0});
  while (!stack.empty()) {
    Level& level = stack.back();
    if (level.Next >= level.Entries.size()) {
      stack.pop_back();
      continue;
    }
    const fs::DirEntry entry = level.Entries[level.Next++];
    std::string rel = level.Rel.empty() ? entry.Name : level.Rel + "/" + entry.Name;
    if (entry.Type == fs::FileType::kDir) {
      QV_ASSIGN_OR_RETURN(auto entries, SortedEntries(fs::Join(root, rel)));
      stack.push_back(Level{rel, std::move(entries), 0});
      continue;
    }
    // Links are not followed; FIFOs, sockets and devices could block the delivery.
    if (entry.Type != fs::FileType::kRegular || excluded(rel)) continue;
    QV_ASSIGN_OR_RETURN(ContextFile f, SnapshotFile(root, rel, files_dir, spec.Role));
    out.push_back(std::move(f));
  }
  return Ok();
}

}  // namespace

Result<std::vector<ContextFile>> SnapshotContext(const std::string& output_dir,
                                                 const std::vector<ContextRoot>& roots) {
  std::vector<ContextFile> out;
  std::string files_dir = fs::Join(output_dir, "context", "files");
  for (const auto& spec : roots) {
    if (spec.Path.empty()) continue;
    auto abs = fs::Abs(spec.Path);
    if (!abs) return Fail(abs.error().Wrap(fmt::format("resolve context root {}", spec.Path)));
    auto info = fs::Stat(*abs);
    if (!info) {
      if (fs::IsNotExist(info.error())) continue;
      return Fail(info.error().Wrap(fmt::format("stat context root {}", *abs)));
    }
    if (!info->IsDir()) continue;
    Status st = fs::MakeDirs(files_dir, fs::kDirMode);
    if (st) st = SnapshotRoot(*abs, spec, files_dir, out);
    if (!st) return Fail(st.error().Wrap(fmt::format("snapshot context root {}", *abs)));
  }
  return out;
}

std::vector<ContextRoot> DispatchContextRoots(const task::capsule::Layout& layout) {
  return {
      ContextRoot{"CONTEXT", layout.ContextDir, {}},
      ContextRoot{"HARNESS", layout.BootstrapDir, {"runtime-contract.md", "mcp.json"}},
      ContextRoot{"ATTACHMENT", layout.ArtifactsInputDir, {}},
  };
}

}  // namespace qv::record::observability
