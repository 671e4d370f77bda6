#include "discord/http.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <openssl/ssl.h>

#include "discord/tls.h"

namespace discord::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using Clock = std::chrono::steady_clock;

std::string_view Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, beast::string_view(name.data(), name.size()))) return v;
  }
  return {};
}

namespace {

// "host:port" for error texts.
std::string Origin(const Url& url) {
  bool v6 = url.host.find(':') != std::string::npos;
  return (v6 ? "[" + url.host + "]" : url.host) + ":" + std::to_string(url.port);
}

bool HasLineBreak(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// One connection. Its streams run on a strand of their own, and so do the
// coroutines that drive its steps (Client::Impl::OnStrand), so the stream's
// timers and operations never run at once on the runtime's threads.
struct Connection {
  explicit Connection(asio::strand<util::Executor> s) : strand(std::move(s)) {}
  asio::strand<util::Executor> strand;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  Clock::time_point idle_since;

  beast::tcp_stream& lowest() {
    return secure ? beast::get_lowest_layer(*secure) : *plain;
  }

  // True when the server may still be waiting for our next request: nothing
  // unread is buffered and the socket shows neither data nor end of stream.
  // Only while no operation is under way on it (idle or leased).
  bool LooksAlive() {
    if (buffer.size() != 0) return false;
    if (secure && SSL_pending(secure->native_handle()) > 0) return false;
    auto& sock = lowest().socket();
    if (!sock.is_open()) return false;
    pollfd p{sock.native_handle(), POLLIN, 0};
    int n = ::poll(&p, 1, 0);
    return n == 0;  // readable, hung up or error all mean: do not reuse
  }
};

// A name look-up with its deadline: the timer cancels the resolver unless
// the answer came first. Shared with the timer's handler, which may run
// after the look-up's coroutine has moved on.
struct Resolve {
  explicit Resolve(const asio::strand<util::Executor>& s) : resolver(s), timer(s) {}
  tcp::resolver resolver;
  asio::steady_timer timer;
  bool answered = false;
  bool timed_out = false;
};

std::string StepError(std::string_view step, std::string_view origin, const std::string& what) {
  std::string s(step);
  s += ' ';
  s += origin;
  s += ": ";
  s += what;
  return s;
}

util::Status StepStatus(std::string_view step, std::string_view origin, const error_code& ec,
                        std::chrono::milliseconds timeout, const std::string& detail = {}) {
  if (ec == beast::error::timeout || ec == asio::error::timed_out) {
    return util::Status::Timeout(
        StepError(step, origin, "timed out after " + std::to_string(timeout.count()) + " ms"));
  }
  return util::Status::IOError(StepError(step, origin, detail.empty() ? ec.message() : detail));
}

}  // namespace

struct Client::Impl {
  ClientOptions options;
  std::mutex mu;
  std::map<std::string, std::vector<std::unique_ptr<Connection>>> idle;  // guarded by mu
  bool dropped = false;  // guarded by mu: DropIdle ran, nothing is kept any more
  std::atomic<uint64_t> connections_opened{0};
  std::atomic<uint64_t> requests_sent{0};
  std::atomic<uint64_t> connections_reused{0};

  static std::string PoolKey(const Url& url) {
    return (url.secure() ? "s:" : "p:") + url.host + ":" + std::to_string(url.port);
  }

  std::unique_ptr<Connection> TakeIdle(const std::string& key) {
    std::vector<std::unique_ptr<Connection>> dead;  // closed outside the lock
    std::unique_ptr<Connection> found;
    {
      std::lock_guard<std::mutex> lock(mu);
      auto it = idle.find(key);
      if (it == idle.end()) return nullptr;
      auto now = Clock::now();
      auto& list = it->second;
      while (!list.empty()) {
        auto c = std::move(list.back());
        list.pop_back();
        if (now - c->idle_since < options.idle_timeout && c->LooksAlive()) {
          found = std::move(c);
          break;
        }
        dead.push_back(std::move(c));
      }
    }
    return found;
  }

