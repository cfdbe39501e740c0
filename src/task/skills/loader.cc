#include "task/skills/loader.h"

#include "base/fs.h"
#include "task/skills/skill_install.h"
#include "base/fs_within.h"
#include "base/json_fields.h"
#include "task/packagecontract/capabilities.h"

namespace qv::task::skills {

namespace fs = base::fs;
namespace json = base::json;

namespace {

// One declared skill of either document form.
struct skillSpec {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Version;
  std::string SHA256;
};

constexpr auto FieldsOf(const skillSpec*) {
  return json::Fields{
      json::Member{"id", &skillSpec::ID},         json::Member{"name", &skillSpec::Name},
      json::Member{"path", &skillSpec::Path},     json::Member{"version", &skillSpec::Version},
      json::Member{"sha256", &skillSpec::SHA256},
  };
}

// The plain form of the document.
struct document {
  std::vector<skillSpec> Skills;
  std::vector<std::string> RequiredSkills;
};

constexpr auto FieldsOf(const document*) {
  return json::Fields{
      json::Member{"skills", &document::Skills},
      json::Member{"requiredSkills", &document::RequiredSkills},
  };
}

struct schemaProbe {
  std::string SchemaVersion;
};

constexpr auto FieldsOf(const schemaProbe*) {
  return json::Fields{
      json::Member{"schemaVersion", &schemaProbe::SchemaVersion},
  };
}

// The whole document as one JSON value decoded leniently into T.
template <class T>
Result<T> parseAs(std::string_view doc) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(doc));
  return json::FromValue<T>(v);
}

struct declarations {
  std::vector<skillSpec> skills;
  std::vector<std::string> required;
};

Result<declarations> readDeclarations(std::string_view doc) {
  auto probe = parseAs<schemaProbe>(doc);
  if (!probe) return Fail(probe.error().Wrap("decode skills.json"));
  declarations out;
  if (!probe->SchemaVersion.empty()) {
    QV_ASSIGN_OR_RETURN(auto caps, packagecontract::ParseCapabilities(doc));
    for (const auto& c : caps.Skills) {
      out.skills.push_back(skillSpec{c.ID, c.Name, c.Path, c.Version, c.SHA256});
      if (c.Required) out.required.push_back(c.Name);
    }
    return out;
  }
  auto plain = parseAs<document>(doc);
  if (!plain) return Fail(plain.error().Wrap("decode skills.json"));
  out.skills = std::move(plain->Skills);
  out.required = std::move(plain->RequiredSkills);
  return out;
}

}  // namespace

constexpr json::Fields kLoadedSkillFields{
    json::Member{"id", &LoadedSkill::ID, json::OmitEmpty},
    json::Member{"name", &LoadedSkill::Name},
    json::Member{"version", &LoadedSkill::Version, json::OmitEmpty},
    json::Member{"sha256", &LoadedSkill::SHA256, json::OmitEmpty},
    json::Member{"sourcePath", &LoadedSkill::SourcePath},
    json::Member{"targetPath", &LoadedSkill::TargetPath},
    json::Member{"nativeTargetPath", &LoadedSkill::NativeTargetPath, json::OmitEmpty},
    json::Member{"provider", &LoadedSkill::Provider, json::OmitEmpty},
};

json::OrderedValue EncodeLoadedSkill(const LoadedSkill& s) {
  return kLoadedSkillFields.ToOrdered(s);
}

Result<std::vector<LoadedSkill>> Load(std::string_view package_dir, std::string_view bootstrap_dir,
                                      std::string_view skills_document, std::string_view provider,
                                      std::string_view native_skill_root) {
  if (package_dir.empty()) return Fail(Error::New("package dir is required"));
  if (bootstrap_dir.empty()) return Fail(Error::New("bootstrap dir is required"));
  std::vector<LoadedSkill> loaded;
  if (skills_document.empty()) return loaded;

  QV_ASSIGN_OR_RETURN(declarations decl, readDeclarations(skills_document));
  for (const std::string& name : decl.required) {
    bool declared = false;
    for (const skillSpec& s : decl.skills) declared = declared || s.Name == name;
    if (!declared)
      return Fail(Errorf("required skill {} is missing from skills declaration", name));
  }

  // The attempt's directory, which holds the bootstrap directory and the workspace, is the
  // daemon's own; below it a package or an agent could have planted links (a ".claude" link in
  // the workspace to the user's own), so nothing there is followed.
  const std::string attempt_dir = fs::Dir(fs::Clean(bootstrap_dir));
  const base::fs::Target bootstrap = base::fs::SplitAt(attempt_dir, bootstrap_dir);
  const base::fs::Target native = base::fs::SplitAt(attempt_dir, native_skill_root);
  for (const skillSpec& s : decl.skills) {
    if (s.Name.empty()) return Fail(Error::New("skill name is required"));
    QV_RETURN_IF_ERROR(validateSkillName(s.Name), fmt::format("skill {}", s.Name));
    QV_RETURN_IF_ERROR(validateRelativePath(s.Path), fmt::format("skill {} path", s.Name));
    LoadedSkill out{.ID = s.ID,
                    .Name = s.Name,
                    .Version = s.Version,
                    .SHA256 = s.SHA256,
                    .SourcePath = fs::Join(package_dir, s.Path),
                    .TargetPath = fs::Join(bootstrap_dir, "skills", s.Name),
                    .Provider = std::string(provider)};
    auto marker = fs::Stat(fs::Join(out.SourcePath, "SKILL.md"));
    if (!marker || marker->IsDir()) return Fail(Errorf("skill {} must contain SKILL.md", s.Name));
    QV_RETURN_IF_ERROR(
        copyDir(out.SourcePath, bootstrap.root, fs::Join(bootstrap.rel, "skills", s.Name)),
        fmt::format("copy skill {}", s.Name));
    if (!native_skill_root.empty()) {
      out.NativeTargetPath = fs::Join(native_skill_root, s.Name);
      QV_RETURN_IF_ERROR(copyDir(out.SourcePath, native.root, fs::Join(native.rel, s.Name)),
                         fmt::format("copy skill {} to native root", s.Name));
    }
    loaded.push_back(std::move(out));
  }
  return loaded;
}

}  // namespace qv::task::skills
