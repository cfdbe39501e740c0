/*
 * Turns a roster document and a free-text request into one receiver, or into an error that lists
 * the permitted ones. Both public functions decode the roster first, in two stages: raw records
 * straight from the JSON, then a roster whose human user ids have become optional text. Resolve
 * collects a target for each teammate that matches and succeeds only when exactly one distinct
 * target remains. Both failure paths call Describe, the function behind DescribeAllowed, so the
 * error and the prompt list the same receivers for the same roster.
 */
#include "workflow/handoff/resolve.h"

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/unicode.h"

namespace qv::workflow::handoff {

namespace {

namespace json = qv::base::json;
namespace text = qv::base::text;

struct DigitalTeammate {
  std::string RoleCode;
  std::string RoleName;
};

struct HumanTeammate {
  std::optional<std::string> UserID;  // the usable user id text, or none
  std::string Name;
  std::string Relation;
  std::string Role;
};

struct Roster {
  std::vector<DigitalTeammate> Digital;
  std::vector<HumanTeammate> Humans;
};

// The raw form the record decoder reads; the user id stays a JSON value until its text is known.
struct RawHuman {
  json::Value UserID;
  std::string Name;
  std::string Relation;
  std::string Role;
};

// The unnamed pointer parameter only selects the overload by type; nothing is read through it.
constexpr auto FieldsOf(const DigitalTeammate*) {
  return json::Fields{
      json::Member{"roleCode", &DigitalTeammate::RoleCode},
      json::Member{"roleName", &DigitalTeammate::RoleName},
  };
}

constexpr auto FieldsOf(const RawHuman*) {
  return json::Fields{
      json::Member{"userId", &RawHuman::UserID},
      json::Member{"name", &RawHuman::Name},
      json::Member{"relation", &RawHuman::Relation},
      json::Member{"role", &RawHuman::Role},
  };
}

struct RawRoster {
  std::vector<DigitalTeammate> Digital;
  std::vector<RawHuman> Humans;
};

constexpr json::Fields kRawRosterFields{
    json::Member{"digitalTeammates", &RawRoster::Digital},
    json::Member{"humanTeammates", &RawRoster::Humans},
};

std::string Trim(std::string_view s) { return std::string(text::TrimUnicodeSpace(s)); }

std::string FirstNonEmpty(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    std::string t = Trim(v);
    if (!t.empty()) return t;
  }
  return "";
}

// Fails on text that does not parse and on a field of the wrong type, with the same "decode
// roster" prefix for both. An odd user id is no failure: that one teammate just ends up without an
// id.
Result<Roster> DecodeRoster(std::string_view data) {
  auto parsed = json::Parse(data);
  if (!parsed) return Fail(parsed.error().Wrap("decode roster"));
  RawRoster raw_roster;
  Status st = kRawRosterFields.Decode(*parsed, raw_roster);
  if (!st) return Fail(st.error().Wrap("decode roster"));

  Roster roster;
  roster.Digital = std::move(raw_roster.Digital);
  for (RawHuman& raw : raw_roster.Humans) {
    HumanTeammate h{std::nullopt, std::move(raw.Name), std::move(raw.Relation),
                    std::move(raw.Role)};
    // Objects, arrays, null and an absent id fall through all three branches, leave the text empty
    // and so leave the teammate without a user id.
    const json::Value& id = raw.UserID;
    std::string id_text;
    if (id.is_string()) {
      id_text = id.get<std::string>();
    } else if (id.is_boolean()) {
      id_text = id.get<bool>() ? "true" : "false";
    } else if (id.is_number()) {
      // User ids are the server's 64-bit integers, which print exactly as they were written.
      id_text = id.dump();
    }
    // Trimming serves only the blank test. An id " u-7 " is stored with its spaces and becomes the
    // owner in that form, although EqualTarget still matches it against "u-7".
    if (!text::TrimUnicodeSpace(id_text).empty()) h.UserID = std::move(id_text);
    roster.Humans.push_back(std::move(h));
  }
  return roster;
}

// Trims the candidate but not the request, so the caller must pass a trimmed request. Because
// blank candidates are refused first, an empty request matches nothing, not even a teammate with a
// blank name.
bool EqualTarget(std::string_view request, std::string_view candidate) {
  std::string_view c = text::TrimUnicodeSpace(candidate);
  if (c.empty()) return false;
  return text::EqualFoldUnicode(request, c);
}

void AppendUnique(std::vector<Target>& list, Target t) {
  if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(std::move(t));
}

// Keeps duplicates, unlike Resolve: two identical digital teammates give two entries.
std::string Describe(const Roster& roster) {
  std::vector<std::string> entries;
  for (const auto& d : roster.Digital) {
    const std::string code = Trim(d.RoleCode);
    if (code.empty()) continue;
    const std::string name = Trim(d.RoleName);
    entries.push_back(name.empty() ? "`" + code + "`" : "`" + code + "` (" + name + ")");
  }
  for (const auto& h : roster.Humans) {
    const std::string label = FirstNonEmpty({h.Relation, h.Role, h.Name});
    // A human without a label is left out here yet can still be reached in Resolve by user id.
    if (label.empty() || !h.UserID) continue;
    const std::string name = Trim(h.Name);
    entries.push_back(name.empty() ? "`" + label + "` (userId " + *h.UserID + ")"
                                   : "`" + label + "` (" + name + ", userId " + *h.UserID + ")");
  }
  std::sort(entries.begin(), entries.end());
  return text::Join(entries, ", ");
}

}  // namespace

