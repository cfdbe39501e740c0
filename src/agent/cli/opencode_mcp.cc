/*
 * Turns a run's MCP configuration text into the JSON document that opencode reads, and merges that
 * document with one the user supplied. BuildOpenCodeConfigContent drives the work:
 * TranslateMCPConfigForOpenCode parses the text, checks the native "mcp" entries, then translates
 * the "mcpServers" entries and sends each result through the same native check. Entries are
 * decoded into the structs below only to check them; what travels on is the JSON value itself. The
 * first error ends the work and is returned. The functions share no mutable state, and
 * MergeOpenCodeConfigContent is a separate step that takes the finished text.
 */
#include "agent/cli/opencode_mcp.h"

#include <optional>

#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"

namespace qv::agent::cli {

namespace json = qv::base::json;

namespace {

using Value = json::Value;

// opencode's entry forms, decoded strictly (undeclared keys are refused).
struct OpencodeMCPLocal {
  std::string Type;
  std::vector<std::string> Command;
  std::map<std::string, std::string> Environment;
  std::optional<bool> Enabled;
  // Optional, so that an absent timeout, which is accepted, stays distinct from an explicit 0,
  // which is refused.
  std::optional<int64_t> Timeout;
};
// The pointer parameter is never read; it only selects the overload for the struct, so each form
// passed to StrictDecode has its own.
constexpr auto FieldsOf(const OpencodeMCPLocal*) {
  return json::StrictFields{
      json::Member{"type", &OpencodeMCPLocal::Type},
      json::Member{"command", &OpencodeMCPLocal::Command},
      json::Member{"environment", &OpencodeMCPLocal::Environment},
      json::Member{"enabled", &OpencodeMCPLocal::Enabled},
      json::Member{"timeout", &OpencodeMCPLocal::Timeout},
  };
}

struct OpencodeMCPRemote {
  std::string Type;
  std::string URL;
  std::map<std::string, std::string> Headers;
  // Kept as raw JSON because both `false` and an object are legal here; ValidateOpenCodeOAuth
  // checks the content.
  Value OAuth;
  std::optional<bool> Enabled;
  std::optional<int64_t> Timeout;
};
constexpr auto FieldsOf(const OpencodeMCPRemote*) {
  return json::StrictFields{
      json::Member{"type", &OpencodeMCPRemote::Type},
      json::Member{"url", &OpencodeMCPRemote::URL},
      json::Member{"headers", &OpencodeMCPRemote::Headers},
      json::Member{"oauth", &OpencodeMCPRemote::OAuth},
      json::Member{"enabled", &OpencodeMCPRemote::Enabled},
      json::Member{"timeout", &OpencodeMCPRemote::Timeout},
  };
}

struct OpencodeMCPOAuth {
  std::string ClientID;
  std::string ClientSecret;
  std::string Scope;
  std::string RedirectURI;
  std::optional<int64_t> CallbackPort;
};
constexpr auto FieldsOf(const OpencodeMCPOAuth*) {
  return json::StrictFields{
      json::Member{"clientId", &OpencodeMCPOAuth::ClientID},
      json::Member{"clientSecret", &OpencodeMCPOAuth::ClientSecret},
      json::Member{"scope", &OpencodeMCPOAuth::Scope},
      json::Member{"redirectUri", &OpencodeMCPOAuth::RedirectURI},
      json::Member{"callbackPort", &OpencodeMCPOAuth::CallbackPort},
  };
}

// The form for entries without a type. Since undeclared keys are refused, {"enabled": true} fits,
// but the same entry with a "command" added does not.
struct OpencodeMCPEnabledOnly {
  std::optional<bool> Enabled;
};
constexpr auto FieldsOf(const OpencodeMCPEnabledOnly*) {
  return json::StrictFields{json::Member{"enabled", &OpencodeMCPEnabledOnly::Enabled}};
}

// Strict decoding of an entry that is known to be a JSON object.
template <class T>
base::Result<T> StrictDecode(const Value& v) {
  T out{};
  Status st;
  {
    // The scope object lives only in this inner block, so it is gone before the status is examined
    // and the result returned.
    json::internal::StrictScope strict;
    st = json::FieldsFor<T>().Decode(v, out);
  }
  if (!st) return base::Fail(st.error());
  return out;
}

// The member the strict reader matches to `name` (exact first, then ignoring case), or nullptr.
const Value* Member(const Value& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(std::string(name)); it != obj.end()) return &*it;
  // With several keys that differ only in case and no exact match, the first one in the object's
  // iteration order is taken.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (base::text::EqualFold(it.key(), name)) return &*it;
  }
  return nullptr;
}

