/*
 * Maps file-name extensions to media types through an ordered map keyed by the dotted extension.
 * The process table takes the built-in list first and the host's file second, so the host's
 * entries win. TypeOfFile extracts the extension from a name, looks it up there and falls back to
 * the generic type.
 */
#include "base/mediatype.h"

#include <utility>

#include "base/fs.h"
#include "base/text.h"

namespace qv::base::mediatype {
namespace {

// Types common in an agent's output. The host's table, read over these, may refine them.
constexpr std::pair<std::string_view, std::string_view> kBuiltin[] = {
    {".avif", "image/avif"},       {".bz2", "application/x-bzip2"},
    {".css", "text/css"},          {".csv", "text/csv"},
    {".diff", "text/x-diff"},      {".gif", "image/gif"},
    {".gz", "application/gzip"},   {".htm", "text/html"},
    {".html", "text/html"},        {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},        {".js", "text/javascript"},
    {".json", "application/json"}, {".log", "text/plain"},
    {".md", "text/markdown"},      {".mjs", "text/javascript"},
    {".patch", "text/x-diff"},     {".pdf", "application/pdf"},
    {".png", "image/png"},         {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"}, {".toml", "application/toml"},
    {".txt", "text/plain"},        {".wasm", "application/wasm"},
    {".webp", "image/webp"},       {".xml", "text/xml"},
    {".yaml", "application/yaml"}, {".yml", "application/yaml"},
    {".zip", "application/zip"},
};

}  // namespace

Table Table::Builtin() {
  Table t;
  for (const auto& [ext, type] : kBuiltin) t.Add(std::string(ext), std::string(type));
  return t;
}

void Table::Add(std::string ext, std::string type) { by_ext_[std::move(ext)] = std::move(type); }

void Table::AddMimeTypes(std::string_view text) {
  for (const std::string& line : text::Split(text, "\n")) {
    std::vector<std::string> fields = text::Fields(line);
    // A type without extensions is a single field and adds nothing.
    if (fields.size() < 2 || fields[0].starts_with('#')) continue;
    // A type needs its slash; anything else is not a line of this format.
    if (fields[0].find('/') == std::string::npos) continue;
    // For "text/x-a foo bar # baz" this adds .foo and .bar, then stops at the mark. The dot is put
    // in front because lookups include it.
    for (size_t i = 1; i < fields.size(); ++i) {
      if (fields[i].starts_with('#')) break;
      Add("." + fields[i], fields[0]);
    }
  }
}

std::string Table::Lookup(std::string_view ext) const {
  if (ext.empty()) return "";
  if (auto it = by_ext_.find(ext); it != by_ext_.end()) return it->second;
  // The exact spelling is tried first so that a key with capitals, such as .Z, can be found; .PNG
  // misses there and then matches .png.
  if (auto it = by_ext_.find(text::ToLower(ext)); it != by_ext_.end()) return it->second;
  return "";
}

const Table& ProcessTable() {
  // A function-local static is initialised once even when threads race to the first call. Later
  // changes to the host's file go unseen until the process restarts.
  static const Table kTable = [] {
    Table t = Table::Builtin();
    // A host without the file keeps the built-in set; that is not worth a failure.
    if (auto host = fs::ReadFile(kHostTablePath, uint64_t{16} << 20)) t.AddMimeTypes(*host);
    return t;
  }();
  return kTable;
}

std::string TypeByExtension(std::string_view ext) { return ProcessTable().Lookup(ext); }

std::string TypeOfFile(std::string_view name) {
  std::string type = TypeByExtension(fs::Ext(name));
  return type.empty() ? std::string(kOctetStream) : type;
}

}  // namespace qv::base::mediatype
