// Installation of the skills a task package declares in its "skills.json".
//
// Each declared skill is a directory of the extracted package holding "SKILL.md". Load copies it
// into the attempt's bootstrap directory ("skills/<name>") and, when the agent tool has a skill
// directory of its own for this run, there as well ("<native root>/<name>"). Copies are plain
// writable files (0644 in 0755 directories), also when the package was extracted read-only.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::task::skills {

// One installed skill.
struct LoadedSkill {
  std::string ID;          // "id", left out when empty
  std::string Name;        // "name"
  std::string Version;     // "version", left out when empty
  std::string SHA256;      // "sha256", left out when empty; the declared digest, not checked here
  std::string SourcePath;  // "sourcePath": the skill's directory in the package
  std::string TargetPath;  // "targetPath": <bootstrap dir>/skills/<name>
  std::string NativeTargetPath;  // "nativeTargetPath", left out when empty: <native root>/<name>
  std::string Provider;          // "provider", left out when empty

  bool operator==(const LoadedSkill&) const = default;
};

// The JSON form, keys in the order above.
base::json::OrderedValue EncodeLoadedSkill(const LoadedSkill& s);

// Installs the skills declared by skills_document (the raw "skills.json"; empty when the package
// has none, which installs nothing) and returns them in declaration order.
//
// The document is either a capabilities document (non-empty "schemaVersion", checked in full by
// packagecontract::ParseCapabilities, whose errors come back unchanged; a skill marked
// "required" is a required name) or a plain one ({"skills":[{id,name,path,version,sha256}],
// "requiredSkills":[names]}, lenient). Errors, first that applies: "package dir is required",
// "bootstrap dir is required", "decode skills.json: ...", "required skill <n> is missing from
// skills declaration" (before anything is copied), then per skill "skill name is required",
// "skill <n>: unsafe skill name ...", "skill <n> path: ...", "skill <n> must contain SKILL.md",
// "copy skill <n>: ...", "copy skill <n> to native root: ...". Skills copied before a failure stay.
//
// The directory holding the bootstrap directory (the attempt's own) is trusted; below it no
// symbolic link is followed on the way to a copy or inside it, so a link planted in the
// workspace fails the copy instead of leading it elsewhere. A native root outside that directory
// is trusted itself.
//
// Runs on the caller's thread; concurrent calls need different bootstrap directories.
Result<std::vector<LoadedSkill>> Load(std::string_view package_dir, std::string_view bootstrap_dir,
                                      std::string_view skills_document, std::string_view provider,
                                      std::string_view native_skill_root);

}  // namespace qv::task::skills
