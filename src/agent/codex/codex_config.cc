/*
 * Builds the parts of Codex's config.toml that the program controls: MCP server tables rendered
 * from JSON, and hook entries switched off for unattended runs. For MCP, the JSON is parsed,
 * normalised and rendered as TOML between two marker lines, and that block goes after the user's
 * remaining text. The existing file is edited line by line with small header matchers rather than
 * a TOML parser, so lines that are kept retain their comments and layout. A separate filter drops
 * command-line overrides of the same mcp_servers key. Nothing is held in memory between calls; the
 * markers in the file are what let a later call find the earlier block.
 */
#include "agent/codex/codex_config.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <set>

#include "base/fs.h"
#include "base/line_blocks.h"
#include "base/text.h"

namespace qv::agent::codex {

namespace json = base::json;
namespace fs = base::fs;
namespace text = base::text;

namespace {

// White space of the line patterns.
bool IsLineSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f'; }

// The result can equal s.size(), so callers compare it with the size before they index. It never
// passes the size, which keeps the substr in Consume from throwing.
size_t SkipLineSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsLineSpace(s[i])) ++i;
  return i;
}

// The c < 0x80 test keeps the answer ASCII even if the C locale treats higher bytes as letters. An
// empty key is not bare and has to be written as "".
bool IsBareKey(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!(std::isalnum(c) && c < 0x80) && c != '_' && c != '-') return false;
  }
  return true;
}

// After a table name: optional white space, "]", optional white space, an optional comment.
bool HeaderTail(std::string_view s, size_t i) {
  i = SkipLineSpace(s, i);
  if (i >= s.size() || s[i] != ']') return false;
  i = SkipLineSpace(s, i + 1);
  // Text other than a comment after the bracket rejects the line, so "[a] x" is not taken for a
  // header.
  return i == s.size() || s[i] == '#';
}

// Moves i past the expected text on a match and leaves it alone otherwise. A line that is too
// short simply compares unequal.
bool Consume(std::string_view s, size_t& i, std::string_view what) {
  if (s.substr(i, what.size()) != what) return false;
  i += what.size();
  return true;
}

// [ mcp_servers . <"name" | bare> ] with a bare form that admits dots (sub-tables match too).
bool IsUserMcpServerHeader(std::string_view line) {
  size_t i = SkipLineSpace(line, 0);
  if (!Consume(line, i, "[")) return false;
  i = SkipLineSpace(line, i);
  if (!Consume(line, i, "mcp_servers")) return false;
  i = SkipLineSpace(line, i);
  if (!Consume(line, i, ".")) return false;
  i = SkipLineSpace(line, i);
  if (i < line.size() && line[i] == '"') {
    size_t close = line.find('"', i + 1);
    // The quoted form needs at least one character between the quotes and the closing bracket
    // right after them. [mcp_servers."x".env] fails here but is still accepted by the bare scan
    // below, which takes quotes and dots as ordinary characters.
    if (close != std::string_view::npos && close > i + 1 && HeaderTail(line, close + 1)) {
      return true;
    }
  }
  // Stops at white space or "]", so "docs.env" is read as one name and the sub-table counts as a
  // server header too.
  size_t j = i;
  while (j < line.size() && line[j] != ']' && !IsLineSpace(line[j]) && line[j] != '\n') ++j;
  return j > i && HeaderTail(line, j);
}

// [ hooks.state."<id>" ]; gives the id.
bool HooksStateHeader(std::string_view line, std::string* id) {
  size_t i = SkipLineSpace(line, 0);
  if (!Consume(line, i, "[")) return false;
  i = SkipLineSpace(line, i);
  if (!Consume(line, i, "hooks.state.\"")) return false;
  size_t close = line.find('"', i);
  if (close == std::string_view::npos || close == i) return false;
  if (!HeaderTail(line, close + 1)) return false;
  // Written only after the whole header has matched. Callers that just need a yes or no pass
  // nullptr.
  if (id) *id = std::string(line.substr(i, close - i));
  return true;
}

