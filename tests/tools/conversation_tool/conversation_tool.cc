// conversation_tool: runs conversation turns as the daemon runs them, against whatever agent tool
// is found on PATH.
//
//   conversation_tool --workspace-root DIR [--provider P] [--model M] [--thinking T]
//                     [--memory-mode MODE] [--ws-url URL] [--pool-limit N]
//                     [--hold-slot ID --hold-ms MS] [--parallel] FRAMES_FILE
//
// FRAMES_FILE holds one "CONVERSATION_TURN" frame per line (blank lines are skipped). Each frame
// is decoded (a failure prints {"decodeError":"<text>"}) and run through the conversation turn
// handler with one slot pool (limit N, default 2), one active-turn set and one backend cache
// (provider P, default "claude"). Every frame the turn sends is printed exactly as it goes on the
// wire, one per line. Turns run one after another in this process, so they share the process-wide
// capability cache; with --parallel they all start at once. --hold-slot reserves slot ID before
// the turns and releases it after MS milliseconds. Log lines go to standard error. Exits 0 once
// every turn has ended; a usage error prints {"error":"..."} and exits 1.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "daemon/conversation/conversation_turns.h"
#include "daemon/config/config.h"
#include "daemon/slots/pool.h"
#include "daemon/websocket/frames_in.h"
#include "daemon/websocket/frames_out.h"

namespace {

namespace json = qv::base::json;
namespace ws = qv::daemon::websocket;
using qv::Context;

std::mutex out_mu;

void PrintLine(const std::string& line) {
  std::lock_guard lock(out_mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Prints frames as the connection writes them.
class PrintingSender : public qv::daemon::conversation::FrameSender {
 public:
  qv::Status SendJSON(const json::Value& frame) override {
    PrintLine(ws::EncodeFrame(frame));
    return qv::Ok();
  }
};

int Usage(const std::string& why) {
  json::OrderedValue e = json::OrderedValue::object();
  e["error"] = why;
  PrintLine(json::Compact(e));
  return 1;
}

bool ParseInt(const std::string& s, int64_t& out) {
  try {
    size_t n = 0;
    out = std::stoll(s, &n);
    return n == s.size();
  } catch (...) {
    return false;
  }
}

int Run(int argc, char** argv) {
  auto cfg = qv::daemon::config::Default();
  std::string provider = "claude";
  std::string workspace_root, frames_file, hold_slot;
  int64_t pool_limit = 2, hold_ms = 0;
  bool parallel = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& out) {
      if (i + 1 >= argc) return false;
      out = argv[++i];
      return true;
    };
    std::string v;
    if (a == "--parallel") {
      parallel = true;
    } else if (a == "--workspace-root" || a == "--provider" || a == "--model" ||
               a == "--thinking" || a == "--memory-mode" || a == "--ws-url" ||
               a == "--pool-limit" || a == "--hold-slot" || a == "--hold-ms") {
      if (!value(v)) return Usage(a + " needs a value");
      if (a == "--workspace-root") workspace_root = v;
      if (a == "--provider") provider = v;
      if (a == "--model") cfg.DefaultModel = v;
      if (a == "--thinking") cfg.DefaultThinkingLevel = v;
      if (a == "--memory-mode") cfg.MemoryMode = v;
      if (a == "--ws-url") cfg.ServerWSURL = v;
      if (a == "--hold-slot") hold_slot = v;
      if ((a == "--pool-limit" && !ParseInt(v, pool_limit)) ||
          (a == "--hold-ms" && !ParseInt(v, hold_ms))) {
        return Usage(a + " needs a number");
      }
    } else if (qv::base::text::HasPrefix(a, "--") || !frames_file.empty()) {
      return Usage("unexpected argument " + a);
    } else {
      frames_file = a;
    }
  }
  if (workspace_root.empty()) return Usage("--workspace-root is required");
  if (frames_file.empty()) return Usage("FRAMES_FILE is required");
  cfg.WorkspaceRoot = workspace_root;

  std::ifstream in(frames_file);
  if (!in) return Usage("cannot read " + frames_file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!qv::base::text::TrimSpace(line).empty()) lines.push_back(line);
  }

  auto pool = qv::daemon::slots::Pool::NewPool(pool_limit);
  if (!pool) return Usage(pool.error().Message());
  std::jthread holder;
  if (!hold_slot.empty()) {
    auto held = (*pool)->TryReserve(hold_slot);
    if (!held || !held->Reservation) return Usage("cannot hold slot " + hold_slot);
    holder = std::jthread([reservation = held->Reservation, hold_ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(hold_ms));
      reservation->Release();
    });
  }

  auto active = std::make_shared<qv::daemon::conversation::ActiveConversationTurns>();
  auto sender = std::make_shared<PrintingSender>();
  qv::daemon::conversation::ConversationBackendCache backends;
  std::vector<std::jthread> tasks;  // the turns of --parallel, joined at the end
  for (const std::string& line : lines) {
    auto frame = ws::DecodeConversationTurn(line);
    if (!frame) {
      json::OrderedValue e = json::OrderedValue::object();
      e["decodeError"] = frame.error().Message();
      PrintLine(json::Compact(e));
      continue;
    }
    auto backend = backends.Get(provider);
    if (!backend) {
      (void)sender->SendJSON(ws::ConversationTurnAckFrame(
          frame->ConversationID, frame->TurnID, "FAILED", backend.error().Message(), "", ""));
      continue;
    }
    if (parallel) {
      tasks.emplace_back([pool = *pool, active, sender, backend = *backend, cfg, f = *frame] {
        qv::daemon::conversation::HandleAdmittedConversationTurn(Context::Background(), pool,
                                                                 active, sender, backend, cfg, f);
      });
    } else {
      qv::daemon::conversation::HandleAdmittedConversationTurn(Context::Background(), *pool, active,
                                                               sender, *backend, cfg, *frame);
    }
  }
  tasks.clear();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    return Usage(std::string("unexpected exception: ") + e.what());
  }
}
