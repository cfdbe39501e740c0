// ledger_tool: drives an event ledger from the command line.
//
//   ledger_tool append --state-dir DIR --dispatch ID [--count N] [--payload-bytes B]
//                      [--snapshot-every K] [--payload-depth D]
//     Opens the ledger and appends N (default 1) "agent.progress" events for tenant and workitem
//     "1", attempt 1, each with the payload {"n":<i>,"pad":"x...x","padBytes":B}. Prints every
//     sequence number on a line of its own, flushed, as soon as the append has returned; with
//     K > 0 writes the snapshot (run state "running") after every K-th event. With D > 0 the
//     payload also holds "nest": D arrays nested in one another, so the payload is D + 1 levels
//     deep. A refused append ends the tool with "ledger_tool: append: <error>" on stderr and
//     exit status 1.
//   ledger_tool rebuild --state-dir DIR
//     Prints {"events":N,"lastSeq":S,"snapshot":{"lastSeq":..,"runState":..}} (S the highest
//     event sequence, 0 without events), or {"error":"<text>"} with exit status 1.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "base/json.h"
#include "record/ledger/ledger.h"

namespace {

namespace json = qv::base::json;
namespace ledger = qv::record::ledger;

int Usage() {
  std::fputs(
      "usage: ledger_tool append --state-dir DIR --dispatch ID [--count N] [--payload-bytes B] "
      "[--snapshot-every K] [--payload-depth D]\n       ledger_tool rebuild --state-dir DIR\n",
      stderr);
  return 2;
}

bool ParseFlags(int argc, char** argv, std::map<std::string, std::string>& flags) {
  for (int i = 2; i < argc; i += 2) {
    std::string_view name = argv[i];
    if (!name.starts_with("--") || i + 1 >= argc) return false;
    flags[std::string(name.substr(2))] = argv[i + 1];
  }
  return true;
}

bool ParseCount(const std::map<std::string, std::string>& flags, const std::string& name,
                long long fallback, long long& out) {
  auto it = flags.find(name);
  if (it == flags.end()) {
    out = fallback;
    return true;
  }
  char* end = nullptr;
  out = std::strtoll(it->second.c_str(), &end, 10);
  return end != it->second.c_str() && *end == '\0' && out >= 0;
}

int Fail(std::string_view what, const qv::Error& err) {
  std::fprintf(stderr, "ledger_tool: %.*s: %s\n", static_cast<int>(what.size()), what.data(),
               err.Message().c_str());
  return 1;
}

// `depth` arrays nested in one another. Built and handed on by moves only: copying a value
// recurses once per level.
json::Value Nested(long long depth) {
  json::Value v = json::Value::array();
  for (long long level = 1; level < depth; ++level) {
    json::Value outer = json::Value::array();
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

int Append(const std::map<std::string, std::string>& flags) {
  long long count = 0, pad = 0, every = 0, depth = 0;
  if (!flags.contains("state-dir") || !flags.contains("dispatch") ||
      !ParseCount(flags, "count", 1, count) || !ParseCount(flags, "payload-bytes", 0, pad) ||
      !ParseCount(flags, "snapshot-every", 0, every) ||
      !ParseCount(flags, "payload-depth", 0, depth)) {
    return Usage();
  }
  auto opened = ledger::Open(flags.at("state-dir"));
  if (!opened) return Fail("open", opened.error());
  ledger::EventIdentity id;
  id.TenantID = "1";
  id.WorkitemID = "1";
  id.DispatchID = flags.at("dispatch");
  id.Attempt = 1;
  const std::string padding(static_cast<size_t>(pad), 'x');
  for (long long i = 1; i <= count; ++i) {
    json::Value payload = {{"n", i}, {"pad", padding}, {"padBytes", pad}};
    if (depth > 0) payload["nest"] = Nested(depth);
    auto ev = opened->AppendNext(id, "agent.progress", "runtime", std::move(payload));
    if (!ev) return Fail("append", ev.error());
    std::printf("%lld\n", static_cast<long long>(ev->Seq));
    std::fflush(stdout);
    if (every > 0 && i % every == 0) {
      if (auto st = opened->WriteSnapshot(ev->Seq, "running"); !st) {
        return Fail("snapshot", st.error());
      }
    }
  }
  return 0;
}

int RebuildCmd(const std::map<std::string, std::string>& flags) {
  if (!flags.contains("state-dir")) return Usage();
  auto rebuilt = ledger::Rebuild(flags.at("state-dir"));
  if (!rebuilt) {
    json::OrderedValue out = {{"error", rebuilt.error().Message()}};
    std::printf("%s\n", json::Compact(out).c_str());
    return 1;
  }
  int64_t last = 0;
  for (const auto& ev : rebuilt->Events) last = std::max(last, ev.Seq);
  json::OrderedValue snapshot = json::OrderedValue::object();
  snapshot["lastSeq"] = rebuilt->Snapshot.LastSeq;
  snapshot["runState"] = rebuilt->Snapshot.RunState;
  json::OrderedValue out = json::OrderedValue::object();
  out["events"] = rebuilt->Events.size();
  out["lastSeq"] = last;
  out["snapshot"] = std::move(snapshot);
  std::printf("%s\n", json::Compact(out).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::map<std::string, std::string> flags;
  if (!ParseFlags(argc, argv, flags)) return Usage();
  std::string_view cmd = argv[1];
  if (cmd == "append") return Append(flags);
  if (cmd == "rebuild") return RebuildCmd(flags);
  return Usage();
}
