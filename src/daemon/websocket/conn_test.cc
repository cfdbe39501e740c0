/*
 * Runs the WebSocket client against real loopback sockets. Table tests for the URL helpers come
 * first, then tests that dial a scripted server, a TLS listener and a CONNECT proxy. In the
 * connection tests a handler plays the server's side while the test body dials, reads frames and
 * checks the errors, the log and the close code. Handlers refer to locals of the test, so those
 * locals are declared before the server that runs them. Two dial tests set environment variables,
 * which belong to the whole process, and remove them right after the call.
 */
#include "daemon/websocket/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <thread>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/log.h"
#include "tests/testkit/fake_ws_server.h"

namespace qv::daemon::websocket {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testkit::FakeWsServer;
using testkit::FakeWsSession;

// A listening TCP socket on 127.0.0.1 at a free port; its port in *port.
int ListenLoopback(int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so bind picks a free one; getsockname below reads back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd, 4);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  // The caller owns the descriptor and has to close it.
  return fd;
}

TEST(ExecutorEndpointTest, PathAndQuery) {
  struct Case {
    std::string Url;
    int64_t Max;
    std::string Want;
  };
  // The wanted queries have their keys in alphabetical order, although ExecutorEndpoint appends
  // its own keys last, so the cases also pin the order of the encoded query. The token "t+k" has
  // to come out as t%2Bk, since a bare plus would be read back as a space. A limit of 0 adds no
  // maxConcurrentDispatches and lets the URL's own 9 through, while a limit of 2 replaces that 9.
  std::vector<Case> cases = {
      {"ws://h:1", 0, "ws://h:1/ws/executor?executorId=7&token=t%2Bk"},
      {"ws://h:1/", 0, "ws://h:1/ws/executor?executorId=7&token=t%2Bk"},
      {"ws://h:1/ws/executor", 3,
       "ws://h:1/ws/executor?executorId=7&maxConcurrentDispatches=3&token=t%2Bk"},
      {"ws://h:1/ws/executor///", 0, "ws://h:1/ws/executor?executorId=7&token=t%2Bk"},
      {"wss://h/api/", 0, "wss://h/api/ws/executor?executorId=7&token=t%2Bk"},
      {"ws://h/?token=old&zone=eu&executorId=1", 0,
       "ws://h/ws/executor?executorId=7&token=t%2Bk&zone=eu"},
      {"ws://h/?maxConcurrentDispatches=9", 0,
       "ws://h/ws/executor?executorId=7&maxConcurrentDispatches=9&token=t%2Bk"},
      {"ws://h/?maxConcurrentDispatches=9", 2,
       "ws://h/ws/executor?executorId=7&maxConcurrentDispatches=2&token=t%2Bk"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ExecutorEndpoint(c.Url, "7", "t+k", c.Max).value(), c.Want) << c.Url;
  }
  // 99999 is above the highest port, 65535, so the URL does not parse and the error reaches the
  // caller.
  EXPECT_FALSE(ExecutorEndpoint("ws://h:99999", "7", "t", 0));
}

