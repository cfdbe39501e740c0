// server_proto_tool: drives the server protocol pieces from the command line. Every line it
// prints is one compact JSON object.
//
//   server_proto_tool dial --url URL --executor-id ID --token TOKEN [--max N]
//     Dials; a failure prints {"error":...} and exits 1. Otherwise prints {"connected":true}, then
//     one line per message read: {"type":T,"assignment":{...}} for "TASK_DISPATCH" (provider
//     "claude", runtime id "rt_claude_default"), {"type":T,"dispatchId":N,"accepted":B} for
//     "TASK_RESULT_ACK", {"type":T} for any other type that decodes, {"type":T,"error":...} when
//     the type's decoder fails and {"type":"","error":...} when no type can be read. Each line
//     of standard input is a JSON value sent with SendJSON (a failure prints {"sendError":...}).
//     When reading ends it prints {"closed":true,"replaced":B} and exits 0; the end of standard
//     input closes the connection first.
//   server_proto_tool frame
//     Reads lines {"builder":NAME,"args":[...]} and prints each resulting frame as it goes on the
//     wire (several lines for ConversationTurnEventFrames); NormalizeResultFrame prints
//     {"changed":B,"frame":F}, HandoffPayloadFromFile {"payload":P|null,"exists":B[,"error":E]}.
//   server_proto_tool outbox --root DIR     (an empty DIR: memory mode)
//     Answers one line per input line: put, list, has, delete (see the ops below).
//   server_proto_tool serverapi --base URL --op OP --body JSON
//     OP: register|heartbeat|claim|ack|start|progress|complete|fail|cancel. Prints {"ok":true}
//     (with "runtimeId" for register, "dispatch" for claim) or {"error":...} and exits 1.
#include <cstdio>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/json.h"
#include "daemon/resultoutbox/store.h"
#include "daemon/serverapi/client.h"
#include "daemon/websocket/conn.h"
#include "daemon/websocket/frames_in.h"
#include "daemon/websocket/frames_out.h"
#include "task/dispatch/assignment.h"

