#include "discord/http.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <poll.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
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

// One connection with its own io_context: the owning thread drives each
// step by running the context until the step's handler has run, so the
// blocking API needs no shared I/O thread. The context is declared first so
// that it outlives the streams built on it.
struct Connection {
  asio::io_context ioc{1};
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  Clock::time_point idle_since;

  beast::tcp_stream& lowest() {
    return secure ? beast::get_lowest_layer(*secure) : *plain;
  }

  // Runs the context until every pending handler has run.
  void Drive() {
    ioc.restart();
    ioc.run();
  }

  // True when the server may still be waiting for our next request: nothing
  // unread is buffered and the socket shows neither data nor end of stream.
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
    auto& list = idle[key];
    if (list.size() < options.max_idle_per_origin) list.push_back(std::move(c));
  }

  // `*permanent` is set when retrying cannot help (the certificate was refused).
  util::Result<std::unique_ptr<Connection>> Open(const Url& url, bool* permanent) {
    const std::string origin = Origin(url);
    auto c = std::make_unique<Connection>();

    // Resolve; the connect deadline covers resolution and the TCP connect.
    tcp::resolver resolver(c->ioc);
    error_code ec = asio::error::would_block;
    tcp::resolver::results_type endpoints;
    auto flags = url.host_is_ip() ? tcp::resolver::numeric_host : tcp::resolver::flags();
    resolver.async_resolve(url.host, std::to_string(url.port), flags,
                           [&](const error_code& e, tcp::resolver::results_type r) {
                             ec = e;
                             endpoints = std::move(r);
                           });
    auto started = Clock::now();
    c->ioc.run_for(options.connect_timeout);
    if (ec == asio::error::would_block) {
      resolver.cancel();
      c->Drive();
      return util::Status::Timeout(StepError("resolve", origin, "timed out after " +
                                             std::to_string(options.connect_timeout.count()) + " ms"));
    }
    if (ec) return StepStatus("resolve", origin, ec, options.connect_timeout);

    auto remaining = options.connect_timeout -
                     std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (remaining < std::chrono::milliseconds(1)) remaining = std::chrono::milliseconds(1);

    if (url.secure()) {
      auto ctx = tls::ClientContext();
      if (!ctx.ok()) {
        *permanent = true;
        return ctx.status();
      }
      c->secure.emplace(c->ioc, **ctx);
    } else {
      c->plain.emplace(c->ioc);
    }
    auto& low = c->lowest();
    low.expires_after(remaining);
    ec = asio::error::would_block;
    low.async_connect(endpoints, [&](const error_code& e, const tcp::endpoint&) { ec = e; });
    c->Drive();
    if (ec) return StepStatus("connect to", origin, ec, options.connect_timeout);
    low.socket().set_option(tcp::no_delay(true), ec);
    connections_opened++;
    c->idle_since = Clock::now();

    if (c->secure) {
      util::Status s = tls::PrepareClient(c->secure->native_handle(), url.host);
      if (!s.ok()) {
        *permanent = true;
        return s;
      }
      low.expires_after(options.handshake_timeout);
      ec = asio::error::would_block;
      c->secure->async_handshake(asio::ssl::stream_base::client, [&](const error_code& e) { ec = e; });
      c->Drive();
      if (ec) {
        *permanent = SSL_get_verify_result(c->secure->native_handle()) != X509_V_OK;
        return StepStatus("TLS handshake with", origin, ec, options.handshake_timeout,
                          tls::DescribeHandshakeError(c->secure->native_handle(), ec));
      }
    }
    return c;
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

  template <class Stream>
  Exchange Run(Connection& c, Stream& stream, const Url& url, const bhttp::request<bhttp::string_body>& req) {
    const std::string origin = Origin(url);
    Exchange x;
    auto& low = c.lowest();

    low.expires_after(options.write_timeout);
    error_code ec = asio::error::would_block;
    size_t written = 0;
    bhttp::async_write(stream, req, [&](const error_code& e, size_t n) {
      ec = e;
      written = n;
    });
    c.Drive();
    if (ec) {
      x.wrote_nothing = written == 0 && ec != beast::error::timeout;
      x.write_failed = ec != beast::error::timeout;
      x.status = StepStatus("write request to", origin, ec, options.write_timeout);
      return x;
    }
    x.wrote_nothing = false;
    const auto written_at = std::chrono::steady_clock::now();

    bhttp::response_parser<bhttp::string_body> parser;
    parser.header_limit(64 * 1024);
    parser.body_limit(options.max_response_body);
    low.expires_after(options.read_timeout);
    ec = asio::error::would_block;
    bhttp::async_read(stream, c.buffer, parser, [&](const error_code& e, size_t) { ec = e; });
    c.Drive();
    if (ec) {
      x.got_nothing = !parser.got_some() && c.buffer.size() == 0;
      std::string what = ec.message();
      if (ec == bhttp::error::end_of_stream || ec == asio::error::eof) {
        what = "connection closed by the server before a complete answer";
      }
      x.status = StepStatus("read response from", origin, ec, options.read_timeout, what);
      return x;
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
    return x;
  }

  Exchange RunOn(Connection& c, const Url& url, const bhttp::request<bhttp::string_body>& req) {
    if (c.secure) return Run(c, *c.secure, url, req);
    return Run(c, *c.plain, url, req);
  }
};

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) { impl_->options = options; }