// The "=" must follow the word, apart from white space, so a key such as enabled_at is not
// mistaken for this one.
bool IsEnabledLine(std::string_view line) {
  size_t i = SkipLineSpace(line, 0);
  if (!Consume(line, i, "enabled")) return false;
  i = SkipLineSpace(line, i);
  return i < line.size() && line[i] == '=';
}

// "mcp_servers" followed by optional white space and ".", "=" or the end.
bool IsMcpOverrideValue(std::string_view v) {
  size_t i = SkipLineSpace(v, 0);
  if (!Consume(v, i, "mcp_servers")) return false;
  i = SkipLineSpace(v, i);
  // Checking the next character keeps longer keys apart: "mcp_serversX=1" stops at X and is not an
  // override of mcp_servers.
  return i == v.size() || v[i] == '.' || v[i] == '=';
}

// Writes whole numbers without a fraction and the rest in fixed notation, so no exponent appears:
// 3.0 gives 3, 2.5 stays 2.5 and 1e21 gives a 1 with 21 zeros.
std::string FormatTOMLNumber(double d) {
  // The range test must come before the cast, because converting a double outside int64 is
  // undefined. The upper bound is exclusive since 2^63 itself does not fit. Negative zero takes
  // this path and prints as 0.
  if (std::nearbyint(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    return std::to_string(static_cast<int64_t>(d));
  }
  // Fixed notation can be long: the largest double has 309 digits before the point, and the
  // smallest ones start with over 300 zeros after it. 512 bytes hold either.
  char buf[512];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (res.ec != std::errc()) return std::to_string(d);
  return std::string(buf, res.ptr);
}

Error NotAnObject(const json::Value& v) {
  return Errorf("expected a JSON object, found {}", v.type_name());
}

}  // namespace

// Decides whether the program owns the MCP tables. "{}" counts as managed even though it names no
// server, so EnsureCodexMcpConfig then removes the user's tables and writes an empty block.
bool HasManagedCodexMcpConfig(std::string_view mcp_config) {
  auto t = text::TrimSpace(mcp_config);
  return !t.empty() && t != "null";
}

// Walks the input rune by rune and returns it with the surrounding quotes. Printable text,
// including non-ASCII, is copied unchanged, while quotes, backslashes and control characters are
// escaped as TOML basic strings require.
std::string CodexTOMLBasicString(std::string_view s) {
  std::string out = "\"";
  while (!s.empty()) {
    auto r = text::DecodeRune(s);
    // Bytes that do not decode become U+FFFD, because a TOML document must be valid UTF-8.
    if (r.Rune < 0) {
      out += "\xEF\xBF\xBD";
      s.remove_prefix(r.Size);
      continue;
    }
    switch (r.Rune) {
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (r.Rune < 0x20 || r.Rune == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r.Rune));
          out += buf;
        } else {
          out.append(s.substr(0, r.Size));
        }
    }
    s.remove_prefix(r.Size);
  }
  out += '"';
  return out;
}

std::string CodexTOMLKey(std::string_view key) {
  return IsBareKey(key) ? std::string(key) : CodexTOMLBasicString(key);
}

