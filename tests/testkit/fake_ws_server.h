// A scripted WebSocket server on 127.0.0.1 for tests.
//
// The server listens on a free port from construction to destruction. Each accepted connection
// runs the handler on a thread of its own with a session through which the script reads and
// sends text messages, closes with a chosen close code, or drops the TCP connection without a
// close frame. A handler that simply stops reading makes a stalled peer (the client's writes
// block once the socket buffers are full). Destruction unblocks every session and joins it.
//
// Thread-safety: the server's methods may be called from any thread; a session is used by its
// handler's thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::testkit {

class FakeWsSession {
 public:
  struct Impl;
  explicit FakeWsSession(Impl* impl) : impl_(impl) {}

  // The request target of the opening handshake: path, and "?" with the raw query if any.
  std::string Target() const;
  // Sends one text message; false when the connection is gone.
  bool Send(const std::string& text);
  // Sends text as one message in two fragments, split after `first` bytes.
  bool SendFragmented(const std::string& text, size_t first);
  // Sends one binary message; false when the connection is gone.
  bool SendBinary(const std::string& data);
  // Writes bytes on the TCP connection as they are, outside the WebSocket framing (a hand-made
  // frame header, a close frame the library would not send); false when the connection is gone.
  bool SendRaw(const std::string& bytes);
  // Writes the header of a final text frame declaring a payload of `len` bytes (in the 64-bit
  // length form, any value), without the payload: SendRaw sends what follows, if anything.
  bool SendTextHeader(uint64_t len);
  // Sends a ping; the client's pong is counted while Read runs.
  bool Ping();
  // Pongs received so far.
  int Pongs() const;
  // The next message; nullopt when the connection ended (closed, dropped, server stopping).
  std::optional<std::string> Read();
  // Sends a close frame with the code and waits for the client's answer (briefly).
  void Close(int code, const std::string& reason = "");
  // Closes the TCP connection at once, without a close frame.
  void Drop();
  // Blocks until the server is being destroyed (a peer that never reads again).
  void WaitUntilStopped();

 private:
  Impl* impl_;
};

class FakeWsServer {
 public:
  using Handler = std::function<void(FakeWsSession&)>;
  // Starts listening; each connection runs handler. Aborts the test binary when listening fails.
  explicit FakeWsServer(Handler handler);
  ~FakeWsServer();
  FakeWsServer(const FakeWsServer&) = delete;
  FakeWsServer& operator=(const FakeWsServer&) = delete;

  // "ws://127.0.0.1:<port>".
  std::string Url() const;
  int Port() const;
  // The request targets of every handshake so far, in order.
  std::vector<std::string> Targets() const;

  // Plain HTTP requests (no WebSocket upgrade) on the same port, such as the daemon's calls to its
  // server's HTTP endpoints: answered with the status and JSON body `answer` returns for the
  // method and target; without an answer function, 404.
  struct HttpAnswer {
    int Status = 404;
    std::string Body;
  };
  void AnswerHttp(
      std::function<HttpAnswer(const std::string& method, const std::string& target)> answer);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::testkit
