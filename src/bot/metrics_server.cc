/*
 * Serves /metrics and /healthz over plain HTTP from a single background thread.
 * MetricsServer::Start checks the address, binds and listens on the caller's thread, arms the
 * first accept and only then starts the thread that runs the io_context. Each accepted socket
 * becomes a Session that reads one request, answers it and closes, kept alive by the callbacks of
 * its pending operation. The handlers run on that same thread, so a slow one holds up all other
 * connections.
 */
#include "bot/metrics_server.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>
#include <thread>

#include "util/host_port.h"
#include "util/log.h"

namespace bot {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = net::ip::tcp;
using error_code = boost::system::error_code;

// Accepts IP literals only, so no name lookup takes place. `*host` and `*port` are written only on
// success. Port 0 passes and lets the system pick a port.
util::Status parseListenAddress(std::string_view text, std::string* host, uint16_t* port) {
  const util::HostPort split = util::SplitHostPort(text);
  if (split.bracketed && (split.fault != util::HostPort::Fault::kNone || !split.has_port)) {
    return util::Status::InvalidArgument("adres \"[IPv6]:PORT\" biçiminde olmalı");
  }
  // A colon left in an unbracketed host means a bare IPv6 address, where it is unclear which colon
  // starts the port.
  if (!split.bracketed && (!split.has_port || split.host.find(':') != std::string_view::npos)) {
    return util::Status::InvalidArgument("adres \"IP:PORT\" ya da \"[IPv6]:PORT\" biçiminde olmalı");
  }
  const std::string_view h = split.host;
  const std::string_view p = split.port;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // from_chars stops at the first character that is not a digit, so "80a" is caught by the end
  // test; "70000" parses but fails the range test.
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || value > 65535) {
    return util::Status::InvalidArgument("port 0 ile 65535 arasında bir sayı olmalı");
  }
  error_code bad;
  net::ip::address ip = net::ip::make_address(std::string(h), bad);
  if (bad || (text.front() == '[') != ip.is_v6()) {
    return util::Status::InvalidArgument("adres bir IP adresi olmalı (ad değil)");
  }
  *host = ip.to_string();
  *port = static_cast<uint16_t>(value);
  return util::Status::OK();
}

namespace {

// Puts IPv6 back in brackets, as in "[::1]:9100", so the port stays distinguishable.
std::string Describe(const tcp::endpoint& ep) {
  const std::string ip = ep.address().to_string();
  return (ep.address().is_v6() ? "[" + ip + "]" : ip) + ":" + std::to_string(ep.port());
}

}  // namespace

// The accept callback, the sessions and the thread all hold raw pointers to this object, so it
// stays at one heap address and must outlive the thread.
struct MetricsServer::Impl {
  Impl(Handlers h, Options o) : handlers(std::move(h)), options(o) {}

  // Server thread only. Declared first: sessions left in the io_context
  // are destroyed with it and count themselves off.
  size_t connections = 0;
  net::io_context io;
  tcp::acceptor acceptor{io};
  const Handlers handlers;
  const Options options;
  std::string address;
  std::thread thread;

  void Accept();
};

namespace {

// One connection: read one request within the deadline, answer, close.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, MetricsServer::Impl* server)
      : stream_(std::move(socket)), buffer_(server->options.max_request_bytes), server_(server) {
    // Counted from construction to destruction, so a connection uses up its place in the limit
    // until its last callback has released it.
    ++server_->connections;
  }
  ~Session() { --server_->connections; }

  // Separate from the constructor because shared_from_this works only once a shared_ptr owns the
  // object.
  void Start() {
    parser_.header_limit(static_cast<std::uint32_t>(server_->options.max_request_bytes));
    // One deadline for the whole request: a client that sends byte by byte does not extend it.
    stream_.expires_after(server_->options.read_timeout);
    bhttp::async_read(stream_, buffer_, parser_,
                      [self = shared_from_this()](error_code ec, size_t) { self->OnRead(ec); });
  }