TEST(HttpBaseFromWSTest, Table) {
  struct Case {
    std::string In, Want;
  };
  // Scheme, user info and port survive, while path, query and fragment go. A URL that does not
  // parse gives an empty string instead of an error.
  std::vector<Case> cases = {
      {"wss://h.example:8443/ws/executor?x=1#f", "https://h.example:8443"},
      {"wss://h/ws?x=1", "https://h"},
      {"ws://u:p@h:80/a/b", "http://u:p@h:80"},
      {"https://h/x", "https://h"},
      {"ws://h:notaport/x", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(HttpBaseFromWS(c.In), c.Want) << c.In;
}

TEST(ConnTest, ConnectsReadsAndWrites) {
  // Carries what the server read over to the test body. It is declared before the server because
  // the handler refers to it.
  std::promise<std::string> got;
  FakeWsServer server([&](FakeWsSession& s) {
    s.Send(R"({"type":"TASK_RESULT_ACK","dispatchId":3})");
    auto msg = s.Read();
    got.set_value(msg.value_or("<none>"));
    s.Close(1000);
  });
  // The capture has to start before Dial, which writes the line checked below.
  base::log::ScopedCapture log;
  auto conn = Dial(base::Context::Background(), server.Url() + "/?zone=eu", "7", "secret-token", 2);
  ASSERT_TRUE(conn) << conn.error().Message();
  // The server sees the whole query, token included, with the URL's own zone kept.
  EXPECT_THAT(
      server.Targets(),
      ::testing::ElementsAre(
          "/ws/executor?executorId=7&maxConcurrentDispatches=2&token=secret-token&zone=eu"));
  EXPECT_THAT(log.Text(),
              HasSubstr("ws connected url=" + server.Url() + "/ws/executor executorId=7"));
  // The logged URL stops at the path, so the token, which travels in the query, stays out of the
  // log.
  EXPECT_THAT(log.Text(), Not(HasSubstr("secret-token")));

  auto frame = (*conn)->ReadFrame();
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(*frame, R"({"type":"TASK_RESULT_ACK","dispatchId":3})");
  ASSERT_TRUE((*conn)->SendJSON(base::json::Value{{"type", "HEARTBEAT"}, {"a", "<"}}));
  EXPECT_EQ(got.get_future().get(), "{\"a\":\"\\u003c\",\"type\":\"HEARTBEAT\"}\n");

  // The server closed with 1000 after its read, so this read has no frame to return and must
  // report the close as an error that still carries the code.
  auto end = (*conn)->ReadFrame();
  ASSERT_FALSE(end);
  EXPECT_FALSE((*conn)->ExecutorReplaced());
  EXPECT_FALSE(IsExecutorReplacedError(end.error()));
  EXPECT_EQ(end.error().As<CloseError>()->Code(), 1000);
}

TEST(ConnTest, HowTheConnectionEnds) {
  enum class End { kReplaced, kNormal, kDropped };
  // Each ending gets its own server and connection, because a connection that has ended cannot
  // show another ending.
  for (End how : {End::kReplaced, End::kNormal, End::kDropped}) {
    FakeWsServer server([&](FakeWsSession& s) {
      if (how == End::kReplaced) s.Close(4001, "replaced");
      if (how == End::kNormal) s.Close(1000);
      if (how == End::kDropped) s.Drop();
    });
    auto conn = Dial(base::Context::Background(), server.Url(), "7", "t", 0);
    ASSERT_TRUE(conn) << conn.error().Message();
    auto r = (*conn)->ReadFrame();
    ASSERT_FALSE(r);
    // The connection's flag and the test on the error must agree: both are true for code 4001, and
    // both are false for a normal close and for a connection dropped without a close frame.
    EXPECT_EQ((*conn)->ExecutorReplaced(), how == End::kReplaced);
    EXPECT_EQ(IsExecutorReplacedError(r.error()), how == End::kReplaced);
    if (how == End::kReplaced) {
      EXPECT_EQ(r.error().Message(), "websocket: close 4001 (replaced)");
      // Callers may add context to the error before they test it, so wrapping must not hide the
      // cause.
      EXPECT_TRUE(IsExecutorReplacedError(r.error().Wrap("read")));
    }
  }
}

TEST(ConnTest, StalledWriteFailsAtTheDeadline) {
  // The handler keeps the connection open without reading, so the client meets a stall and not a
  // close.
  FakeWsServer server([](FakeWsSession& s) { s.WaitUntilStopped(); });
  auto conn = Dial(base::Context::Background(), server.Url(), "7", "t", 0);
  ASSERT_TRUE(conn) << conn.error().Message();
  (*conn)->SetWriteTimeout(std::chrono::milliseconds(200));
  // The peer never reads: once the socket buffers are full a write cannot finish.
  std::string big(4 << 20, 'x');
  Status st = Ok();
  // A write can succeed while the buffers still have room, so the loop goes on until one fails. It
  // offers at most 64 times 4 MiB, which is 256 MiB, so a missing deadline shows as a hang in one
  // write and endless success ends the loop.
  for (int i = 0; i < 64 && st; ++i) st = (*conn)->SendJSON(base::json::Value{{"pad", big}});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(base::kErrDeadlineExceeded)) << st.error().Message();
}

TEST(ConnTest, CloseEndsABlockedRead) {
  FakeWsServer server([](FakeWsSession& s) { s.WaitUntilStopped(); });
  auto conn = Dial(base::Context::Background(), server.Url(), "7", "t", 0);
  ASSERT_TRUE(conn) << conn.error().Message();
  // The read runs on its own thread, since it would block this one for good: the server sends
  // nothing. Close may come before or during the read, and the read must fail in both orders.
  auto reader = std::async(std::launch::async, [&] { return (*conn)->ReadFrame(); });
  base::log::ScopedCapture log;
  (*conn)->Close();
  // This get returns only once ReadFrame does, so a Close that failed to wake the reader would
  // hang here.
  EXPECT_FALSE(reader.get());
  EXPECT_THAT(log.Text(), HasSubstr("ws connection closing"));
}

// A frame header may declare any length; memory follows the bytes that come. A length that fits
// 63 bits waits for its bytes and fails when the server goes; one with the top bit set is refused
// at once. Either way the read fails cleanly and the connection can still be closed.
TEST(ConnTest, AHugeDeclaredLengthTakesNoMemoryAhead) {
  struct Case {
    uint64_t Len;
    std::string Want;  // in the read's error
  };
  // The first length is 34359738368 bytes, or 32 GiB, which is legal in a frame header; the other
  // two have bit 63 set, which the WebSocket standard forbids.
  const std::vector<Case> cases = {
      {uint64_t{1} << 35, "read: "},
      {uint64_t{1} << 63, "protocol error: frame length has its top bit set"},
      {~uint64_t{0}, "protocol error: frame length has its top bit set"},
  };
  for (const auto& c : cases) {
    FakeWsServer server([&](FakeWsSession& s) {
      s.SendTextHeader(c.Len);
      // Only 100000 bytes follow the header, fewer than any of the declared lengths, so the
      // message is never complete.
      s.SendRaw(std::string(100000, 'x'));
      // The shift gives 1 for the last two cases and 0 for the first. A refused length makes the
      // client close, so the server stays to read that. With the legal length the client waits for
      // more bytes, and only the drop ends its read.
      if (c.Len >> 63) {
        s.Read();  // the client's close, which the server answers
      } else {
        s.Drop();
      }
    });
    base::log::ScopedCapture log;
    auto conn = Dial(base::Context::Background(), server.Url(), "7", "t", 0);
    ASSERT_TRUE(conn) << conn.error().Message();
    auto r = (*conn)->ReadFrame();
    ASSERT_FALSE(r) << c.Len;
    EXPECT_THAT(r.error().Message(), HasSubstr(c.Want)) << c.Len;
    EXPECT_FALSE((*conn)->ExecutorReplaced());
    // Closing after a failed read must still report success.
    EXPECT_TRUE((*conn)->Close()) << c.Len;
    EXPECT_THAT(log.Text(), Not(HasSubstr("unexpected failure"))) << c.Len;
  }
}

// Binary messages are no part of the protocol: they are skipped, however large, and the text
// after them is read as usual.
TEST(ConnTest, BinaryMessagesAreSkipped) {
  FakeWsServer server([](FakeWsSession& s) {
    s.SendBinary("\x01\x02");
    // 3 << 20 is 3145728 bytes, the size expected in the log below.
    s.SendBinary(std::string(3 << 20, '\0'));
    s.Send(R"({"type":"TASK_PAUSE"})");
    s.WaitUntilStopped();
  });
  base::log::ScopedCapture log;
  auto conn = Dial(base::Context::Background(), server.Url(), "7", "t", 0);
  ASSERT_TRUE(conn) << conn.error().Message();
  // One call has to pass over both binary messages and return the text that follows them, so
  // callers never see a skipped message.
  auto frame = (*conn)->ReadFrame();
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(*frame, R"({"type":"TASK_PAUSE"})");
  EXPECT_THAT(log.Text(), HasSubstr("ws frame ignored: binary message size=2"));
  EXPECT_THAT(log.Text(), HasSubstr("ws frame ignored: binary message size=3145728"));
}

// Large messages arrive whole, also in fragments, and whatever size they have.
TEST(ConnTest, MessagesOfEverySizeArriveWhole) {
  // The sizes include the empty message, which must arrive as a frame and not as an error, and
  // both sides of 4096 bytes, where a reader that fills a block of that size would go wrong by
  // one.
  const std::vector<std::string> sent = {"", "a", std::string(4096, 'b'), std::string(4097, 'c'),
                                         std::string((5 << 20) + 3, 'd')};
  FakeWsServer server([&](FakeWsSession& s) {
    for (const auto& m : sent) s.Send(m);
    s.SendFragmented(sent.back(), 70000);
    s.WaitUntilStopped();
  });
  auto conn = Dial(base::Context::Background(), server.Url(), "7", "t", 0);
  ASSERT_TRUE(conn) << conn.error().Message();
  // The loop makes one read more than there are entries, for the fragmented copy: at i = 5 the
  // index is capped to 4, the last entry, which is what was sent in fragments.
  for (size_t i = 0; i <= sent.size(); ++i) {
    auto frame = (*conn)->ReadFrame();
    ASSERT_TRUE(frame) << frame.error().Message();
    EXPECT_EQ(*frame, sent[std::min(i, sent.size() - 1)]) << i;
  }
}

// The server's close says "replaced" by its code, whether or not its reason is valid UTF-8 (the
// library refuses such a reason and says nothing of the code).
TEST(ConnTest, ACloseWithAReasonThatIsNotUTF8KeepsItsCode) {
  struct Case {
    int Code;
    std::string Reason;
  };
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8, and 0xc3 opens a two-byte sequence that
  // is cut off here. The case with 1000 shows that a bad reason alone does not count as a
  // replacement.
  const std::vector<Case> cases = {{4001, "\xff\xfe"}, {4001, "r\xc3"}, {1000, "\xff"}};
  for (const auto& c : cases) {
    FakeWsServer server([&](FakeWsSession& s) {
      // The close frame is built by hand: 0x88 is a final frame with the close opcode, then comes
      // the payload length, then the code with its high byte first. For 4001 and a reason of two
      // bytes that is 88 04 0f a1, followed by the reason.
      std::string close = {static_cast<char>(0x88), static_cast<char>(2 + c.Reason.size()),
                           static_cast<char>(c.Code >> 8), static_cast<char>(c.Code & 0xff)};
      s.SendRaw(close + c.Reason);
      s.Read();  // the client's close, which the server answers
    });
    auto conn = Dial(base::Context::Background(), server.Url(), "7", "t", 0);
    ASSERT_TRUE(conn) << conn.error().Message();
    auto r = (*conn)->ReadFrame();
    ASSERT_FALSE(r);
    EXPECT_EQ((*conn)->ExecutorReplaced(), c.Code == kCloseExecutorReplaced) << c.Code;
    // The error must still be a CloseError; this is asserted first because the next line
    // dereferences the pointer.
    ASSERT_NE(r.error().As<CloseError>(), nullptr) << r.error().Message();
    EXPECT_EQ(r.error().As<CloseError>()->Code(), c.Code);
  }
}

// A ping draws the server's pong, which counts as something that arrived while a read waits.
TEST(ConnTest, APongCountsAsAnArrival) {
  FakeWsServer server([](FakeWsSession& s) {
    auto m = s.Read();  // answers pings meanwhile
    if (m) s.Send("after " + *m);
    s.WaitUntilStopped();
  });
  auto conn = Dial(base::Context::Background(), server.Url(), "7", "t", 0);
  ASSERT_TRUE(conn) << conn.error().Message();
  // The read has to be running for the pong to be taken in, as this test receives nothing else
  // until it sends its heartbeat.
  auto reader = std::async(std::launch::async, [&] { return (*conn)->ReadFrame(); });
  // Taken before the ping, so that a pong that comes at once still raises the count above it.
  const uint64_t before = (*conn)->Arrivals();
  ASSERT_TRUE((*conn)->Ping());
  // The guard turns a lost pong into a failed check after 30 seconds instead of an endless loop. A
  // steady clock does not jump when the system time is set.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((*conn)->Arrivals() == before && std::chrono::steady_clock::now() < guard) {
    std::this_thread::yield();
  }
  EXPECT_GT((*conn)->Arrivals(), before);
  // The heartbeat lets the server's read return, and the server's answer then ends the pending
  // ReadFrame. The ping must not have ended it earlier.
  ASSERT_TRUE((*conn)->SendJSON(base::json::Value{{"type", "HEARTBEAT"}}));
  auto frame = reader.get();
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(*frame, "after {\"type\":\"HEARTBEAT\"}\n");
}

