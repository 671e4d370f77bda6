// An asynchronous HTTP/1.1 client (Boost.Beast) for http and https URLs:
// every call is a coroutine (util/async.h) on the caller's executor.
//
// Connections are kept alive and reused: after a complete exchange whose
// answer allows keep-alive, the connection goes back to a small pool per
// (scheme, host, port); the next request to that origin takes an idle one
// (after checking that the server has not closed it meanwhile) or opens a
// new one. Every step has its own deadline (connect, TLS handshake, write,
// read), and a failure names the step and the origin, e.g.
// "connect to discord.com:443: Connection refused" or
// "TLS handshake with 127.0.0.1:8443: certificate verify failed: ...".
//
// Thread-safe: any number of coroutines may call Send() at once, on any
// threads; each exchange runs on a connection of its own, whose steps are
// serialised on a strand of the caller's executor. A waiting call holds no
// thread.
//
// Lifetime: a connection's socket belongs to the executor it was opened on
// (the first caller's). DropIdle() must run before that executor's
// io_context is destroyed (for the program's Runtime: after it stopped,
// before it goes); connections in use then go with their coroutines.
//
// The request's headers and body are never put into errors or logs; callers
// may pass secrets (Authorization) in headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "discord/url.h"
#include "util/async.h"
#include "util/status.h"

namespace discord::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  Url url;
  Headers headers;   // Host, Content-Length and Connection are set by the client
  std::string body;  // sent with Content-Length when non-empty or method is POST/PUT/PATCH
  // The request may be sent twice without a second effect (GET, DELETE, PUT,
  // most PATCHes). Lets the client resend it when a reused connection turns
  // out dead before any answer arrived.
  bool idempotent = false;
};

struct Response {
  int status = 0;
  std::string reason;  // the status line's reason phrase ("Not Found"); may be empty
  Headers headers;
  std::string body;
  // When the request's last byte had been written to the socket.
  std::chrono::steady_clock::time_point written_at{};

  // The first header named `name` (case-insensitive); "" when absent.
  std::string_view Header(std::string_view name) const;
};

struct ClientOptions {
  std::chrono::milliseconds connect_timeout{10000};    // name resolution plus TCP connect
  std::chrono::milliseconds handshake_timeout{10000};  // TLS handshake
  std::chrono::milliseconds write_timeout{30000};      // sending the whole request
  std::chrono::milliseconds read_timeout{30000};       // the whole response
  std::chrono::milliseconds idle_timeout{30000};       // pooled connections older than this are dropped
  size_t max_idle_per_origin = 8;
  size_t max_response_body = 64u << 20;
};

// Counters for tests and diagnostics.
struct ClientStats {
  uint64_t connections_opened = 0;
  uint64_t requests_sent = 0;      // exchanges started (including failed ones)
  uint64_t connections_reused = 0; // exchanges that ran on a pooled connection
};

// Why a Send() failed, for deciding whether to send again.
struct SendFailure {
  // Any byte of the request may have reached the server. False means the
  // server cannot have acted on it and resending is safe for any method.
  bool reached = false;
  // Sending again cannot help: the server's certificate was refused, or the
  // request itself is malformed.
  bool permanent = false;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends `request` and waits for the whole response. Any HTTP status is a
  // successful Result; failures are transport errors: IOError (resolve,
  // connect, TLS, write, read, malformed answer) or Timeout (a step's
  // deadline passed), each naming the step.
  //
  // `failure`, when given, is filled in on failure (see SendFailure).
  //
  // A pooled connection found dead while writing (the server closed it while
  // idle) is replaced by a fresh one and the request sent again, since the
  // server cannot have processed it. When the dead connection shows only
  // while reading (no byte of an answer came back), the request is sent again
  // only if it is marked idempotent. Header names and values with line
  // breaks or NULs are refused (InvalidArgument) before anything is sent.
  //
  // `request` and `failure` must live until the call has ended (awaited
  // where it is made).
  util::Task<util::Result<Response>> Send(const Request& request, SendFailure* failure = nullptr);

  // The same in two steps, for callers that must decide at the last moment
  // whether to send (a rate limiter): Connect() takes a live pooled
  // connection to `url`'s origin or opens one (resolve, connect, TLS), and
  // Send(lease, ...) writes the request on it at once. A connection that
  // died while leased is replaced before anything is written. A lease
  // dropped unused goes back to the pool.
  class Lease {
   public:
    Lease();
    ~Lease();
    Lease(Lease&&) noexcept;
    Lease& operator=(Lease&&) noexcept;

   private:
    friend class Client;
    struct State;
    std::unique_ptr<State> state_;
  };
  util::Task<util::Result<Lease>> Connect(const Url& url, SendFailure* failure = nullptr);
  util::Task<util::Result<Response>> Send(Lease lease, const Request& request, SendFailure* failure = nullptr);

  // Closes every idle connection; from then on connections are not kept
  // after use either. For the end of the program: see Lifetime above.
  void DropIdle();

  ClientStats stats() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace discord::http
