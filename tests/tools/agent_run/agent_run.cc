// agent_run: runs one prompt through one agent backend and prints what comes back, for scenario
// tests of the backends against fake tools.
//
//   agent_run --provider ID [--exec PATH] [--env KEY=VALUE]... [--options FILE] [--prompt TEXT]
//             [--cancel-after MS]
//
// The options file is a JSON object keyed by the ExecOptions field names (Cwd, Model,
// SystemPrompt, ThreadName, MaxTurns, Timeout, SemanticInactivityTimeout, ResumeSessionID,
// ForkSession, ExtraArgs, CustomArgs, McpConfig, KeepStdinOpenForControlRequests, ThinkingLevel,
// PermissionMode, VuzodaveMode, ProcessReuseKey, ProcessReuseFingerprint, ProcessReuseIdleTTL,
// Env); durations are milliseconds and McpConfig is a JSON document. It may also hold
// "Guidance": [{"ID": n, "Content": "...", "AfterMs": m}, ...]: each item is sent on the run's
// guidance queue m ms after Execute returned (the queue stays open until the result), and each
// acknowledgement prints {"ack":{"ID":n,"Status":"...","Error":"..."}}. --cancel-after MS cancels
// the context given to Execute MS ms after it returned. Without --prompt the prompt is standard
// input.
//
// Output, one compact JSON object per line: {"message":{...}} for each message as it arrives,
// then {"result":{...}}; exit status 0. An Execute error prints {"error":"..."} and exits 1; a
// usage error does the same with exit status 2.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <cstdio>
#include <mutex>
#include <thread>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/fs.h"
#include "pkg/agent/backend.h"

namespace {

using nlohmann::json;
namespace agent = qv::pkg::agent;

struct UsageError {
  std::string text;
};

std::mutex print_mu;

void PrintLine(const json& j) {
  std::lock_guard lk(print_mu);
  std::string line = j.dump(-1, ' ', false, json::error_handler_t::replace);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& text, int code) {
  PrintLine({{"error", text}});
  std::exit(code);
}

std::string Str(const std::string& key, const json& v) {
  if (!v.is_string()) throw UsageError{key + " must be a string"};
  return v.get<std::string>();
}
bool Bool(const std::string& key, const json& v) {
  if (!v.is_boolean()) throw UsageError{key + " must be a boolean"};
  return v.get<bool>();
}
int64_t Int(const std::string& key, const json& v) {
  if (!v.is_number_integer()) throw UsageError{key + " must be an integer"};
  return v.get<int64_t>();
}
qv::base::Duration Millis(const std::string& key, const json& v) {
  return std::chrono::milliseconds(Int(key, v));
}
std::vector<std::string> Strings(const std::string& key, const json& v) {
  if (!v.is_array()) throw UsageError{key + " must be a list of strings"};
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(Str(key, e));
  return out;
}

struct GuidanceItem {
  int64_t id = 0;
  std::string content;
  int64_t after_ms = 0;
};

std::vector<GuidanceItem> ParseGuidance(const json& v) {
  if (!v.is_array()) throw UsageError{"Guidance must be a list of objects"};
  std::vector<GuidanceItem> out;
  for (const auto& e : v) {
    if (!e.is_object()) throw UsageError{"Guidance must be a list of objects"};
    GuidanceItem g;
    for (auto it = e.begin(); it != e.end(); ++it) {
      if (it.key() == "ID")
        g.id = Int("Guidance.ID", *it);
      else if (it.key() == "Content")
        g.content = Str("Guidance.Content", *it);
      else if (it.key() == "AfterMs")
        g.after_ms = Int("Guidance.AfterMs", *it);
      else
        throw UsageError{"unknown Guidance field " + it.key()};
    }
    out.push_back(std::move(g));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.after_ms < b.after_ms; });
  return out;
}

// Runs fn after ms unless stopped first.
std::jthread After(int64_t ms, std::function<void(std::stop_token)> fn) {
  return std::jthread([ms, fn = std::move(fn)](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lk(mu);
    if (cv.wait_for(lk, st, std::chrono::milliseconds(ms), [] { return false; })) return;
    if (st.stop_requested()) return;
    fn(st);
  });
}

