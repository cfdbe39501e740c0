#include "daemon/conversation/conversation_history.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/log.h"
#include "base/text.h"
#include "base/unicode.h"
#include "base/unique_fd.h"

namespace qv::daemon::conversation {

namespace fs = base::fs;
namespace json = base::json;
namespace log = base::log;
namespace text = base::text;

namespace {

bool Blank(std::string_view s) { return base::text::TrimUnicodeSpace(s).empty(); }

struct HistoryEntry {
  std::string User;
  std::string Assistant;
};

constexpr auto FieldsOf(const HistoryEntry*) {
  return json::Fields{
      json::Member{"user", &HistoryEntry::User},
      json::Member{"assistant", &HistoryEntry::Assistant},
  };
}

}  // namespace

Result<LoadedSystemPrompt> LoadConversationSystemPrompt(std::string_view dir,
                                                        std::string_view frame_prompt) {
  const std::string path = fs::Join(dir, kConversationSystemPromptFile);
  if (!Blank(frame_prompt)) {
    Result<std::string> cached = fs::ReadFile(path);
    if (!cached && !fs::IsNotExist(cached.error())) {
      return Fail(cached.error().Wrap("read cached conversation system prompt"));
    }
    // Replaced, never written through: a link planted at the path by the agent, which works in
    // this directory, is swapped for the file instead of leading the write elsewhere.
    QV_RETURN_IF_ERROR(fs::WriteFileAtomic(path, frame_prompt, fs::kSecretMode),
                       "persist conversation system prompt");
    return LoadedSystemPrompt{.Prompt = std::string(frame_prompt),
                              .Changed = cached.has_value() && *cached != frame_prompt};
  }
  Result<std::string> cached = fs::ReadFile(path);
  if (cached) {
    if (Blank(*cached)) {
      return Fail(Error::New("conversation system prompt is missing: cached prompt is blank"));
    }
    return LoadedSystemPrompt{.Prompt = std::move(*cached), .Changed = false};
  }
  if (fs::IsNotExist(cached.error())) {
    return Fail(
        Error::New("conversation system prompt is missing: frame and local cache are empty"));
  }
  return Fail(cached.error().Wrap("load conversation system prompt"));
}

namespace {

// Appends line to the history open at fd, under the file's lock: a piece a cut-short append left
// at the end is cut off first, so that this line never completes it, and a write cut short now
// is taken back, so that no later line completes this one's piece either.
Status AppendWholeLine(int fd, const std::string& path, std::string_view line) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(fs::MakePathError("flock", path, errno));
  QV_ASSIGN_OR_RETURN(const fs::WholeLines whole, fs::CutToWholeLines(fd, path));
  if (const int err = fs::WriteAll(fd, line); err != 0) {
    // What the failed write left is cut off now; should that fail too, the next append cuts it.
    (void)!::ftruncate(fd, whole.Length);
    return Fail(fs::MakePathError("write", path, err));
  }
  return Ok();
}

}  // namespace

Status AppendConversationHistory(std::string_view dir, std::string_view user,
                                 std::string_view reply) {
  std::string line;
  try {
    const HistoryEntry entry{std::string(user), std::string(reply)};
    line = json::Compact(json::FieldsFor<HistoryEntry>().ToOrdered(entry)) + "\n";
  } catch (const std::exception& e) {
    return Fail(Error::New(e.what()).Wrap("encode conversation history"));
  }
  const std::string path = fs::Join(dir, kConversationHistoryFile);
  // O_NONBLOCK: a FIFO planted at the path opens at once and is then refused, instead of
  // holding the turn until something reads it.
  base::UniqueFd fd(::open(path.c_str(),
                           O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                           fs::kSecretMode));
  if (!fd) return Fail(fs::MakePathError("open", path, errno).Wrap("open conversation history"));
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    return Fail(fs::MakePathError("stat", path, errno).Wrap("open conversation history"));
  }
  if (!S_ISREG(st.st_mode)) {
    return Fail(Errorf("open {}: not a regular file", path).Wrap("open conversation history"));
  }
  // The lock lapses as the descriptor closes.
  QV_RETURN_IF_ERROR(AppendWholeLine(fd.Get(), path, line), "persist conversation history");
  return Ok();
}

Result<std::string> ConversationContinuationPrompt(std::string_view dir, std::string_view message) {
  const std::string path = fs::Join(dir, kConversationHistoryFile);
  Result<std::string> content = fs::ReadFile(path);
  if (!content) {
    if (fs::IsNotExist(content.error())) return std::string(message);
    return Fail(content.error().Wrap("read conversation history"));
  }
  const std::string_view trimmed = base::text::TrimUnicodeSpace(*content);
  // A file left empty (a crash between creating it and writing its first line) holds no
  // exchange; it must not fail every later fresh session of the conversation.
  if (trimmed.empty()) return std::string(message);
  const std::vector<std::string> lines = text::Split(trimmed, "\n");
  // The last lines that decode, newest first: a line that does not (a piece a cut-short append
  // left, a line damaged on disk) costs that exchange only, not the conversation's memory.
  std::vector<HistoryEntry> kept;
  size_t bad = 0;
  for (size_t i = lines.size(); i > 0 && kept.size() < kConversationContinuationLines; --i) {
    Result<json::Value> value = json::ParseStrict(lines[i - 1]);
    Result<HistoryEntry> entry =
        value ? json::FromValue<HistoryEntry>(*value) : Result<HistoryEntry>(Fail(value.error()));
    if (!entry) {
      ++bad;
      continue;
    }
    kept.push_back(std::move(*entry));
  }
  if (bad > 0) {
    log::Printf("WARN conversation history: skipped {} undecodable lines path={}", bad, path);
  }
  std::string transcript;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (Blank(it->User) && Blank(it->Assistant)) continue;
    transcript += "User: " + it->User + "\nAssistant: " + it->Assistant + "\n\n";
  }
  if (transcript.empty()) return std::string(message);
  return "Conversation continuity from the previous platform session. Use it as context; answer "
         "only the current user message.\n\n" +
         transcript + "Current user message:\n" + std::string(message);
}

}  // namespace qv::daemon::conversation
