// A fast reader of JSON text giving the events of the library's SAX interface.
//
// The library's lexer reads a byte at a time through an input adapter and keeps a copy of every
// token; on lines of agent output that costs more than all the work done with them. This reader
// scans the text directly and hands the handler the same events, with the same values, as
// nlohmann::json::sax_parse would for every text it accepts.
//
// It accepts what the library accepts, up to a nesting depth of its own (kFastSaxMaxDepth unless
// the caller sets another). Every malformed text, and nesting deeper than that depth, make it
// return false, as does a handler returning false. The caller then parses the text with the
// library (with a fresh handler), which gives the exact outcome and error text; so between the
// two, results never differ from the library's.
//
// Thread-safety: reentrant.
#pragma once

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::base::json {

// Nesting the fast reader handles itself unless told otherwise; deeper texts are left to the
// library.
inline constexpr int kFastSaxMaxDepth = 64;

namespace internal {

class FastSaxReader {
 public:
  // Containers nested deeper than max_depth end the read (false).
  explicit FastSaxReader(std::string_view text, std::size_t max_depth = kFastSaxMaxDepth)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()),
        max_depth_(max_depth) {}
  template <class Handler>
  bool Run(Handler& h, bool whole) {
    // The library skips a byte order mark at the very start.
    if (std::string_view(p_, static_cast<std::size_t>(end_ - p_)).starts_with("\xEF\xBB\xBF")) {
      p_ += 3;
    }
    // Per open container, whether it is an object; short enough for most texts to stay inline.
    std::string stack;
    for (;;) {
      // A value.
      SkipSpace();
      if (p_ == end_) return false;
      switch (*p_) {
        case '{':
          ++p_;
          if (stack.size() == max_depth_) return false;
          if (!h.start_object(static_cast<std::size_t>(-1))) return false;
          SkipSpace();
          if (p_ != end_ && *p_ == '}') {
            ++p_;
            if (!h.end_object()) return false;
            break;
          }
          stack.push_back('{');
          if (!Key(h)) return false;
          continue;
        case '[':
          ++p_;
          if (stack.size() == max_depth_) return false;
          if (!h.start_array(static_cast<std::size_t>(-1))) return false;
          SkipSpace();
          if (p_ != end_ && *p_ == ']') {
            ++p_;
            if (!h.end_array()) return false;
            break;
          }
          stack.push_back('[');
          continue;
        case '"':
          ++p_;
          if (!String() || !h.string(buf_)) return false;
          break;
        case 't':
          if (!Literal("true") || !h.boolean(true)) return false;
          break;
        case 'f':
          if (!Literal("false") || !h.boolean(false)) return false;
          break;
        case 'n':
          if (!Literal("null") || !h.null()) return false;
          break;
        default:
          if (!Number(h)) return false;
          break;
      }
      // After a value: the next member or element, or the ends of containers.
      for (;;) {
        if (stack.empty()) {
          if (!whole) return true;
          SkipSpace();
          return p_ == end_;
        }
        SkipSpace();
        if (p_ == end_) return false;
        const char c = *p_++;
        const bool object = stack.back() == '{';
        if (c == ',') {
          if (object && !Key(h)) return false;
          break;
        }
        if (c != (object ? '}' : ']')) return false;
        stack.pop_back();
        if (!(object ? h.end_object() : h.end_array())) return false;
      }
    }
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A member name and its colon.
  template <class Handler>
  bool Key(Handler& h) {
    SkipSpace();
    if (p_ == end_ || *p_ != '"') return false;
    ++p_;
    if (!String() || !h.key(buf_)) return false;
    SkipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool Literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::string_view(p_, word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hex digits after "\u"; -1 when they are not.
  int Hex4() {
    if (end_ - p_ < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = Hex(p_[i]);
      if (d < 0) return -1;
      v = v * 16 + d;
    }
    p_ += 4;
    return v;
  }

  void PutCodePoint(uint32_t cp) {
    if (cp < 0x80) {
      buf_.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      buf_.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      buf_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      buf_.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      buf_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      buf_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      buf_.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      buf_.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      buf_.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      buf_.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }

  static bool Cont(unsigned char c, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return c >= lo && c <= hi;
  }

  // The length of the well-formed UTF-8 sequence at p_ (whose first byte is at least 0x80), or 0.
  // Overlong forms, encoded surrogates and code points above U+10FFFF are not well-formed.
  std::size_t Utf8Length() const {
    const auto* s = reinterpret_cast<const unsigned char*>(p_);
    const std::size_t left = static_cast<std::size_t>(end_ - p_);
    const unsigned char c = s[0];
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && Cont(s[1]) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (left < 3) return 0;
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
      const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
      return Cont(s[1], lo, hi) && Cont(s[2]) ? 3 : 0;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (left < 4) return 0;
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
      const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
      return Cont(s[1], lo, hi) && Cont(s[2]) && Cont(s[3]) ? 4 : 0;
    }
    return 0;
  }

  // The string whose opening quote was just read, decoded into buf_.
  bool String() {
    buf_.clear();
    for (;;) {
      const char* run = p_;
      while (p_ != end_) {
        const auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++p_;
      }
      Append(run, static_cast<std::size_t>(p_ - run));
      if (p_ == end_) return false;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const std::size_t n = Utf8Length();
        if (n == 0) return false;
        buf_.append(p_, n);
        p_ += n;
        continue;
      }
      // An escape.
      if (end_ - p_ < 2) return false;
      const char e = p_[1];
      p_ += 2;
      switch (e) {
        case '"': buf_.push_back('"'); break;
        case '\\': buf_.push_back('\\'); break;
        case '/': buf_.push_back('/'); break;
        case 'b': buf_.push_back('\b'); break;
        case 'f': buf_.push_back('\f'); break;
        case 'n': buf_.push_back('\n'); break;
        case 'r': buf_.push_back('\r'); break;
        case 't': buf_.push_back('\t'); break;
        case 'u': {
          int cp = Hex4();
          if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
            p_ += 2;
            int low = Hex4();
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          PutCodePoint(static_cast<uint32_t>(cp));
          break;
        }
        default:
          return false;
      }
    }
  }

  // Appends the plain run [run, run+n) to buf_.
  void Append(const char* run, std::size_t n) { buf_.append(run, n); }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  template <class Handler>
  bool Number(Handler& h) {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !Digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    bool integral = true;
    if (p_ != end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !Digit(*p_)) return false;
      while (p_ != end_ && Digit(*p_)) ++p_;
    }
    if (integral) {
      // The library keeps a non-negative integer unsigned and a negative one signed; one that
      // fits neither becomes a float, as below.
      if (*start == '-') {
        int64_t v = 0;
        auto [ptr, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc() && ptr == p_) return h.number_integer(v);
      } else {
        uint64_t v = 0;
        auto [ptr, ec] = std::from_chars(start, p_, v);
        if (ec == std::errc() && ptr == p_) return h.number_unsigned(v);
      }
    }
    buf_.assign(start, p_);
    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      // The library takes strtod's value: zero or a subnormal for an underflow (an overflow is
      // refused below, as the library refuses it).
      d = std::strtod(buf_.c_str(), nullptr);
    } else if (ec != std::errc() || ptr != p_) {
      return false;
    }
    if (!std::isfinite(d)) return false;
    return h.number_float(d, buf_);
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::size_t max_depth_;
  std::string buf_;
};

}  // namespace internal

// Feeds the events of the JSON value at the start of `text` to `h` (a handler of the library's
// SAX interface). With `whole`, only white space may follow the value. false: the text was not
// accepted here, or the handler stopped; parse it with the library instead.
template <class Handler>
bool FastSaxParse(std::string_view text, Handler& h, bool whole) {
  return internal::FastSaxReader(text).Run(h, whole);
}

}  // namespace qv::base::json
