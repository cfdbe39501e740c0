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
struct SkillSpec {
  std::string ID;
  std::string Name;
  std::string Path;
  std::string Version;
  std::string SHA256;
};

constexpr auto FieldsOf(const SkillSpec*) {
  return json::Fields{
      json::Member{"id", &SkillSpec::ID},         json::Member{"name", &SkillSpec::Name},
      json::Member{"path", &SkillSpec::Path},     json::Member{"version", &SkillSpec::Version},
      json::Member{"sha256", &SkillSpec::SHA256},
  };
}

// The plain form of the document.
struct Document {
  std::vector<SkillSpec> Skills;
  std::vector<std::string> RequiredSkills;
};

constexpr auto FieldsOf(const Document*) {
  return json::Fields{
      json::Member{"skills", &Document::Skills},
      json::Member{"requiredSkills", &Document::RequiredSkills},
  };
}

struct SchemaProbe {
  std::string SchemaVersion;
};

constexpr auto FieldsOf(const SchemaProbe*) {
  return json::Fields{
      json::Member{"schemaVersion", &SchemaProbe::SchemaVersion},
  };
}

// The whole document as one JSON value decoded leniently into T.
template <class T>
Result<T> ParseAs(std::string_view doc) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(doc));
  return json::FromValue<T>(v);
}

struct Declarations {
  std::vector<SkillSpec> Skills;
  std::vector<std::string> Required;
};

Result<Declarations> ReadDeclarations(std::string_view doc) {
  auto probe = ParseAs<SchemaProbe>(doc);
  if (!probe) return Fail(probe.error().Wrap("decode skills.json"));
  Declarations out;
  if (!probe->SchemaVersion.empty()) {
    QV_ASSIGN_OR_RETURN(auto caps, packagecontract::ParseCapabilities(doc));
    for (const auto& c : caps.Skills) {
      out.Skills.push_back(SkillSpec{c.ID, c.Name, c.Path, c.Version, c.SHA256});
      if (c.Required) out.Required.push_back(c.Name);
    }
    return out;
  }
  auto plain = ParseAs<Document>(doc);
  if (!plain) return Fail(plain.error().Wrap("decode skills.json"));
  out.Skills = std::move(plain->Skills);
  out.Required = std::move(plain->RequiredSkills);
  return out;
}

}  // namespace

constexpr json::Fields kLoadedSkillFields{
    json::Member{"id", &LoadedSkill::ID, json::kOmitEmpty},
    json::Member{"name", &LoadedSkill::Name},
    json::Member{"version", &LoadedSkill::Version, json::kOmitEmpty},
    json::Member{"sha256", &LoadedSkill::SHA256, json::kOmitEmpty},
    json::Member{"sourcePath", &LoadedSkill::SourcePath},
    json::Member{"targetPath", &LoadedSkill::TargetPath},
    json::Member{"nativeTargetPath", &LoadedSkill::NativeTargetPath, json::kOmitEmpty},
    json::Member{"provider", &LoadedSkill::Provider, json::kOmitEmpty},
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

  QV_ASSIGN_OR_RETURN(Declarations decl, ReadDeclarations(skills_document));
  for (const std::string& name : decl.Required) {
    bool declared = false;
    for (const SkillSpec& s : decl.Skills) declared = declared || s.Name == name;
    if (!declared)
      return Fail(Errorf("required skill {} is missing from skills declaration", name));
  }

  // The attempt's directory, which holds the bootstrap directory and the workspace, is the
  // daemon's own; below it a package or an agent could have planted links (a ".claude" link in
  // the workspace to the user's own), so nothing there is followed.
  const std::string attempt_dir = fs::Dir(fs::Clean(bootstrap_dir));
  const base::fs::Target bootstrap = base::fs::SplitAt(attempt_dir, bootstrap_dir);
  const base::fs::Target native = base::fs::SplitAt(attempt_dir, native_skill_root);
  for (const SkillSpec& s : decl.Skills) {
    if (s.Name.empty()) return Fail(Error::New("skill name is required"));
    QV_RETURN_IF_ERROR(ValidateSkillName(s.Name), fmt::format("skill {}", s.Name));
    QV_RETURN_IF_ERROR(ValidateRelativePath(s.Path), fmt::format("skill {} path", s.Name));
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
        CopyDir(out.SourcePath, bootstrap.Root, fs::Join(bootstrap.Rel, "skills", s.Name)),
        fmt::format("copy skill {}", s.Name));
    if (!native_skill_root.empty()) {
      out.NativeTargetPath = fs::Join(native_skill_root, s.Name);
      QV_RETURN_IF_ERROR(CopyDir(out.SourcePath, native.Root, fs::Join(native.Rel, s.Name)),
                         fmt::format("copy skill {} to native root", s.Name));
    }
    loaded.push_back(std::move(out));
  }
  return loaded;
}

}  // namespace qv::task::skills
