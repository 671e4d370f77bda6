// The gateway's WebSocket connection against a local WebSocket server:
// closing while frames are being written and queued; what the server sends
// arriving whole, and a message that is no UTF-8 failing the connection.
#include "discord/ws_connection.h"

#include <utility>  // before the Asio headers (Boost 1.74 with g++ 12)

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace discord::ws {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Generous: only catches a step that never happens.
constexpr auto kPatience = 30s;

// A frame large enough to be written in many pieces (the client masks its
// frames chunk by chunk) and to live in its own mapping, so that reading it
// after it was freed faults even without a sanitizer.
std::string BigFrame(char tag) {
  std::string s(4u << 20, tag);
  for (size_t i = 0; i < s.size(); i += 4096) s[i] = static_cast<char>('a' + (i / 4096) % 26);
  return s;
}

// What the server sends right after the handshake: a message, in
// fragments when there are several, each a text frame unless `binary`;
// a ping first when `ping`; all of it after a pause of `delay`.
struct Outgoing {
  std::vector<std::string> fragments;
  bool binary = false;
  bool ping = false;
  std::chrono::milliseconds delay{0};
};

// Accepts one WebSocket client on 127.0.0.1, sends `script` and reads every
// message until the close frame, on a thread of its own.
class Server {
 public:
  explicit Server(std::vector<Outgoing> script = {})
      : script_(std::move(script)), acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~Server() {
    // Wakes an accept still waiting (when the client never came).
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/"; }

  // Waits until the client's close frame (or the end of the connection)
  // arrived; returns the messages read before it.
  std::vector<std::string> WaitForEnd() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, kPatience, [&] { return ended_; })) << "the server saw no end";
    return messages_;
  }
  int close_code() {
    std::lock_guard lock(mu_);
    return close_code_;
  }

 private:
  using error_code = boost::system::error_code;

  void Run() {
    error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    if (!ec) {
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.read_message_max(64u << 20);
      ws.accept(ec);
      for (const Outgoing& out : script_) {
        if (ec) break;
        std::this_thread::sleep_for(out.delay);
        if (out.ping) ws.ping({}, ec);
        ws.binary(out.binary);
        for (size_t i = 0; i < out.fragments.size() && !ec; ++i) {
          ws.write_some(i + 1 == out.fragments.size(), net::buffer(out.fragments[i]), ec);
        }
      }
      while (!ec) {
        beast::flat_buffer buffer;
        ws.read(buffer, ec);
        if (ec) {
          if (ec == websocket::error::closed) {
            std::lock_guard lock(mu_);
            close_code_ = ws.reason().code;
          }
          break;
        }
        std::lock_guard lock(mu_);
        messages_.push_back(beast::buffers_to_string(buffer.data()));
      }
    }
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  const std::vector<Outgoing> script_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;  // guarded by mu_
  int close_code_ = -1;                // guarded by mu_
  bool ended_ = false;                 // guarded by mu_
};

// Records what a connection reports, for the test thread to wait on.
class Recorder : public Sink {
 public:
  void ConnOpened(uint64_t) override { Note([&] { opened_ = true; }); }
  void ConnFailed(uint64_t, util::Status error, bool) override {
    Note([&] { failed_ = error.ToString(); });
  }
  void ConnText(uint64_t, std::string_view text) override {
    Note([&] { texts_.emplace_back(text); });
  }
  void ConnClosed(uint64_t, int code, std::string) override {
    Note([&] { closed_code_ = code; });
  }

