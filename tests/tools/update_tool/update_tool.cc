// update_tool: the self-update path from the command line, for scenario tests and scripts.
//
//   update_tool latest --registry URL [--package NAME] [--allow-http]
//     {"release":{"Package":..,"Version":..,"Tarball":..,"Integrity":..}}
//   update_tool stage --home DIR --registry URL [--allow-http]
//     Latest, then Stage for "linux"/"amd64" under DIR:
//     {"candidate":{"Version":..,"Path":..,"SHA256":..}}
//   update_tool swap --bin-dir DIR --candidate PATH --sha256 HEX --version V --current V
//     Records the transaction as the coordinator does (id = Unix nanoseconds now) and swaps:
//     {"changed":B,"id":"<id>"}
//   update_tool commit --bin-dir DIR --version V      {"ok":true}
//   update_tool rollback --bin-dir DIR --id ID        {"ok":true}
//   update_tool recover --bin-dir DIR                 {"ok":true}
//   update_tool state --bin-dir DIR                   {"transaction":{...}} (the record as read)
//
// Every answer is one JSON line. A failure prints
// {"error":"<text>","retryable":B,"retryAfterMs":N,"candidateUnavailable":B} and exits 1.
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "host/updater/errors.h"
#include "host/updater/installer.h"
#include "host/updater/release.h"
#include "host/updater/stager.h"

