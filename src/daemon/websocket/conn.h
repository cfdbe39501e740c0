// The daemon's WebSocket connection to the coordinating server, as one executor.
//
// Dial opens the connection to the server's executor endpoint; Conn reads text messages (one
// reader task), writes JSON frames and pings one at a time under a deadline (any number of writer
// tasks), counts what arrives so that the session can notice a silent path, remembers whether the
// server closed it because another connection of the same executor took over (close code 4001),
// and closes it from any task at any time, which ends a blocked read or write.
//
// No message size is imposed, but memory follows the bytes that really arrived: a message is read
// in bounded chunks, never into a buffer sized from the length a frame header declares. A header
// whose 64-bit length has its top bit set is a protocol error. Any failure of the connection's I/O
// thread, an exception included, ends the connection: the read or write in progress fails and the
// connection can still be closed.
//
// The executor token travels in the URL's query: no log line and no error text made here ever
// holds the query.
//
// Thread-safety: ReadFrame from one task at a time; SendJSON, Close and ExecutorReplaced from any
// task. Destroying a Conn closes it; no call may be in progress then.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace qv::daemon::websocket {

inline constexpr base::Duration kHandshakeTimeout = std::chrono::seconds(45);
inline constexpr base::Duration kWriteTimeout = std::chrono::seconds(15);
inline constexpr int kCloseExecutorReplaced = 4001;
// The most a message read takes from the network at once, and so the most memory taken ahead of
// the bytes that arrived.
inline constexpr size_t kReadChunk = 1 << 20;

// The detail of a read that ended with the server's close frame.
class CloseError : public base::ErrorDetail {
 public:
  CloseError(int code, std::string reason) : code_(code), reason_(std::move(reason)) {}
  // "websocket: close 4001 (replaced)" or "websocket: close 1000".
  std::string Message() const override;
  int Code() const { return code_; }

 private:
  int code_;
  std::string reason_;
};

// True when err is (or wraps) a close with code 4001.
bool IsExecutorReplacedError(const Error& err);

class Conn {
 public:
  class Core;
  explicit Conn(std::unique_ptr<Core> core);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The next text message. Binary messages are not part of the protocol: each is read to its end
  // without being kept, logged ("ws frame ignored: binary message size=<n>") and skipped. A close
  // frame from the server gives a CloseError; with code 4001 it also sets ExecutorReplaced (never
  // cleared), even when the close reason is not valid UTF-8.
  Result<std::string> ReadFrame();
  // Writes value as one text message: its sorted, escaped compact JSON followed by a newline.
  // Fails with a timeout error when the write does not finish within the write timeout; the
  // connection is then unusable (the caller closes it and dials again).
  Status SendJSON(const base::json::Value& value);
  // Sends a ping (empty payload) under the write timeout, like SendJSON; the pong counts in
  // Arrivals once a read takes it in.
  Status Ping();
  // How many things have arrived so far: data of messages and control frames (pings, pongs, a
  // close). Grows while a ReadFrame is in progress; any task may read it.
  uint64_t Arrivals() const;
  // Whether the server closed the connection with code 4001.
  bool ExecutorReplaced() const { return replaced_.load(); }
  // Logs "ws connection closing" and closes the network connection at once; a read or write in
  // progress then fails. Returns the error of closing the network connection.
  Status Close();

  // Shortens the write timeout (tests).
  void SetWriteTimeout(base::Duration d) { write_timeout_ = d; }

 private:
  std::unique_ptr<Core> core_;
  std::mutex write_mu_;
  std::atomic<bool> replaced_{false};
  base::Duration write_timeout_ = kWriteTimeout;
};

struct DialOptions {
  base::Duration HandshakeTimeout = kHandshakeTimeout;
};

// Connects to the executor endpoint of server_url (see ExecutorEndpoint) with the standard
// client handshake: proxies from the usual environment variables, the handshake limited by
// options.HandshakeTimeout and ctx, TLS verified against the system's CAs for "wss", no message
// size limit (see the file comment). A certificate that fails verification fails the dial with
// the verifier's reason ("certificate has expired", "Hostname mismatch", ...). Logs "ws connected
// url=<url without query> executorId=<id>". Errors never carry the URL's query or user
// information.
Result<std::unique_ptr<Conn>> Dial(const Context& ctx, std::string_view server_url,
                                   std::string_view executor_id, std::string_view executor_token,
                                   int64_t max_concurrent, const DialOptions& options = {});

// The endpoint Dial connects to: every trailing "/" of the path removed, "/ws/executor" appended
// unless the path already ends with it, and the query's "executorId" and "token" set (replacing
// values of the same name), "maxConcurrentDispatches" set when max_concurrent > 0, keys sorted.
Result<std::string> ExecutorEndpoint(std::string_view server_url, std::string_view executor_id,
                                     std::string_view executor_token, int64_t max_concurrent);

// The HTTP base of a WebSocket URL: "ws" becomes "http", "wss" "https" (other schemes stay);
// user information, host and port kept; path, query and fragment dropped; no trailing "/".
// Empty for a text that does not parse.
std::string HttpBaseFromWS(std::string_view url);

}  // namespace qv::daemon::websocket