// A one-connection TLS listener on 127.0.0.1 presenting a self-signed certificate for `name`
// (an IP address or a host name), valid from `from` to `to` seconds around now. It finishes the
// TLS handshake if the client does, and then hangs up.
class TlsListener {
 public:
  // Both times are offsets from now, so a negative value lies in the past: from -172800 to -86400
  // gives a certificate that expired a day ago.
  TlsListener(const std::string& name, long from, long to) {
    key_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    cert_ = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, the version that has extensions.
    X509_set_version(cert_, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert_), from);
    X509_gmtime_adj(X509_getm_notAfter(cert_), to);
    X509_set_pubkey(cert_, key_);
    X509_NAME* subject = X509_get_subject_name(cert_);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("test ca"), -1, -1, 0);
    // Issuer and subject are the same name and the key signs its own certificate, which makes it
    // self-signed.
    X509_set_issuer_name(cert_, subject);
    const bool ip = name.find_first_not_of("0123456789.") == std::string::npos;
    AddExt(NID_subject_alt_name, (ip ? "IP:" : "DNS:") + name);
    // The certificate is its own issuer, so it is marked as a CA that may sign certificates as
    // well as a server's key.
    AddExt(NID_basic_constraints, "critical,CA:TRUE");
    AddExt(NID_key_usage, "critical,keyCertSign,digitalSignature");
    // Signing comes last because the signature covers the names, the dates and the extensions set
    // above.
    X509_sign(cert_, key_, EVP_sha256());
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    // The socket listens before the thread starts, so a client may connect as soon as the
    // constructor returns and waits in the backlog until accept4 takes it.
    listen_ = ListenLoopback(&port_);
    thread_ = std::jthread([this] {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // The result is ignored, since a client that refuses the certificate breaks off the
      // handshake, and that is what the tests provoke.
      SSL_accept(ssl);
      SSL_free(ssl);
      ::close(fd);
    });
  }
  ~TlsListener() {
    ::shutdown(listen_, SHUT_RDWR);
    // The shutdown above wakes an accept4 that no client has reached. The thread must be done
    // before the listener is closed and the context freed, because it uses both.
    thread_.join();
    ::close(listen_);
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    EVP_PKEY_free(key_);
  }
  int Port() const { return port_; }
  // The certificate in PEM form, for a trust store.
  std::string Pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, cert_);
    char* data = nullptr;
    // The data belongs to the BIO, so it is copied out before the BIO is freed.
    const long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<size_t>(n));
    BIO_free(bio);
    return out;
  }

 private:
  void AddExt(int nid, const std::string& value) {
    X509V3_CTX v3;
    X509V3_set_ctx_nodb(&v3);
    // The certificate stands for both issuer and subject, as it signs itself.
    X509V3_set_ctx(&v3, cert_, cert_, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value.c_str());
    // The certificate takes a copy, so the extension is freed here; -1 appends it after those
    // already present.
    X509_add_ext(cert_, ext, -1);
    X509_EXTENSION_free(ext);
  }

  EVP_PKEY* key_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int listen_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// A certificate the client refuses fails the dial with the verifier's reason, not the library's