namespace {

namespace json = qv::base::json;
namespace updater = qv::host::updater;
using qv::Context;
using qv::Error;
using qv::Result;

using Flags = std::map<std::string, std::string>;

// Returns the exit status it was given, so a command can end with "return Print(...)". The default
// 0 marks success, and PrintError passes 1.
int Print(const json::OrderedValue& v, int code = 0) {
  std::string line = json::Compact(v) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  return code;
}

// Turns an error into the one failure line. All four keys are written whatever the error is, so a
// script can read them without testing for presence. An error with no RetryableError found in it
// gives retryable false and a delay of 0.
int PrintError(const Error& err) {
  json::OrderedValue v = json::OrderedValue::object();
  v["error"] = err.Message();
  const updater::RetryableError* r = updater::FindRetryable(err);
  v["retryable"] = r != nullptr;
  // The cast to milliseconds drops any fraction: a delay of 2 s prints 2000, and 1.5 ms prints 1.
  // A retryable error that carries no delay also prints 0, so callers must read "retryable" and
  // not infer it from this number.
  v["retryAfterMs"] =
      r != nullptr ? std::chrono::duration_cast<std::chrono::milliseconds>(r->RetryAfter).count()
                   : 0;
  v["candidateUnavailable"] = updater::IsAny(err, updater::kErrCandidateUnavailable);
  return Print(v, 1);
}

// Reads the arguments after the command, which is why the loop starts at 2. Names are not checked
// against the command; each handler looks up the ones it needs. For example, "--home /x
// --allow-http" becomes home = "/x" and allow-http = "true". When a flag is repeated, the last
// value is kept.
Result<Flags> ParseFlags(int argc, char** argv) {
  Flags flags;
  for (int i = 2; i < argc; ++i) {
    std::string_view name = argv[i];
    // This is the one flag without a value, so it must be matched before the general case.
    // Otherwise it would take the next argument as its value, or be rejected when it comes last.
    if (name == "--allow-http") {
      flags["allow-http"] = "true";
      continue;
    }
    // Rejects both a word without the leading dashes and a flag that ends the command line with no
    // value after it.
    if (!name.starts_with("--") || i + 1 >= argc) {
      return qv::Fail(qv::Errorf("bad flag {}", qv::base::text::Quote(name)));
    }
    // The inner increment consumes the value, so the loop's own increment lands on the next flag.
    flags[std::string(name.substr(2))] = argv[++i];
  }
  return flags;
}

// An empty value counts as missing, so an unset shell variable passed as "" gives the same error
// as leaving the flag out.
Result<std::string> Required(const Flags& f, const std::string& name) {
  auto it = f.find(name);
  if (it == f.end() || it->second.empty()) return qv::Fail(qv::Errorf("--{} is required", name));
  return it->second;
}

// Shared by latest and stage. Only the registry is mandatory; without --package the field keeps
// the default that RegistrySource gives it.
Result<updater::RegistrySource> SourceOf(const Flags& f) {
  updater::RegistrySource s;
  QV_ASSIGN_OR_RETURN(s.BaseURL, Required(f, "registry"));
  if (auto it = f.find("package"); it != f.end()) s.Package = it->second;
  s.AllowHTTP = f.contains("allow-http");
  return s;
}

json::OrderedValue ReleaseJSON(const updater::Release& r) {
  return json::OrderedValue{{"Package", r.Package},
                            {"Version", r.Version},
                            {"Tarball", r.Tarball},
                            {"Integrity", r.Integrity}};
}

int Latest(const Flags& f) {
  auto source = SourceOf(f);
  if (!source) return PrintError(source.error());
  auto rel = source->Latest(Context::Background());
  if (!rel) return PrintError(rel.error());
  return Print(json::OrderedValue{{"release", ReleaseJSON(*rel)}});
}

// Both required flags are checked before the registry is asked, so a missing --home is reported
// without a request for the release.
int Stage(const Flags& f) {
  auto source = SourceOf(f);
  if (!source) return PrintError(source.error());
  auto home = Required(f, "home");
  if (!home) return PrintError(home.error());
  auto rel = source->Latest(Context::Background());
  if (!rel) return PrintError(rel.error());
  updater::Stager stager;
  stager.Home = *home;
  // The platform is fixed, not taken from the machine running the tool, so scenarios stage the
  // same daemon binary everywhere.
  stager.OS = "linux";
  stager.Arch = "amd64";
  auto c = stager.Stage(Context::Background(), *rel);
  if (!c) return PrintError(c.error());
  return Print(json::OrderedValue{
      {"candidate",
       json::OrderedValue{{"Version", c->Version}, {"Path", c->Path}, {"SHA256", c->SHA256}}}});
}

// Checks all five flags before the installer is created, so a usage error leaves the bin directory
// alone. The first missing flag, in the order of the names array, is the one reported.
int Swap(const Flags& f) {
  std::string values[5];
  // The positions here are the indexes used on values below: 0 bin-dir, 1 candidate, 2 sha256, 3
  // version, 4 current. Reordering one without the other would mix up the fields of the
  // transaction.
  const char* names[5] = {"bin-dir", "candidate", "sha256", "version", "current"};
  for (int i = 0; i < 5; ++i) {
    auto v = Required(f, names[i]);
    if (!v) return PrintError(v.error());
    values[i] = *v;
  }
  updater::UnixInstaller inst(values[0]);
  // The clock is read once so that the id and StartedAt describe the same instant.
  qv::base::TimePoint now = qv::base::RealClock().Now();
  updater::Transaction t;
  t.Id = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  t.SourceVersion = values[4];
  t.TargetVersion = values[3];
  t.CandidateSHA256 = values[2];
  // The record goes in as prepared; after a successful swap the state command reads it back as
  // swapped.
  t.Phase = updater::kPhasePrepared;
  t.StartedAt = now;
  auto r = inst.Swap(values[1], t);
  if (!r) return PrintError(r.error());
  // The id is printed because a later rollback runs as a separate process and has to be given it
  // through --id.
  return Print(json::OrderedValue{{"changed", r->Changed}, {"id", t.Id}});
}

// commit, rollback, recover and state: each needs the bin directory and at most one more flag.
int OnInstaller(const std::string& command, const Flags& f) {
  auto bin = Required(f, "bin-dir");
  if (!bin) return PrintError(bin.error());
  updater::UnixInstaller inst(*bin);
  qv::Status st;
  // Handled first because it reads the stored record and prints it, while the other three change
  // or check the installation and answer only ok.
  if (command == "state") {
    auto t = inst.Store.Read();
    if (!t) return PrintError(t.error());
    // The record is encoded and parsed again so that it nests as an object under "transaction"
    // instead of appearing as a quoted string.
    auto v = json::ParseOrdered(updater::EncodeTransaction(*t));
    if (!v) return PrintError(v.error());
    return Print(json::OrderedValue{{"transaction", *v}});
  }
  if (command == "commit" || command == "rollback") {
    auto arg = Required(f, command == "commit" ? "version" : "id");
    if (!arg) return PrintError(arg.error());
    st = command == "commit" ? inst.Commit(*arg) : inst.Rollback(*arg);
  } else {
    // Only recover gets here, since main passes just four commands to this function and the other
    // three are handled above.
    st = inst.Recover();
  }
  if (!st) return PrintError(st.error());
  return Print(json::OrderedValue{{"ok", true}});
}

}  // namespace

int main(int argc, char** argv) {
  // Must come before argv[1] is turned into a string below, which needs a real argument.
  if (argc < 2)
    return PrintError(
        Error::New("usage: update_tool latest|stage|swap|commit|rollback|recover|state <flags>"));
  const std::string command = argv[1];
  // Flags are parsed before the command is matched, so a malformed flag is reported even when the
  // command is unknown too.
  auto flags = ParseFlags(argc, argv);
  if (!flags) return PrintError(flags.error());
  if (command == "latest") return Latest(*flags);
  if (command == "stage") return Stage(*flags);
  if (command == "swap") return Swap(*flags);
  if (command == "commit" || command == "rollback" || command == "recover" || command == "state") {
    return OnInstaller(command, *flags);
  }
  return PrintError(Error::New("unknown command " + qv::base::text::Quote(command)));
}
