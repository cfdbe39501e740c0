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

struct AcpModelInfo {
  std::string ModelID;
  std::string ModelIDSnake;
  std::string Name;
  std::string Description;
};
constexpr auto FieldsOf(const AcpModelInfo*) {
  return json::Fields{
      json::Member{"modelId", &AcpModelInfo::ModelID},
      json::Member{"model_id", &AcpModelInfo::ModelIDSnake},
      json::Member{"name", &AcpModelInfo::Name},
      json::Member{"description", &AcpModelInfo::Description},
  };
}

struct AcpSessionModels {
  std::vector<AcpModelInfo> AvailableModels;
  std::vector<AcpModelInfo> AvailableModelsSnake;
  std::string CurrentModelID;
  std::string CurrentModelIDSnake;
};
// Exact names first: the snake-case members must not be taken for the camel-case ones.
constexpr auto FieldsOf(const AcpSessionModels*) {
  return json::Fields{
      json::Member{"availableModels", &AcpSessionModels::AvailableModels},
      json::Member{"available_models", &AcpSessionModels::AvailableModelsSnake},
      json::Member{"currentModelId", &AcpSessionModels::CurrentModelID},
      json::Member{"current_model_id", &AcpSessionModels::CurrentModelIDSnake},
  };
}

struct AcpSessionNewResult {
  std::optional<AcpSessionModels> Models;
};
constexpr auto FieldsOf(const AcpSessionNewResult*) {
  return json::Fields{
      json::Member{"models", &AcpSessionNewResult::Models},
  };
}

// True for an id that is the JSON number 2 (or the number written as the string "2").
bool IsAnswerID(const json::Value& id) {
  if (id.is_number_integer() || id.is_number_unsigned()) return json::Compact(id) == "2";
  if (id.is_string()) return id.get<std::string>() == "2";
  return false;
}

std::string RequestLine(int id, std::string_view method, json::Value params) {
  json::Value req = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
  return json::CompactSorted(req) + "\n";
}

// Reads the tool's output until the answer with id 2; sends its models, or closes the queue
// without a value when the output ends first.
void ReadAnswer(const std::shared_ptr<base::Pipe>& out, base::Chan<std::vector<Model>> answers) {
  base::LineReader reader(out, kMaxAnswerLine);
  for (;;) {
    auto line = reader.NextView(Context::Background());
    if (!line || !*line) break;
    std::string_view trimmed = text::TrimSpace(**line);
    if (trimmed.empty()) continue;
    auto value = json::ParseStrict(trimmed);
    if (!value || !value->is_object()) continue;
    auto id = value->find("id");
    if (id == value->end() || !IsAnswerID(*id)) continue;
    auto result = value->find("result");
    if (result == value->end()) continue;
    answers.TrySend(ParseACPSessionNewModels(*result));
    break;
  }
  answers.Close();
}

}  // namespace

std::string AcpModelLabel(std::string_view name, std::string_view id) {
  std::string_view n = text::TrimSpace(name);
  if (n.empty() || text::EqualFold(n, "unknown")) return std::string(id);
  return std::string(n);
}

std::vector<Model> ParseACPSessionNewModels(const nlohmann::json& result) {
  auto decoded = json::FromValue<AcpSessionNewResult>(result);
  if (!decoded || !result.is_object() || !decoded->Models) return {};
  const AcpSessionModels& models = *decoded->Models;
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
    m.Label = AcpModelLabel(e.Name, id);
    size_t colon = id.find(':');
    if (colon != std::string::npos && colon > 0) m.Provider = id.substr(0, colon);
    m.Default = !current.empty() && id == current;
    out.push_back(std::move(m));
  }
  return out;
}

