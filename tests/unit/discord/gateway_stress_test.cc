// The gateway under concurrent use against a small local gateway server:
// presence updates, member requests and intent changes from several
// threads while the server drops the connection again and again (the
// gateway resumes) and while the gateway is closed. Meant for the
// sanitizer builds as much as for the plain one.
#include "discord/gateway.h"
#include "unit/id_text.h"

#include <utility>  // before the Asio headers (Boost 1.74 with g++ 12)

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace discord {
namespace {

using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

// Answers IDENTIFY with READY and a burst of dispatches, RESUME with
// RESUMED, heartbeats with ACKs; closes every connection (code 4000, so the
// client resumes) after `frames_per_connection` frames from the client.
class FakeGateway {
 public:
  explicit FakeGateway(int frames_per_connection)
      : frames_per_connection_(frames_per_connection),
        acceptor_(io_, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)) {
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }
  ~FakeGateway() {
    stopping_ = true;
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);  // wakes the accept
    accept_thread_.join();
    for (std::thread& t : sessions_) t.join();  // each ends with its client
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  int identifies() const { return identifies_; }
  int resumes() const { return resumes_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      tcp::socket socket(io_);
      error_code ec;
      acceptor_.accept(socket, ec);
      if (ec) return;
      sessions_.emplace_back([this, s = std::move(socket)]() mutable { Session(std::move(s)); });
    }
  }

  void Session(tcp::socket socket) {
    error_code ec;
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.accept(ec);
    if (ec) return;
    auto send = [&](const std::string& text) {
      ws.text(true);
      ws.write(net::buffer(text), ec);
    };
    send(R"({"op":10,"d":{"heartbeat_interval":45000}})");
    int seq = 0;
    for (int frames = 0; !ec; ++frames) {
      if (frames == frames_per_connection_) {
        ws.close(websocket::close_reason(static_cast<websocket::close_code>(4000)), ec);
        // Drain until the client's close answer ends the read.
        beast::flat_buffer rest;
        while (!ec) ws.read(rest, ec);
        return;
      }
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      if (ec) return;
      nlohmann::json frame = nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      if (frame.is_discarded()) continue;
      const int op = frame.value("op", -1);
      auto dispatch = [&](const std::string& t, const std::string& d) {
        send(R"({"op":0,"s":)" + std::to_string(++seq) + R"(,"t":")" + t + R"(","d":)" + d + "}");
      };
      if (op == 1) {
        send(R"({"op":11})");
      } else if (op == 2) {
        ++identifies_;
        dispatch("READY", R"({"v":9,"user":{"id":"42","username":"bot","discriminator":"0","avatar":null,"bot":true},)"
                          R"("guilds":[{"id":"7","unavailable":true}],"session_id":"s1","resume_gateway_url":")" +
                              url() + R"("})");
      } else if (op == 6) {
        ++resumes_;
        seq = frame["d"].value("seq", 0);
        dispatch("RESUMED", "{}");
      }
      for (int i = 0; i < 5 && !ec; ++i) dispatch("TYPING_START", R"({"channel_id":"333","user_id":"777"})");
    }
  }

  const int frames_per_connection_;
  net::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;
  std::list<std::thread> sessions_;  // accept thread only, until it is joined
  std::atomic<int> identifies_{0}, resumes_{0};
};

TEST(GatewayStress, CallsFromManyThreadsWhileTheServerDropsTheConnection) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    FakeGateway server(6 + round);
    util::Runtime rt(1);  // for the look-up, which this test never needs
    std::atomic<int> dispatches{0}, resets{0};
    gateway::Identity identity;
    identity.token = "stress-token";
    identity.intents = 34435;
    auto gw = std::make_unique<Gateway>(
        identity, "muhafiz-test", [&](std::string_view, std::string_view, gateway::TimePoint) { ++dispatches; },
        [&] { ++resets; }, rt.executor(),
        []() -> util::Task<util::Result<GatewayBot>> { co_return util::Status::IOError("no look-up here"); });
    GatewayBot info;
    info.url = server.url();
    info.remaining = 1000;
    info.reset_after_ms = 86400000;
    ASSERT_TRUE(gw->Open(info).ok());

    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    callers.emplace_back([&] {
      for (int i = 0; !stop; ++i) {
        Presence p;
        p.activities.push_back(Activity{"durum " + std::to_string(i), 0});
        // Back to back, so that some call meets the close. Closed while
        // reconnecting or closing: fine; waiting out the deadline is not.
        util::Status s = gw->UpdatePresence(p);
        EXPECT_NE(s.code(), util::Status::Code::kTimeout) << "a call waited for a gateway thread that had stopped";
        gw->SetIntents(34435 + (i % 2));
      }
    });
    callers.emplace_back([&] {
      for (int i = 0; !stop; ++i) {
        gw->RequestGuildMembers(GuildId(7 + i % 3));
        std::this_thread::sleep_for(1ms);
      }
    });
    // Until the server has dropped the connection a few times.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (server.resumes() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_GE(server.resumes(), 3) << "the gateway resumed after each drop";
    // Every call goes on while it closes: one that the close overtakes is
    // answered "closed" at once, never left to its deadline.
    std::thread late([&] {
      for (int i = 0; i < 200; ++i) gw->RequestGuildMembers(GuildId(9));
    });
    EXPECT_TRUE(gw->Close().ok());
    late.join();
    stop = true;
    for (std::thread& caller : callers) caller.join();
    gw.reset();
    EXPECT_GT(dispatches.load(), 0);
    EXPECT_EQ(server.identifies(), 1) << "one session, resumed each time";
  }
}

}  // namespace
}  // namespace discord
