#include "daemon/conversation/conversation_history.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "base/json.h"
#include "base/json_fields.h"
#include "base/text.h"
#include "base/unicode.h"

namespace qv::daemon::conversation {

namespace fs = base::fs;
namespace json = base::json;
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
  int fd =
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, fs::kSecretMode);
  if (fd < 0) return Fail(fs::MakePathError("open", path, errno).Wrap("open conversation history"));
  // One write: appends of concurrent turns land as whole lines.
  ssize_t n;
  do {
    n = ::write(fd, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  const int write_errno = errno;
  ::close(fd);
  if (n < 0) {
    return Fail(fs::MakePathError("write", path, write_errno).Wrap("persist conversation history"));
  }
  if (static_cast<size_t>(n) != line.size()) {
    return Fail(Errorf("write {}: short write", path).Wrap("persist conversation history"));
  }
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
  std::vector<std::string> lines = text::Split(trimmed, "\n");
  const size_t first = lines.size() > kConversationContinuationLines
                           ? lines.size() - kConversationContinuationLines
                           : 0;
  std::string transcript;
  for (size_t i = first; i < lines.size(); ++i) {
    Result<json::Value> value = json::ParseStrict(lines[i]);
    if (!value) return Fail(value.error().Wrap("decode conversation history"));
    Result<HistoryEntry> entry = json::FromValue<HistoryEntry>(*value);
    if (!entry) return Fail(entry.error().Wrap("decode conversation history"));
    if (Blank(entry->User) && Blank(entry->Assistant)) continue;
    transcript += "User: " + entry->User + "\nAssistant: " + entry->Assistant + "\n\n";
  }
  if (transcript.empty()) return std::string(message);
  return "Conversation continuity from the previous platform session. Use it as context; answer "
         "only the current user message.\n\n" +
         transcript + "Current user message:\n" + std::string(message);
}

}  // namespace qv::daemon::conversation
