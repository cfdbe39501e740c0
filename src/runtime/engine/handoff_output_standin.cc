// STAND-IN: see handoff_output_standin.h.
#include "runtime/engine/handoff_output_standin.h"

#include <string>

#include "base/fs.h"
#include "base/json.h"
#include "base/text.h"
#include "base/unicode.h"

namespace qv::runtime::engine::handoff_standin {
namespace fs = base::fs;
namespace json = base::json;
namespace text = base::text;

namespace {

// The first paragraph of a file: its lines up to the first blank one, leading blank lines
// skipped. Empty when the file cannot be read.
std::string firstParagraph(const std::string& path) {
  auto data = fs::ReadFile(path);
  if (!data) return {};
  std::string out;
  for (const auto& line : text::Split(*data, "\n")) {
    // Trimming also removes a carriage return, so a line holding only "\r" counts as blank.
    std::string_view l = text::TrimUnicodeSpace(line);
    if (l.empty()) {
      // A blank line ends the paragraph only once there is text: "\n Fix login \nand
      // tests\n\nMore" gives "Fix login\nand tests".
      if (!out.empty()) break;
      continue;
    }
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

}  // namespace

Status ValidateHandoffOutput(std::string_view artifacts_output_dir) {
  const std::string dir = fs::Join(artifacts_output_dir, "handoff");
  json::Value meta = json::Value::object();
  auto raw = fs::ReadFile(fs::Join(dir, "metadata.json"));
  // Only a missing file is tolerated; meta then stays an empty object and the owner check below
  // reports it. Other read errors are returned as they are.
  if (!raw && !fs::IsNotExist(raw.error())) {
    return Fail(raw.error().Wrap("read handoff metadata"));
  }
  if (raw) {
    auto parsed = json::ParseStrict(*raw);
    if (!parsed) return Fail(parsed.error().Wrap("decode handoff metadata"));
    if (!parsed->is_object()) {
      return Fail(Error::New("decode handoff metadata: metadata is not a JSON object"));
    }
    meta = std::move(*parsed);
  }
  std::string owner;
  // A null owner counts as absent. The number 42 becomes "42", while -1, 4.5 and true are decode
  // errors.
  if (auto it = meta.find("nextOwner"); it != meta.end() && !it->is_null()) {
    if (it->is_string()) {
      owner = it->get<std::string>();
    } else if (it->is_number_unsigned()) {
      owner = std::to_string(it->get<uint64_t>());
    } else {
      return Fail(
          Error::New("decode handoff metadata nextOwner: not a string or unsigned integer"));
    }
  }
  std::string role;
  // A role of another type is not a decode error: it stays empty, as if the key were absent.
  if (auto it = meta.find("nextRole"); it != meta.end() && it->is_string()) {
    role = std::string(text::TrimUnicodeSpace(it->get<std::string>()));
  }
  // With only {"nextRole": " reviewer "}, both owner and role end up as "reviewer". With neither
  // key, the error names nextOwner, as it is checked first.
  if (text::TrimUnicodeSpace(owner).empty()) owner = role;
  if (text::TrimUnicodeSpace(owner).empty()) {
    return Fail(Error::New("handoff: nextOwner is required"));
  }
  // Reached with an empty role only when an owner was given by itself, as in {"nextOwner": 7}.
  if (role.empty()) return Fail(Error::New("handoff: nextRole is required"));
  std::string summary = firstParagraph(fs::Join(dir, "summary.md"));
  // The README is tried when the summary is missing, unreadable or blank, not just when it is
  // missing.
  if (summary.empty()) summary = firstParagraph(fs::Join(dir, "README.md"));
  if (summary.empty()) return Fail(Error::New("handoff: reason is required"));
  return Ok();
}

}  // namespace qv::runtime::engine::handoff_standin