// bare "certificate verify failed".
TEST(DialTest, ACertificateFailureSaysWhy) {
  constexpr long kDay = 24 * 3600;
  struct Case {
    std::string Name;  // the certificate's subject
    long From, To;     // its validity around now, in seconds
    bool Trusted;      // whether it is in the client's trust store
    std::string Want;
  };
  // Each case has one fault only: the first is not trusted, the next two are outside their
  // validity, and the last names another host than the one dialled. So the wanted text can come
  // from that fault alone.
  const std::vector<Case> cases = {
      {"127.0.0.1", -kDay, kDay, false, "self-signed certificate"},
      {"127.0.0.1", -2 * kDay, -kDay, true, "certificate has expired"},
      {"127.0.0.1", kDay, 2 * kDay, true, "certificate is not yet valid"},
      {"other.example", -kDay, kDay, true, "mismatch"},
  };
  auto dir = base::fs::TempDir::New("wstls").value();
  for (const auto& c : cases) {
    TlsListener server(c.Name, c.From, c.To);
    const std::string store = dir.Path() + "/ca.pem";
    // The store is rewritten for each case, and it holds the server's certificate only when the
    // case is trusted. OpenSSL takes its default trust file from SSL_CERT_FILE, so the file must
    // be complete before the dial.
    ASSERT_TRUE(base::fs::WriteFile(store, c.Trusted ? server.Pem() : "", 0644));
    ::setenv("SSL_CERT_FILE", store.c_str(), 1);
    auto conn = Dial(base::Context::Background(),
                     "wss://127.0.0.1:" + std::to_string(server.Port()), "7", "t", 0);
    ::unsetenv("SSL_CERT_FILE");
    // The variable is already removed at this point, because a failed assertion leaves the test at
    // once and would otherwise leave it set for later ones.
    ASSERT_FALSE(conn) << c.Want;
    EXPECT_THAT(conn.error().Message(), HasSubstr("tls handshake: certificate verify failed: "))
        << conn.error().Message();
    EXPECT_THAT(conn.error().Message(), HasSubstr(c.Want)) << conn.error().Message();
  }
}

