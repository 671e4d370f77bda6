// Failures of the HTTP client that the fake Discord cannot easily stage:
// deadlines of the TLS handshake and of the read, a refused connection, and
// requests refused before anything is sent. Each error names its step.
#include "discord/http.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/async.h"

namespace discord::http {
namespace {

using namespace std::chrono_literals;

// A listening socket on 127.0.0.1 and a free port; its port in `*port`.
int ListenOnLoopback(int backlog, int* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed address leaves sin_port at 0, which makes bind choose a free port, so parallel test
  // runs don't collide. Only getsockname, after the bind, can tell which port it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  *port = ntohs(a.sin_port);
  // The caller owns the descriptor; both servers below close it in their destructors, after their
  // accept thread has been joined.
  return fd;
}

// A TCP server on 127.0.0.1 that accepts connections and never says a word.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ListenOnLoopback(16, &port_);
    // Started last, so that fd_ and port_ are set before the thread runs. It is declared last for
    // the same reason: the members it uses are built before it.
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The 20 ms limit brings the loop back to stop_ even when no client comes; a plain
        // blocking accept would leave the destructor stuck in join.
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        accepted_++;
        // Kept open on purpose: closing the connection would give the client an end of stream
        // instead of the silence that its deadlines are tested against.
        held_.push_back(c);
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    // The join comes before the closes because the thread still polls fd_ and appends to held_
    // until it ends.
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> held_;  // touched by the accept thread only until it is joined
  std::thread thread_;
};

Request Get(const std::string& url) {
  Request r;
  r.url = ParseUrl(url).value();
  return r;
}

// Runs one request per scheme against a server that never answers. Over http the request goes out
// and the read expires; over https the handshake expires first, so the request itself was never
// sent and `reached` must stay false.
TEST(HttpClient, EveryStepHasADeadlineAndNamesItself) {
  SilentServer server;
  ClientOptions o;
  o.handshake_timeout = 300ms;
  o.read_timeout = 300ms;
  util::Runtime rt(2);
  Client client(o);  // after the runtime: its connections go while their loop exists
  const std::string origin = "127.0.0.1:" + std::to_string(server.port());
  struct Case {
    std::string scheme;
    std::string want;
    bool reached;
  };
  for (const Case& c : {Case{"http", "read response from " + origin + ": timed out after 300 ms", true},
                        Case{"https", "TLS handshake with " + origin + ": timed out after 300 ms", false}}) {
    SendFailure f;
    auto start = std::chrono::steady_clock::now();
    auto r = util::RunBlocking(rt.executor(), client.Send(Get(c.scheme + "://" + origin + "/api"), &f));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << c.scheme;
    EXPECT_EQ(r.status().code(), util::Status::Code::kTimeout) << c.scheme;
    EXPECT_EQ(r.status().message(), c.want);
    EXPECT_EQ(f.reached, c.reached) << c.scheme;
    EXPECT_FALSE(f.permanent) << c.scheme;
    // The lower bound catches a deadline that fires early. The upper one is loose to allow for a
    // slow machine, yet still far below a hang.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s);
  }
}

TEST(HttpClient, RefusedConnectionNamesTheStep) {
  int port;
  {
    // Lives just long enough to obtain a port that was free a moment ago; its destructor closes
    // the listener, so connecting there is refused.
    SilentServer gone;
    port = gone.port();
  }  // closed: nothing listens there any more
  util::Runtime rt(2);
  Client client;
  SendFailure f;
  auto r = util::RunBlocking(rt.executor(), client.Send(Get("http://127.0.0.1:" + std::to_string(port) + "/"), &f));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), util::Status::Code::kIOError);
  // rfind with position 0 is a "starts with" check. What follows the prefix is the reason for the
  // failure, whose wording the test leaves open.
  EXPECT_EQ(r.status().message().rfind("connect to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u)
      << r.status().message();
  EXPECT_FALSE(f.reached);
}

TEST(HttpClient, MalformedRequestsAreRefusedBeforeConnecting) {
  SilentServer server;
  util::Runtime rt(2);
  Client client;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  // Four copies of a valid request, each then spoilt in one place only, so that nothing else can
  // explain the refusal: a line break in a header value, a space in a header name, an unsupported
  // method, and a space in the target.
  std::vector<Request> bad(4, Get(base + "/x"));
  bad[0].headers = {{"Authorization", "Bot secret\r\nX-Injected: 1"}};
  bad[1].headers = {{"X-Bad Name", "v"}};
  bad[2].method = "FETCH";
  bad[3].url.target = "/a b";
  for (const auto& req : bad) {
    SendFailure f;
    auto r = util::RunBlocking(rt.executor(), client.Send(req, &f));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), util::Status::Code::kInvalidArgument) << r.status().message();
    EXPECT_EQ(r.status().message().find("secret"), std::string::npos) << "a header value leaked into the error";
    EXPECT_TRUE(f.permanent);
  }
  // Gives the accept thread time to count a connection made by mistake; read at once, the counter
  // could still be 0.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.accepted(), 0);
}