  // `used`: an exchange just ended on it (else it comes back unused from a
  // lease and keeps its idle time).
  void PutIdle(const std::string& key, std::unique_ptr<Connection> c, bool used = true) {
    if (used) c->idle_since = Clock::now();
    std::lock_guard<std::mutex> lock(mu);
    if (dropped) return;  // c is closed here
    auto& list = idle[key];
    if (list.size() < options.max_idle_per_origin) list.push_back(std::move(c));
  }

  void DropIdle() {
    std::map<std::string, std::vector<std::unique_ptr<Connection>>> gone;  // closed outside the lock
    std::lock_guard<std::mutex> lock(mu);
    dropped = true;
    gone.swap(idle);
  }

  // Runs `steps` on the connection's strand and waits for it.
  static util::Task<void> OnStrand(Connection& c, util::Task<void> steps) {
    co_await asio::co_spawn(c.strand, std::move(steps), asio::use_awaitable);
  }

  // A new connection on a strand of `ex`. `*permanent` is set when retrying
  // cannot help (the certificate was refused).
  util::Task<util::Result<std::unique_ptr<Connection>>> Open(util::Executor ex, const Url& url, bool* permanent) {
    auto c = std::make_unique<Connection>(asio::make_strand(ex));
    util::Status status;
    co_await OnStrand(*c, OpenSteps(*c, url, permanent, &status));
    if (!status.ok()) co_return status;
    co_return std::move(c);
  }

  // On the connection's strand: resolve, connect, TLS handshake.
  util::Task<void> OpenSteps(Connection& c, const Url& url, bool* permanent, util::Status* out) {
    const std::string origin = Origin(url);

    // Resolve; the connect deadline covers resolution and the TCP connect.
    auto look_up = std::make_shared<Resolve>(c.strand);
    look_up->timer.expires_after(options.connect_timeout);
    look_up->timer.async_wait([look_up](const error_code& e) {
      if (e || look_up->answered) return;
      look_up->timed_out = true;
      look_up->resolver.cancel();
    });
    auto flags = url.host_is_ip() ? tcp::resolver::numeric_host : tcp::resolver::flags();
    const auto started = Clock::now();
    error_code ec;
    tcp::resolver::results_type endpoints = co_await look_up->resolver.async_resolve(
        url.host, std::to_string(url.port), flags, asio::redirect_error(asio::use_awaitable, ec));
    look_up->answered = true;
    look_up->timer.cancel();
    if (look_up->timed_out) {
      *out = util::Status::Timeout(
          StepError("resolve", origin, "timed out after " + std::to_string(options.connect_timeout.count()) + " ms"));
      co_return;
    }
    if (ec) {
      *out = StepStatus("resolve", origin, ec, options.connect_timeout);
      co_return;
    }

    auto remaining = options.connect_timeout -
                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (remaining < std::chrono::milliseconds(1)) remaining = std::chrono::milliseconds(1);

    if (url.secure()) {
      auto ctx = tls::ClientContext();
      if (!ctx.ok()) {
        *permanent = true;
        *out = ctx.status();
        co_return;
      }
      c.secure.emplace(util::Executor(c.strand), **ctx);
    } else {
      c.plain.emplace(util::Executor(c.strand));
    }
    auto& low = c.lowest();
    low.expires_after(remaining);
    co_await low.async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      *out = StepStatus("connect to", origin, ec, options.connect_timeout);
      co_return;
    }
    low.socket().set_option(tcp::no_delay(true), ec);
    connections_opened++;
    c.idle_since = Clock::now();

    if (c.secure) {
      util::Status s = tls::PrepareClient(c.secure->native_handle(), url.host);
      if (!s.ok()) {
        *permanent = true;
        *out = std::move(s);
        co_return;
      }
      low.expires_after(options.handshake_timeout);
      co_await c.secure->async_handshake(asio::ssl::stream_base::client,
                                         asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        *permanent = SSL_get_verify_result(c.secure->native_handle()) != X509_V_OK;
        *out = StepStatus("TLS handshake with", origin, ec, options.handshake_timeout,
                          tls::DescribeHandshakeError(c.secure->native_handle(), ec));
        co_return;
      }
    }
    low.expires_never();
  }