  bool WaitOpened() { return Wait([&] { return opened_ || failed_; }) && opened_; }
  bool WaitClosed() { return Wait([&] { return closed_code_.has_value() || failed_; }); }
  std::optional<int> closed_code() {
    std::lock_guard lock(mu_);
    return closed_code_;
  }
  // Waits for `n` messages; returns those that came.
  std::vector<std::string> WaitTexts(size_t n) {
    Wait([&] { return texts_.size() >= n; });
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::vector<std::string> texts() {
    std::lock_guard lock(mu_);
    return texts_;
  }
  std::optional<std::string> failed() {
    std::lock_guard lock(mu_);
    return failed_;
  }

 private:
  template <typename F>
  void Note(F f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }
  template <typename P>
  bool Wait(P pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPatience, pred);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool opened_ = false;
  std::optional<std::string> failed_;
  std::optional<int> closed_code_;
  std::vector<std::string> texts_;
};

// The client side: an io_context on a thread of its own, as in the gateway.
// Connections are made, driven and dropped on that thread.
class WsConnectionTest : public ::testing::Test {
 protected:
  WsConnectionTest() : work_(net::make_work_guard(io_)) {
    thread_ = std::thread([this] { io_.run(); });
  }
  ~WsConnectionTest() override {
    work_.reset();
    thread_.join();
  }

  // Runs `f` on the io thread and waits for it.
  template <typename F>
  void OnIoThread(F f) {
    std::promise<void> done;
    net::post(io_, [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

  // A connection to `server`, reporting to `recorder`; open on return.
  std::shared_ptr<Connection> Open(Server& server, Recorder& recorder,
                                   std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120)) {
    std::shared_ptr<Connection> conn;
    OnIoThread([&] {
      conn = NewConnection(io_, nullptr, ParseUrl(server.url()).value(), "muhafiz-test", 1, &recorder, idle_timeout);
      conn->Start();
    });
    EXPECT_TRUE(recorder.WaitOpened()) << recorder.failed().value_or("");
    return conn;
  }
  // Drops the test's reference on the io thread (the connection lives on
  // while its operations are pending, but reports nothing after its end).
  void Drop(std::shared_ptr<Connection>& conn) {
    OnIoThread([&] { conn.reset(); });
  }

  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread thread_;
};

// Close while a large frame is still being written: the frame in flight is
// finished intact (the write reads it until the end), the frames queued
// behind it are dropped, and the close handshake follows.
TEST_F(WsConnectionTest, CloseWhileAWriteIsInFlightFinishesThatFrameAndDropsTheQueued) {
  Server server;
  Recorder recorder;
  std::shared_ptr<Connection> conn = Open(server, recorder);
  ASSERT_TRUE(conn);
  const std::string first = BigFrame('x');
  OnIoThread([&] {
    conn->Send(first);
    conn->Send(BigFrame('y'));
    conn->Send("{\"op\":1,\"d\":null}");
    conn->Close(1000);  // the first frame has only begun to go out
  });
  std::vector<std::string> got = server.WaitForEnd();
  ASSERT_EQ(got.size(), 1u) << "only the frame in flight is finished";
  EXPECT_TRUE(got[0] == first) << "the frame in flight arrived intact";
  EXPECT_EQ(server.close_code(), 1000);
  EXPECT_TRUE(recorder.WaitClosed());
  Drop(conn);
}

// Rounds of sends with a close at varying points: some frames written,
// one in flight, others queued. Every frame that arrives is whole and the
// close handshake always completes.
TEST_F(WsConnectionTest, StressCloseWhileFramesAreWrittenAndQueued) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    Server server;
    Recorder recorder;
    std::shared_ptr<Connection> conn = Open(server, recorder);
    ASSERT_TRUE(conn);
    const std::string frame(64u << 10, static_cast<char>('a' + round % 26));
    OnIoThread([&] {
      for (int i = 0; i <= round; ++i) conn->Send(frame);
    });
    OnIoThread([&] {
      if (round % 2 == 0) conn->Send(frame);
      conn->Close(1000);
    });
    std::vector<std::string> got = server.WaitForEnd();
    EXPECT_GE(got.size(), 1u);
    EXPECT_LE(got.size(), static_cast<size_t>(round + 2));
    for (const std::string& m : got) EXPECT_TRUE(m == frame) << "a frame arrived damaged";
    EXPECT_EQ(server.close_code(), 1000);
    EXPECT_TRUE(recorder.WaitClosed());
    Drop(conn);
  }
}

// Every form a server's message can take arrives whole and unchanged: the
// three length encodings, UTF-8 cut between fragments, a binary frame, a
// ping between messages, and frames right behind the upgrade response.
TEST_F(WsConnectionTest, ServerMessagesArriveWholeInEveryFrameForm) {
  std::string big;
  while (big.size() < (200u << 10)) big += "Ağaç gölgesinde ışıl ışıl İzmir; ";
  const std::string medium = big.substr(0, 301);  // ends inside no character: 301 bytes of whole ones
  const std::vector<Outgoing> script = {
      {{"{\"op\":10}"}},
      {{medium}},
      {{big}},
      {{"İlk parça \xC4", "\x9F ve sonu"}},  // "ğ" cut between the fragments
      {{"{\"ikili\":true}"}, /*binary=*/true},
      {{"ping'den sonra"}, false, /*ping=*/true},
      {{""}},
  };
  const std::vector<std::string> want = {"{\"op\":10}", medium, big, "İlk parça ğ ve sonu", "{\"ikili\":true}",
                                         "ping'den sonra", ""};
  Server server(script);
  Recorder recorder;
  std::shared_ptr<Connection> conn = Open(server, recorder);
  ASSERT_TRUE(conn);
  std::vector<std::string> got = recorder.WaitTexts(want.size());
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "message " << i << " changed";
  OnIoThread([&] { conn->Close(1000); });
  server.WaitForEnd();
  EXPECT_EQ(server.close_code(), 1000);
  EXPECT_TRUE(recorder.WaitClosed());
  Drop(conn);
}

// A text message that is no UTF-8 is not handed on: the client closes with
// 1007 (invalid payload). What came before it was handed on, nothing after.
TEST_F(WsConnectionTest, AMessageThatIsNoUtf8FailsTheConnectionWith1007) {
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"ge\xC3" "(ersiz"},         // a lead byte without its continuation
           {"yar\xC4", "ım"},            // a character cut and never finished
           {"\xED\xA0\x80 vekil"},       // a surrogate
           {"fazla uzun \xC0\xAF"},      // an overlong form
       }) {
    SCOPED_TRACE(bad[0]);
    Server server({{{"önce"}}, {bad}, {{"sonra"}}});
    Recorder recorder;
    std::shared_ptr<Connection> conn = Open(server, recorder);
    ASSERT_TRUE(conn);
    EXPECT_TRUE(recorder.WaitClosed());
    server.WaitForEnd();
    EXPECT_EQ(server.close_code(), 1007);
    EXPECT_EQ(recorder.texts(), std::vector<std::string>{"önce"});
    Drop(conn);
  }
}

