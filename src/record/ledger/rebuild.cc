#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/json_ondemand.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "record/ledger/ledger.h"

namespace qv::record::ledger {
namespace internal {

namespace fs = base::fs;
namespace json = base::json;

namespace {

constexpr size_t kChunk = size_t{1} << 20;
// A line and its line feed must fit into kMaxLineBytes.
constexpr size_t kMaxLineContent = kMaxLineBytes - 1;

Error TooLong() {
  return Error::New(fmt::format("token too long: a line exceeds {} bytes", kMaxLineContent))
      .Wrap("scan events");
}

namespace od = base::json::ondemand;
namespace sj = base::json::ondemand::sj;

// The members of a stored event, by the exact names its encoder writes.
enum class Member {
  kEventID,
  kSeq,
  kTenantID,
  kWorkitemID,
  kDispatchID,
  kAttempt,
  kRuntimeID,
  kProvider,
  kSessionID,
  kParentSessionID,
  kTurnID,
  kSpanID,
  kParentSpanID,
  kType,
  kTime,
  kActor,
  kPayload,
  kCount,
};

constexpr std::array<std::string_view, static_cast<size_t>(Member::kCount)> kMemberNames = {
    "eventId",      "seq",      "tenantId",  "workitemId",      "dispatchId", "attempt",
    "runtimeId",    "provider", "sessionId", "parentSessionId", "turnId",     "spanId",
    "parentSpanId", "type",     "time",      "actor",           "payload",
};

std::string* TextMember(RuntimeEvent& e, Member m) {
  switch (m) {
    case Member::kEventID: return &e.EventID;
    case Member::kTenantID: return &e.TenantID;
    case Member::kWorkitemID: return &e.WorkitemID;
    case Member::kDispatchID: return &e.DispatchID;
    case Member::kRuntimeID: return &e.RuntimeID;
    case Member::kProvider: return &e.Provider;
    case Member::kSessionID: return &e.SessionID;
    case Member::kParentSessionID: return &e.ParentSessionID;
    case Member::kTurnID: return &e.TurnID;
    case Member::kSpanID: return &e.SpanID;
    case Member::kParentSpanID: return &e.ParentSpanID;
    case Member::kType: return &e.Type;
    case Member::kTime: return &e.Time;
    case Member::kActor: return &e.Actor;
    default: return nullptr;
  }
}

// Reads a line with simdjson straight into the event and its payload. It takes only what the
// lenient decoder reads the same way without looking at the other members: an object whose
// members all carry their exact names, once each, with texts, integers within int64 or nulls
// where those belong. false for anything else, malformed lines included: the line is then
// decoded by the general path, whose result (and error text) is the only one. `has_payload`
// tells whether the line had a payload member (its value, of any type, is in `payload`).
bool ReadEvent(std::string_view line, RuntimeEvent& e, json::Value& payload, bool& has_payload) {
  od::Line doc;
  if (!doc.Start(line)) return false;
  auto root = doc.RootObject();
  if (!root) return false;
  uint32_t seen = 0;
  bool read = od::ForEachMember(*root, [&](std::string_view key, sj::value& v) {
    auto at = od::MatchMember(kMemberNames, key, seen, /*fold=*/false);
    if (!at || *at == od::kOther) return false;
    const auto member = static_cast<Member>(*at);
    if (member == Member::kPayload) {
      has_payload = od::ToValue(v, payload, 1);
      return has_payload;
    }
    if (std::string* text = TextMember(e, member)) return od::GetText(v, *text);
    int64_t& count = member == Member::kSeq ? e.Seq : e.Attempt;
    sj::json_type type;
    if (v.type().get(type) != simdjson::SUCCESS) return false;
    if (type != sj::json_type::null) return v.get_int64().get(count) == simdjson::SUCCESS;
    bool null = false;
    return v.is_null().get(null) == simdjson::SUCCESS && null;
  });
  return read && doc.AtEnd();
}

// The general path: the line's document, decoded member by member.
Status DecodeDocument(std::string_view line, RuntimeEvent& e, json::Value* payload) {
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(line));
  if (!v.is_object()) {
    return Fail(
        Errorf("cannot unmarshal {} into a runtime event", json::internal::JsonTypeName(v)));
  }
  QV_RETURN_IF_ERROR(events::Decode(v, e));
  if (payload == nullptr) return Ok();
  // The member Decode took the payload from: its exact name, else the first spelling that
  // differs only in case.
  auto it = v.find("payload");
  if (it == v.end()) {
    for (auto cand = v.begin(); cand != v.end(); ++cand) {
      if (base::text::EqualFold(cand.key(), "payload")) {
        it = cand;
        break;
      }
    }
  }
  if (it != v.end() && it->is_object()) {
    *payload = std::move(*it);
  } else {
    *payload = json::Value::object();
  }
  return Ok();
}

// Empties an event for the next line while keeping the room its texts took.
void ClearEvent(RuntimeEvent& e) {
  for (std::string* s : {&e.EventID, &e.TenantID, &e.WorkitemID, &e.DispatchID, &e.RuntimeID,
                         &e.Provider, &e.SessionID, &e.ParentSessionID, &e.TurnID, &e.SpanID,
                         &e.ParentSpanID, &e.Type, &e.Time, &e.Actor, &e.Payload.Text}) {
    s->clear();
  }
  e.Seq = 0;
  e.Attempt = 0;
}

// Reads the lines of the open file `fd` (at `path`) and hands each to `decode`, which returns
// false to refuse it; the scan ends at the first refused line, except that a refused final line
// without a line feed is the torn end of an interrupted append (see Tail).
template <class Decode>
Status ScanLines(int fd, const std::string& path, std::string& chunk, Scan& scan, Decode&& decode) {
  std::string carry;  // the start of a line that continues in the next chunk
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::MakePathError("read", path, errno).Wrap("scan events"));
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    scan.Size += data.size();
    while (!data.empty()) {
      const void* nl = std::memchr(data.data(), '\n', data.size());
      if (nl == nullptr) {
        if (carry.size() + data.size() > kMaxLineContent) return Fail(TooLong());
        carry.append(data);
        break;
      }
      size_t len = static_cast<size_t>(static_cast<const char*>(nl) - data.data());
      if (carry.size() + len > kMaxLineContent) return Fail(TooLong());
      std::string_view line = data.substr(0, len);
      if (!carry.empty()) {
        carry.append(line);
        line = carry;
      }
      if (Status st = decode(line); !st) return Fail(st.error().Wrap("decode event"));
      carry.clear();
      data.remove_prefix(len + 1);
    }
    scan.WholeEnd = scan.Size - carry.size();
  }
  if (!carry.empty()) {
    // The last line has no line feed: a whole event that lost only its line feed, or the torn
    // remains of an append that was cut short, which never was a stored event.
    if (decode(carry)) {
      scan.Tail = Tail::kUnterminated;
    } else {
      scan.Tail = Tail::kTorn;
    }
  }
  return Ok();
}

