/*
 * Runs two readers over the same text. The nlohmann SAX parser checks the syntax and reports each
 * value as it meets it, while a small scanner walks the raw bytes for number tokens. Both go left
 * to right, so each number callback takes one token from the scanner and files it under the
 * pointer built from the stack of open containers.
 */
#include "base/json_number_text.h"

#include <nlohmann/json.hpp>
#include <vector>

namespace qv::base::json {

namespace {

constexpr size_t kMaxDepth = 1000;

// Finds the number tokens of a syntactically valid document in order. Outside strings, only
// numbers contain '-' or digits, so the scanner needs to know nothing but where strings are.
class NumberScanner {
 public:
  explicit NumberScanner(std::string_view text) : text_(text) {}

  // Resumes where the previous call stopped: on {"a":1.50,"b":2} the first call skips "a", returns
  // 1.50 and stops at the comma. Empty once no number is left.
  std::string Next() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == '"') {
        SkipString();
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        size_t start = pos_;
        while (pos_ < text_.size() && IsNumberByte(text_[pos_])) ++pos_;
        return std::string(text_.substr(start, pos_ - start));
      } else {
        ++pos_;
      }
    }
    return "";
  }

 private:
  // Letters and '+' count only inside a token that has begun, so the 'e' of true starts nothing.
  static bool IsNumberByte(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
  }
  // Called on the opening quote. A backslash takes the next byte with it, so an escaped quote does
  // not end the string.
  void SkipString() {
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    ++pos_;
  }

  std::string_view text_;
  size_t pos_ = 0;
};

// Tracks the pointer of the value being read and records every number under it.
class Recorder : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit Recorder(std::string_view text) : scanner_(text) {}

  bool null() override { return Scalar(); }
  bool boolean(bool) override { return Scalar(); }
  bool number_integer(number_integer_t) override { return Number(); }
  bool number_unsigned(number_unsigned_t) override { return Number(); }
  bool number_float(number_float_t, const string_t&) override { return Number(); }
  bool string(string_t&) override { return Scalar(); }
  bool binary(binary_t&) override { return Scalar(); }
  bool start_object(std::size_t) override { return Open(false); }
  bool key(string_t& k) override {
    frames_.back().key = k;
    return true;
  }
  bool end_object() override { return Close(); }
  bool start_array(std::size_t) override { return Open(true); }
  bool end_array() override { return Close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    error_ = e.what();
    return false;
  }

  std::map<std::string, std::string> texts;
  const std::string& error() const { return error_; }

 private:
  struct Frame {
    std::string pointer;
    bool array = false;
    size_t index = 0;
    std::string key;
  };

  // The pointer of the value that starts now; advances the array index of its parent.
  std::string Place() {
    // The root has the empty pointer.
    if (frames_.empty()) return "";
    Frame& f = frames_.back();
    if (f.array) return f.pointer + "/" + std::to_string(f.index++);
    return f.pointer + "/" + PointerToken(f.key);
  }
  bool Scalar() {
    // Called for its side effect: in [1,"x",2] the string must use up index 1 so that 2 lands at
    // /2.
    Place();
    return true;
  }
  bool Number() {
    // Assignment rather than insertion lets a repeated key's later number replace the earlier one.
    // Every number must take its token, or all later texts would shift by one.
    texts[Place()] = scanner_.Next();
    return true;
  }
  bool Open(bool array) {
    // With 1000 containers open, the next one is refused.
    if (frames_.size() >= kMaxDepth) {
      error_ = "exceeded max depth";
      return false;
    }
    Frame f;
    // Must run before the push, while the parent is still on top: it supplies the pointer and
    // advances its index.
    f.pointer = Place();
    f.array = array;
    frames_.push_back(std::move(f));
    return true;
  }
  bool Close() {
    frames_.pop_back();
    return true;
  }

  NumberScanner scanner_;
  std::vector<Frame> frames_;
  std::string error_;
};

}  // namespace

// Escapes in one pass, so the '~' of an inserted "~1" is not escaped again: "a/~" gives "a~1~0".
std::string PointerToken(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::map<std::string, std::string>> NumberTexts(std::string_view text) {
  Recorder rec(text);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &rec,
                                   nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("parse json: ") + e.what()));
  }
  if (!ok) {
    return Fail(
        Error::New("parse json: " + (rec.error().empty() ? "invalid document" : rec.error())));
  }
  // A member is not moved implicitly on return; without the move the map would be copied.
  return std::move(rec.texts);
}

}  // namespace qv::base::json