TEST(DialTest, FailuresCarryNoToken) {
  // Nothing listens on port 1; a refused handshake answers HTTP, not WebSocket.
  auto refused =
      Dial(base::Context::Background(), "ws://127.0.0.1:1/x?token=a", "7", "secret-token", 0);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr("secret-token")));
  // The message names the URL with the endpoint path added but without its query, where the token
  // would be.
  EXPECT_THAT(refused.error().Message(), HasSubstr("dial ws://127.0.0.1:1/x/ws/executor: "));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancelled before the dial starts, so Dial has to fail on a context that is already done.
  cancel();
  auto cancelled = Dial(ctx, "ws://127.0.0.1:1/", "7", "secret-token", 0);
  ASSERT_FALSE(cancelled);
  EXPECT_THAT(cancelled.error().Message(), Not(HasSubstr("secret-token")));

  // The scheme is neither ws nor wss, so this dial fails because of the URL itself.
  auto bad = Dial(base::Context::Background(), "http://h/?token=x", "7", "secret-token", 0);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), Not(HasSubstr("secret-token")));
}

}  // namespace
}  // namespace qv::daemon::websocket

namespace qv::daemon::websocket {
namespace {

// A one-connection HTTP CONNECT proxy on 127.0.0.1 that sends every tunnel to 127.0.0.1 at the
// requested port, whatever host was named, and records the request line.
class FakeConnectProxy {
 public:
  FakeConnectProxy() {
    // The port is known and the socket listening before the thread starts, so Port is valid once
    // the constructor returns.
    listen_fd_ = ListenLoopback(&port_);
    thread_ = std::jthread([this] { Serve(); });
  }
  ~FakeConnectProxy() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    if (upstream_ >= 0) ::shutdown(upstream_, SHUT_RDWR);
    // The shutdowns end whichever call Serve is blocked in. It has to return before the listener
    // is closed, because it accepts on it.
    thread_.join();
    ::close(listen_fd_);
  }
  int Port() const { return port_; }
  // Empty until Serve has read the request's head. Serve records the line before it answers, so
  // after a dial through the proxy has succeeded it is there.
  std::string RequestLine() {
    std::lock_guard lock(mu_);
    return request_line_;
  }

