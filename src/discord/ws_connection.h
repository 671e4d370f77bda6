// The WebSocket connection under the gateway (gateway.cc runs one per
// attempt): one session object per connection, a deadline on every step,
// one write in flight. Part of the gateway's implementation; declared here
// so that tests can drive a connection against a local server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "discord/url.h"
#include "util/status.h"

namespace discord::ws {

// Where a connection reports; called on the io_context's thread. `gen` tells
// stale connections apart.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void ConnOpened(uint64_t gen) = 0;
  virtual void ConnFailed(uint64_t gen, util::Status error, bool permanent) = 0;
  virtual void ConnText(uint64_t gen, std::string_view text) = 0;
  virtual void ConnClosed(uint64_t gen, int code, std::string reason) = 0;
};

// Reports exactly one of ConnFailed, or ConnOpened ... ConnClosed. Every
// method is called on the io_context's thread; the connection keeps itself
// alive while operations are pending.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  virtual ~Connection() = default;
  // Resolves, connects and shakes hands (TLS, then WebSocket).
  virtual void Start() = 0;
  // Queues a text frame; one is written at a time, in order. Ignored unless
  // open and not closing.
  virtual void Send(std::string text) = 0;
  // Starts the close handshake with `code` (or abandons a connection still
  // being made). Frames still queued are dropped; the one being written is
  // finished first.
  virtual void Close(int code) = 0;
};

// A connection to `url` (ws:// or wss://; `ctx`, the TLS context, is
// required for wss:// and ignored for ws://). `user_agent` goes into the handshake request;
// `sink` must outlive the connection's reports. An open connection on which
// nothing at all arrives for `idle_timeout` (give or take a twelfth of it)
// ends with ConnClosed(0, ...).
std::shared_ptr<Connection> NewConnection(boost::asio::io_context& io, std::shared_ptr<boost::asio::ssl::context> ctx,
                                          Url url, std::string user_agent, uint64_t gen, Sink* sink,
                                          std::chrono::steady_clock::duration idle_timeout = std::chrono::seconds(120));

}  // namespace discord::ws