// Puts the server's name in front of the inner message, so that an error from a table of many
// servers shows which entry to correct.
Error EntryError(const std::string& name, const Error& inner) {
  return Wrapf(inner, "opencode mcp_config: server {}: {}", base::text::Quote(name),
               inner.Message());
}

// The input document's two tables; "mcp" is an object of entries, or null when absent.
struct Document {
  std::map<std::string, std::map<std::string, Value>> MCPServers;
  // Held undecoded so that ParseDocument can accept null or absence and report any other
  // non-object with its own type mismatch.
  Value MCP;
};

constexpr json::Fields kDocumentFields{
    json::Member{"mcpServers", &Document::MCPServers},
    json::Member{"mcp", &Document::MCP},
};

base::Result<Document> ParseDocument(std::string_view text) {
  auto fail = [](const Error& e) {
    return base::Fail(Wrapf(e, "opencode mcp_config: parse mcp_config: {}", e.Message()));
  };
  auto v = json::ParseStrict(text);
  if (!v) return fail(v.error());
  Document doc;
  if (auto st = kDocumentFields.Decode(*v, doc); !st) return fail(st.error());
  // An "mcp" of null passes like an absent one, while a list such as [] is refused here.
  if (!doc.MCP.is_null() && !doc.MCP.is_object()) {
    return fail(json::internal::Mismatch(doc.MCP, "map[string]json.RawMessage"));
  }
  return doc;
}

// Starts from an explicit object, so an empty table becomes {} and not null.
Value ToObject(const std::map<std::string, Value>& table) {
  Value out = Value::object();
  for (const auto& [k, v] : table) out[k] = v;
  return out;
}

}  // namespace

base::Status ValidateOpenCodeOAuth(const Value& raw) {
  // Only `false` is accepted among the booleans; `true` and null fall through to the object check
  // and are refused.
  if (raw.is_boolean() && !raw.get<bool>()) return Ok();
  if (!raw.is_object()) {
    return base::Fail(Errorf("must be an object or `false`, got {}", json::Compact(raw)));
  }
  auto oauth = StrictDecode<OpencodeMCPOAuth>(raw);
  if (!oauth) return base::Fail(oauth.error());
  // An absent port is fine. A given one must be in range: 0 and 65536 are refused, 1 and 65535
  // pass.
  if (oauth->CallbackPort && (*oauth->CallbackPort < 1 || *oauth->CallbackPort > 65535)) {
    return base::Fail(Errorf("`callbackPort` must be in 1..65535, got {}", *oauth->CallbackPort));
  }
  return Ok();
}

base::Result<Value> ValidateOpenCodeNativeMCPEntry(const std::string& name, const Value& entry) {
  auto fail = [&](const Error& inner) { return base::Fail(EntryError(name, inner)); };
  if (!entry.is_object()) return fail(Error::New("entry must be a JSON object"));

  const Value* type = Member(entry, "type");
  if (type != nullptr && !type->is_null() && !type->is_string()) {
    return fail(Errorf("`type` must be a string, got {}", json::Compact(*type)));
  }
  // A missing, null or empty type all end up as empty text and take the switch-only path below.
  std::string type_text = (type != nullptr && type->is_string()) ? type->get<std::string>() : "";

  if (type_text.empty()) {
    // A bare {"enabled": bool} switches a server the tool's own configuration defines.
    auto toggle = StrictDecode<OpencodeMCPEnabledOnly>(entry);
    // The decoding error is dropped on purpose of a clearer message: an entry such as {"command":
    // ["x"]} is reported as lacking `type`, not as having an unknown key.
    if (toggle && toggle->Enabled.has_value()) return entry;
    return fail(
        Error::New("missing required field `type` (must be \"local\" or \"remote\", or use bare "
                   "{\"enabled\": bool} to override an inherited server)"));
  }
  if (type_text == "local") {
    // The decoded struct serves only the checks. The caller gets `entry` back, so its keys and
    // values stay exactly as they were given.
    auto local = StrictDecode<OpencodeMCPLocal>(entry);
    if (!local) return fail(local.error());
    if (local->Command.empty()) {
      return fail(Error::New("local server missing required field `command`"));
    }
    if (local->Timeout && *local->Timeout < 1) {
      return fail(Errorf("`timeout` must be a positive integer, got {}", *local->Timeout));
    }
    return entry;
  }
  if (type_text == "remote") {
    auto remote = StrictDecode<OpencodeMCPRemote>(entry);
    if (!remote) return fail(remote.error());
    if (remote->URL.empty()) return fail(Error::New("remote server missing required field `url`"));
    if (remote->Timeout && *remote->Timeout < 1) {
      return fail(Errorf("`timeout` must be a positive integer, got {}", *remote->Timeout));
    }
    // Looked up in the entry and not in the decoded struct, where an absent key and an explicit
    // null would look alike. Absent is accepted; null is passed on and refused.
    if (const Value* oauth = Member(entry, "oauth")) {
      if (auto st = ValidateOpenCodeOAuth(*oauth); !st) {
        return fail(Wrapf(st.error(), "`oauth`: {}", st.error().Message()));
      }
    }
    return entry;
  }
  // The type is compared exactly, so "Local" ends here even though key names are matched without
  // regard to case.
  return fail(
      Errorf("invalid type {} (must be \"local\" or \"remote\")", base::text::Quote(type_text)));
}

