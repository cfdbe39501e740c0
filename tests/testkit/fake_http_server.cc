/*
 * Runs an httplib server whose answers come from a table of routes. An httplib worker turns a
 * request into a FakeRequest, body included, and hands it to Serve, which records it, picks a
 * route and runs its handler; the FakeResponse then goes back whole or chunk by chunk. One mutex,
 * mu_, guards routes, recorded requests and the stop flag, and is not held while a handler runs.
 * Delayed chunks wait on that flag, so the destructor raises it before joining the listener.
 */
#include "tests/testkit/fake_http_server.h"

#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/text.h"

namespace qv::testkit {

// ---- FakeResponse ----

FakeResponse FakeResponse::Text(int status, std::string body) {
  FakeResponse r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

FakeResponse FakeResponse::Json(int status, std::string body) {
  FakeResponse r = Text(status, std::move(body));
  r.ContentType = "application/json";
  return r;
}

FakeResponse FakeResponse::Redirect(int status, std::string location) {
  FakeResponse r;
  r.Status = status;
  r.Headers.emplace_back("Location", std::move(location));
  return r;
}

FakeResponse FakeResponse::Stalled(std::string first, std::chrono::milliseconds stall,
                                   std::string rest) {
  FakeResponse r;
  // With "ab", a stall of 500 ms and "x", the client is told a length of 3, gets two bytes at once
  // and the last after half a second.
  r.Chunks.push_back({std::chrono::milliseconds(0), std::move(first)});
  r.Chunks.push_back({stall, std::move(rest)});
  return r;
}

// ---- FakeRequest ----

std::string FakeRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (base::text::EqualFold(k, name)) return v;
  }
  return "";
}

std::string FakeRequest::Param(std::string_view name) const {
  auto it = Params.find(std::string(name));
  return it == Params.end() ? "" : it->second;
}

// The pointer aims into this request's own Parts, so it is good only while the request lives and
// Parts stays unchanged.
const FakePart* FakeRequest::Part(std::string_view name) const {
  for (const auto& p : Parts) {
    if (p.Name == name) return &p;
  }
  return nullptr;
}

// ---- FakeHttpServer ----

struct FakeHttpServer::Impl {
  httplib::Server Server;
};

namespace {

FakeRequest Convert(const httplib::Request& req) {
  FakeRequest fr;
  fr.Method = req.method;
  fr.Path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) fr.Query = req.target.substr(q + 1);
  for (const auto& [k, v] : req.params) fr.Params.emplace(k, v);
  for (const auto& [k, v] : req.headers) {
    // httplib adds the peer's and its own address as pseudo-headers; a client never sent them.
    if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT")
      continue;
    fr.Headers.emplace_back(k, v);
  }
  return fr;
}

}  // namespace

FakeHttpServer::FakeHttpServer() : impl_(std::make_unique<Impl>()) {
  auto& server = impl_->Server;

  // Turns a scripted answer into httplib's response; slow chunks wait on the stop signal.
  auto reply = [this](FakeResponse fake, httplib::Response& res) {
    res.status = fake.Status;
    for (const auto& [k, v] : fake.Headers) res.set_header(k, v);
    if (fake.Chunks.empty()) {
      res.set_content(fake.Body, fake.ContentType);
      return;
    }
    // httplib calls the provider repeatedly and may copy the function object, so the chunks and
    // the position in them sit behind pointers that the copies share.
    auto chunks = std::make_shared<std::vector<FakeChunk>>(std::move(fake.Chunks));
    auto next = std::make_shared<size_t>(0);
    auto send_next = [this, chunks, next](httplib::DataSink& sink) {
      if (*next >= chunks->size()) {
        sink.done();
        return true;
      }
      const FakeChunk& c = (*chunks)[(*next)++];
      // Returning false makes httplib give up on the response, so a stop during the delay ends the
      // connection with the body incomplete.
      if (c.Delay.count() > 0 && !Wait(c.Delay)) return false;
      if (!c.Data.empty() && !sink.write(c.Data.data(), c.Data.size())) return false;
      return true;
    };
    if (fake.ChunkedEncoding) {
      res.set_chunked_content_provider(
          fake.ContentType,
          [send_next](size_t, httplib::DataSink& sink) { return send_next(sink); });
    } else {
      size_t total = 0;
      for (const auto& c : *chunks) total += c.Data.size();
      res.set_content_provider(
          total, fake.ContentType,
          [send_next](size_t, size_t, httplib::DataSink& sink) { return send_next(sink); });
    }
  };

  auto plain = [this, reply](const httplib::Request& req, httplib::Response& res) {
    FakeRequest fr = Convert(req);
    fr.Body = req.body;
    reply(Serve(fr), res);
  };
  auto with_body = [this, reply](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
    FakeRequest fr = Convert(req);
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& part) {
            fr.Parts.push_back({part.name, part.filename, part.content_type, ""});
            return true;
          },
          [&](const char* data, size_t n) {
            // A part's content can arrive in several pieces; they belong to the part whose header
            // came last.
            if (!fr.Parts.empty()) fr.Parts.back().Content.append(data, n);
            return true;
          });
    } else {
      reader([&](const char* data, size_t n) {
        fr.Body.append(data, n);
        return true;
      });
    }
    reply(Serve(fr), res);
  };
  // httplib passes HEAD requests to the Get handlers too, which is why Serve lets them match GET
  // routes.
  server.Get(".*", plain);
  server.Options(".*", plain);
  server.Post(".*", with_body);
  server.Put(".*", with_body);
  server.Patch(".*", with_body);
  server.Delete(".*", with_body);

  // Binding here rather than on the listener thread gives port_ its value before any request is
  // served.
  port_ = server.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    std::fprintf(stderr, "fake http server: cannot listen on 127.0.0.1\n");
    std::abort();
  }
  listener_ = std::jthread([this] { impl_->Server.listen_after_bind(); });
  // stop() only works once the listener runs; the port is bound already, so this is brief.
  while (!impl_->Server.is_running()) std::this_thread::yield();
}