// Anything that comes in keeps a connection alive, pings included; once
// nothing has come for the idle time-out, the connection ends.
TEST_F(WsConnectionTest, AConnectionEndsOnlyAfterTheIdleTimeOutWithNothingReceived) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kIdle = 600ms;
  std::vector<Outgoing> pings(8, Outgoing{{}, false, /*ping=*/true, /*delay=*/150ms});
  pings.push_back(Outgoing{{"son"}, false, false, 150ms});
  Server server(pings);
  Recorder recorder;
  std::shared_ptr<Connection> conn = Open(server, recorder, kIdle);
  ASSERT_TRUE(conn);
  const Clock::time_point opened = Clock::now();
  ASSERT_EQ(recorder.WaitTexts(1).size(), 1u);
  const Clock::time_point last = Clock::now();
  EXPECT_TRUE(recorder.WaitClosed());
  const Clock::time_point closed = Clock::now();
  EXPECT_EQ(recorder.closed_code(), 0) << "no close frame: the connection was given up";
  EXPECT_GE(last - opened, 9 * 150ms - 100ms);
  EXPECT_GE(closed - last, kIdle - kIdle / 12 - 50ms) << "ended before the time-out";
  server.WaitForEnd();
  Drop(conn);
}

}  // namespace
}  // namespace discord::ws
