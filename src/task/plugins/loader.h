// Installs the plugins of a task package for the provider that runs the dispatch.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace qv::task::plugins {

// One installed plugin.
struct LoadedPlugin {
  std::string Name;
  // The plugin directory inside the package.
  std::string SourcePath;
  // Its record copy: <bootstrap>/plugins/<name>.
  std::string TargetPath;
  // Its copy in the provider's native plugin root; empty when no root was given.
  std::string NativeTargetPath;
  // The provider id exactly as the caller passed it.
  std::string Provider;

  bool operator==(const LoadedPlugin&) const = default;
};

// The plugin as a JSON object ("nativeTargetPath" only when set).
base::json::OrderedValue EncodeLoadedPlugin(const LoadedPlugin& p);

// True for the providers whose tools load plugin directories: claude, codebuddy and zelto,
// ignoring case.
bool SupportsNativePlugins(std::string_view provider);

// Load installs every plugin of the capabilities document `skills_json` that lists `provider`
// (ignoring case): the package directory joined with its path is copied to
// <bootstrap_dir>/plugins/<name> and, when `native_plugin_root` is not empty, to
// <native_plugin_root>/<name>. Files arrive with mode 0644, directories 0755; nothing is removed
// first. Returns the installed plugins in document order; empty when `skills_json` is empty or in
// the older skills format (no "schemaVersion").
//
// Fails, returning no list (plugins copied before the failure stay on disk), with:
//   "package and bootstrap dirs are required"; "decode capabilities: <cause>"; the error of
//   ParseCapabilities unchanged; "required plugin <n> cannot be activated by provider <p>; use a
//   skill/MCP capability or a provider with --plugin-dir support" when a provider without native
//   plugin support is listed; "required plugin <n> does not support provider <p>" when a required
//   plugin does not list the provider; "plugin <n> package is missing"; "copy plugin <n>: <cause>"
//   and "activate plugin <n>: <cause>". A file that leads by a symbolic link out of the package is
//   refused, and nothing is written through a symbolic link: below the directory holding the
//   bootstrap directory (the attempt's own, trusted) no link is followed on the way to a copy, so
//   a link planted in the workspace fails the copy. A native root outside that directory is
//   trusted itself.
Result<std::vector<LoadedPlugin>> Load(std::string_view package_dir, std::string_view bootstrap_dir,
                                       std::string_view native_plugin_root,
                                       std::string_view provider, std::string_view skills_json);

}  // namespace qv::task::plugins