std::string UnknownTargetError::Message() const {
  return "unknown handoff target " + text::Quote(Input) + "; allowed targets: " + Allowed;
}

std::string AmbiguousTargetError::Message() const {
  return "ambiguous handoff target " + text::Quote(Input) + "; allowed targets: " + Allowed;
}

Result<Target> Resolve(std::string_view roster_json, std::string_view requested) {
  QV_ASSIGN_OR_RETURN(Roster roster, DecodeRoster(roster_json));
  const std::string request = Trim(requested);
  std::vector<Target> candidates;
  for (const auto& d : roster.Digital) {
    const std::string code = Trim(d.RoleCode);
    if (code.empty()) continue;
    // A role code of " qa " matches "QA" and yields the trimmed "qa" as both owner and role. A
    // teammate matching by both code and name is still added once.
    if (EqualTarget(request, d.RoleCode) || EqualTarget(request, d.RoleName)) {
      AppendUnique(candidates, Target{code, code, std::string(kToTypeAgent)});
    }
  }
  for (const auto& h : roster.Humans) {
    if (!h.UserID) continue;
    if (EqualTarget(request, *h.UserID) || EqualTarget(request, h.Name) ||
        EqualTarget(request, h.Relation) || EqualTarget(request, h.Role)) {
      std::string role = FirstNonEmpty({h.Relation, h.Role, h.Name});
      // Reached when the match came from the user id alone, with relation, role and name all
      // blank.
      if (role.empty()) role = std::string(kToTypeHuman);
      AppendUnique(candidates, Target{*h.UserID, std::move(role), std::string(kToTypeHuman)});
    }
  }
  // The count is taken after duplicates are merged, so the same reviewer listed twice still
  // resolves, while a digital "qa" and a human whose relation is "qa" differ in owner and type and
  // are ambiguous.
  if (candidates.size() == 1) return candidates.front();
  if (candidates.empty()) {
    return Fail(Error::Make<UnknownTargetError>(request, Describe(roster)));
  }
  return Fail(Error::Make<AmbiguousTargetError>(request, Describe(roster)));
}

Result<std::string> DescribeAllowed(std::string_view roster_json) {
  QV_ASSIGN_OR_RETURN(Roster roster, DecodeRoster(roster_json));
  return Describe(roster);
}

}  // namespace qv::workflow::handoff