// An HTTP/1.1 server on 127.0.0.1 that answers every request with "ok"
// after `delay`, keeping connections alive; one thread per connection.
class SlowServer {
 public:
  explicit SlowServer(std::chrono::milliseconds delay) : delay_(delay) {
    fd_ = ListenOnLoopback(64, &port_);
    accept_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        accepted_++;
        std::lock_guard lock(mu_);
        // Serve owns the descriptor from here on and closes it when its loop ends.
        conns_.emplace_back([this, c] { Serve(c); });
      }
    });
  }
  ~SlowServer() {
    stop_ = true;
    accept_.join();
    // Holding mu_ through the joins works only because Serve never takes it. The accept thread,
    // which does, has already ended.
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int accepted() const { return accepted_; }

 private:
  void Serve(int c) {
    std::string in;
    char buf[4096];
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      size_t end;
      // A request counts as complete at the blank line after its headers, which suits requests
      // without a body. Bytes beyond it stay in `in` for the next one.
      while ((end = in.find("\r\n\r\n")) != std::string::npos) {
        in.erase(0, end + 4);
        std::this_thread::sleep_for(delay_);
        // Content-Length lets the client find the end of the body while the connection stays open,
        // without which there would be nothing to reuse.
        const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        if (::write(c, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size())) break;
      }
    }
    ::close(c);
  }

  std::chrono::milliseconds delay_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
  std::thread accept_;
};

// Requests that wait for a slow server hold no thread: on a runtime of one
// thread, twenty of them are under way at once. Their connections are kept
// and reused afterwards; DropIdle closes them, and nothing is kept after it.
TEST(HttpClient, WaitingRequestsShareOneThreadAndTheirConnectionsAreReused) {
  constexpr int kRequests = 20;
  constexpr auto kDelay = 200ms;
  SlowServer server(kDelay);
  util::Runtime rt(1);
  ClientOptions o;
  // Room for all twenty connections; with a lower limit some would be closed after the first round
  // and the second would have to open new ones.
  o.max_idle_per_origin = kRequests;
  Client client(o);
  const Request req = Get(server.base() + "/x");
  std::atomic<int> answered{0};
  util::Activity running;
  auto round = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRequests; ++i) {
      // The lambda captures nothing and takes pointers as parameters, since these are copied into
      // the coroutine frame, while captures would die with the temporary lambda. The pointed-to
      // objects outlive the tasks because round waits until none is pending.
      util::Spawn(rt.executor(), [](Client* c, const Request* req, std::atomic<int>* answered) -> util::Task<void> {
        auto r = co_await c->Send(*req);
        if (r.ok() && r->status == 200 && r->body == "ok") ++*answered;
      }(&client, &req, &answered), "request", &running);
    }
    while (running.progress().pending > 0) std::this_thread::sleep_for(5ms);
    return std::chrono::steady_clock::now() - start;
  };
  const auto took = round();
  EXPECT_EQ(answered.load(), kRequests);
  // One after another they would need 20 * 200 ms = 4 s; together they need little more than one
  // delay.
  EXPECT_LT(took, kRequests * kDelay) << "the requests waited one after another";
  EXPECT_EQ(client.stats().connections_opened, static_cast<uint64_t>(kRequests));

  round();
  EXPECT_EQ(answered.load(), 2 * kRequests);
  EXPECT_EQ(client.stats().connections_opened, static_cast<uint64_t>(kRequests)) << "kept connections were reused";
  EXPECT_EQ(client.stats().connections_reused, static_cast<uint64_t>(kRequests));

  client.DropIdle();
  auto r = util::RunBlocking(rt.executor(), client.Send(req));
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The first request after DropIdle opens connection 21. Had that one been kept, the next request
  // would reuse it and the count would stay at 21 instead of reaching 22.
  EXPECT_EQ(client.stats().connections_opened, static_cast<uint64_t>(kRequests + 1));
  r = util::RunBlocking(rt.executor(), client.Send(req));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(client.stats().connections_opened, static_cast<uint64_t>(kRequests + 2)) << "kept after DropIdle";
}

}  // namespace
}  // namespace discord::http