namespace {

namespace json = qv::base::json;
namespace ws = qv::daemon::websocket;
namespace outbox = qv::daemon::resultoutbox;
namespace api = qv::daemon::serverapi;
using OJson = json::OrderedValue;

// Drives the server protocol code from the shell and reports each outcome as a JSON line. main
// parses the flags and hands control to one subcommand, which turns text input into library calls
// and prints through Emit or EmitRaw. Both take out_mu, because dial prints from two threads: the
// frame reader and the thread that forwards standard input. The frame and outbox loops report a
// bad line and go on to the next, so their exit status stays 0. Dial and serverapi report failure
// through the exit status as well.
std::mutex out_mu;

// Serializes and writes under one lock, so lines from the two dial threads cannot mix. The flush
// matters because stdout is normally block-buffered on a pipe, and a script waiting for this line
// would otherwise hang. Keys come out in the order they were set.
void Emit(const OJson& line) {
  std::lock_guard lock(out_mu);
  std::string text = json::Compact(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// Prints text that is already encoded, such as a frame or a list of records, byte for byte.
// Parsing it and printing it again could change the key order that callers want to see.
void EmitRaw(const std::string& text) {
  std::lock_guard lock(out_mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The key is a parameter so that dial can tell a failed send ("sendError") from other failures
// ("error").
OJson ErrorLine(const std::string& key, const std::string& text) {
  OJson o = OJson::object();
  o[key] = text;
  return o;
}

// Returns 2 so that callers can write "return Usage()"; status 1 is kept for operations that were
// attempted and failed.
int Usage() {
  std::fputs(
      "usage: server_proto_tool dial --url URL --executor-id ID --token TOKEN [--max N]\n"
      "       server_proto_tool frame\n"
      "       server_proto_tool outbox --root DIR\n"
      "       server_proto_tool serverapi --base URL --op OP --body JSON\n",
      stderr);
  return 2;
}

// Reads name and value pairs after the subcommand. A value is taken as it stands, even when empty:
// for "outbox --root ''" the loop starts at i = 2 and stores root = "". Unknown names are stored
// without complaint, and a repeated name keeps its last value.
bool ParseFlags(int argc, char** argv, std::map<std::string, std::string>& flags) {
  for (int i = 2; i < argc; i += 2) {
    std::string_view name = argv[i];
    // The bound is checked before argv[i + 1] is read, because argv[argc] is a null pointer and
    // cannot become a string. A trailing name without a value therefore gives the usage text.
    if (!name.starts_with("--") || i + 1 >= argc) return false;
    flags[std::string(name.substr(2))] = argv[i + 1];
  }
  return true;
}

// ---- dial ----

void DescribeFrame(std::string_view data) {
  // The type is read on its own first because it selects the decoder. A message whose type cannot
  // be read still gets a line, so the output keeps one line per message.
  auto type = ws::DecodeFrameType(data);
  if (!type) {
    OJson o = OJson::object();
    o["type"] = "";
    o["error"] = type.error().Message();
    Emit(o);
    return;
  }
  OJson o = OJson::object();
  o["type"] = *type;
  // Adds the error to the object that already holds the type, so the line says which decoder
  // failed. It returns void, which lets "return fail(...)" print and leave in one statement.
  auto fail = [&](const qv::Error& e) {
    o["error"] = e.Message();
    Emit(o);
  };
  if (*type == "TASK_DISPATCH") {
    auto f = ws::DecodeDispatch(data);
    if (!f) return fail(f.error());
    // The message carries neither provider nor runtime id here, so fixed ones are passed in. The
    // encoded assignment differs from the frame: dispatchId 41 becomes the string "41", and
    // checksum "sha256:ab" becomes "sha256":"ab".
    o["assignment"] = qv::task::dispatch::EncodeAssignment(
        ws::AssignmentFromDispatch(*f, "claude", "rt_claude_default"));
  } else if (*type == "TASK_RESULT_ACK") {
    auto f = ws::DecodeResultAck(data);
    if (!f) return fail(f.error());
    o["dispatchId"] = f->DispatchID;
    // Asks the method instead of reading a field, because an acknowledgement that has no
    // "accepted" key counts as accepted.
    o["accepted"] = f->IsAccepted();
  } else {
    // For the types below only the outcome of decoding counts, so the decoded value is dropped and
    // just the error is kept. A type that matches no branch leaves err empty and is printed with
    // its type alone.
    std::optional<qv::Error> err;
    if (*type == "TASK_HANDOFF_RESULT") {
      if (auto f = ws::DecodeHandoffResult(data); !f) err = f.error();
    } else if (*type == "TASK_PAUSE") {
      if (auto f = ws::DecodePause(data); !f) err = f.error();
    } else if (*type == "TASK_GUIDANCE") {
      if (auto f = ws::DecodeGuidance(data); !f) err = f.error();
    } else if (*type == "CONVERSATION_TURN") {
      if (auto f = ws::DecodeConversationTurn(data); !f) err = f.error();
    } else if (*type == "MCP_CONNECTION_TEST") {
      if (auto f = ws::DecodeMCPConnectionTest(data); !f) err = f.error();
    } else if (*type == "WORKITEM_WORKSPACE_CLEANUP") {
      if (auto f = ws::DecodeWorkitemWorkspaceCleanup(data); !f) err = f.error();
    }
    if (err) return fail(*err);
  }
  Emit(o);
}

int RunDial(std::map<std::string, std::string>& flags) {
  int64_t max = 0;
  // std::stoll throws when the text does not start with a number or is out of range; main catches
  // that and exits with 1 before any dialing. Without the flag max stays 0.
  if (flags.contains("max")) max = std::stoll(flags["max"]);
  // operator[] gives an empty string for a flag that was not passed, so a missing --url reaches
  // Dial as "" and is not treated as bad usage.
  auto conn = ws::Dial(qv::base::Context::Background(), flags["url"], flags["executor-id"],
                       flags["token"], max);
  if (!conn) {
    Emit(ErrorLine("error", conn.error().Message()));
    return 1;
  }
  OJson connected = OJson::object();
  connected["connected"] = true;
  // Printed before the writer thread starts, so it is the first line even if the first input line
  // fails to send at once.
  Emit(connected);
  ws::Conn& c = **conn;
  // Forwards standard input while the main thread reads frames, so neither direction waits for the
  // other. The thread uses the connection by reference, which must therefore outlive it.
  std::jthread writer([&c] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto v = json::ParseStrict(line);
      // Folds a parse failure and a send failure into one status, so both are reported as
      // "sendError". Neither ends the loop; the next input line is still tried.
      qv::Status st = v ? c.SendJSON(*v) : qv::Status(qv::Fail(v.error()));
      if (!st) Emit(ErrorLine("sendError", st.error().Message()));
    }
    // Closing from this thread is how the end of input reaches the main thread, whose ReadFrame
    // loop stops on failure.
    c.Close();
  });
  for (;;) {
    auto frame = c.ReadFrame();
    // Any read failure ends the session, and its text is not printed. The final line tells only
    // whether the executor was replaced.
    if (!frame) break;
    DescribeFrame(*frame);
  }
  OJson closed = OJson::object();
  closed["closed"] = true;
  closed["replaced"] = c.ExecutorReplaced();
  Emit(closed);
  // std::_Exit neither flushes stdio nor runs destructors, so output has to be written out before
  // it. A plain return would destroy the jthread, which joins a thread that may be blocked in
  // getline for good.
  std::fflush(stdout);
  // The writer may still wait for standard input; the connection is over either way.
  std::_Exit(0);
}

// ---- frame ----

template <class T>
T Arg(const json::Value& args, size_t i) {
  // A missing index is turned into an exception that names it, as in "missing argument 1". A value
  // of the wrong type throws from get. RunFrame catches both and prints them as the error for that
  // line.
  if (!args.is_array() || i >= args.size())
    throw std::runtime_error("missing argument " + std::to_string(i));
  return args[i].get<T>();
}

// Anything but an array, null included, gives an empty list, while an element that is not a number
// still throws.
std::vector<int64_t> Ints(const json::Value& v) {
  std::vector<int64_t> out;
  if (v.is_array()) {
    for (const auto& x : v) out.push_back(x.get<int64_t>());
  }
  return out;
}

std::vector<std::string> Strings(const json::Value& v) {
  std::vector<std::string> out;
  if (v.is_array()) {
    for (const auto& x : v) out.push_back(x.get<std::string>());
  }
  return out;
}

std::optional<ws::HandoffPayload> PayloadArg(const json::Value& v) {
  // Null and {} are different inputs: null means no payload, while {} gives a payload whose four
  // fields are empty strings.
  if (v.is_null()) return std::nullopt;
  ws::HandoffPayload p;
  p.To = v.value("to", "");
  p.ToType = v.value("toType", "");
  p.NextRole = v.value("nextRole", "");
  p.Reason = v.value("reason", "");
  return p;
}

void RunFrameLine(const json::Value& req) {
  std::string b = req.at("builder").get<std::string>();
  // The conditional yields a temporary, and binding it to a const reference keeps it alive to the
  // end of the function. Without "args" it is an empty array, so a builder that needs arguments
  // fails in Arg or at, and an unknown name still reaches its own error.
  const json::Value& a = req.contains("args") ? req["args"] : json::Value::array();
  // Shorthands for text, integer and boolean arguments by position. C++ does not fix the order in
  // which call arguments are evaluated, so when several are missing, which index the error names
  // is not fixed.
  auto s = [&](size_t i) { return Arg<std::string>(a, i); };
  auto n = [&](size_t i) { return Arg<int64_t>(a, i); };
  auto f = [&](size_t i) { return Arg<bool>(a, i); };
  // Builder branches fill this list and fall through to the print loop at the end. The two
  // branches that print another shape return early.
  std::vector<ws::Frame> frames;
  if (b == "AckFrame") {
    frames.push_back(ws::AckFrame(n(0)));
  } else if (b == "BusyFrame") {
    frames.push_back(ws::BusyFrame(n(0), s(1)));
  } else if (b == "HeartbeatFrameWithFeatures") {
    frames.push_back(
        ws::HeartbeatFrameWithFeatures(n(0), Ints(a.at(1)), Ints(a.at(2)), Strings(a.at(3))));
  } else if (b == "ProgressFrame") {
    frames.push_back(ws::ProgressFrame(n(0), s(1)));
  } else if (b == "ProgressFrameWithRuntimeEvent") {
    frames.push_back(ws::ProgressFrameWithRuntimeEvent(n(0), s(1), a.at(2)));
  } else if (b == "ResultFrame") {
    frames.push_back(ws::ResultFrame(n(0), f(1), s(2), s(3)));
  } else if (b == "ResultFrameWithFailure") {
    frames.push_back(ws::ResultFrameWithFailure(n(0), f(1), s(2), s(3), s(4), s(5), f(6)));
  } else if (b == "ResultFrameWithHandoffAndCheckpoint") {
    // Argument 5 has to be present even without a handoff; pass null there. Leaving it out makes
    // at throw.
    frames.push_back(ws::ResultFrameWithHandoffAndCheckpoint(n(0), n(1), f(2), s(3), s(4),
                                                             PayloadArg(a.at(5)), n(6), s(7)));
  } else if (b == "PausedFrame") {
    frames.push_back(ws::PausedFrame(n(0), n(1), s(2)));
  } else if (b == "PauseFailedFrame") {
    frames.push_back(ws::PauseFailedFrame(n(0), s(1)));
  } else if (b == "GuidanceAckFrame") {
    frames.push_back(ws::GuidanceAckFrame(n(0), s(1), s(2), s(3)));
  } else if (b == "GuidanceAckFrameWithWorkflowPlan") {
    frames.push_back(ws::GuidanceAckFrameWithWorkflowPlan(n(0), n(1), s(2), s(3), s(4), a.at(5)));
  } else if (b == "ConversationTurnAckFrame") {
    frames.push_back(ws::ConversationTurnAckFrame(n(0), n(1), s(2), s(3), s(4), s(5)));
  } else if (b == "ConversationTurnAckFrameWithAttempt") {
    frames.push_back(
        ws::ConversationTurnAckFrameWithAttempt(n(0), n(1), s(2), s(3), s(4), s(5), n(6)));
  } else if (b == "MCPConnectionTestResultFrame") {
    frames.push_back(ws::MCPConnectionTestResultFrame(s(0), f(1), s(2), n(3)));
  } else if (b == "ConversationTurnEventFrames") {
    // This builder already returns a list, one frame per chunk, so it replaces the vector instead
    // of being pushed. A payload of "{}" fits one chunk and gives one line.
    frames = ws::ConversationTurnEventFrames(n(0), n(1), n(2), n(3), s(4), s(5));
  } else if (b == "NormalizeResultFrame") {
    // A copy is needed because normalizing edits the frame in place and the request is const.
    ws::Frame fr = a.at(0);
    bool changed = ws::NormalizeResultFrame(fr);
    // The line is put together by hand so that the frame appears exactly as EncodeFrame writes it.
    // For a TASK_RESULT with only success and checkpointReceiptVersion 1, changed is true and the
    // version is gone from the frame.
    EmitRaw(std::string("{\"changed\":") + (changed ? "true" : "false") +
            ",\"frame\":" + ws::EncodeFrame(fr) + "}");
    return;
  } else if (b == "HandoffPayloadFromFile") {
    auto got = ws::HandoffPayloadFromFile(s(0), s(1));
    OJson o = OJson::object();
    if (got.Payload) {
      OJson p = OJson::object();
      p["to"] = got.Payload->To;
      p["toType"] = got.Payload->ToType;
      // The optional fields are left out when empty, while "to" and "toType" are printed even when
      // empty.
      if (!got.Payload->NextRole.empty()) p["nextRole"] = got.Payload->NextRole;
      if (!got.Payload->Reason.empty()) p["reason"] = got.Payload->Reason;
      o["payload"] = p;
    } else {
      o["payload"] = nullptr;
    }
    o["exists"] = got.Exists;
    // Reported independently of payload and exists. A file that is not there gives a null payload
    // and exists false without an error.
    if (got.Problem) o["error"] = got.Problem->Message();
    Emit(o);
    return;
  } else {
    throw std::runtime_error("unknown builder " + b);
  }
  for (const auto& fr : frames) EmitRaw(ws::EncodeFrame(fr));
}

int RunFrame() {
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto req = json::ParseStrict(line);
    if (!req) {
      Emit(ErrorLine("error", req.error().Message()));
      continue;
    }
    // The catch sits inside the loop, so an unknown builder or a bad argument costs one error line
    // and later lines still run.
    try {
      RunFrameLine(*req);
    } catch (const std::exception& e) {
      Emit(ErrorLine("error", e.what()));
    }
  }
  return 0;
}

// ---- outbox ----

int RunOutbox(std::map<std::string, std::string>& flags) {
  // One store serves the whole run, so a record put by one line is seen by later ones, also in
  // memory mode. Leaving out --root gives an empty root too.
  outbox::Store store(flags["root"]);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    auto req = json::ParseStrict(line);
    if (!req || !req->is_object()) {
      Emit(ErrorLine("error", req ? "request is not an object" : req.error().Message()));
      continue;
    }
    try {
      std::string op = req->value("op", "");
      OJson o = OJson::object();
      if (op == "put") {
        // An absent attempt stays nullopt, which Put can tell apart from an explicit 0.
        std::optional<int64_t> attempt;
        if (req->contains("attempt")) attempt = req->at("attempt").get<int64_t>();
        auto st = store.Put(req->at("id").get<int64_t>(), attempt,
                            req->value("frame", json::Value::object()));
        // Store failures become exceptions here and in the other ops, so that one catch below
        // prints them. An id of 0, for example, ends as "dispatch id must be positive".
        if (!st) throw std::runtime_error(st.error().Message());
        o["ok"] = true;
      } else if (op == "list") {
        auto recs = store.List();
        if (!recs) throw std::runtime_error(recs.error().Message());
        // Joined by hand so that each record keeps the text EncodeRecord gives it. An empty store
        // prints {"records":[]}.
        std::string text = "{\"records\":[";
        for (size_t i = 0; i < recs->size(); ++i) {
          if (i > 0) text += ",";
          text += outbox::EncodeRecord((*recs)[i]);
        }
        text += "]}";
        EmitRaw(text);
        // Skips the shared Emit below, which would print the still empty object as a second line.
        continue;
      } else if (op == "has") {
        auto has = store.Has(req->at("id").get<int64_t>());
        if (!has) throw std::runtime_error(has.error().Message());
        o["has"] = *has;
      } else if (op == "delete") {
        auto st = store.Delete(req->at("id").get<int64_t>());
        if (!st) throw std::runtime_error(st.error().Message());
        o["ok"] = true;
      } else {
        throw std::runtime_error("unknown op \"" + op + "\"");
      }
      Emit(o);
    } catch (const std::exception& e) {
      Emit(ErrorLine("error", e.what()));
    }
  }
  return 0;
}

// ---- serverapi ----

template <class T>
qv::Result<T> DecodeBody(const std::string& body) {
  return json::DecodeAs<T>(body);
}

int RunServerAPI(std::map<std::string, std::string>& flags) {
  api::HTTPClient client;
  std::string base = flags["base"];
  while (!base.empty() && base.back() == '/') base.pop_back();
  client.BaseURL = base;
  client.Timeout = std::chrono::seconds(30);
  auto ctx = qv::base::Context::Background();
  std::string op = flags["op"];
  const std::string& body = flags["body"];
  OJson out = OJson::object();
  // Returns 1, so "return fail(...)" prints the error and sets the exit status together.
  auto fail = [&](const qv::Error& e) {
    Emit(ErrorLine("error", e.Message()));
    return 1;
  };
  // Operations that answer with a bare status leave it here for the shared ending. Register and
  // claim return earlier because they add a key of their own.
  qv::Status st = qv::Ok();
  if (op == "register") {
    auto reg = DecodeBody<api::RuntimeRegistration>(body);
    if (!reg) return fail(reg.error());
    auto r = client.RegisterRuntime(ctx, *reg);
    if (!r) return fail(r.error());
    out["ok"] = true;
    out["runtimeId"] = r->RuntimeID;
    Emit(out);
    return 0;
  }
  if (op == "claim") {
    auto req = DecodeBody<api::ClaimRequest>(body);
    if (!req) return fail(req.error());
    auto r = client.ClaimDispatch(ctx, *req);
    if (!r) return fail(r.error());
    out["ok"] = true;
    // A successful claim may hold no dispatch. The key is then printed as null, so a script can
    // tell "nothing to do" from a failure.
    out["dispatch"] = *r ? qv::task::dispatch::EncodeAssignment(**r) : OJson(nullptr);
    Emit(out);
    return 0;
  }
  if (op == "heartbeat") {
    auto hb = DecodeBody<api::Heartbeat>(body);
    if (!hb) return fail(hb.error());
    st = client.Heartbeat(ctx, *hb);
  } else if (op == "ack" || op == "start") {
    // Ack and start take the assignment itself as the body, while complete, fail and cancel take a
    // result object that wraps one under "assignment".
    auto a = qv::task::dispatch::DecodeAssignment(body);
    if (!a) return fail(a.error());
    st = op == "ack" ? client.AckDispatch(ctx, *a) : client.StartDispatch(ctx, *a);
  } else if (op == "progress") {
    auto p = DecodeBody<api::Progress>(body);
    if (!p) return fail(p.error());
    st = client.ReportDispatchProgress(ctx, *p);
  } else if (op == "complete" || op == "fail" || op == "cancel") {
    auto r = DecodeBody<api::DispatchResult>(body);
    if (!r) return fail(r.error());
    st = op == "complete" ? client.CompleteDispatch(ctx, *r)
         : op == "fail"   ? client.FailDispatch(ctx, *r)
                          : client.CancelDispatch(ctx, *r);
  } else {
    return fail(qv::Error::New("unknown op \"" + op + "\""));
  }
  if (!st) return fail(st.error());
  out["ok"] = true;
  Emit(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string cmd = argv[1];
  std::map<std::string, std::string> flags;
  // Flags are checked before the subcommand is looked at, so "frame extra" is bad usage although
  // frame uses no flags.
  if (!ParseFlags(argc, argv, flags)) return Usage();
  try {
    if (cmd == "dial") return RunDial(flags);
    if (cmd == "frame") return RunFrame();
    if (cmd == "outbox") return RunOutbox(flags);
    if (cmd == "serverapi") return RunServerAPI(flags);
  } catch (const std::exception& e) {
    Emit(ErrorLine("error", e.what()));
    return 1;
  }
  return Usage();
}