  // Outcome of one exchange on one connection.
  struct Exchange {
    util::Status status;
    std::optional<Response> response;
    bool keep = false;          // the connection may be reused
    bool wrote_nothing = true;  // no byte of the request left this host
    bool write_failed = false;  // the connection broke while writing (not a timeout)
    bool got_nothing = true;    // no byte of an answer arrived
  };

  // On the connection's strand: writes the request and reads the answer.
  template <class Stream>
  util::Task<void> Run(Connection& c, Stream& stream, const Url& url,
                       const bhttp::request<bhttp::string_body>& req, Exchange* out) {
    const std::string origin = Origin(url);
    Exchange& x = *out;
    auto& low = c.lowest();

    low.expires_after(options.write_timeout);
    error_code ec;
    size_t written = co_await bhttp::async_write(stream, req, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      x.wrote_nothing = written == 0 && ec != beast::error::timeout;
      x.write_failed = ec != beast::error::timeout;
      x.status = StepStatus("write request to", origin, ec, options.write_timeout);
      co_return;
    }
    x.wrote_nothing = false;
    const auto written_at = std::chrono::steady_clock::now();

    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(options.max_response_body);
    low.expires_after(options.read_timeout);
    co_await bhttp::async_read(stream, c.buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
    low.expires_never();
    if (ec) {
      x.got_nothing = !parser.got_some() && c.buffer.size() == 0;
      std::string what = ec.message();
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
        what = "connection closed by the server before a complete answer";
      }
      x.status = StepStatus("read response from", origin, ec, options.read_timeout, what);
      co_return;
    }
    x.got_nothing = false;
    auto& msg = parser.get();
    Response r;
    r.status = static_cast<int>(msg.result_int());
    r.reason = std::string(msg.reason());
    if (r.reason.empty()) r.reason = std::string(bhttp::obsolete_reason(msg.result()));
    for (const auto& f : msg) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = std::move(msg.body());
    r.written_at = written_at;
    x.keep = msg.keep_alive() && parser.is_done() && c.buffer.size() == 0;
    x.response = std::move(r);
  }

  util::Task<Exchange> RunOn(Connection& c, const Url& url, const bhttp::request<bhttp::string_body>& req) {
    Exchange x;
    if (c.secure) {
      co_await OnStrand(c, Run(c, *c.secure, url, req, &x));
    } else {
      co_await OnStrand(c, Run(c, *c.plain, url, req, &x));
    }
    co_return x;
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

Client::~Client() = default;

void Client::DropIdle() { impl_->DropIdle(); }

ClientStats Client::stats() const {
  ClientStats s;
  s.connections_opened = impl_->connections_opened.load();
  s.requests_sent = impl_->requests_sent.load();
  s.connections_reused = impl_->connections_reused.load();
  return s;
}

namespace {

// The Beast request for `request`, or InvalidArgument when it cannot be sent
// as it is.
util::Result<bhttp::request<bhttp::string_body>> BuildRequest(const Request& request) {
  const Url& url = request.url;
  bhttp::verb verb = bhttp::string_to_verb(request.method);
  if (verb == bhttp::verb::unknown) {
    return util::Status::InvalidArgument("HTTP client: unknown method " + request.method);
  }
  if (HasLineBreak(url.target) || url.target.find(' ') != std::string::npos) {
    return util::Status::InvalidArgument("HTTP client: request target contains a space or line break");
  }

  bhttp::request<bhttp::string_body> req{verb, url.target, 11};
  req.set(bhttp::field::host, url.HostHeader());
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || HasLineBreak(name) || HasLineBreak(value) ||
        name.find_first_of(" :") != std::string::npos) {
      // The value is not quoted: it may be a secret.
      return util::Status::InvalidArgument("HTTP client: header \"" + (HasLineBreak(name) ? std::string("?") : name) +
                                           "\" contains a line break or bad character");
    }
    req.set(name, value);
  }
  req.body() = request.body;
  req.keep_alive(true);
  if (!request.body.empty() || verb == bhttp::verb::post || verb == bhttp::verb::put ||
      verb == bhttp::verb::patch) {
    req.prepare_payload();
  }
  return req;
}

}  // namespace