std::string InferCopilotProvider(std::string_view id) {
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

std::vector<Model> FilterZeltoModels(std::vector<Model> models) {
  std::erase_if(models, [](const Model& m) { return m.ID == "yvra3.8-max-preview"; });
  return models;
}

base::Result<std::vector<Model>> DiscoverACPModels(
    const Context& ctx, const std::string& executable_path, const std::string& default_command,
    const std::string& client_name, const std::vector<std::string>& extra_env,
    const std::string& temp_dir_prefix, const std::vector<std::string>& args) {
  const std::vector<Model> none;
  auto resolved = process::LookPath(executable_path.empty() ? default_command : executable_path);
  if (!resolved) return none;
  auto [limit_ctx, cancel_limit] = Context::WithTimeout(ctx, kCallLimit, CatalogueClock());

  process::Command cmd;
  cmd.Argv.push_back(*resolved);
  if (args.empty()) {
    cmd.Argv.push_back("acp");
  } else {
    cmd.Argv.insert(cmd.Argv.end(), args.begin(), args.end());
  }
  // The discovery starts a full agent: it gets the environment of any agent run.
  std::vector<std::string> env = BuildEnv({});
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  cmd.Env = env;  // Start keeps the last entry of each name
  cmd.StdIn = process::Stdio::MakePipe();
  cmd.StdOut = process::Stdio::MakePipe();
  cmd.NewProcessGroup = true;
  cmd.WaitDelay = std::chrono::seconds(1);
  cmd.Ctx = limit_ctx;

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

    const std::string name = client_name.empty() ? std::string(kClientName) : client_name;
    json::Value init = {{"protocolVersion", 1},
                        {"clientInfo", {{"name", name}, {"version", "0.1.0"}}},
                        {"clientCapabilities", json::Value::object()}};
    if (!proc->Stdin()->Write(limit_ctx, RequestLine(1, "initialize", std::move(init)))) {
      return none;
    }
    auto dir = base::fs::MakeTempDir(temp_dir_prefix);
    if (!dir) return none;
    temp_dir = *dir;
    json::Value session = {{"cwd", temp_dir}, {"mcpServers", json::Value::array()}};
    if (!proc->Stdin()->Write(limit_ctx, RequestLine(2, "session/new", std::move(session)))) {
      return none;
    }

    base::Chan<std::vector<Model>> answers(1);
    reader = std::jthread([out = proc->Stdout(), answers] { ReadAnswer(out, answers); });
    auto [wait_ctx, cancel_wait] = Context::WithTimeout(limit_ctx, kAnswerWait, CatalogueClock());
    auto models = answers.Recv(wait_ctx);
    cancel_wait();
    if (!models) return none;
    return *models;
  } catch (const std::exception&) {
    return none;
  }
}

base::Result<std::vector<Model>> DiscoverCopilotModels(const Context& ctx,
                                                       const std::string& executable_path) {
  auto models = DiscoverACPModels(ctx, executable_path, "copilot", std::string(kClientName), {},
                                  "quorvantel-copilot-discovery-", {"--acp"});
  if (!models || models->empty()) return CopilotStaticModels();
  for (Model& m : *models) {
    if (m.Provider.empty()) m.Provider = InferCopilotProvider(m.ID);
  }
  return models;
}

base::Result<std::vector<Model>> DiscoverHermesModels(const Context& ctx,
                                                      const std::string& executable_path) {
  return DiscoverACPModels(ctx, executable_path, "hermes", std::string(kClientName),
                           {"HERMES_YOLO_MODE=1"}, "quorvantel-hermes-discovery-", {});
}

base::Result<std::vector<Model>> DiscoverKimiModels(const Context& ctx,
                                                    const std::string& executable_path) {
  return DiscoverACPModels(ctx, executable_path, "kimi", std::string(kClientName), {},
                           "quorvantel-kimi-discovery-", {});
}

base::Result<std::vector<Model>> DiscoverKiroModels(const Context& ctx,
                                                    const std::string& executable_path) {
  return DiscoverACPModels(ctx, executable_path, "kiro-cli", std::string(kClientName), {},
                           "quorvantel-kiro-discovery-", {});
}

base::Result<std::vector<Model>> DiscoverTraecliModels(const Context& ctx,
                                                       const std::string& executable_path) {
  return DiscoverACPModels(ctx, executable_path, "traecli", std::string(kClientName), {},
                           "quorvantel-traecli-discovery-", {"acp", "serve", "--yolo"});
}

base::Result<std::vector<Model>> DiscoverZeltoModels(const Context& ctx,
                                                     const std::string& executable_path) {
  auto models = DiscoverACPModels(ctx, executable_path, "zeltocli", std::string(kClientName), {},
                                  "quorvantel-zelto-discovery-", {"--yolo", "--acp"});
  if (!models) return models;
  return FilterZeltoModels(std::move(*models));
}

}  // namespace qv::agent::models
