/*
 * Checks the provider to directory mapping, including mixed case and the default shared by unknown
 * and empty ids.
 */
#include "task/providerenv/native_plugin_root.h"

#include <gtest/gtest.h>

namespace qv::task::providerenv {
namespace {

TEST(NativePluginRootTest, ByProvider) {
  struct Case {
    const char* Provider;
    const char* Want;
  };
  const Case cases[] = {
      {"claude", "/w/.claude/plugins"},        {"CodeBuddy", "/w/.claude/plugins"},
      {"codex", "/w/.codex/plugins"},          {"ZELTO", "/w/.zelto/plugins"},
      {"cursor", "/w/.agent_context/plugins"}, {"", "/w/.agent_context/plugins"},
  };
  for (const Case& c : cases) {
    // The trailing slash in "/w/" must not produce a double slash.
    EXPECT_EQ(NativePluginRoot(c.Provider, "/w/"), c.Want) << c.Provider;
  }
}

}  // namespace
}  // namespace qv::task::providerenv
