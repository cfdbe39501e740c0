// The factory: the one file that knows every backend.
#include <functional>
#include <utility>

#include "base/text.h"
#include "pkg/agent/cli/antigravity.h"
#include "pkg/agent/backend.h"
#include "pkg/agent/stream/claude.h"
#include "pkg/agent/codex/codex.h"
#include "pkg/agent/cli/copilot.h"
#include "pkg/agent/cli/cursor.h"
#include "pkg/agent/acpdrivers/hermes.h"
#include "pkg/agent/acpdrivers/kimi.h"
#include "pkg/agent/acpdrivers/kiro.h"
#include "pkg/agent/cli/opencode.h"
#include "pkg/agent/cli/pi.h"
#include "pkg/agent/acpdrivers/traecli.h"
#include "pkg/agent/cli/vuzodave.h"
#include "pkg/agent/acpdrivers/zelto.h"

namespace qv::pkg::agent {

namespace {

using Factory = std::function<std::shared_ptr<Backend>(Config)>;

template <class B>
std::pair<std::string_view, Factory> Entry(std::string_view id) {
  return {id, [](Config cfg) -> std::shared_ptr<Backend> {
            return std::make_shared<B>(std::move(cfg));
          }};
}

}  // namespace

base::Result<std::shared_ptr<Backend>> New(const std::string& agentType,
                                           const std::string& executablePath,
                                           std::map<std::string, std::string> env,
                                           base::log::Logger logger) {
  static const std::pair<std::string_view, Factory> kFactories[] = {
      Entry<claudeBackend>("claude"),
      Entry<codebuddyBackend>("codebuddy"),
      Entry<antigravityBackend>("antigravity"),
      Entry<cursorBackend>("cursor"),
      Entry<copilotBackend>("copilot"),
      Entry<piBackend>("pi"),
      Entry<vuzodaveBackend>("vuzodave"),
      Entry<opencodeBackend>("opencode"),
      Entry<codexBackend>("codex"),
      Entry<hermesBackend>("hermes"),
      Entry<kimiBackend>("kimi"),
      Entry<kiroBackend>("kiro"),
      Entry<traecliBackend>("traecli"),
      Entry<zeltoBackend>("zelto"),
  };
  for (const auto& [id, make] : kFactories) {
    if (id != agentType) continue;
    Config cfg;
    cfg.ExecutablePath = executablePath;
    cfg.Env = std::move(env);
    cfg.Logger = std::move(logger);
    return make(std::move(cfg));
  }
  return base::Fail(Errorf(
      "unknown agent type: {} (supported: claude, codebuddy, codex, copilot, opencode, vuzodave, "
      "hermes, pi, cursor, kimi, kiro, antigravity, zelto, traecli)",
      base::text::Quote(agentType)));
}

}  // namespace qv::pkg::agent