 private:
  void Serve() {
    client_ = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client_ < 0) return;
    std::string head;
    // The head is read byte by byte, so that nothing after its blank line is consumed; those bytes
    // belong to the tunnel and are left for the pump.
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ::read(client_, &c, 1) == 1) head += c;
    {
      std::lock_guard lock(mu_);
      request_line_ = head.substr(0, head.find("\r\n"));
    }
    // The text after the last colon starts with the port, and stoi stops at the space: "CONNECT
    // executor.test:4321 HTTP/1.1" leaves "4321 HTTP/1.1" and gives 4321.
    int port = std::stoi(request_line_.substr(request_line_.rfind(':') + 1));
    upstream_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(upstream_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    if (::write(client_, ok.data(), ok.size()) < 0) return;
    // Copies one direction until end of stream, an error or a short write. It then shuts down only
    // the writing side of the target, which passes the end on while the other direction can still
    // run.
    auto pump = [](int from, int to) {
      char buf[16384];
      for (;;) {
        ssize_t n = ::read(from, buf, sizeof buf);
        if (n <= 0 || ::write(to, buf, static_cast<size_t>(n)) != n) break;
      }
      ::shutdown(to, SHUT_WR);
    };
    // The server's bytes flow on this second thread and the client's on the current one. The
    // jthread joins when Serve ends, so the lambda it refers to outlives it.
    std::jthread back([&] { pump(upstream_, client_); });
    pump(client_, upstream_);
  }

