// agent_run: runs prompts through one agent backend and prints what comes back, for scenario
// tests of the backends against fake tools.
//
//   agent_run --provider ID [--exec PATH] [--env KEY=VALUE]... [--options FILE]... [--prompt
//   TEXT]...
//             [--cancel-after MS] [--cancel-on-ack] [--gap MS] [--parallel]
//
// The options file is a JSON object keyed by the ExecOptions field names (Cwd, Model,
// SystemPrompt, ThreadName, MaxTurns, Timeout, SemanticInactivityTimeout, ResumeSessionID,
// ForkSession, ExtraArgs, CustomArgs, McpConfig, KeepStdinOpenForControlRequests, ThinkingLevel,
// PermissionMode, VuzodaveMode, ProcessReuseKey, ProcessReuseFingerprint, ProcessReuseIdleTTL,
// Env); durations are milliseconds and McpConfig is a JSON document. It may also hold
// "Guidance": [{"ID": n, "Content": "...", "AfterMs": m}, ...]: each item is sent on the run's
// guidance queue m ms after Execute returned (the queue stays open until the result), and each
// acknowledgement prints {"ack":{"ID":n,"Status":"...","Error":"..."}}. --cancel-after MS cancels
// the context given to Execute MS ms after it returned; --cancel-on-ack cancels it once the run's
// first guidance acknowledgement has been printed (the run is then in its turn, whatever the
// machine's load). Without --prompt the prompt is standard input.
//
// One backend serves several runs: --options and --prompt may each be given several times; the
// number of runs is the larger count, and run i (counted from 0) takes the i-th of each, or the
// last one given. The runs go one after another (the next Execute after the previous Result),
// MS ms apart with --gap MS; --parallel starts them all at once, each on a thread of its own.
// --cancel-after and --cancel-on-ack apply to each run. After the last run the backend is
// destroyed (which closes zelto's warm pool) and agent_run exits.
//
// Output, one compact JSON object per line: {"message":{...}} for each message as it arrives,
// then {"result":{...}}; exit status 0. An Execute error prints {"error":"..."} and exits 1; a
// usage error does the same with exit status 2. With more than one run every line also carries
// "run": i, and an Execute error of one run does not stop the others (exit status 1 at the end).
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

#include "base/chan.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/fs.h"
#include "agent/backend.h"

