/*
 * Runs a MetricsServer on a loopback port and talks to it in raw HTTP over blocking Boost.Asio
 * sockets, so that broken and unfinished requests can be sent too. The fixture hands the server
 * two callbacks, a metrics text that counts its own calls and a health flag that a test can flip.
 * Both rest on atomics, because the server answers while the test's thread is blocked reading. An
 * exchange is over only when the connection ends, so the tests also rely on the server closing
 * after each answer.
 */
#include "bot/metrics_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <string>
#include <thread>
#include <vector>

namespace bot {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// Sends `request` (possibly incomplete) and returns everything the server
// answered until it closed the connection.
std::string Exchange(const std::string& address, const std::string& request) {
  // Never run: the blocking calls below do their work without it.
  net::io_context io;
  tcp::socket socket(io);
  const size_t colon = address.rfind(':');
  socket.connect(tcp::endpoint(net::ip::make_address(address.substr(0, colon)),
                               static_cast<unsigned short>(std::stoi(address.substr(colon + 1)))));
  net::write(socket, net::buffer(request));
  std::string answer;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    size_t n = socket.read_some(net::buffer(buf), ec);
    answer.append(buf, n);
    // End of stream is the normal way out, but any other error ends the loop as well, and what
    // arrived before it is still returned.
    if (ec) break;
  }
  return answer;
}

std::string Get(const std::string& address, const std::string& path) {
  // Does not ask for the connection to be closed, though HTTP/1.1 keeps it open by default; the
  // server has to close it by itself.
  return Exchange(address, "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
}

class MetricsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MetricsServer::Options options;
    // Short, because the test with an unfinished request waits this long.
    options.read_timeout = std::chrono::milliseconds(300);
    // Port 0 lets the system choose a free one; address() then tells which. fetch_add returns the
    // old value, so the first scrape reads "muhafiz_x 1".
    auto started = MetricsServer::Start(
        "127.0.0.1:0",
        {[this] { return "muhafiz_x " + std::to_string(scrapes_.fetch_add(1) + 1) + "\n"; },
         [this] { return healthy_.load(); }},
        options);
    ASSERT_TRUE(started.ok()) << started.status().message();
    server_ = std::move(started.value());
  }

  // Declared before server_ and so destroyed after it: the callbacks use both values for as long
  // as the server lives.
  std::atomic<int> scrapes_{0};
  std::atomic<bool> healthy_{false};
  std::unique_ptr<MetricsServer> server_;
};

TEST_F(MetricsServerTest, AnswersTheTwoPathsAndRefusesEverythingElse) {
  const std::string a = server_->address();
  EXPECT_THAT(a, StartsWith("127.0.0.1:"));

  std::string metrics = Get(a, "/metrics");
  EXPECT_THAT(metrics, StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(metrics, HasSubstr("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"));
  EXPECT_THAT(metrics, HasSubstr("\r\n\r\nmuhafiz_x 1\n"));

  EXPECT_THAT(Get(a, "/healthz"), StartsWith("HTTP/1.1 503 "));
  healthy_ = true;
  std::string ok = Get(a, "/healthz");
  EXPECT_THAT(ok, StartsWith("HTTP/1.1 200 "));
  EXPECT_THAT(ok, HasSubstr("\r\n\r\nok\n"));

  EXPECT_THAT(Get(a, "/"), StartsWith("HTTP/1.1 404 "));
  // Paths have to match as a whole, not by their beginning.
  EXPECT_THAT(Get(a, "/metricsx"), StartsWith("HTTP/1.1 404 "));
  EXPECT_THAT(Exchange(a, "POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nab"),
              StartsWith("HTTP/1.1 405 "));
  EXPECT_THAT(Exchange(a, "DELETE /healthz HTTP/1.1\r\nHost: x\r\n\r\n"), StartsWith("HTTP/1.1 405 "));
  EXPECT_THAT(Exchange(a, "garbage\r\n\r\n"), StartsWith("HTTP/1.1 400 "));
  EXPECT_THAT(Exchange(a, "GET /metrics HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n"),
              StartsWith("HTTP/1.1 400 "));
  // A request that never completes is cut off at the read deadline.
  EXPECT_EQ(Exchange(a, "GET /metr"), "");
  EXPECT_EQ(scrapes_.load(), 1);  // only the one GET /metrics ran the handler
}

TEST_F(MetricsServerTest, ConcurrentScrapesAndStopWithAClientConnected) {
  const std::string a = server_->address();
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      // rfind with position 0 looks only at the start of the answer.
      for (int j = 0; j < 20; ++j) ok += Get(a, "/metrics").rfind("HTTP/1.1 200 ", 0) == 0 ? 1 : 0;
    });
  }
  for (auto& c : clients) c.join();
  // 4 clients with 20 requests each; the scrape count shows that each request ran the handler
  // exactly once.
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(scrapes_.load(), 80);

  // A client in the middle of its request does not hold the stop up.
  net::io_context io;
  tcp::socket idle(io);
  const size_t colon = a.rfind(':');
  idle.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"),
                             static_cast<unsigned short>(std::stoi(a.substr(colon + 1)))));
  net::write(idle, net::buffer(std::string("GET /me")));
  // The socket is still open here. Nothing is timed: a stop that waited for this client for good
  // would show as a test that never ends.
  server_.reset();
}

TEST(MetricsServer, AnAddressInUseOrMalformedFailsTheStart) {
  auto first = MetricsServer::Start("127.0.0.1:0", {});
  ASSERT_TRUE(first.ok());
  // The first server is still alive and holds the port.
  auto second = MetricsServer::Start((*first)->address(), {});
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.status().message(), HasSubstr("listen on 127.0.0.1:"));
  EXPECT_FALSE(MetricsServer::Start("localhost:1", {}).ok());
}

}  // namespace
}  // namespace bot