// Recurses through arrays and objects and puts the result on one line. The first failure ends the
// walk and is returned as it is; the caller adds the server and member names. An empty object
// comes out as "{  }", with two spaces, from the opening and closing pieces.
base::Result<std::string> JsonValueToCodexTOMLInline(const json::Value& v) {
  switch (v.type()) {
    case json::Value::value_t::boolean: return std::string(v.get<bool>() ? "true" : "false");
    case json::Value::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case json::Value::value_t::number_unsigned:
      // Read as a double like every other JSON number.
      return FormatTOMLNumber(static_cast<double>(v.get<uint64_t>()));
    case json::Value::value_t::number_float: return FormatTOMLNumber(v.get<double>());
    case json::Value::value_t::string: return CodexTOMLBasicString(v.get_ref<const std::string&>());
    case json::Value::value_t::array: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v) {
        auto s = JsonValueToCodexTOMLInline(e);
        if (!s) return s;
        if (!first) out += ", ";
        first = false;
        out += *s;
      }
      return out + "]";
    }
    case json::Value::value_t::object: {
      std::string out = "{ ";
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        auto s = JsonValueToCodexTOMLInline(it.value());
        if (!s) return s;
        if (!first) out += ", ";
        first = false;
        out += CodexTOMLKey(it.key()) + " = " + *s;
      }
      return out + " }";
    }
    // TOML has no null, so one at any depth makes the whole render fail instead of silently losing
    // a key.
    default: return base::Fail(Error::New("null is not a valid TOML value"));
  }
}

// A server is remote if its type is "http" in any letter case, or if it has a url and no command.
// The second rule covers entries without a type.
bool IsCodexRemoteMcpServer(const json::Value& server) {
  if (!server.is_object()) return false;
  auto type = server.find("type");
  if (type != server.end() && type->is_string() &&
      text::EqualFold(type->get_ref<const std::string&>(), "http")) {
    return true;
  }
  return server.contains("url") && !server.contains("command");
}

// Works on a copy and turns a non-object into an empty object. Members that are not named here
// pass through unchanged.
json::Value NormalizeCodexMcpServerConfig(const json::Value& server) {
  json::Value out = server.is_object() ? server : json::Value::object();
  const bool remote = IsCodexRemoteMcpServer(server);
  out.erase("tools");
  out.erase("prompts");
  out.erase("resources");
  if (remote) {
    out.erase("type");
    if (out.contains("headers")) {
      // An http_headers member that is already present wins as a whole. The two header sets are
      // not merged, and headers is dropped either way.
      if (!out.contains("http_headers")) out["http_headers"] = out["headers"];
      out.erase("headers");
    }
    out["experimental_use_rmcp_client"] = true;
  }
  return out;
}

// Returns an empty string when there is nothing to render: empty text, JSON null, or an mcpServers
// that is absent, null or empty. Otherwise the result is a full block with both markers and a
// final newline. A single bad server fails the whole call, so no partial block is returned.
base::Result<std::string> RenderCodexMcpServersBlock(std::string_view mcp_config) {
  if (mcp_config.empty()) return std::string();
  auto doc = json::ParseStrict(mcp_config);
  if (!doc) return base::Fail(Wrapf(doc.error(), "parse mcp_config json: {}", doc.error()));
  if (doc->is_null()) return std::string();
  if (!doc->is_object()) {
    auto e = NotAnObject(*doc);
    return base::Fail(Wrapf(e, "parse mcp_config json: {}", e));
  }
  auto servers = doc->find("mcpServers");
  if (servers == doc->end() || servers->is_null()) return std::string();
  if (!servers->is_object()) {
    auto e = NotAnObject(*servers);
    return base::Fail(Wrapf(e, "parse mcp_config json: {}", e));
  }
  if (servers->empty()) return std::string();
  std::string out = std::string(kCodexMcpBlockBegin) + "\n";
  bool first = true;
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    const std::string& name = it.key();
    // The name goes unquoted into the table header. With a dot, my.server would become a table
    // "server" nested inside "my", so such names are refused rather than quoted.
    if (!IsBareKey(name)) {
      return base::Fail(
          Errorf("mcp server name {} must be ASCII alphanumeric / _ / - to fit Codex's bare-key "
                 "requirement",
                 text::Quote(name)));
    }
    if (it->is_null()) return base::Fail(Errorf("mcp_servers.{} must be a JSON object", name));
    if (!it->is_object()) {
      auto e = NotAnObject(*it);
      return base::Fail(Wrapf(e, "mcp_servers.{}: {}", name, e));
    }
    json::Value norm = NormalizeCodexMcpServerConfig(*it);
    if (!first) out += "\n";
    first = false;
    out += "[mcp_servers." + name + "]\n";
    for (auto m = norm.begin(); m != norm.end(); ++m) {
      auto v = JsonValueToCodexTOMLInline(m.value());
      if (!v)
        return base::Fail(Wrapf(v.error(), "mcp_servers.{}.{}: {}", name, m.key(), v.error()));
      out += CodexTOMLKey(m.key()) + " = " + *v + "\n";
    }
  }
  out += std::string(kCodexMcpBlockEnd) + "\n";
  return out;
}