namespace {

using nlohmann::json;
namespace agent = qv::agent;

struct UsageError {
  std::string Text;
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
  int64_t Id = 0;
  std::string Content;
  int64_t AfterMs = 0;
};

std::vector<GuidanceItem> ParseGuidance(const json& v) {
  if (!v.is_array()) throw UsageError{"Guidance must be a list of objects"};
  std::vector<GuidanceItem> out;
  for (const auto& e : v) {
    if (!e.is_object()) throw UsageError{"Guidance must be a list of objects"};
    GuidanceItem g;
    for (auto it = e.begin(); it != e.end(); ++it) {
      if (it.key() == "ID")
        g.Id = Int("Guidance.ID", *it);
      else if (it.key() == "Content")
        g.Content = Str("Guidance.Content", *it);
      else if (it.key() == "AfterMs")
        g.AfterMs = Int("Guidance.AfterMs", *it);
      else
        throw UsageError{"unknown Guidance field " + it.key()};
    }
    out.push_back(std::move(g));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.AfterMs < b.AfterMs; });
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

// Prints a line of one run; with several runs the line names its run.
struct RunPrinter {
  std::optional<int> Run;
  void operator()(json j) const {
    if (Run) j["run"] = *Run;
    PrintLine(j);
  }
};

// One run: Execute, the guidance and cancellation timers, the messages and the result. Returns
// false when Execute failed.
bool RunOnce(agent::Backend& backend, const std::string& prompt, agent::ExecOptions opts,
             std::vector<GuidanceItem> guidance, std::optional<int64_t> cancel_after,
             bool cancel_on_ack, const RunPrinter& print) {
  if (!guidance.empty()) opts.Guidance.emplace(guidance.size());
  auto [ctx, cancel] = qv::Context::WithCancel(qv::Context::Background());
  auto session = backend.Execute(ctx, prompt, opts);
  if (!session) {
    print({{"error", session.error().Message()}});
    cancel();
    return false;
  }
  std::jthread canceller, sender, ack_canceller;
  if (cancel_after) canceller = After(*cancel_after, [cancel](std::stop_token) { cancel(); });
  // Cancels from a task of its own: the acknowledgement comes on the run's own task.
  auto acked = std::make_shared<qv::base::Chan<bool>>(1);
  if (cancel_on_ack) {
    ack_canceller = std::jthread([acked, cancel](std::stop_token st) {
      auto [ctx, stop] = qv::Context::WithCancel(qv::Context::Background());
      std::stop_callback on_stop(st, [stop] { stop(); });
      if (acked->Recv(ctx)) cancel();
    });
  }
  if (!guidance.empty()) {
    sender = std::jthread([&guidance, &print, acked, ch = *opts.Guidance](std::stop_token st) {
      const auto start = std::chrono::steady_clock::now();
      std::mutex mu;
      std::condition_variable_any cv;
      for (const auto& g : guidance) {
        std::unique_lock lk(mu);
        cv.wait_until(lk, st, start + std::chrono::milliseconds(g.AfterMs), [] { return false; });
        if (st.stop_requested()) return;
        agent::Guidance item;
        item.ID = g.Id;
        item.Content = g.Content;
        item.Ack = [id = g.Id, print, acked](const std::string& status, const std::string& error) {
          print({{"ack", {{"ID", id}, {"Status", status}, {"Error", error}}}});
          acked->TrySend(true);
        };
        ch.TrySend(std::move(item));
      }
    });
  }
  while (auto m = session->Messages.Recv()) print({{"message", MessageJSON(*m)}});
  auto result = session->Result.Recv();
  if (opts.Guidance) opts.Guidance->Close();
  if (!result) {
    print({{"error", "the session ended without a result"}});
    cancel();
    return false;
  }
  print({{"result", ResultJSON(*result)}});
  cancel();
  return true;
}

int64_t Milliseconds(const std::string& flag, const std::string& ms) {
  try {
    size_t used = 0;
    int64_t v = std::stoll(ms, &used);
    if (used != ms.size() || v < 0) throw std::invalid_argument(ms);
    return v;
  } catch (const std::exception&) {
    throw UsageError{flag + " wants milliseconds, got " + ms};
  }
}

int Main(int argc, char** argv) {
  std::string provider, exec;
  std::vector<std::string> options_paths, prompts;
  std::map<std::string, std::string> env;
  std::optional<int64_t> cancel_after;
  bool cancel_on_ack = false;
  int64_t gap_ms = 0;
  bool parallel = false;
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
      options_paths.push_back(value());
    else if (a == "--prompt")
      prompts.push_back(value());
    else if (a == "--cancel-after")
      cancel_after = Milliseconds(a, value());
    else if (a == "--cancel-on-ack")
      cancel_on_ack = true;
    else if (a == "--gap")
      gap_ms = Milliseconds(a, value());
    else if (a == "--parallel")
      parallel = true;
    else if (a == "--env") {
      std::string kv = value();
      auto eq = kv.find('=');
      if (eq == std::string::npos || eq == 0) throw UsageError{"--env wants KEY=VALUE, got " + kv};
      env[kv.substr(0, eq)] = kv.substr(eq + 1);
    } else {
      throw UsageError{"unknown argument " + a};
    }
  }
  if (provider.empty()) throw UsageError{"--provider is required"};
  const size_t runs = std::max<size_t>({1, options_paths.size(), prompts.size()});
  struct Plan {
    agent::ExecOptions Opts;
    std::vector<GuidanceItem> Guidance;
    std::string Prompt;
  };
  std::vector<Plan> plans(runs);
  std::optional<std::string> stdin_prompt;
  for (size_t i = 0; i < runs; ++i) {
    if (!options_paths.empty()) {
      plans[i].Opts =
          ParseOptions(options_paths[std::min(i, options_paths.size() - 1)], plans[i].Guidance);
    }
    if (!prompts.empty()) {
      plans[i].Prompt = prompts[std::min(i, prompts.size() - 1)];
    } else {
      if (!stdin_prompt) stdin_prompt = std::string(std::istreambuf_iterator<char>(std::cin), {});
      plans[i].Prompt = *stdin_prompt;
    }
  }

  auto made = agent::New(provider, exec, std::move(env));
  if (!made) Fail(made.error().Message(), 1);
  std::shared_ptr<agent::Backend> backend = std::move(*made);
  auto printer = [&](size_t i) {
    return RunPrinter{runs > 1 ? std::optional<int>(static_cast<int>(i)) : std::nullopt};
  };
  auto run = [&](size_t i) {
    return RunOnce(*backend, plans[i].Prompt, plans[i].Opts, plans[i].Guidance, cancel_after,
                   cancel_on_ack, printer(i));
  };

  bool ok = true;
  if (parallel) {
    std::vector<char> oks(runs, 1);
    {
      std::vector<std::jthread> threads;
      for (size_t i = 0; i < runs; ++i) {
        threads.emplace_back([&, i] {
          try {
            oks[i] = run(i) ? 1 : 0;
          } catch (const std::exception& e) {
            printer(i)({{"error", e.what()}});
            oks[i] = 0;
          }
        });
      }
    }
    ok = std::all_of(oks.begin(), oks.end(), [](char c) { return c != 0; });
  } else {
    for (size_t i = 0; i < runs; ++i) {
      if (i > 0 && gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
      ok = run(i) && ok;
    }
  }
  // The backend goes before the tool exits: zelto's warm processes end with it.
  backend.reset();
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const UsageError& e) {
    Fail(e.Text, 2);
  } catch (const std::exception& e) {
    Fail(e.what(), 1);
  }
}