// Opens the events file for a scan; no descriptor (and no error) when it does not exist.
Result<int> OpenEvents(const std::string& path, Scan& scan) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return -1;
    return Fail(fs::MakePathError("open", path, errno).Wrap("open events"));
  }
  scan.Exists = true;
  return fd;
}

}  // namespace

Status DecodeLine(std::string_view line, RuntimeEvent& e, json::Value* payload, bool payload_text) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!json::internal::StrictActive()) {
    json::Value p;
    bool has_payload = false;
    bool read = false;
    try {
      read = ReadEvent(line, e, p, has_payload);
      if (read && payload_text && has_payload) {
        e.Payload.Text = json::Compact(p, json::WriteOptions{.EscapeHtml = false});
      }
    } catch (const std::exception&) {
      read = false;
    }
    if (read) {
      if (payload != nullptr) *payload = p.is_object() ? std::move(p) : json::Value::object();
      return Ok();
    }
    e = RuntimeEvent{};
  }
  return DecodeDocument(line, e, payload);
}

Result<Scan> ScanEvents(const std::string& path) {
  Scan scan;
  QV_ASSIGN_OR_RETURN(int fd, OpenEvents(path, scan));
  if (fd < 0) return scan;
  base::UniqueFd closer(fd);

  std::string chunk(kChunk, '\0');
  // Size the events once from a count of the lines: moving tens of thousands of events at every
  // growth of the vector costs more than reading the (cached) file twice. The count is only a
  // hint; lines appended meanwhile are still read below.
  size_t lines = 0;
  for (off_t offset = 0;;) {
    ssize_t n = ::pread(fd, chunk.data(), chunk.size(), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read error shows again in the scan below
    lines += static_cast<size_t>(std::count(chunk.data(), chunk.data() + n, '\n'));
    offset += n;
  }
  scan.Events.reserve(lines + 1);
  // Each event is decoded in its place at the end of the list (tens of thousands of them are not
  // moved there one by one); a line that does not decode takes its place back out.
  QV_RETURN_IF_ERROR(ScanLines(fd, path, chunk, scan, [&](std::string_view line) -> Status {
    RuntimeEvent& e = scan.Events.emplace_back();
    Status st = DecodeLine(line, e, nullptr);
    if (!st) scan.Events.pop_back();
    return st;
  }));
  return scan;
}

Result<Scan> VisitEvents(const std::string& path, const EventVisitor& visit) {
  Scan scan;
  QV_ASSIGN_OR_RETURN(int fd, OpenEvents(path, scan));
  if (fd < 0) return scan;
  base::UniqueFd closer(fd);
  std::string chunk(kChunk, '\0');
  // One event and one payload serve every line: the event's texts keep their room from line to
  // line, so most lines allocate nothing for them.
  RuntimeEvent e;
  json::Value payload;
  QV_RETURN_IF_ERROR(ScanLines(fd, path, chunk, scan, [&](std::string_view line) -> Status {
    ClearEvent(e);
    QV_RETURN_IF_ERROR(DecodeLine(line, e, &payload, /*payload_text=*/false));
    visit(e, payload);
    return Ok();
  }));
  return scan;
}

Result<Snapshot> ReadSnapshot(const std::string& path) {
  Snapshot snap;
  auto data = fs::ReadFile(path);
  if (!data) {
    if (fs::IsNotExist(data.error())) return snap;
    return Fail(data.error().Wrap("read snapshot"));
  }
  auto v = json::ParseStrict(*data);
  if (!v) return Fail(v.error().Wrap("decode snapshot"));
  if (!v->is_object() && !v->is_null()) {
    return Fail(Errorf("cannot unmarshal {} into a snapshot", json::internal::JsonTypeName(*v))
                    .Wrap("decode snapshot"));
  }
  QV_RETURN_IF_ERROR(json::FieldsFor<Snapshot>().Decode(*v, snap), "decode snapshot");
  return snap;
}

}  // namespace internal

Result<Rebuilt> Rebuild(std::string_view state_dir) {
  Rebuilt out;
  QV_ASSIGN_OR_RETURN(internal::Scan scan,
                      internal::ScanEvents(base::fs::Join(state_dir, kEventsFile)));
  QV_ASSIGN_OR_RETURN(out.Snapshot,
                      internal::ReadSnapshot(base::fs::Join(state_dir, kSnapshotFile)));
  out.Events = std::move(scan.Events);
  return out;
}

Result<Snapshot> RebuildEach(std::string_view state_dir, const EventVisitor& visit) {
  QV_RETURN_IF_ERROR(internal::VisitEvents(base::fs::Join(state_dir, kEventsFile), visit));
  return internal::ReadSnapshot(base::fs::Join(state_dir, kSnapshotFile));
}

}  // namespace qv::record::ledger