  // A descriptor of -1 means not opened yet, and the destructor leaves such a one alone.
  int listen_fd_ = -1, client_ = -1, upstream_ = -1, port_ = 0;
  // Guards request_line_, which Serve writes on its thread and the test reads on another.
  std::mutex mu_;
  std::string request_line_;
  std::jthread thread_;
};

TEST(DialTest, GoesThroughTheProxyOfTheEnvironment) {
  FakeWsServer server([](FakeWsSession& s) {
    s.Send(R"({"type":"HEARTBEAT_ACK"})");
    s.Close(1000);
  });
  FakeConnectProxy proxy;
  std::string proxy_url = "http://user:pw@127.0.0.1:" + std::to_string(proxy.Port());
  ::setenv("HTTP_PROXY", proxy_url.c_str(), 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  // Names under .test are reserved and do not resolve publicly, so the dial can succeed only if
  // the client hands the name to the proxy unresolved. The exception lists are cleared above
  // because an inherited one could send the dial past the proxy.
  std::string url = "ws://executor.test:" + std::to_string(server.Port());
  auto conn = Dial(base::Context::Background(), url, "7", "t", 0);
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(conn) << conn.error().Message();
  // Even a plain ws URL goes through a CONNECT tunnel, and the request names the host as dialled,
  // not an address.
  EXPECT_EQ(proxy.RequestLine(),
            "CONNECT executor.test:" + std::to_string(server.Port()) + " HTTP/1.1");
  auto frame = (*conn)->ReadFrame();
  ASSERT_TRUE(frame) << frame.error().Message();
  EXPECT_EQ(*frame, R"({"type":"HEARTBEAT_ACK"})");
}

}  // namespace
}  // namespace qv::daemon::websocket
