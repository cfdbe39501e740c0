/*
 * Decides, for a given path, whether a durable write should be made to fail and with which errno.
 * The environment is parsed into a rule list at the first call; each later check walks that list
 * in order and updates the counters of the rule that matches. CheckInjectedWriteFault turns the
 * resulting number into a Status, and without QV_CRASH_POINTS the number is 0 for every path.
 */
#include "base/fs_fault.h"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "base/fs.h"
#include "base/text.h"

namespace qv::base::fs {

#ifdef QV_CRASH_POINTS

namespace {

struct Rule {
  std::string Substring;
  int64_t Skip = 0;
  int64_t Failures = -1;  // -1: every write after the skipped ones
  int Err = ENOSPC;
};

int ErrnoNamed(std::string_view name) {
  static constexpr std::pair<std::string_view, int> kNames[] = {
      {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EMFILE", EMFILE}, {"ENFILE", ENFILE},
      {"ENOMEM", ENOMEM}, {"EAGAIN", EAGAIN}, {"EIO", EIO}};
  for (const auto& [n, e] : kNames) {
    if (n == name) return e;
  }
  // An unknown name falls back to a full disk instead of disarming the rule.
  return ENOSPC;
}

// The whole text must be a non-negative number: "3" gives 3, while "3x" and "-2" give the
// fallback.
int64_t ParseFaultCount(std::string_view text, int64_t fallback) {
  if (text.empty() || text == "*") return fallback;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n >= 0 ? n : fallback;
}

struct Rules {
  std::mutex Mu;
  std::vector<Rule> Rules;
};

Rules& Armed() {
  static Rules* r = [] {
    auto* out = new Rules();  // never destroyed: writes may run during exit
    const char* v = std::getenv("QV_TEST_DISK_FULL");
    if (v == nullptr || *v == '\0') return out;
    for (const std::string& spec : text::Split(v, ",")) {
      if (spec.empty()) continue;
      std::vector<std::string> f = text::Split(spec, ":");
      Rule rule;
      rule.Substring = std::string(f[0]);
      if (f.size() > 1) rule.Failures = ParseFaultCount(f[1], -1);
      if (f.size() > 2) rule.Skip = ParseFaultCount(f[2], 0);
      if (f.size() > 3) rule.Err = ErrnoNamed(f[3]);
      out->Rules.push_back(std::move(rule));
    }
    return out;
  }();
  return *r;
}

}  // namespace

int InjectedWriteFault(std::string_view path) {
  Rules& r = Armed();
  // The list doesn't change once armed, so it is read without the mutex, which guards the
  // counters.
  if (r.Rules.empty()) return 0;
  std::lock_guard lk(r.Mu);
  for (Rule& rule : r.Rules) {
    if (path.find(rule.Substring) == std::string_view::npos) continue;
    if (rule.Skip > 0) {
      --rule.Skip;
      return 0;
    }
    // A spent rule still ends the search, so later rules don't see this path.
    if (rule.Failures == 0) return 0;
    if (rule.Failures > 0) --rule.Failures;
    return rule.Err;
  }
  return 0;
}

#else

int InjectedWriteFault(std::string_view) { return 0; }

#endif

Status CheckInjectedWriteFault(std::string_view op, std::string_view path) {
  if (int err = InjectedWriteFault(path); err != 0) return Fail(MakePathError(op, path, err));
  return Ok();
}

}  // namespace qv::base::fs
