// The factory: the one file that knows every backend.
#include <functional>
#include <utility>

#include "base/text.h"
#include "agent/cli/antigravity.h"
#include "agent/backend.h"
#include "agent/stream/claude.h"
#include "agent/codex/codex.h"
#include "agent/cli/copilot.h"
#include "agent/cli/cursor.h"
#include "agent/acpdrivers/hermes.h"
#include "agent/acpdrivers/kimi.h"
#include "agent/acpdrivers/kiro.h"
#include "agent/cli/opencode.h"
#include "agent/cli/pi.h"
#include "agent/acpdrivers/traecli.h"
#include "agent/cli/vuzodave.h"
#include "agent/acpdrivers/zelto.h"

namespace qv::agent {

namespace {

using Factory = std::function<std::shared_ptr<Backend>(Config)>;

template <class B>
std::pair<std::string_view, Factory> Entry(std::string_view id) {
  return {id, [](Config cfg) -> std::shared_ptr<Backend> {
            return std::make_shared<B>(std::move(cfg));
          }};
}

}  // namespace

base::Result<std::shared_ptr<Backend>> New(const std::string& agent_type,
                                           const std::string& executable_path,
                                           std::map<std::string, std::string> env,
                                           base::log::Logger logger) {
  static const std::pair<std::string_view, Factory> kFactories[] = {
      Entry<stream::ClaudeBackend>("claude"),        Entry<stream::CodebuddyBackend>("codebuddy"),
      Entry<cli::AntigravityBackend>("antigravity"), Entry<cli::CursorBackend>("cursor"),
      Entry<cli::CopilotBackend>("copilot"),         Entry<cli::PiBackend>("pi"),
      Entry<cli::VuzodaveBackend>("vuzodave"),       Entry<cli::OpencodeBackend>("opencode"),
      Entry<codex::CodexBackend>("codex"),           Entry<acpdrivers::HermesBackend>("hermes"),
      Entry<acpdrivers::KimiBackend>("kimi"),        Entry<acpdrivers::KiroBackend>("kiro"),
      Entry<acpdrivers::TraecliBackend>("traecli"),  Entry<acpdrivers::ZeltoBackend>("zelto"),
  };
  for (const auto& [id, make] : kFactories) {
    if (id != agent_type) continue;
    Config cfg;
    cfg.ExecutablePath = executable_path;
    cfg.Env = std::move(env);
    cfg.Logger = std::move(logger);
    return make(std::move(cfg));
  }
  return base::Fail(Errorf(
      "unknown agent type: {} (supported: claude, codebuddy, codex, copilot, opencode, vuzodave, "
      "hermes, pi, cursor, kimi, kiro, antigravity, zelto, traecli)",
      base::text::Quote(agent_type)));
}

}  // namespace qv::agent