// Drops each mcp_servers.<name> table, from its header to the next header of another kind,
// including the comments and blank lines in between. Other lines keep their order and text.
std::string StripCodexUserMcpServerTables(std::string_view s) {
  auto lines = text::Split(s, "\n");
  std::vector<std::string> kept;
  bool skipping = false;
  for (auto& line : lines) {
    if (IsUserMcpServerHeader(line)) {
      skipping = true;
      continue;
    }
    if (skipping) {
      auto t = text::TrimSpace(line);
      // A header that the matcher refuses but that begins with this prefix keeps the skip going.
      // [mcp_servers."x y".env] is one: the bare scan stops at the space.
      if (text::HasPrefix(t, "[") && !text::HasPrefix(t, "[mcp_servers.") &&
          !text::HasPrefix(t, "[ mcp_servers.")) {
        skipping = false;
        kept.push_back(std::move(line));
      }
      continue;
    }
    kept.push_back(std::move(line));
  }
  return text::Join(kept, "\n");
}

// Reads the file, removes earlier managed blocks, and appends a new block if the configuration is
// managed. A missing file is treated as empty, but any other read error stops here, before the
// content could be overwritten.
base::Status EnsureCodexMcpConfig(const std::string& path, std::string_view mcp_config,
                                  const base::log::Logger* logger) {
  std::string original;
  if (auto data = fs::ReadFile(path)) {
    original = std::move(*data);
  } else if (!fs::IsNotExist(data.error())) {
    return base::Fail(Wrapf(data.error(), "read config.toml: {}", data.error()));
  }
  std::string current =
      base::text::RemoveLineBlocks(original, kCodexMcpBlockBegin, kCodexMcpBlockEnd);
  const bool managed = HasManagedCodexMcpConfig(mcp_config);
  // Rendered before anything is written, so a bad configuration returns an error and leaves the
  // file as it was.
  auto block = RenderCodexMcpServersBlock(mcp_config);
  if (!block) return base::Fail(block.error());
  // Without a managed configuration, just the old blocks go and the user's own server tables stay.
  std::string next = current;
  if (managed) {
    // Trailing newlines are cut and exactly one blank line is put before the block. Otherwise
    // repeated calls could add blank lines, and the comparison below would never find the text
    // unchanged.
    std::string rest = StripCodexUserMcpServerTables(current);
    while (!rest.empty() && rest.back() == '\n') rest.pop_back();
    std::string b = block->empty() ? std::string(kCodexMcpBlockBegin) + "\n" +
                                         std::string(kCodexMcpBlockEnd) + "\n"
                                   : *block;
    next = rest.empty() ? b : rest + "\n\n" + b;
  }
  // Equal text means no write, no mode change and no log line. It also means that a missing file
  // is not created when there is nothing to manage.
  if (next == original) return {};
  if (auto st = fs::WriteFile(path, next, 0600); !st) {
    return base::Fail(Wrapf(st.error(), "write config.toml: {}", st.error()));
  }
  // Set explicitly so that a file that existed with a wider mode, such as 0644, ends up as 0600.
  // The block can carry http_headers and env values in plain text.
  if (auto st = fs::Chmod(path, 0600); !st) {
    return base::Fail(Wrapf(st.error(), "chmod config.toml to 0600: {}", st.error()));
  }
  if (logger) {
    logger->Debug("codex: wrote managed mcp_servers block to config.toml",
                  {{"config_path", path}, {"managed", managed}});
  }
  return {};
}