 private:
  void OnRead(error_code ec) {
    // The peer is gone or too slow, so there is no one to answer.
    if (ec == beast::error::timeout || ec == bhttp::error::end_of_stream || ec == net::error::eof) {
      return Close();
    }
    const auto& req = parser_.get();
    // The empty-body parser reports an error for a request with a body, yet the method is already
    // known once the header is complete. A GET with a body falls through to 400.
    if (ec && parser_.is_header_done() && req.method() != bhttp::verb::get) {
      // A POST with a body: refused for its method, not for the body.
      res_.set(bhttp::field::allow, "GET");
      return Answer(bhttp::status::method_not_allowed, "method not allowed\n");
    }
    if (ec) return Answer(bhttp::status::bad_request, "bad request\n");
    std::string_view target(req.target().data(), req.target().size());
    // Drops the query: "/metrics?x=1" is served as "/metrics". Without a '?' find returns npos and
    // the whole target stays.
    target = target.substr(0, target.find('?'));
    if (target != "/metrics" && target != "/healthz") return Answer(bhttp::status::not_found, "not found\n");
    if (req.method() != bhttp::verb::get) {
      res_.set(bhttp::field::allow, "GET");
      return Answer(bhttp::status::method_not_allowed, "method not allowed\n");
    }
    if (target == "/healthz") {
      // With no health handler set, the answer is 503.
      const bool up = server_->handlers.healthy && server_->handlers.healthy();
      return Answer(up ? bhttp::status::ok : bhttp::status::service_unavailable, up ? "ok\n" : "unavailable\n");
    }
    std::string body = server_->handlers.metrics ? server_->handlers.metrics() : std::string();
    // Set before Answer, which fills in plain text only when no content type is present.
    res_.set(bhttp::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
    Answer(bhttp::status::ok, std::move(body));
  }

  // Sends the session's only response. It is built in a member because async_write needs it until
  // the callback runs.
  void Answer(bhttp::status status, std::string body) {
    res_.result(status);
    res_.version(11);
    if (res_.find(bhttp::field::content_type) == res_.end()) {
      res_.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res_.set(bhttp::field::cache_control, "no-store");
    res_.keep_alive(false);
    res_.body() = std::move(body);
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    res_.prepare_payload();
    // Replaces the read deadline, so the write gets its full time. A failed write is not reported;
    // the connection is closed either way.
    stream_.expires_after(server_->options.write_timeout);
    bhttp::async_write(stream_, res_, [self = shared_from_this()](error_code, size_t) { self->Close(); });
  }

  // Errors are ignored because the peer may have disconnected first.
  void Close() {
    error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;  // bounded: max_request_bytes
  bhttp::request_parser<bhttp::empty_body> parser_;
  bhttp::response<bhttp::string_body> res_;
  MetricsServer::Impl* server_;
};

}  // namespace

// Keeps one accept pending and arms the next from its callback. A failed accept does not end the
// chain; only a cancelled operation or a closed acceptor does.
void MetricsServer::Impl::Accept() {
  acceptor.async_accept([this](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      if (connections >= options.max_connections) {
        error_code ignored;
        socket.close(ignored);  // busy: the scraper tries again
      } else {
        std::make_shared<Session>(std::move(socket), this)->Start();
      }
    }
    Accept();
  });
}

util::Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(std::string_view address, Handlers handlers,
                                                                   Options options) {
  std::string host;
  uint16_t port = 0;
  util::Status parsed = parseListenAddress(address, &host, &port);
  if (!parsed.ok()) return parsed;
  auto impl = std::make_unique<Impl>(std::move(handlers), options);
  const tcp::endpoint wanted(net::ip::make_address(host), port);
  error_code ec;
  impl->acceptor.open(wanted.protocol(), ec);
  // Must precede bind to have an effect; it allows a restart while old connections on the port
  // linger in TIME_WAIT.
  if (!ec) impl->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(wanted, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return util::Status::IOError("listen on " + Describe(wanted) + ": " + ec.message());
  // Asks the socket rather than `wanted`, so that port 0 shows up as the port really assigned.
  impl->address = Describe(impl->acceptor.local_endpoint());
  // Must come before the thread starts: io.run() returns at once when nothing is pending.
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    // An exception thrown by a handler leaves run(); it is logged and run() is entered again, so
    // one failing request does not end the server. A normal return, after stop(), ends the thread.
    for (;;) {
      try {
        raw->io.run();
        return;
      } catch (const std::exception& e) {
        util::LogLine(std::string("Metrik sunucusu: beklenmeyen hata: ") + e.what());
      }
    }
  });
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stops the loop without waiting for open connections, then joins, because the thread uses impl_
// until it ends. A handler already running is waited for. If stop() comes before the posted close,
// the acceptor closes when Impl is destroyed. Must not run on the server thread, which cannot join
// itself.
MetricsServer::~MetricsServer() {
  net::post(impl_->io, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

// Set before the thread starts and not changed afterwards, so it needs no lock; the reference is
// valid as long as the server exists.
const std::string& MetricsServer::address() const { return impl_->address; }

}  // namespace bot
