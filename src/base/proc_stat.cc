/*
 * Turns the stat text of one process into a ProcStat: cut after the command name, split into
 * fields, then parse four of them as decimals. A failure at any step returns an error with the pid
 * and a reason, never a partly filled result.
 */
#include "base/proc_stat.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fs.h"

namespace qv::base::process::internal {

Result<ProcStat> ReadProcStat(pid_t pid) {
  auto fail = [pid](std::string_view reason) {
    return Fail(Errorf("read start time of {}: {}", pid, reason));
  };
  if (pid <= 0) return fail("not a process id");
  auto data = fs::ReadFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!data || data->empty()) return fail("no such process");
  // The command name in parentheses may hold spaces and parentheses itself: the fields that
  // follow start after the last ')', with the state (field 3). Field n is then the (n-2)th.
  const size_t paren = data->rfind(')');
  if (paren == std::string::npos) return fail("malformed stat");
  std::vector<std::string_view> fields;
  // The fields are views into data, so data must outlive them.
  std::string_view rest = std::string_view(*data).substr(paren + 1);
  // Twenty fields reach from field 3 to field 22, the last one used.
  while (!rest.empty() && fields.size() < 20) {
    const size_t b = rest.find_first_not_of(" \n");
    if (b == std::string_view::npos) break;
    rest.remove_prefix(b);
    // With no separator left, npos is clamped to the remaining length.
    const size_t e = std::min(rest.find_first_of(" \n"), rest.size());
    fields.push_back(rest.substr(0, e));
    rest.remove_prefix(e);
  }
  if (fields.size() < 20) return fail("malformed stat");
  auto number = [](std::string_view f) -> std::optional<uint64_t> {
    // Nineteen digits stay below 2^64 (about 1.8e19), so n cannot overflow.
    if (f.empty() || f.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : f) {
      // A minus sign also fails here, making the whole stat malformed.
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
  };
  auto ppid = number(fields[4 - 3]), pgrp = number(fields[5 - 3]), session = number(fields[6 - 3]),
       start = number(fields[22 - 3]);
  if (!ppid || !pgrp || !session || !start) return fail("malformed stat");
  return ProcStat{fields[0] == "Z", static_cast<pid_t>(*ppid), static_cast<pid_t>(*pgrp),
                  static_cast<pid_t>(*session), *start};
}

}  // namespace qv::base::process::internal