Client::~Client() = default;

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

util::Result<Client::Lease> Client::Connect(const Url& url, SendFailure* failure) {
  SendFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = SendFailure{};
  if (url.scheme != "http" && url.scheme != "https") {
    failure->permanent = true;
    return util::Status::InvalidArgument("HTTP client: unsupported scheme " + url.scheme);
  }
  Lease lease;
  lease.state_ = std::make_unique<Lease::State>();
  lease.state_->impl = impl_.get();
  lease.state_->key = Impl::PoolKey(url);
  lease.state_->conn = impl_->TakeIdle(lease.state_->key);
  if (lease.state_->conn) {
    lease.state_->reused = true;
  } else {
    auto opened = impl_->Open(url, &failure->permanent);
    if (!opened.ok()) return opened.status();
    lease.state_->conn = std::move(opened).value();
  }
  return lease;
}

util::Result<Response> Client::Send(const Request& request, SendFailure* failure) {
  if (auto built = BuildRequest(request); !built.ok()) {
    if (failure) *failure = SendFailure{false, true};
    return built.status();
  }
  auto lease = Connect(request.url, failure);
  if (!lease.ok()) return lease.status();
  return Send(std::move(lease).value(), request, failure);
}

util::Result<Response> Client::Send(Lease lease, const Request& request, SendFailure* failure) {
  SendFailure ignored;
  if (failure == nullptr) failure = &ignored;
  *failure = SendFailure{};
  failure->permanent = true;  // until the request has been checked
  const Url& url = request.url;
  if (!lease.state_ || !lease.state_->conn) {
    return util::Status::InvalidArgument("HTTP client: send on an empty connection lease");
  }
  if (lease.state_->key != Impl::PoolKey(url)) {
    return util::Status::InvalidArgument("HTTP client: the connection leased is for another origin");
  }
  auto built = BuildRequest(request);
  if (!built.ok()) return built.status();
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
      auto opened = impl_->Open(url, &failure->permanent);
      if (!opened.ok()) return opened.status();
      c = std::move(opened).value();
    } else if (reused) {
      impl_->connections_reused++;
    }
    impl_->requests_sent++;
    Impl::Exchange x = impl_->RunOn(*c, url, req);
    if (x.status.ok()) {
      if (x.keep) impl_->PutIdle(lease.state_->key, std::move(c));
      return std::move(*x.response);
    }
    bool resend = reused && attempt == 0 &&
                  (x.write_failed || (request.idempotent && x.got_nothing));
    if (!resend) {
      failure->reached = !x.wrote_nothing;
      return x.status;
    }
    c.reset();
    reused = false;
  }
}

}  // namespace discord::http
