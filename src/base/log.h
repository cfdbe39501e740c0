// The daemon's two loggers.
//
// The plain logger (Print, Printf) writes "YYYY/MM/DD HH:MM:SS message\n" in local time to
// standard error; the daemon's own lines use it.
//
// The levelled structured logger (Logger) writes one key=value line per entry:
//   time=2026-12-14T10:00:00.000+01:00 level=WARN msg="dropping flag" flag=--model backend=claude
// Values (and keys, and the message) are quoted with escapes when they are empty or hold white
// space, '=', '"', control characters or invalid UTF-8. Entries below the handler's threshold
// (INFO by default) are dropped.
//
// Thread-safety: everything here may be used from any thread. Each line is handed to its writer
// in one call (one write(2) for standard error), so lines of concurrent callers never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/error.h"

namespace qv::base::log {

// Receives one finished line (ending in "\n").
using Writer = std::function<void(std::string_view line)>;

// Writes line to standard error in one write (retrying partial writes and EINTR).
void WriteStderr(std::string_view line);

// ---- Plain logger ----

// Writes the local date and time, a space, the message and a newline (unless the message already
// ends with one).
void Print(std::string_view message);

template <class... A>
void Printf(fmt::format_string<A...> f, A&&... args) {
  Print(fmt::format(f, std::forward<A>(args)...));
}

// Sends the plain logger's lines to w instead of standard error; an empty w restores standard
// error. Returns the previous writer.
Writer SetPrintWriter(Writer w);

// Captures the plain logger's lines for its lifetime (tests). Captures are process-wide and
// restore the previous writer when destroyed; nest them, do not overlap them.
class ScopedCapture {
 public:
  ScopedCapture();
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  // Everything written so far.
  std::string Text() const;
  // The lines written so far, without their newlines.
  std::vector<std::string> Lines() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  Writer previous_;
};

// ---- Structured logger ----

enum class Level { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR".
std::string_view LevelName(Level level);

// The value of one attribute, kept in its own type so that handlers can format it.
class AttrValue {
 public:
  using Variant = std::variant<std::string, int64_t, uint64_t, double, bool>;

  AttrValue() = default;
  AttrValue(const char* s) : v_(std::string(s == nullptr ? "" : s)) {}
  AttrValue(std::string s) : v_(std::move(s)) {}
  AttrValue(std::string_view s) : v_(std::string(s)) {}
  AttrValue(bool b) : v_(b) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_signed_v<I>) AttrValue(I i)
      : v_(static_cast<int64_t>(i)) {}
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && std::is_unsigned_v<I>)
      AttrValue(I u)
      : v_(static_cast<uint64_t>(u)) {}
  AttrValue(double d) : v_(d) {}
  // An error prints its message.
  AttrValue(const Error& e) : v_(e.Message()) {}
  // A duration prints in compact unit form ("1.5s").
  AttrValue(Duration d);
  // A time prints as "2026-12-14T10:00:00.000+01:00" in local time.
  AttrValue(TimePoint t);

  const Variant& Value() const { return v_; }
  // The plain text of the value: strings as they are, numbers in shortest form, true/false.
  std::string Text() const;

  friend bool operator==(const AttrValue&, const AttrValue&) = default;

 private:
  Variant v_;
};

struct Attr {
  std::string Key;
  AttrValue Value;
};

struct Entry {
  TimePoint Time;
  log::Level Level = Level::kInfo;
  std::string Message;
  std::vector<Attr> Attrs;

  // The value of the first attribute named key, or nullptr.
  const AttrValue* Find(std::string_view key) const;
};

// Where a Logger's entries go. Implementations must be thread-safe.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  virtual void Handle(const Entry& entry) = 0;
};

// Formats entries as key=value lines and hands each to the writer (standard error by default).
class TextHandler : public Handler {
 public:
  explicit TextHandler(Level threshold = Level::kInfo, Writer writer = {});
  bool Enabled(Level level) const override;
  void Handle(const Entry& entry) override;

  // The line of one entry, with its final newline.
  static std::string Format(const Entry& entry);

 private:
  Level threshold_;
  Writer writer_;
  std::mutex mu_;
};

// Keeps every entry at or above its threshold (all by default), for tests that assert what was
// logged.
class Recorder : public Handler {
 public:
  explicit Recorder(Level threshold = Level::kDebug) : threshold_(threshold) {}
  bool Enabled(Level level) const override { return level >= threshold_; }
  void Handle(const Entry& entry) override;

  std::vector<Entry> Entries() const;
  // True when an entry of this level has this message and, when key is given, an attribute key
  // whose text is value.
  bool Has(Level level, std::string_view message, std::string_view key = {},
           std::string_view value = {}) const;

 private:
  Level threshold_;
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// A handler plus fixed attributes. Cheap to copy; copies share the handler.
// A default-constructed Logger sends its entries to the process default at the time of each call.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<Handler> handler) : handler_(std::move(handler)) {}

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view message, std::initializer_list<Attr> attrs = {}) const;
  void Log(Level level, std::string_view message, const std::vector<Attr>& attrs) const;

  void Debug(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kDebug, message, attrs);
  }
  void Info(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kInfo, message, attrs);
  }
  void Warn(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kWarn, message, attrs);
  }
  void Error(std::string_view message, std::initializer_list<Attr> attrs = {}) const {
    Log(Level::kError, message, attrs);
  }

  // A logger that puts attrs before the attributes of every entry.
  Logger With(std::initializer_list<Attr> attrs) const;
  Logger With(const std::vector<Attr>& attrs) const;

 private:
  void Emit(Level level, std::string_view message, const Attr* attrs, size_t n) const;
  friend Logger SetDefault(Logger logger);

  std::shared_ptr<Handler> handler_;
  std::vector<Attr> fixed_;
};

// The process-wide logger: INFO and above, text lines to standard error, unless replaced.
Logger Default();
// Replaces the process-wide logger; returns the previous one. A logger without a handler restores
// the standard-error logger.
Logger SetDefault(Logger logger);

// Installs a Recorder as the process default for its lifetime (tests).
class ScopedDefaultRecorder {
 public:
  explicit ScopedDefaultRecorder(Level threshold = Level::kDebug);
  ~ScopedDefaultRecorder();
  ScopedDefaultRecorder(const ScopedDefaultRecorder&) = delete;
  ScopedDefaultRecorder& operator=(const ScopedDefaultRecorder&) = delete;
  Recorder& Records() { return *recorder_; }

 private:
  std::shared_ptr<Recorder> recorder_;
  Logger previous_;
};

}  // namespace qv::base::log
