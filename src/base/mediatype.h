// Media types by file-name extension.
//
// The process table holds a built-in set of common types, overlaid by the host's own database
// ("/etc/mime.types"), which is read once, on first use. Uploads and manifests label files with
// it; a file whose extension nobody knows is "application/octet-stream".
//
// Thread-safety: the process table is built once and then only read, so every function here may
// be called from any thread. A Table object is not synchronised: build it, then share it
// read-only.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qv::base::mediatype {

inline constexpr std::string_view kOctetStream = "application/octet-stream";
// Where the host keeps its extension table.
inline constexpr std::string_view kHostTablePath = "/etc/mime.types";

// A table from extension (leading dot included: ".json") to media type.
class Table {
 public:
  // The built-in common types.
  static Table Builtin();

  // Adds the entries of a text in mime.types form: one media type per line followed by its
  // extensions (without dots), separated by white space; "#" starts a comment. An entry replaces
  // an earlier one for the same extension. Malformed lines are skipped.
  void AddMimeTypes(std::string_view text);
  void Add(std::string ext, std::string type);

  // The type of ext, looked up as given and then in lower case; "" when unknown or ext is empty.
  std::string Lookup(std::string_view ext) const;

 private:
  std::map<std::string, std::string, std::less<>> by_ext_;
};

// The process table: Builtin() overlaid by kHostTablePath when that file can be read.
const Table& ProcessTable();

// The process table's type for ext (".json"); "" when unknown.
std::string TypeByExtension(std::string_view ext);

// The media type of a file by the extension of its name (the end of the last path element from
// its last "."); kOctetStream when there is no extension or the table does not know it.
std::string TypeOfFile(std::string_view name);

}  // namespace qv::base::mediatype