agent::ExecOptions ParseOptions(const std::string& path, std::vector<GuidanceItem>& guidance) {
  auto data = qv::base::fs::ReadFile(path);
  if (!data) throw UsageError{"read options: " + data.error().Message()};
  json doc = json::parse(*data, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) {
    throw UsageError{"options file " + path + " is not a JSON object"};
  }
  agent::ExecOptions o;
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& k = it.key();
    const json& v = it.value();
    if (k == "Cwd")
      o.Cwd = Str(k, v);
    else if (k == "Model")
      o.Model = Str(k, v);
    else if (k == "SystemPrompt")
      o.SystemPrompt = Str(k, v);
    else if (k == "ThreadName")
      o.ThreadName = Str(k, v);
    else if (k == "MaxTurns")
      o.MaxTurns = static_cast<int>(Int(k, v));
    else if (k == "Timeout")
      o.Timeout = Millis(k, v);
    else if (k == "SemanticInactivityTimeout")
      o.SemanticInactivityTimeout = Millis(k, v);
    else if (k == "ResumeSessionID")
      o.ResumeSessionID = Str(k, v);
    else if (k == "ForkSession")
      o.ForkSession = Bool(k, v);
    else if (k == "ExtraArgs")
      o.ExtraArgs = Strings(k, v);
    else if (k == "CustomArgs")
      o.CustomArgs = Strings(k, v);
    else if (k == "McpConfig")
      o.McpConfig = v.is_null() ? "" : v.dump();
    else if (k == "KeepStdinOpenForControlRequests")
      o.KeepStdinOpenForControlRequests = Bool(k, v);
    else if (k == "ThinkingLevel")
      o.ThinkingLevel = Str(k, v);
    else if (k == "PermissionMode")
      o.PermissionMode = Str(k, v);
    else if (k == "VuzodaveMode")
      o.VuzodaveMode = Str(k, v);
    else if (k == "ProcessReuseKey")
      o.ProcessReuseKey = Str(k, v);
    else if (k == "ProcessReuseFingerprint")
      o.ProcessReuseFingerprint = Str(k, v);
    else if (k == "ProcessReuseIdleTTL")
      o.ProcessReuseIdleTTL = Millis(k, v);
    else if (k == "Env") {
      if (!v.is_object()) throw UsageError{"Env must be an object of strings"};
      for (auto e = v.begin(); e != v.end(); ++e) o.Env[e.key()] = Str("Env." + e.key(), *e);
    } else if (k == "Guidance") {
      guidance = ParseGuidance(v);
    } else {
      throw UsageError{"unknown option " + k};
    }
  }
  return o;
}

json MessageJSON(const agent::Message& m) {
  return {{"Type", m.Type},     {"Content", m.Content}, {"Tool", m.Tool},
          {"CallID", m.CallID}, {"Input", m.Input},     {"Output", m.Output},
          {"Status", m.Status}, {"Level", m.Level},     {"SessionID", m.SessionID}};
}

json ResultJSON(const agent::Result& r) {
  json usage = json::object();
  for (const auto& [model, u] : r.Usage) {
    usage[model] = {{"InputTokens", u.InputTokens},
                    {"OutputTokens", u.OutputTokens},
                    {"CacheReadTokens", u.CacheReadTokens},
                    {"CacheWriteTokens", u.CacheWriteTokens}};
  }
  return {{"Status", r.Status},       {"Output", r.Output},         {"Error", r.Error},
          {"SessionID", r.SessionID}, {"DurationMs", r.DurationMs}, {"Usage", std::move(usage)}};
}

int Main(int argc, char** argv) {
  std::string provider, exec, options_path;
  std::optional<std::string> prompt;
  std::map<std::string, std::string> env;
  std::optional<int64_t> cancel_after;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw UsageError{a + " needs a value"};
      return argv[++i];
    };
    if (a == "--provider")
      provider = value();
    else if (a == "--exec")
      exec = value();
    else if (a == "--options")
      options_path = value();
    else if (a == "--prompt")
      prompt = value();
    else if (a == "--cancel-after") {
      std::string ms = value();
      try {
        size_t used = 0;
        cancel_after = std::stoll(ms, &used);
        if (used != ms.size() || *cancel_after < 0) throw std::invalid_argument(ms);
      } catch (const std::exception&) {
        throw UsageError{"--cancel-after wants milliseconds, got " + ms};
      }
    } else if (a == "--env") {
      std::string kv = value();
      auto eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) throw UsageError{"--env wants KEY=VALUE, got " + kv};
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else {
      throw UsageError{"unknown argument " + a};
    }
  }
  if (provider.empty()) throw UsageError{"--provider is required"};
  agent::ExecOptions opts;
  std::vector<GuidanceItem> guidance;
  if (!options_path.empty()) opts = ParseOptions(options_path, guidance);
  if (!prompt) prompt = std::string(std::istreambuf_iterator<char>(std::cin), {});
  if (!guidance.empty()) opts.Guidance.emplace(guidance.size());

  auto backend = agent::New(provider, exec, std::move(env));
  if (!backend) Fail(backend.error().Message(), 1);
  auto [ctx, cancel] = qv::Context::WithCancel(qv::Context::Background());
  auto session = (*backend)->Execute(ctx, *prompt, opts);
  if (!session) Fail(session.error().Message(), 1);
  std::jthread canceller, sender;
  if (cancel_after) canceller = After(*cancel_after, [cancel](std::stop_token) { cancel(); });
  if (!guidance.empty()) {
    sender = std::jthread([&guidance, ch = *opts.Guidance](std::stop_token st) {
      const auto start = std::chrono::steady_clock::now();
      std::mutex mu;
      std::condition_variable_any cv;
      for (const auto& g : guidance) {
        std::unique_lock lk(mu);
        cv.wait_until(lk, st, start + std::chrono::milliseconds(g.after_ms), [] { return false; });
        if (st.stop_requested()) return;
        agent::Guidance item;
        item.ID = g.id;
        item.Content = g.content;
        item.Ack = [id = g.id](const std::string& status, const std::string& error) {
          PrintLine({{"ack", {{"ID", id}, {"Status", status}, {"Error", error}}}});
        };
        ch.TrySend(std::move(item));
      }
    });
  }
  while (auto m = session->Messages.Recv()) PrintLine({{"message", MessageJSON(*m)}});
  auto result = session->Result.Recv();
  if (!result) Fail("the session ended without a result", 1);
  if (opts.Guidance) opts.Guidance->Close();
  PrintLine({{"result", ResultJSON(*result)}});
  cancel();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const UsageError& e) {
    Fail(e.text, 2);
  } catch (const std::exception& e) {
    Fail(e.what(), 1);
  }
}
