/*
 * Copies the plugins that a capabilities document lists for one provider out of the package, into
 * the bootstrap directory and optionally the provider's native plugin root. The document is
 * decoded in two passes: first for its schema version alone, so that an older format can leave
 * early, then in full. Each plugin must then match the provider, have native support and exist as
 * a directory before its tree is copied. The bootstrap copy comes first, and the first failure
 * ends the whole load.
 */
#include "task/plugins/loader.h"

#include "base/fs.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "task/packagecontract/capabilities.h"
#include "base/fs_within.h"

namespace qv::task::plugins {

namespace {

namespace fs = qv::base::fs;
namespace json = qv::base::json;
using base::text::EqualFold;

// Decodes only the version, so that the format is known before ParseCapabilities runs.
struct SchemaOnly {
  std::string SchemaVersion;
};

// The pointer is unnamed and never read; its type alone selects this overload.
constexpr auto FieldsOf(const SchemaOnly*) {
  return json::Fields{json::Member{"schemaVersion", &SchemaOnly::SchemaVersion}};
}

// Copies the tree `src_rel` of the package into `dst_rel` below `dst_root`, the source directory
// itself first, then its entries in lexical order. Every entry that is not a directory is copied
// as a regular file (a symbolic link is followed, but only within the package).
Status CopyTreeWithin(std::string_view pkg, const std::string& src_rel, std::string_view dst_root,
                      const std::string& dst_rel) {
  // Making the directory before reading the entries carries empty directories over and gives each
  // file an existing parent.
  QV_RETURN_IF_ERROR(base::fs::MakeDirsWithin(dst_root, dst_rel));
  QV_ASSIGN_OR_RETURN(auto entries, fs::ReadDir(fs::Join({pkg, src_rel})));
  for (const fs::DirEntry& e : entries) {
    const std::string src = src_rel + "/" + e.Name;
    const std::string dst = dst_rel + "/" + e.Name;
    if (e.Type == fs::FileType::kDir) {
      QV_RETURN_IF_ERROR(CopyTreeWithin(pkg, src, dst_root, dst));
      continue;
    }
    QV_ASSIGN_OR_RETURN(std::string data, base::fs::ReadFileWithin(pkg, src));
    // Truncating lets a repeated load overwrite the files of an earlier one.
    QV_RETURN_IF_ERROR(
        base::fs::WriteFileWithin(dst_root, dst, data, base::fs::WriteMode::kTruncate));
  }
  return Ok();
}

// An empty provider list matches nothing, so an optional plugin without providers is skipped and a
// required one fails the load.
bool ListsProvider(const packagecontract::PluginCapability& p, std::string_view provider) {
  for (const std::string& candidate : p.Providers) {
    if (EqualFold(candidate, provider)) return true;
  }
  return false;
}

}  // namespace

constexpr json::Fields kLoadedPluginFields{
    json::Member{"name", &LoadedPlugin::Name},
    json::Member{"sourcePath", &LoadedPlugin::SourcePath},
    json::Member{"targetPath", &LoadedPlugin::TargetPath},
    json::Member{"nativeTargetPath", &LoadedPlugin::NativeTargetPath, json::kOmitEmpty},
    json::Member{"provider", &LoadedPlugin::Provider},
};

json::OrderedValue EncodeLoadedPlugin(const LoadedPlugin& p) {
  return kLoadedPluginFields.ToOrdered(p);
}

bool SupportsNativePlugins(std::string_view provider) {
  return EqualFold(provider, "claude") || EqualFold(provider, "codebuddy") ||
         EqualFold(provider, "zelto");
}

Result<std::vector<LoadedPlugin>> Load(std::string_view package_dir, std::string_view bootstrap_dir,
                                       std::string_view native_plugin_root,
                                       std::string_view provider, std::string_view skills_json) {
  // This comes before the directory check, so a caller without capabilities may pass empty
  // directories; a document in the older format still needs them.
  if (skills_json.empty()) return std::vector<LoadedPlugin>{};
  if (package_dir.empty() || bootstrap_dir.empty()) {
    return Fail(Error::New("package and bootstrap dirs are required"));
  }
  auto parsed = json::ParseStrict(skills_json);
  if (!parsed) return Fail(parsed.error().Wrap("decode capabilities"));
  auto schema = json::FromValue<SchemaOnly>(*parsed);
  if (!schema) return Fail(schema.error().Wrap("decode capabilities"));
  // The older skills format carries no plugins.
  if (schema->SchemaVersion.empty()) return std::vector<LoadedPlugin>{};

  QV_ASSIGN_OR_RETURN(auto doc, packagecontract::ParseCapabilities(skills_json));

  // The attempt's directory, which holds the bootstrap directory and the workspace, is the
  // daemon's own; below it a package or an agent could have planted links (a ".claude" link in
  // the workspace to the user's own), so nothing there is followed.
  const std::string attempt_dir = fs::Dir(fs::Clean(bootstrap_dir));
  const base::fs::Target bootstrap = base::fs::SplitAt(attempt_dir, bootstrap_dir);
  // With an empty native_plugin_root this value goes unused, because the second copy is skipped.
  const base::fs::Target native = base::fs::SplitAt(attempt_dir, native_plugin_root);
  std::vector<LoadedPlugin> loaded;
  for (const auto& plugin : doc.Plugins) {
    // Listing is tested before native support, so codex merely skips an optional plugin that names
    // only claude, but fails on one that names codex, optional or not.
    if (!ListsProvider(plugin, provider)) {
      if (plugin.Required) {
        return Fail(
            Errorf("required plugin {} does not support provider {}", plugin.Name, provider));
      }
      continue;
    }
    if (!SupportsNativePlugins(provider)) {
      return Fail(Errorf(
          "required plugin {} cannot be activated by provider {}; use a skill/MCP capability or a "
          "provider with --plugin-dir support",
          plugin.Name, provider));
    }
    const std::string source = fs::Join({package_dir, plugin.Path});
    auto info = fs::Stat(source);
    if (!info || !info->IsDir()) return Fail(Errorf("plugin {} package is missing", plugin.Name));

    // CopyTreeWithin appends "/" and the entry name, so a path such as "plugins/fmt/" is cleaned
    // first to avoid a double slash.
    const std::string src_rel = fs::Clean(plugin.Path);
    if (auto st = CopyTreeWithin(package_dir, src_rel, bootstrap.Root,
                                 fs::Join({bootstrap.Rel, "plugins", plugin.Name}));
        !st) {
      return Fail(Wrapf(st.error(), "copy plugin {}: {}", plugin.Name, st.error()));
    }
    LoadedPlugin lp;
    lp.Name = plugin.Name;
    lp.SourcePath = source;
    // Reported below bootstrap_dir as the caller spelled it, not in the split form used for
    // copying.
    lp.TargetPath = fs::Join({bootstrap_dir, "plugins", plugin.Name});
    lp.Provider = std::string(provider);
    // By now the bootstrap copy is complete, so a failed activation leaves that copy behind.
    if (!native_plugin_root.empty()) {
      if (auto st = CopyTreeWithin(package_dir, src_rel, native.Root,
                                   fs::Join({native.Rel, plugin.Name}));
          !st) {
        return Fail(Wrapf(st.error(), "activate plugin {}: {}", plugin.Name, st.error()));
      }
      lp.NativeTargetPath = fs::Join({native_plugin_root, plugin.Name});
    }
    loaded.push_back(std::move(lp));
  }
  return loaded;
}

}  // namespace qv::task::plugins