FakeHttpServer::~FakeHttpServer() {
  {
    // Raised under mu_ so that a Wait between testing the flag and going to sleep cannot miss the
    // wake-up. The lock is dropped before the join, because workers need mu_ to finish.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_cv_.notify_all();
  impl_->Server.stop();
  if (listener_.joinable()) listener_.join();
}

std::string FakeHttpServer::Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::AddRoute(Route r) {
  std::lock_guard lock(mu_);
  for (auto& existing : routes_) {
    // The prefix flag is part of the key: an exact "/a" and a prefix "/a" live side by side.
    if (existing.Method == r.Method && existing.Path == r.Path && existing.Prefix == r.Prefix) {
      existing = std::move(r);
      return;
    }
  }
  routes_.push_back(std::move(r));
}

void FakeHttpServer::Handle(std::string method, std::string path, FakeHandler handler) {
  AddRoute({std::move(method), std::move(path), false, std::move(handler)});
}

void FakeHttpServer::HandlePrefix(std::string method, std::string prefix, FakeHandler handler) {
  AddRoute({std::move(method), std::move(prefix), true, std::move(handler)});
}

void FakeHttpServer::Respond(std::string method, std::string path, FakeResponse response) {
  Handle(std::move(method), std::move(path),
         [response = std::move(response)](const FakeRequest&) { return response; });
}

void FakeHttpServer::RespondSequence(std::string method, std::string path,
                                     std::vector<FakeResponse> responses) {
  // An empty list becomes one plain 200, since size() - 1 below would wrap around for zero.
  if (responses.empty()) responses.push_back(FakeResponse::Text(200, ""));
  // Serve copies the handler for each request, so the counter is shared by pointer; held by value,
  // it would start from 0 in every copy. It has its own mutex because handlers run without mu_.
  auto state = std::make_shared<std::pair<std::mutex, size_t>>();
  auto list = std::make_shared<std::vector<FakeResponse>>(std::move(responses));
  Handle(std::move(method), std::move(path), [state, list](const FakeRequest&) {
    std::lock_guard lock(state->first);
    // With two answers, successive calls pick index 0, 1, 1, 1 and so on.
    size_t i = std::min(state->second++, list->size() - 1);
    return (*list)[i];
  });
}

FakeResponse FakeHttpServer::Serve(const FakeRequest& req) {
  FakeHandler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // Points into routes_, so it is used only while mu_ is held. The handler is copied out and
    // runs unlocked, which lets it call this server's own methods.
    const Route* best = nullptr;
    for (const auto& r : routes_) {
      if (!r.Method.empty() && r.Method != req.Method &&
          !(req.Method == "HEAD" && r.Method == "GET")) {
        continue;
      }
      if (!r.Prefix) {
        if (r.Path == req.Path && (best == nullptr || best->Prefix)) best = &r;
      } else if (base::text::HasPrefix(req.Path, r.Path)) {
        // For "/a/b/c", prefix "/a/b" beats "/a", and an exact route beats both in whichever order
        // they were added. Between equals, such as a "GET" route and an any-method route for one
        // path, the first added stays.
        if (best == nullptr || (best->Prefix && r.Path.size() > best->Path.size())) best = &r;
      }
    }
    if (best != nullptr) handler = best->Handler;
  }
  if (!handler) return FakeResponse::Text(404, "no route");
  try {
    return handler(req);
  } catch (const std::exception& e) {
    return FakeResponse::Text(500, std::string("fake handler threw: ") + e.what());
  } catch (...) {
    return FakeResponse::Text(500, "fake handler threw");
  }
}

bool FakeHttpServer::Wait(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  // wait_for gives back the flag's value, hence the negation: true after the full delay, false
  // once stopping. mu_ is released during the wait, so other requests go on.
  return !stop_cv_.wait_for(lock, d, [this] { return stopping_; });
}

std::vector<FakeRequest> FakeHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<FakeRequest> FakeHttpServer::RequestsTo(std::string_view path) const {
  std::lock_guard lock(mu_);
  std::vector<FakeRequest> out;
  for (const auto& r : requests_) {
    if (r.Path == path) out.push_back(r);
  }
  return out;
}

int FakeHttpServer::Count(std::string_view path) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count_if(requests_.begin(), requests_.end(),
                                        [&](const FakeRequest& r) { return r.Path == path; }));
}

std::optional<FakeRequest> FakeHttpServer::Last(std::string_view path) const {
  std::lock_guard lock(mu_);
  // Walks backwards because requests_ is in arrival order.
  for (auto it = requests_.rbegin(); it != requests_.rend(); ++it) {
    if (it->Path == path) return *it;
  }
  return std::nullopt;
}

}  // namespace qv::testkit
