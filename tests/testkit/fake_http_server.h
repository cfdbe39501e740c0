// A scripted HTTP server on 127.0.0.1 for tests.
//
// The server listens on a free port from construction to destruction. Routes map a method and
// a path (exact, or a prefix) to a handler that returns a FakeResponse: a fixed answer, a
// sequence of answers ("503, 503, then 200"), or any function of the request. Every request is
// recorded, multipart bodies decoded into their parts, so a test can check what a client sent.
//
// Slow answers: a FakeResponse with chunks sends them one after the other, waiting each chunk's
// delay first. Waits end early when the server is destroyed, so a test that stops listening
// to a stalled answer does not hold up the teardown.
//
// Thread-safety: every method may be called from any thread, also while requests are served.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace qv::testkit {

struct FakeChunk {
  std::chrono::milliseconds Delay{0};
  std::string Data;
};

struct FakeResponse {
  int Status = 200;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string ContentType = "text/plain";
  std::string Body;
  // When not empty, the body is sent as these chunks (the body field is ignored). The declared
  // Content-Length is the sum of the chunks unless ChunkedEncoding is set.
  std::vector<FakeChunk> Chunks;
  bool ChunkedEncoding = false;

  static FakeResponse Text(int status, std::string body);
  static FakeResponse Json(int status, std::string body);
  static FakeResponse Redirect(int status, std::string location);
  // `first` at once, then nothing more for `stall` (the declared length is first + rest, so
  // a client waits for the rest), then `rest`.
  static FakeResponse Stalled(std::string first, std::chrono::milliseconds stall,
                              std::string rest = "x");
};

struct FakePart {
  std::string Name;
  std::string Filename;  // empty for a plain field
  std::string ContentType;
  std::string Content;
};

struct FakeRequest {
  std::string Method;
  std::string Path;
  std::string Query;                               // the raw query, without "?"
  std::multimap<std::string, std::string> Params;  // decoded query parameters
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;             // empty for multipart bodies (see parts)
  std::vector<FakePart> Parts;  // multipart parts in the order sent

  // First value of a header, case-insensitive; "" when absent.
  std::string Header(std::string_view name) const;
  // First value of a query parameter; "" when absent.
  std::string Param(std::string_view name) const;
  // The first part with that name, or nullptr.
  const FakePart* Part(std::string_view name) const;
};

using FakeHandler = std::function<FakeResponse(const FakeRequest&)>;

class FakeHttpServer {
 public:
  // Starts listening on 127.0.0.1 with a free port. Aborts the test binary when that fails.
  FakeHttpServer();
  // Wakes every stalled answer and stops the server; in-flight requests are cut off.
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  // "http://127.0.0.1:<port>".
  std::string Url() const;
  int Port() const { return port_; }

  // Registers a route. An empty method matches any method. A later registration for the same
  // method and path replaces the earlier one. Exact routes win over prefix routes; among prefix
  // routes the longest prefix wins. Unmatched requests get 404 "no route".
  void Handle(std::string method, std::string path, FakeHandler handler);
  void HandlePrefix(std::string method, std::string prefix, FakeHandler handler);
  // A fixed answer.
  void Respond(std::string method, std::string path, FakeResponse response);
  // Answers in order, the last one repeated once the list is exhausted.
  void RespondSequence(std::string method, std::string path, std::vector<FakeResponse> responses);

  // Every request received so far, in arrival order (a request is recorded before it is
  // answered).
  std::vector<FakeRequest> Requests() const;
  // Requests whose path equals `path`.
  std::vector<FakeRequest> RequestsTo(std::string_view path) const;
  int Count(std::string_view path) const;
  // The latest request to `path`, if any.
  std::optional<FakeRequest> Last(std::string_view path) const;

 private:
  struct Impl;
  struct Route {
    std::string Method;
    std::string Path;
    bool Prefix = false;
    FakeHandler Handler;
  };
  void AddRoute(Route r);
  // Finds the handler and records the request.
  FakeResponse Serve(const FakeRequest& req);
  // Waits up to d; false when the server is stopping.
  bool Wait(std::chrono::milliseconds d);

  mutable std::mutex mu_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<FakeRequest> requests_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;
  std::jthread listener_;
};

}  // namespace qv::testkit
