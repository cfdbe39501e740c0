// One large "TASK_DISPATCH" frame through the daemon's own read and handling path: the WebSocket
// client reads it, the session's reader parses it and hands it to the daemon's dispatch handler,
// which decodes it, turns it into its assignment, admits it (stores the assignment durably and
// acknowledges it) and runs it on a task of its own. The engine factory refuses the run, so that
// the dispatch ends as soon as it reaches the engine.
//
// A loopback server in the same process (a plain socket speaking just enough WebSocket) sends the
// frame once the client is connected. Prints the peak RSS growth from the frame's arrival to the
// end of its dispatch against the frame's size (goal <= 2x), and the time to the end of the
// handler (admission) and to the end of the dispatch against one json::Parse of the same text
// (goal <= 1.3x). The frame's text, which the server holds, is resident before the measurement
// starts and is not counted. The workspace is a fresh directory under the system's temporary
// directory, removed on the way out.
//
//   ws_frame_bench   (QV_WS_FRAME_MB, default 200; QV_WS_FRAME_SHAPE "string" (default): the
//                     bulk is one long string member; "candidates": many checkpoint candidates)
#include <malloc.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/malloc_policy.h"
#include "bench_util.h"
#include "daemon/config/config.h"
#include "daemon/serversession/ws_handlers.h"
#include "daemon/serversession/ws_session.h"
#include "daemon/websocket/frames_in.h"

namespace {

namespace json = qv::base::json;
namespace websocket = qv::daemon::websocket;
namespace serversession = qv::daemon::serversession;

std::string DispatchText(size_t target, bool candidates) {
  json::Value f = {{"type", "TASK_DISPATCH"},
                   {"dispatchId", 5},
                   {"executorId", 7},
                   {"tenantId", 3},
                   {"workitemId", 11},
                   {"attempt", 1},
                   {"packageId", "pkg-5"},
                   {"downloadUrl", "https://files.example/pkg/5.zip?sig=abc"},
                   {"checksum", "sha256:" + std::string(64, 'a')},
                   {"resumeMode", "resume"}};
  if (candidates) {
    json::Value list = json::Value::array();
    size_t size = 0;
    for (int64_t seq = 1; size < target; ++seq) {
      json::Value c = {{"downloadUrl", "https://files.example/checkpoints/5/" +
                                           std::to_string(seq) + ".tar.gz?sig=0123456789abcdef"},
                       {"sha256", std::string(64, 'b')},
                       {"checkpointSeq", seq}};
      size += c.dump().size() + 1;
      list.push_back(std::move(c));
    }
    f["resumeCheckpointCandidates"] = std::move(list);
  } else {
    std::string token;
    token.reserve(target);
    while (token.size() < target) token += "0123456789abcdefghijklmnopqrstuvwxyz";
    f["dispatchMcpToken"] = std::move(token);
  }
  return json::Compact(f);
}

// A kibibyte figure of /proc/self/status.
long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
  }
  return -1;
}

// Gives freed memory back to the system and starts the process's peak RSS afresh from its
// current RSS, so that what follows is measured from here.
void ResetPeak() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Accepts one WebSocket client, sends `text` as one frame when told to, then reads until the
// client goes.
class FrameServer {
 public:
  explicit FrameServer(const std::string& text) : text_(text) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FrameServer() {
    ::shutdown(listen_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    thread_.join();
    ::close(listen_);
    if (client_ >= 0) ::close(client_);
  }
  int Port() const { return port_; }
  void Send() {
    std::lock_guard lock(mu_);
    go_ = true;
    cv_.notify_all();
  }

 private:
  void Serve() {
    client_ = ::accept(listen_, nullptr, nullptr);
    if (client_ < 0) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client_, &c, 1) == 1) head += c;
    const std::string field = "Sec-WebSocket-Key: ";
    const size_t at = head.find(field);
    if (at == std::string::npos) return;
    const std::string key =
        head.substr(at + field.size(), head.find("\r\n", at) - at - field.size());
    const std::string magic = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(magic.data()), magic.size(), digest);
    const std::string answer =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Accept: " +
        qv::base::hash::Base64Encode(std::string(reinterpret_cast<char*>(digest), sizeof digest)) +
        "\r\n\r\n";
    if (!WriteAll(client_, answer.data(), answer.size())) return;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return go_; });
    }
    std::string header = {static_cast<char>(0x81), static_cast<char>(127)};
    for (int shift = 56; shift >= 0; shift -= 8) {
      header += static_cast<char>((static_cast<uint64_t>(text_.size()) >> shift) & 0xff);
    }
    if (!WriteAll(client_, header.data(), header.size())) return;
    if (!WriteAll(client_, text_.data(), text_.size())) return;
    char sink[4096];
    while (::read(client_, sink, sizeof sink) > 0) {
    }
  }

  const std::string& text_;
  int listen_ = -1;
  int client_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool go_ = false;
  std::thread thread_;
};

}  // namespace