base::Result<std::map<std::string, Value>> ValidateOpenCodeNativeMCPMap(
    const std::map<std::string, Value>& entries) {
  std::map<std::string, Value> out;
  // The first refused entry, in name order, ends the loop through the macro's early return, so the
  // caller never sees a partly checked table.
  for (const auto& [name, entry] : entries) {
    QV_ASSIGN_OR_RETURN(Value accepted, ValidateOpenCodeNativeMCPEntry(name, entry));
    out[name] = std::move(accepted);
  }
  return out;
}

base::Result<std::vector<std::string>> StringSliceField(const Value& server, std::string_view key) {
  std::vector<std::string> out;
  auto it = server.find(std::string(key));
  // An absent key gives an empty list, but a key that is present with null is not an array and
  // fails on the next check.
  if (it == server.end()) return out;
  if (!it->is_array()) return base::Fail(Errorf("{} must be an array", key));
  for (const auto& element : *it) {
    if (!element.is_string()) return base::Fail(Errorf("{} must contain only strings", key));
    out.push_back(element.get<std::string>());
  }
  return out;
}

base::Result<std::vector<std::string>> OpenCodeCommand(const Value& server) {
  auto it = server.find("command");
  if (it == server.end()) return std::vector<std::string>{};
  if (it->is_array()) {
    std::vector<std::string> out;
    for (const auto& element : *it) {
      if (!element.is_string()) {
        return base::Fail(Error::New("command array must contain only strings"));
      }
      out.push_back(element.get<std::string>());
    }
    return out;
  }
  if (it->is_string()) {
    // The string is taken as one element and never split at spaces: "run me" with args ["-v"]
    // gives ["run me", "-v"].
    std::vector<std::string> out{it->get<std::string>()};
    QV_ASSIGN_OR_RETURN(auto args, StringSliceField(server, "args"));
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  return base::Fail(Error::New("command must be a string or string array"));
}

base::Result<Value> TranslateMCPServerForOpenCode(const std::string& name, const Value& server) {
  // Finds keys by exact spelling, unlike Member, and returns a pointer into `server`, which has to
  // outlive its use.
  auto member = [&](const char* key) -> const Value* {
    auto it = server.find(key);
    return it == server.end() ? nullptr : &*it;
  };
  Value out = Value::object();
  const Value* url = member("url");
  // A non-empty string `url` wins over any command. An empty or non-string one is ignored, and the
  // entry is then treated as a local server.
  if (url != nullptr && url->is_string() && !url->get<std::string>().empty()) {
    out["type"] = "remote";
    out["url"] = *url;
    if (const Value* enabled = member("enabled"); enabled != nullptr && enabled->is_boolean()) {
      out["enabled"] = *enabled;
    }
    // Copied without a look at their types; TranslateMCPConfigForOpenCode validates the finished
    // entry and refuses wrong ones there.
    for (const char* key : {"headers", "oauth", "timeout"}) {
      if (const Value* v = member(key)) out[key] = *v;
    }
    return out;
  }
  auto command = OpenCodeCommand(server);
  if (!command) {
    return base::Fail(Wrapf(command.error(), "server {}: {}", base::text::Quote(name),
                            command.error().Message()));
  }
  if (command->empty()) {
    return base::Fail(Errorf("server {} has neither url nor command", base::text::Quote(name)));
  }
  out["type"] = "local";
  out["command"] = *command;
  if (const Value* enabled = member("enabled"); enabled != nullptr && enabled->is_boolean()) {
    out["enabled"] = *enabled;
  }
  // The common form's "env" is renamed to opencode's "environment". When both keys are present,
  // "env" wins and the other is not merged in.
  if (const Value* env = member("env")) {
    out["environment"] = *env;
  } else if (const Value* environment = member("environment")) {
    out["environment"] = *environment;
  }
  if (const Value* timeout = member("timeout")) out["timeout"] = *timeout;
  return out;
}

base::Result<std::map<std::string, Value>> TranslateMCPConfigForOpenCode(
    std::string_view mcp_config) {
  QV_ASSIGN_OR_RETURN(Document doc, ParseDocument(mcp_config));
  std::map<std::string, Value> out;
  if (doc.MCP.is_object()) {
    QV_ASSIGN_OR_RETURN(out,
                        ValidateOpenCodeNativeMCPMap(doc.MCP.get<std::map<std::string, Value>>()));
  }
  // A translated entry replaces an opencode entry of the same name.
  for (const auto& [name, fields] : doc.MCPServers) {
    QV_ASSIGN_OR_RETURN(Value translated, TranslateMCPServerForOpenCode(name, ToObject(fields)));
    // Round-trip through text, as the tool will read it.
    std::string text;
    // Serialising can throw, as the JSON library does for strings that are not valid UTF-8; the
    // catch turns that into an error naming the server.
    try {
      text = json::Compact(translated);
    } catch (const std::exception& e) {
      return base::Fail(Errorf("opencode mcp_config: server {}: marshal translated entry: {}",
                               base::text::Quote(name), e.what()));
    }
    auto reparsed = json::ParseStrict(text);
    if (!reparsed) {
      return base::Fail(Wrapf(reparsed.error(),
                              "opencode mcp_config: server {}: marshal translated entry: {}",
                              base::text::Quote(name), reparsed.error().Message()));
    }
    // This is where values copied over unchecked, such as headers or a timeout of 0, are held to
    // the strict forms.
    QV_ASSIGN_OR_RETURN(Value accepted, ValidateOpenCodeNativeMCPEntry(name, *reparsed));
    out[name] = std::move(accepted);
  }
  return out;
}

base::Result<std::string> BuildOpenCodeConfigContent(std::string_view mcp_config,
                                                     const std::vector<std::string>& instructions) {
  std::map<std::string, Value> entries;
  if (!mcp_config.empty()) {
    QV_ASSIGN_OR_RETURN(entries, TranslateMCPConfigForOpenCode(mcp_config));
  }
  // Both parts being empty gives an empty text rather than {}, which tells the caller there is
  // nothing to pass on.
  if (entries.empty() && instructions.empty()) return std::string();
  Value doc = Value::object();
  // The key is written only when there are entries. MergeOpenCodeConfigContent relies on this: an
  // empty table here would wipe out the user's own servers.
  if (!entries.empty()) doc["mcp"] = ToObject(entries);
  if (!instructions.empty()) doc["instructions"] = instructions;
  try {
    return json::CompactSorted(doc);
  } catch (const std::exception& e) {
    return base::Fail(Errorf("opencode mcp_config: marshal: {}", e.what()));
  }
}

std::optional<std::string> MergeOpenCodeConfigContent(std::string_view user,
                                                      std::string_view built) {
  auto doc = json::ParseStrict(user);
  auto run = json::ParseStrict(built);
  if (!doc || !doc->is_object() || !run || !run->is_object()) return std::nullopt;
  // The table is replaced as a whole: a user table with server a and a run table with server b
  // leave only b. Without a run table the user's stays.
  if (auto it = run->find("mcp"); it != run->end()) (*doc)["mcp"] = std::move(*it);
  if (auto it = run->find("instructions"); it != run->end() && it->is_array()) {
    // Indexing creates a null member when the user has none, which the next line turns into an
    // empty list. User ["a"] and run ["b"] then give ["a", "b"]; duplicates are kept.
    Value& mine = (*doc)["instructions"];
    if (!mine.is_array()) mine = Value::array();
    for (auto& path : *it) mine.push_back(std::move(path));
  }
  return json::CompactSorted(*doc);
}

base::Result<std::string> BuildOpenCodeMCPConfigContent(std::string_view mcp_config) {
  return BuildOpenCodeConfigContent(mcp_config, {});
}

}  // namespace qv::agent::cli
