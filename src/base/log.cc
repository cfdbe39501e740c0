/*
 * Turns log calls into text lines or recorded entries. A Logger call goes through Emit, which asks
 * the handler whether the level is enabled, builds an Entry and hands it over; TextHandler formats
 * it as key=value text, Recorder stores it. Print is a separate path that puts a local time stamp
 * before a plain message and sends it to the print writer. The print writer and the default logger
 * are process-wide, each behind its own mutex. The scoped classes swap one of them and put the old
 * one back on destruction, so they must end in the reverse order of their creation.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include "base/text.h"

namespace qv::base::log {
namespace {

struct LocalTime {
  std::tm Tm{};
  long Millis = 0;
};

LocalTime ToLocal(TimePoint t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long rem = static_cast<long>(ns % 1000000000);
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1.5 s,
  // secs is -1 and rem -500000000; the correction gives secs -2 and 500 ms.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  LocalTime lt;
  localtime_r(&secs, &lt.Tm);
  lt.Millis = rem / 1000000;
  return lt;
}

// "2006-01-02T15:04:05.000Z07:00" in local time ("Z" when the offset is zero).
std::string FormatStamp(TimePoint t) {
  LocalTime lt = ToLocal(t);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}",
                                lt.Tm.tm_year + 1900, lt.Tm.tm_mon + 1, lt.Tm.tm_mday,
                                lt.Tm.tm_hour, lt.Tm.tm_min, lt.Tm.tm_sec, lt.Millis);
  long off = lt.Tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken before the offset is made positive, so that it appears once: -12600 s gives
  // "-03:30".
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
}

// Shortest form; exponent form below 1e-4 and from 1e21 on.
std::string FormatFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  double abs = std::fabs(d);
  // Zero is below 1e-4 too and would come out as "0e+00" without the first test. The bounds also
  // keep the fixed form to at most 21 digits before the point, well within buf.
  bool exponent = abs != 0 && (abs < 1e-4 || abs >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exponent ? std::chars_format::scientific : std::chars_format::fixed);
  return std::string(buf, res.ptr);
}

// True when `s` written bare would blur the key=value line: a space would end the value early, and
// an empty value would leave nothing after "=".
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto c = static_cast<unsigned char>(s[0]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20) return true;
      s.remove_prefix(1);
      continue;
    }
    // Quote adds two quote marks, so a result of n + 2 bytes means the rune came through
    // unescaped; a 2-byte letter left as it is gives 4.
    auto [r, n] = text::DecodeRune(s);
    // Invalid UTF-8, and runes that quoting would escape (controls, non-ASCII spaces and
    // separators, format characters).
    if (r < 0 || text::Quote(s.substr(0, n)).size() != n + 2) return true;
    s.remove_prefix(n);
  }
  return false;
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += text::Quote(s);
  } else {
    out += s;
  }
}

// Held while the writer runs, not just while it is looked up, so lines from several threads do not
// mix. A print writer must therefore not call Print or SetPrintWriter.
std::mutex print_mu;
// An empty writer stands for standard error. The local static is built on first use, so Print does
// not depend on the initialization order of other files.
Writer& PrintWriter() {
  static Writer w;
  return w;
}

std::mutex default_mu;
// Callers hold default_mu while they touch the returned reference.
Logger& DefaultSlot() {
  static Logger logger(std::make_shared<TextHandler>());
  return logger;
}

}  // namespace

// write() may take part of the line, so the loop goes on with the rest.
void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard error
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

void Print(std::string_view message) {
  LocalTime lt = ToLocal(std::chrono::system_clock::now());
  std::string line =
      fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", lt.Tm.tm_year + 1900,
                  lt.Tm.tm_mon + 1, lt.Tm.tm_mday, lt.Tm.tm_hour, lt.Tm.tm_min, lt.Tm.tm_sec);
  line += message;
  // The stamp comes first, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(print_mu);
  if (PrintWriter()) {
    PrintWriter()(line);
  } else {
    WriteStderr(line);
  }
}

// Waits for a Print in progress, so once this returns the old writer is no longer running on
// behalf of Print.
Writer SetPrintWriter(Writer w) {
  std::lock_guard lock(print_mu);
  return std::exchange(PrintWriter(), std::move(w));
}

// Shared with the installed writer, which may outlive the ScopedCapture if other code has saved it
// as its own previous writer.
struct ScopedCapture::State {
  mutable std::mutex Mu;
  std::string Text;
};

ScopedCapture::ScopedCapture() : state_(std::make_shared<State>()) {
  previous_ = SetPrintWriter([state = state_](std::string_view line) {
    std::lock_guard lock(state->Mu);
    state->Text += line;
  });
}

ScopedCapture::~ScopedCapture() { SetPrintWriter(std::move(previous_)); }

std::string ScopedCapture::Text() const {
  std::lock_guard lock(state_->Mu);
  return state_->Text;
}

// Each printed line ends in "\n", so splitting "a\nb\n" leaves an empty last piece, which is
// dropped; empty lines in between stay.
std::vector<std::string> ScopedCapture::Lines() const {
  std::string all = Text();
  std::vector<std::string> lines = text::Split(all, "\n");
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
  }
  // Reached for a value outside the enumerators, such as one made by a cast.
  return "INFO";
}

// Durations and times become text on construction, so Text() returns them as plain strings.
AttrValue::AttrValue(Duration d) : v_(text::FormatDuration(d)) {}
AttrValue::AttrValue(TimePoint t) : v_(FormatStamp(t)) {}

std::string AttrValue::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FormatFloat(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
  };
  return std::visit(Visitor{}, v_);
}

// With duplicate keys the first one wins. The pointer leads into Attrs and is valid until that
// vector changes.
const AttrValue* Entry::Find(std::string_view key) const {
  for (const auto& a : Attrs) {
    if (a.Key == key) return &a.Value;
  }
  return nullptr;
}

TextHandler::TextHandler(Level threshold, Writer writer)
    : threshold_(threshold), writer_(std::move(writer)) {}

// Relies on the Level enumerators rising with severity.
bool TextHandler::Enabled(Level level) const { return level >= threshold_; }

std::string TextHandler::Format(const Entry& entry) {
  std::string line = "time=" + FormatStamp(entry.Time);
  line += " level=";
  line += LevelName(entry.Level);
  line += " msg=";
  AppendText(line, entry.Message);
  for (const auto& attr : entry.Attrs) {
    line += ' ';
    AppendText(line, attr.Key);
    line += '=';
    AppendText(line, attr.Value.Text());
  }
  line += '\n';
  return line;
}

// The threshold is not checked here; Emit asks Enabled first. Formatting is done before the lock,
// which covers just the output.
void TextHandler::Handle(const Entry& entry) {
  std::string line = Format(entry);
  std::lock_guard lock(mu_);
  if (writer_) {
    writer_(line);
  } else {
    WriteStderr(line);
  }
}

void Recorder::Handle(const Entry& entry) {
  std::lock_guard lock(mu_);
  entries_.push_back(entry);
}

// Returns a copy, so the caller can go through it while other threads keep logging.
std::vector<Entry> Recorder::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

// An empty `key` matches on level and message alone and ignores `value`. Otherwise values compare
// as text, so the number 3 matches "3", and an entry without a match does not stop the search.
bool Recorder::Has(Level level, std::string_view message, std::string_view key,
                   std::string_view value) const {
  std::lock_guard lock(mu_);
  for (const auto& e : entries_) {
    if (e.Level != level || e.Message != message) continue;
    if (key.empty()) return true;
    const AttrValue* v = e.Find(key);
    if (v != nullptr && v->Text() == value) return true;
  }
  return false;
}

bool Logger::Enabled(Level level) const {
  // Ends after one step, since SetDefault does not store a logger without a handler.
  if (!handler_) return Default().Enabled(level);
  return handler_->Enabled(level);
}

void Logger::Log(Level level, std::string_view message, std::initializer_list<Attr> attrs) const {
  Emit(level, message, attrs.begin(), attrs.size());
}

void Logger::Log(Level level, std::string_view message, const std::vector<Attr>& attrs) const {
  Emit(level, message, attrs.data(), attrs.size());
}

void Logger::Emit(Level level, std::string_view message, const Attr* attrs, size_t n) const {
  // The local copy keeps the handler alive for the whole call, even if SetDefault replaces the
  // default meanwhile.
  std::shared_ptr<Handler> handler = handler_;
  std::vector<Attr> fixed_of_default;
  if (!handler) {
    Logger d = Default();
    handler = d.handler_;
    fixed_of_default = std::move(d.fixed_);
  }
  if (!handler || !handler->Enabled(level)) return;
  Entry entry;
  entry.Time = std::chrono::system_clock::now();
  entry.Level = level;
  entry.Message = std::string(message);
  entry.Attrs.reserve(fixed_of_default.size() + fixed_.size() + n);
  entry.Attrs = std::move(fixed_of_default);
  // The order is the default's fixed attributes, this logger's, then the call's. Find returns the
  // first match, so a fixed attribute hides one of the same key given in the call.
  entry.Attrs.insert(entry.Attrs.end(), fixed_.begin(), fixed_.end());
  entry.Attrs.insert(entry.Attrs.end(), attrs, attrs + n);
  handler->Handle(entry);
}

Logger Logger::With(std::initializer_list<Attr> attrs) const {
  return With(std::vector<Attr>(attrs));
}

// Changes a copy that shares the handler. Without a handler the copy still follows whatever
// default is set when it logs.
Logger Logger::With(const std::vector<Attr>& attrs) const {
  Logger out = *this;
  out.fixed_.insert(out.fixed_.end(), attrs.begin(), attrs.end());
  return out;
}

// Returning a copy means default_mu is free again before any handler runs.
Logger Default() {
  std::lock_guard lock(default_mu);
  return DefaultSlot();
}

Logger SetDefault(Logger logger) {
  // A handler-less logger would forward to the default, that is to itself.
  if (!logger.handler_) logger = Logger(std::make_shared<TextHandler>());
  // An Emit that has already copied the old default can still reach its handler after this
  // returns.
  std::lock_guard lock(default_mu);
  Logger previous = DefaultSlot();
  DefaultSlot() = std::move(logger);
  return previous;
}

// The initializer of previous_ uses recorder_, so recorder_ must be declared first in the class.
ScopedDefaultRecorder::ScopedDefaultRecorder(Level threshold)
    : recorder_(std::make_shared<Recorder>(threshold)), previous_(SetDefault(Logger(recorder_))) {}

ScopedDefaultRecorder::~ScopedDefaultRecorder() { SetDefault(std::move(previous_)); }

}  // namespace qv::base::log
