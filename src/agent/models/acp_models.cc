#include "agent/models/acp_models.h"

#include <csignal>
#include <map>
#include <set>
#include <thread>
#include <utility>

#include "base/chan.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/line_reader.h"
#include "base/process.h"
#include "base/scope_guard.h"
#include "base/text.h"
#include "agent/env.h"

namespace qv::agent::models {

namespace json = base::json;
namespace process = base::process;
namespace text = base::text;

namespace {

constexpr std::string_view kClientName = "quorvantel-model-discovery";
constexpr base::Duration kCallLimit = std::chrono::seconds(15);
constexpr base::Duration kAnswerWait = std::chrono::seconds(12);
constexpr size_t kMaxAnswerLine = size_t{4} << 20;

struct acpModelInfo {
  std::string ModelID;
  std::string ModelIDSnake;
  std::string Name;
  std::string Description;
};
constexpr auto FieldsOf(const acpModelInfo*) {
  return json::Fields{
      json::Member{"modelId", &acpModelInfo::ModelID},
      json::Member{"model_id", &acpModelInfo::ModelIDSnake},
      json::Member{"name", &acpModelInfo::Name},
      json::Member{"description", &acpModelInfo::Description},
  };
}

struct acpSessionModels {
  std::vector<acpModelInfo> AvailableModels;
  std::vector<acpModelInfo> AvailableModelsSnake;
  std::string CurrentModelID;
  std::string CurrentModelIDSnake;
};
// Exact names first: the snake-case members must not be taken for the camel-case ones.
constexpr auto FieldsOf(const acpSessionModels*) {
  return json::Fields{
      json::Member{"availableModels", &acpSessionModels::AvailableModels},
      json::Member{"available_models", &acpSessionModels::AvailableModelsSnake},
      json::Member{"currentModelId", &acpSessionModels::CurrentModelID},
      json::Member{"current_model_id", &acpSessionModels::CurrentModelIDSnake},
  };
}

struct acpSessionNewResult {
  std::optional<acpSessionModels> Models;
};
constexpr auto FieldsOf(const acpSessionNewResult*) {
  return json::Fields{
      json::Member{"models", &acpSessionNewResult::Models},
  };
}

// True for an id that is the JSON number 2 (or the number written as the string "2").
bool isAnswerID(const json::Value& id) {
  if (id.is_number_integer() || id.is_number_unsigned()) return json::Compact(id) == "2";
  if (id.is_string()) return id.get<std::string>() == "2";
  return false;
}

std::string requestLine(int id, std::string_view method, json::Value params) {
  json::Value req = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return json::CompactSorted(req) + "\n";
}

// Reads the tool's output until the answer with id 2; sends its models, or closes the queue
// without a value when the output ends first.
void readAnswer(const std::shared_ptr<base::Pipe>& out, base::Chan<std::vector<Model>> answers) {
  base::LineReader reader(out, kMaxAnswerLine);
  for (;;) {
    auto line = reader.NextView(Context::Background());
    if (!line || !*line) break;
    std::string_view trimmed = text::TrimSpace(**line);
    if (trimmed.empty()) continue;
    auto value = json::ParseStrict(trimmed);
    if (!value || !value->is_object()) continue;
    auto id = value->find("id");
    if (id == value->end() || !isAnswerID(*id)) continue;
    auto result = value->find("result");
    if (result == value->end()) continue;
    answers.TrySend(parseACPSessionNewModels(*result));
    break;
  }
  answers.Close();
}

}  // namespace

std::string acpModelLabel(std::string_view name, std::string_view id) {
  std::string_view n = text::TrimSpace(name);
  if (n.empty() || text::EqualFold(n, "unknown")) return std::string(id);
  return std::string(n);
}

std::vector<Model> parseACPSessionNewModels(const nlohmann::json& result) {
  auto decoded = json::FromValue<acpSessionNewResult>(result);
  if (!decoded || !result.is_object() || !decoded->Models) return {};
  const acpSessionModels& models = *decoded->Models;
  const auto& entries =
      models.AvailableModels.empty() ? models.AvailableModelsSnake : models.AvailableModels;
  std::string current(text::TrimSpace(models.CurrentModelID));
  if (current.empty()) current = std::string(text::TrimSpace(models.CurrentModelIDSnake));
  std::vector<Model> out;
  std::set<std::string> seen;
  for (const auto& e : entries) {
    std::string id(text::TrimSpace(e.ModelID));
    if (id.empty()) id = std::string(text::TrimSpace(e.ModelIDSnake));
    if (id.empty() || !seen.insert(id).second) continue;
    Model m;
    m.ID = id;
    m.Label = acpModelLabel(e.Name, id);
    size_t colon = id.find(':');
    if (colon != std::string::npos && colon > 0) m.Provider = id.substr(0, colon);
    m.Default = !current.empty() && id == current;
    out.push_back(std::move(m));
  }
  return out;
}

std::string inferCopilotProvider(std::string_view id) {
  if (text::HasPrefix(id, "gpt-")) return "openai";
  if (id.size() >= 2 && id[0] == 'o' && id[1] >= '0' && id[1] <= '9') {
    size_t i = 1;
    while (i < id.size() && id[i] >= '0' && id[i] <= '9') ++i;
    if (i == id.size() || id[i] == '-') return "openai";
  }
  if (text::HasPrefix(id, "claude-")) return "anthropic";
  if (text::HasPrefix(id, "gemini-")) return "google";
  if (text::HasPrefix(id, "grok-")) return "xai";
  return "";
}

std::vector<Model> filterZeltoModels(std::vector<Model> models) {
  std::erase_if(models, [](const Model& m) { return m.ID == "yvra3.8-max-preview"; });
  return models;
}

base::Result<std::vector<Model>> discoverACPModels(
    const Context& ctx, const std::string& executablePath, const std::string& defaultCommand,
    const std::string& clientName, const std::vector<std::string>& extraEnv,
    const std::string& tempDirPrefix, const std::vector<std::string>& args) {
  const std::vector<Model> none;
  auto resolved = process::LookPath(executablePath.empty() ? defaultCommand : executablePath);
  if (!resolved) return none;
  auto [limit_ctx, cancel_limit] = Context::WithTimeout(ctx, kCallLimit, catalogueClock());

  process::Command cmd;
  cmd.argv.push_back(*resolved);
  if (args.empty()) {
    cmd.argv.push_back("acp");
  } else {
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  }
  // The discovery starts a full agent: it gets the environment of any agent run.
  std::vector<std::string> env = buildEnv({});
  env.insert(env.end(), extraEnv.begin(), extraEnv.end());
  cmd.env = env;  // Start keeps the last entry of each name
  cmd.std_in = process::Stdio::MakePipe();
  cmd.std_out = process::Stdio::MakePipe();
  cmd.new_process_group = true;
  cmd.wait_delay = std::chrono::seconds(1);
  cmd.ctx = limit_ctx;

  std::unique_ptr<process::Process> proc;
  std::string temp_dir;
  std::jthread reader;
  // Every way out: the directory goes, the input closes, the tool (with anything it started) is
  // killed and reaped, and the limit is released.
  base::ScopeGuard cleanup([&proc, &temp_dir, &reader, &cancel = cancel_limit] {
    if (!temp_dir.empty()) (void)base::fs::RemoveAll(temp_dir);
    if (proc) {
      if (proc->Stdin()) proc->Stdin()->Close();
      (void)proc->SignalGroup(SIGKILL);
      if (proc->Stdout()) proc->Stdout()->Close();
    }
    if (reader.joinable()) reader.join();
    if (proc) proc->Wait();
    proc.reset();
    cancel();
  });

  try {
    auto started = process::Start(std::move(cmd));
    if (!started) return none;
    proc = std::move(*started);
    if (!proc->Stdin() || !proc->Stdout()) return none;

    const std::string name = clientName.empty() ? std::string(kClientName) : clientName;
    json::Value init = {{"protocolVersion", 1},
                        {"clientInfo", {{"name", name}, {"version", "0.1.0"}}},
                        {"clientCapabilities", json::Value::object()}};
    if (!proc->Stdin()->Write(limit_ctx, requestLine(1, "initialize", std::move(init)))) {
      return none;
    }
    auto dir = base::fs::MakeTempDir(tempDirPrefix);
    if (!dir) return none;
    temp_dir = *dir;
    json::Value session = {{"cwd", temp_dir}, {"mcpServers", json::Value::array()}};
    if (!proc->Stdin()->Write(limit_ctx, requestLine(2, "session/new", std::move(session)))) {
      return none;
    }

    base::Chan<std::vector<Model>> answers(1);
    reader = std::jthread([out = proc->Stdout(), answers] { readAnswer(out, answers); });
    auto [wait_ctx, cancel_wait] = Context::WithTimeout(limit_ctx, kAnswerWait, catalogueClock());
    auto models = answers.Recv(wait_ctx);
    cancel_wait();
    if (!models) return none;
    return *models;
  } catch (const std::exception&) {
    return none;
  }
}

base::Result<std::vector<Model>> discoverCopilotModels(const Context& ctx,
                                                       const std::string& executablePath) {
  auto models = discoverACPModels(ctx, executablePath, "copilot", std::string(kClientName), {},
                                  "quorvantel-copilot-discovery-", {"--acp"});
  if (!models || models->empty()) return copilotStaticModels();
  for (Model& m : *models) {
    if (m.Provider.empty()) m.Provider = inferCopilotProvider(m.ID);
  }
  return models;
}

base::Result<std::vector<Model>> discoverHermesModels(const Context& ctx,
                                                      const std::string& executablePath) {
  return discoverACPModels(ctx, executablePath, "hermes", std::string(kClientName),
                           {"HERMES_YOLO_MODE=1"}, "quorvantel-hermes-discovery-", {});
}

base::Result<std::vector<Model>> discoverKimiModels(const Context& ctx,
                                                    const std::string& executablePath) {
  return discoverACPModels(ctx, executablePath, "kimi", std::string(kClientName), {},
                           "quorvantel-kimi-discovery-", {});
}

base::Result<std::vector<Model>> discoverKiroModels(const Context& ctx,
                                                    const std::string& executablePath) {
  return discoverACPModels(ctx, executablePath, "kiro-cli", std::string(kClientName), {},
                           "quorvantel-kiro-discovery-", {});
}

base::Result<std::vector<Model>> discoverTraecliModels(const Context& ctx,
                                                       const std::string& executablePath) {
  return discoverACPModels(ctx, executablePath, "traecli", std::string(kClientName), {},
                           "quorvantel-traecli-discovery-", {"acp", "serve", "--yolo"});
}

base::Result<std::vector<Model>> discoverZeltoModels(const Context& ctx,
                                                     const std::string& executablePath) {
  auto models = discoverACPModels(ctx, executablePath, "zeltocli", std::string(kClientName), {},
                                  "quorvantel-zelto-discovery-", {"--yolo", "--acp"});
  if (!models) return models;
  return filterZeltoModels(std::move(*models));
}

}  // namespace qv::agent::models
