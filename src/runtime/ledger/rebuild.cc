#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/fs.h"
#include "base/text.h"
#include "runtime/ledger/ledger.h"

namespace qv::runtime::ledger {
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

// Decodes one line into e (a fresh event). With `payload`, also hands out the event's payload as
// parsed (an empty object when the event has none or it is not an object), for readers that would
// otherwise parse the payload's text again.
Status DecodeLine(std::string_view line, RuntimeEvent& e, json::Value* payload) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  QV_ASSIGN_OR_RETURN(json::Value v, json::ParseStrict(line));
  if (!v.is_object()) {
    return Fail(Errorf("cannot unmarshal {} into a runtime event", json::internal::JsonTypeName(v)));
  }
  QV_RETURN_IF_ERROR(protocol::events::Decode(v, e));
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

}  // namespace

Result<Scan> ScanEvents(const std::string& path, std::vector<json::Value>* payloads) {
  Scan scan;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return scan;
    return Fail(fs::MakePathError("open", path, errno).Wrap("open events"));
  }
  scan.exists = true;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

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
  scan.events.reserve(lines + 1);
  if (payloads != nullptr) payloads->reserve(payloads->size() + lines + 1);
  // Each event is decoded in its place at the end of the list (tens of thousands of them are not
  // moved there one by one); a line that does not decode takes its place back out.
  auto decode = [&](std::string_view line) -> Status {
    RuntimeEvent& e = scan.events.emplace_back();
    json::Value* payload = nullptr;
    if (payloads != nullptr) payload = &payloads->emplace_back();
    Status st = DecodeLine(line, e, payload);
    if (!st) {
      scan.events.pop_back();
      if (payloads != nullptr) payloads->pop_back();
    }
    return st;
  };
  std::string carry;  // the start of a line that continues in the next chunk
  for (;;) {
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::MakePathError("read", path, errno).Wrap("scan events"));
    }
    if (n == 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    scan.size += data.size();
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
    scan.whole_end = scan.size - carry.size();
  }
  if (!carry.empty()) {
    // The last line has no line feed: a whole event that lost only its line feed, or the torn
    // remains of an append that was cut short, which never was a stored event.
    if (decode(carry)) {
      scan.tail = Tail::kUnterminated;
    } else {
      scan.tail = Tail::kTorn;
    }
  }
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
  QV_RETURN_IF_ERROR(
      json::ObjectReader(*v).Field("lastSeq", snap.LastSeq).Field("runState", snap.RunState).Finish(),
      "decode snapshot");
  return snap;
}

}  // namespace internal

Result<Rebuilt> Rebuild(std::string_view stateDir, std::vector<base::json::Value>* payloads) {
  Rebuilt out;
  QV_ASSIGN_OR_RETURN(internal::Scan scan,
                      internal::ScanEvents(base::fs::Join(stateDir, kEventsFile), payloads));
  QV_ASSIGN_OR_RETURN(out.Snapshot,
                      internal::ReadSnapshot(base::fs::Join(stateDir, kSnapshotFile)));
  out.Events = std::move(scan.events);
  return out;
}

}  // namespace qv::runtime::ledger