// Finds the hooks.state tables whose id starts with the prefix below and forces enabled = false in
// them. Unlike EnsureCodexMcpConfig, it creates the directory and writes even when nothing
// changed, so a missing file becomes an empty one.
base::Status EnsureCodexUnattendedConfig(const std::string& path) {
  std::string original;
  if (auto data = fs::ReadFile(path)) {
    original = std::move(*data);
  } else if (!fs::IsNotExist(data.error())) {
    return base::Fail(Wrapf(data.error(), "read codex unattended config: {}", data.error()));
  }
  auto lines = text::Split(original, "\n");
  std::vector<std::string> out;
  out.reserve(lines.size() + 4);
  for (size_t i = 0; i < lines.size();) {
    std::string id;
    if (!HooksStateHeader(lines[i], &id) || !text::HasPrefix(id, "redid-evize@")) {
      out.push_back(std::move(lines[i++]));
      continue;
    }
    out.push_back(std::move(lines[i++]));
    // Placed directly under the header, so a table that had no enabled line gets one too. The loop
    // below drops the old enabled lines, since TOML does not allow the same key twice in a table.
    out.push_back("enabled = false");
    while (i < lines.size() && !HooksStateHeader(lines[i], nullptr) &&
           !text::HasPrefix(text::TrimSpace(lines[i]), "[")) {
      if (!IsEnabledLine(lines[i])) out.push_back(std::move(lines[i]));
      ++i;
    }
  }
  // The part before the last slash: "home/config.toml" gives "home". A path without a slash gives
  // an empty string and skips the directory step.
  std::string dir =
      path.substr(0, path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/'));
  if (!dir.empty()) {
    if (auto st = fs::MakeDirs(dir, 0700); !st) {
      return base::Fail(Wrapf(st.error(), "create codex config dir: {}", st.error()));
    }
  }
  if (auto st = fs::WriteFile(path, text::Join(out, "\n"), 0600); !st) {
    return base::Fail(Wrapf(st.error(), "write codex unattended config: {}", st.error()));
  }
  return fs::Chmod(path, 0600);
}

// Returns the arguments without -c or --config pairs that set mcp_servers. Both
// "--config=key=value" and the two-argument form are recognised; everything else keeps its order.
std::vector<std::string> FilterCodexCustomConfigOverrides(const std::vector<std::string>& args,
                                                          const base::log::Logger* logger) {
  if (args.empty()) return args;
  std::vector<std::string> out;
  out.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string_view flag = arg, value;
    bool from_next = false;
    // Splits at the first "=", so --config=mcp_servers={} gives the flag --config and the value
    // mcp_servers={}. Without "=", the next argument is looked at as the value but not yet
    // consumed.
    if (auto eq = arg.find('='); eq != std::string::npos && eq >= 1) {
      flag = std::string_view(arg).substr(0, eq);
      value = std::string_view(arg).substr(eq + 1);
    } else {
      from_next = true;
      if (i + 1 < args.size()) value = args[i + 1];
    }
    if ((flag == "-c" || flag == "--config") && IsMcpOverrideValue(value)) {
      if (logger) {
        logger->Warn(
            "custom_args: blocked mcp_servers override; daemon manages this via "
            "CODEX_HOME/config.toml",
            {{"flag", std::string(flag)},
             {"key", std::string(text::TrimSpace(value.substr(0, value.find('='))))}});
      }
      // The value goes together with its flag; left behind, it would be passed on as a stray
      // argument.
      if (from_next) ++i;
      continue;
    }
    out.push_back(arg);
  }
  return out;
}

}  // namespace qv::agent::codex