struct Client::Lease::State {
  Client::Impl* impl = nullptr;
  std::unique_ptr<Connection> conn;
  std::string key;  // the pool it came from and goes back to
  bool reused = false;

  // Unused: nothing was written, so the connection can serve another request.
  ~State() {
    if (conn) impl->PutIdle(key, std::move(conn), /*used=*/false);
  }
};

Client::Lease::Lease() = default;
Client::Lease::~Lease() = default;
Client::Lease::Lease(Lease&&) noexcept = default;
Client::Lease& Client::Lease::operator=(Lease&&) noexcept = default;

util::Task<util::Result<Client::Lease>> Client::Connect(const Url& url, SendFailure* failure) {
  SendFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = SendFailure{};
  if (url.scheme != "http" && url.scheme != "https") {
    failure->permanent = true;
    co_return util::Status::InvalidArgument("HTTP client: unsupported scheme " + url.scheme);
  }
  Lease lease;
  lease.state_ = std::make_unique<Lease::State>();
  lease.state_->impl = impl_.get();
  lease.state_->key = Impl::PoolKey(url);
  lease.state_->conn = impl_->TakeIdle(lease.state_->key);
  if (lease.state_->conn) {
    lease.state_->reused = true;
  } else {
    bool permanent = false;
    util::Executor ex = co_await asio::this_coro::executor;
    auto opened = co_await impl_->Open(ex, url, &permanent);
    failure->permanent = permanent;
    if (!opened.ok()) co_return opened.status();
    lease.state_->conn = std::move(opened).value();
  }
  co_return lease;
}

util::Task<util::Result<Response>> Client::Send(const Request& request, SendFailure* failure) {
  if (auto built = BuildRequest(request); !built.ok()) {
    if (failure) *failure = SendFailure{false, true};
    co_return built.status();
  }
  auto lease = co_await Connect(request.url, failure);
  if (!lease.ok()) co_return lease.status();
  co_return co_await Send(std::move(lease).value(), request, failure);
}

util::Task<util::Result<Response>> Client::Send(Lease lease, const Request& request, SendFailure* failure) {
  SendFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = SendFailure{};
  failure->permanent = true;  // until the request has been checked
  const Url& url = request.url;
  if (!lease.state_ || !lease.state_->conn) {
    co_return util::Status::InvalidArgument("HTTP client: send on an empty connection lease");
  }
  if (lease.state_->key != Impl::PoolKey(url)) {
    co_return util::Status::InvalidArgument("HTTP client: the connection leased is for another origin");
  }
  auto built = BuildRequest(request);
  if (!built.ok()) co_return built.status();
  const bhttp::request<bhttp::string_body>& req = *built;
  failure->permanent = false;

  std::unique_ptr<Connection> c = std::move(lease.state_->conn);
  // The connection may have died while the lease was held: replace it before
  // anything is written. One held for a while counts as reused: the server
  // may close it just as the request goes out.
  const auto idle = Clock::now() - c->idle_since;
  bool reused = lease.state_->reused || idle > std::chrono::seconds(1);
  if (idle >= impl_->options.idle_timeout || !c->LooksAlive()) {
    c.reset();
    reused = false;
  }
  // At most one resend, and only after a reused connection proved dead.
  for (int attempt = 0;; ++attempt) {
    if (!c) {
      bool permanent = false;
      util::Executor ex = co_await asio::this_coro::executor;
      auto opened = co_await impl_->Open(ex, url, &permanent);
      failure->permanent = permanent;
      if (!opened.ok()) co_return opened.status();
      c = std::move(opened).value();
    } else if (reused) {
      impl_->connections_reused++;
    }
    impl_->requests_sent++;
    Impl::Exchange x = co_await impl_->RunOn(*c, url, req);
    if (x.status.ok()) {
      if (x.keep) impl_->PutIdle(lease.state_->key, std::move(c));
      co_return std::move(*x.response);
    }
    bool resend = reused && attempt == 0 &&
                  (x.write_failed || (request.idempotent && x.got_nothing));
    if (!resend) {
      failure->reached = !x.wrote_nothing;
      co_return x.status;
    }
    c.reset();
    reused = false;
  }
}

}  // namespace discord::http