int main() {
  // As the daemon sets it at its start.
  qv::base::KeepLargeAllocationsApart();
  const size_t mb = qv::bench::Size("QV_WS_FRAME_MB", 200, 1);
  const char* shape_env = std::getenv("QV_WS_FRAME_SHAPE");
  const bool candidates = shape_env != nullptr && std::string(shape_env) == "candidates";
  const std::string text = DispatchText(mb << 20, candidates);
  std::printf("frame: %zu bytes, shape %s\n", text.size(), candidates ? "candidates" : "string");

  // One parse of the same text, for the time reference (and its own peak, for the record).
  ResetPeak();
  long base_kib = StatusKiB("VmRSS:");
  qv::bench::Stopwatch parse_watch;
  {
    auto parsed = json::Parse(text);
    if (!parsed) {
      std::printf("parse failed: %s\n", parsed.error().Message().c_str());
      return 1;
    }
  }
  const double parse_s = parse_watch.Seconds();
  const long parse_peak_kib = StatusKiB("VmHWM:") - base_kib;

  auto root = qv::base::fs::TempDir::New("ws-frame-bench-");
  if (!root) {
    std::printf("workspace: %s\n", root.error().Message().c_str());
    return 1;
  }
  FrameServer server(text);
  qv::daemon::config::Config cfg;
  cfg.ServerWSURL = "ws://127.0.0.1:" + std::to_string(server.Port());
  cfg.ExecutorID = "7";
  cfg.ExecutorToken = "t";
  cfg.WorkspaceRoot = root->Path();
  cfg.ServerHeartbeatInterval = std::chrono::hours(1);
  auto conn = serversession::RealWsDialer()(qv::Context::Background(), cfg, 0);
  if (!conn) {
    std::printf("dial failed: %s\n", conn.error().Message().c_str());
    return 1;
  }
  auto sender = std::make_shared<serversession::TaskResultSender>(
      std::make_shared<qv::daemon::resultoutbox::Store>(root->Path()));
  auto [generation, replay] = sender->Attach(*conn, [c = *conn] { (void)c->Close(); });
  serversession::WsLoopDeps deps;
  deps.Sender = sender;
  deps.Pool = *qv::daemon::slots::Pool::NewPool(1);
  auto tasks = std::make_shared<qv::daemon::intake::TaskGroup>();
  size_t candidates_seen = 0;
  serversession::WsHandlerDeps handler_deps;
  handler_deps.Tasks = tasks;
  // Reached once the run has the assignment: what it carries is counted, and the run refused.
  handler_deps.Engines = [&](const qv::task::dispatch::DispatchAssignment& a,
                             const qv::daemon::intake::ExecuteExtras&)
      -> qv::Result<std::unique_ptr<qv::daemon::bridge::DispatchEngine>> {
    candidates_seen = a.Recovery.CheckpointCandidates.size() + a.DispatchMCPToken.size();
    return qv::Fail(qv::Error::New("not run in this benchmark"));
  };
  deps.Handlers = serversession::WsDispatchFrameHandlers(std::move(handler_deps));
  double admitted_s = 0;
  qv::bench::Stopwatch watch;
  auto dispatch = deps.Handlers["TASK_DISPATCH"];
  deps.Handlers["TASK_DISPATCH"] = [&](const serversession::WsConnScope& scope,
                                       serversession::WsFrame& frame) {
    dispatch(scope, frame);
    admitted_s = watch.Seconds();
    (void)scope.Conn->Close();
  };
  serversession::WsSessionInfo info;
  info.Cfg = cfg;

  ResetPeak();
  base_kib = StatusKiB("VmRSS:");
  watch = qv::bench::Stopwatch();
  server.Send();
  serversession::ServeWsConn(qv::Context::Background(), deps, info, *conn, generation);
  tasks->Wait();
  const double handle_s = watch.Seconds();
  const long peak_kib = StatusKiB("VmHWM:") - base_kib;
  const double frame_kib = static_cast<double>(text.size()) / 1024.0;

  std::printf("one json::Parse:      %.3f s, peak growth %.2fx the frame\n", parse_s,
              static_cast<double>(parse_peak_kib) / frame_kib);
  std::printf("read and admit:       %.3f s, %.2fx one parse\n", admitted_s, admitted_s / parse_s);
  std::printf("read, admit and run:  %.3f s, peak growth %.2fx the frame (goal <= 2x)\n", handle_s,
              static_cast<double>(peak_kib) / frame_kib);
  std::printf("time / one parse:     %.2fx (goal <= 1.3x)\n", handle_s / parse_s);
  return candidates_seen > 0 ? 0 : 1;
}
