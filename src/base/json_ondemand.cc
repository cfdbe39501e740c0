#include "base/json_ondemand.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

namespace qv::base::json::ondemand {

namespace {

// Lines up to this size use the thread's buffer and parser, whose room stays for the next line;
// a longer one gets its own, freed with it, so that one long line does not pin its room in every
// thread that once read one.
constexpr size_t kSharedLine = size_t{64} << 10;

// A number's value as nlohmann-json reads it: strtod on its text. This simdjson misreads a number
// of more than 19 significant digits (get_number() and get_double() give 0.0017... for
// 0.1234567890123456789012). The raw token runs on to the next structural character.
double TokenValue(std::string_view token) {
  const size_t end = token.find_first_of(" \t\r\n,]}");
  const std::string text(token.substr(0, end));
  return std::strtod(text.c_str(), nullptr);
}

}  // namespace

struct Line::Scratch {
  sj::parser Parser;
  std::unique_ptr<char[]> Text;
  size_t Capacity = 0;
  bool Busy = false;  // a Line of this thread holds it
};

Line::~Line() {
  if (scratch_ != nullptr) scratch_->Busy = false;
}

bool Line::Start(std::string_view text) {
  thread_local Scratch shared;
  sj::parser* parser = nullptr;
  simdjson::padded_string_view view;
  if (text.size() <= kSharedLine && !shared.Busy) {
    const size_t need = text.size() + simdjson::SIMDJSON_PADDING;
    if (shared.Capacity < need) {
      shared.Capacity = std::max(need, size_t{4096});
      shared.Text = std::make_unique<char[]>(shared.Capacity);
    }
    std::memcpy(shared.Text.get(), text.data(), text.size());
    std::memset(shared.Text.get() + text.size(), 0, simdjson::SIMDJSON_PADDING);
    shared.Busy = true;
    scratch_ = &shared;
    parser = &shared.Parser;
    view = simdjson::padded_string_view(shared.Text.get(), text.size(), shared.Capacity);
  } else {
    own_parser_ = std::make_unique<sj::parser>();
    own_text_ = simdjson::padded_string(text);
    parser = own_parser_.get();
    view = own_text_;
  }
  return parser->iterate(view).get(doc_) == simdjson::SUCCESS;
}

std::optional<sj::object> Line::RootObject() {
  sj::object obj;
  if (doc_.get_object().get(obj) != simdjson::SUCCESS) return std::nullopt;
  return obj;
}

bool Line::AtEnd() { return doc_.current_location().error() == simdjson::OUT_OF_BOUNDS; }

namespace {

// Walks a value as Skip and ToValue do; `Build` is false for Skip (nothing is built).
template <bool Build>
bool Walk(sj::value& v, nlohmann::json* out, int depth) {
  sj::json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  switch (type) {
    case sj::json_type::object: {
      if (depth >= kMaxDepth) return false;
      sj::object obj;
      if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
      if constexpr (Build) *out = nlohmann::json::object();
      return ForEachMember(obj, [&](std::string_view key, sj::value& member) {
        nlohmann::json* slot = nullptr;
        if constexpr (Build) slot = &(*out)[std::string(key)];
        return Walk<Build>(member, slot, depth + 1);
      });
    }
    case sj::json_type::array: {
      if (depth >= kMaxDepth) return false;
      sj::array arr;
      if (v.get_array().get(arr) != simdjson::SUCCESS) return false;
      if constexpr (Build) *out = nlohmann::json::array();
      for (auto element : arr) {
        sj::value e;
        if (std::move(element).get(e) != simdjson::SUCCESS) return false;
        nlohmann::json* slot = nullptr;
        if constexpr (Build) slot = &out->emplace_back();
        if (!Walk<Build>(e, slot, depth + 1)) return false;
      }
      return true;
    }
    case sj::json_type::string: {
      std::string_view s;
      if (v.get_string().get(s) != simdjson::SUCCESS) return false;
      if constexpr (Build) *out = std::string(s);
      return true;
    }
    case sj::json_type::number: {
      // nlohmann-json keeps "-0" a signed integer and every other integer without a sign
      // unsigned.
      const std::string_view token = v.raw_json_token();
      const bool negative = token.starts_with('-');
      sj::number n;
      if (v.get_number().get(n) != simdjson::SUCCESS) return false;
      if constexpr (Build) {
        switch (n.get_number_type()) {
          case sj::number_type::signed_integer:
            if (negative) {
              *out = n.get_int64();
            } else {
              *out = static_cast<uint64_t>(n.get_int64());
            }
            break;
          case sj::number_type::unsigned_integer: *out = n.get_uint64(); break;
          case sj::number_type::floating_point_number: *out = TokenValue(token); break;
        }
      }
      return true;
    }
    case sj::json_type::boolean: {
      bool b = false;
      if (v.get_bool().get(b) != simdjson::SUCCESS) return false;
      if constexpr (Build) *out = b;
      return true;
    }
    case sj::json_type::null: {
      bool null = false;
      if (v.is_null().get(null) != simdjson::SUCCESS || !null) return false;
      if constexpr (Build) *out = nullptr;
      return true;
    }
  }
  return false;
}

}  // namespace

bool Skip(sj::value v, int depth) { return Walk<false>(v, nullptr, depth); }

bool ToValue(sj::value v, nlohmann::json& out, int depth) { return Walk<true>(v, &out, depth); }

bool GetDouble(sj::value v, double& out) {
  const std::string_view token = v.raw_json_token();
  sj::number n;
  if (v.get_number().get(n) != simdjson::SUCCESS) return false;
  out = TokenValue(token);
  return true;
}

bool GetText(sj::value v, std::string& out, bool null_ok) {
  sj::json_type type;
  if (v.type().get(type) != simdjson::SUCCESS) return false;
  if (type == sj::json_type::string) {
    std::string_view s;
    if (v.get_string().get(s) != simdjson::SUCCESS) return false;
    out.assign(s);
    return true;
  }
  if (type != sj::json_type::null || !null_ok) return false;
  bool null = false;
  return v.is_null().get(null) == simdjson::SUCCESS && null;
}

}  // namespace qv::base::json::ondemand
