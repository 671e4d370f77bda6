// The monitoring endpoint: a small HTTP/1.1 responder (Boost.Beast) on an
// Asio event loop of its own, one thread for all connections, answering
//
//   GET /metrics   200, the text from `Handlers::metrics` (Prometheus' text
//                  format 0.0.4)
//   GET /healthz   200 "ok" while `Handlers::healthy` says so, else 503
//
// and nothing else: another path is 404, another method 405, a malformed or
// oversized request 400. One request per connection (the answer closes it).
// Every step has a deadline (reading the request, writing the answer), a
// request may be at most `max_request_bytes` (request line and headers; no
// body), and at most `max_connections` are served at once (more are closed
// at once). The handlers run on the server's thread and must not block.
//
// Errors are values; nothing here stops the process after Start.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "util/status.h"

namespace bot {

// Parses a listening address "IPv4:PORT" or "[IPv6]:PORT" (an IP literal, a
// port 0-65535; 0 picks a free port). Errors never quote `text`.
util::Status parseListenAddress(std::string_view text, std::string* host, uint16_t* port);

class MetricsServer {
 public:
  struct Handlers {
    std::function<std::string()> metrics;
    std::function<bool()> healthy;
  };
  struct Options {
    std::chrono::milliseconds read_timeout{5000};
    std::chrono::milliseconds write_timeout{5000};
    size_t max_request_bytes = 8192;
    size_t max_connections = 16;
  };

  // Binds `address` (parseListenAddress) and starts serving. IOError when
  // the address cannot be bound (naming the parsed address, not the text).
  static util::Result<std::unique_ptr<MetricsServer>> Start(std::string_view address, Handlers handlers,
                                                            Options options);
  static util::Result<std::unique_ptr<MetricsServer>> Start(std::string_view address, Handlers handlers) {
    return Start(address, std::move(handlers), Options());
  }
  // Stops accepting, drops open connections and joins the thread.
  ~MetricsServer();
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  // The bound address, "127.0.0.1:9464" or "[::1]:9464" (with the port
  // picked when 0 was asked for).
  const std::string& address() const;

  struct Impl;

 private:
  explicit MetricsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace bot
