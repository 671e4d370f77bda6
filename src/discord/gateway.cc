// Gateway: runs a gateway::Machine over Boost.Beast WebSockets on an
// io_context thread of its own (see gateway.h).
#include "discord/gateway.h"

#include <utility>  // before the Asio headers (Boost 1.74 with g++ 12)

#include <atomic>
#include <deque>
#include <exception>
#include <future>
#include <random>
#include <set>
#include <thread>
#include <type_traits>

#include <boost/asio/io_context.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "discord/json.h"
#include "discord/tls.h"
#include "discord/url.h"
#include "discord/ws_connection.h"
#include "discord/ws_read_layer.h"
#include "util/log.h"

namespace discord {
namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

constexpr auto kConnectTimeout = std::chrono::seconds(10);    // resolve + TCP connect
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);  // TLS and WebSocket handshakes
constexpr auto kIdleChecks = 12;  // an idle connection is found within 1/12 of its time-out
constexpr auto kWriteTimeout = std::chrono::seconds(15);
constexpr auto kCloseTimeout = std::chrono::seconds(5);       // close handshake
constexpr auto kCallTimeout = std::chrono::seconds(10);       // waiting for the gateway thread
constexpr size_t kMaxMessage = 128u << 20;                    // GUILD_CREATE of a big guild
constexpr size_t kKeptReadBuffer = 64u << 10;  // larger: released after the message

using ws::Connection;
using ws::Sink;  // implemented by Gateway::Run, called on the gateway thread

// One WebSocket connection, plain or TLS. Reports exactly one of
// ConnFailed, or ConnOpened ... ConnClosed. One write in flight; the rest
// queue.
template <bool kTls>
class WsConnection : public Connection {
 public:
  // The gateway's own loop's executor, not the type-erased one of
  // beast::tcp_stream: every read of the connection's ops would otherwise
  // copy and destroy an erased executor.
  using Tcp = beast::basic_stream<tcp, net::io_context::executor_type>;
  using Next = std::conditional_t<kTls, beast::ssl_stream<Tcp>, Tcp>;
  // Text frames come up as binary; OnRead checks their UTF-8 (ws_read_layer.h).
  using Ws = websocket::stream<ws::ReadLayer<Next>>;

  WsConnection(net::io_context& io, std::shared_ptr<ssl::context> ctx, Url url, std::string user_agent,
               uint64_t gen, Sink* sink, std::chrono::steady_clock::duration idle_timeout)
      : io_(io),
        ctx_(std::move(ctx)),
        url_(std::move(url)),
        user_agent_(std::move(user_agent)),
        gen_(gen),
        sink_(sink),
        idle_check_(idle_timeout / kIdleChecks),
        resolver_(io),
        guard_(io),
        write_timer_(io),
        idle_timer_(io),
        ws_(MakeWs(io, ctx_.get())) {}

  void Start() override {
    auto self = Self();
    guard_.expires_after(kConnectTimeout);
    guard_.async_wait([self](error_code ec) {
      if (!ec && !self->resolved_) self->resolver_.cancel();
    });
    resolver_.async_resolve(url_.host, std::to_string(url_.port),
                            [self](error_code ec, tcp::resolver::results_type results) {
                              self->OnResolve(ec, std::move(results));
                            });
  }

  void Send(std::string text) override {
    if (!open_ || closing_ || finished_) return;
    queue_.push_back(std::move(text));
    if (!writing_) WriteNext();
  }

  void Close(int code) override {
    if (finished_) return;
    if (closing_) return;
    closing_ = true;
    // The frame being written stays until its write completes (the write
    // reads it piece by piece); the frames behind it are dropped.
    queue_.erase(writing_ ? std::next(queue_.begin()) : queue_.begin(), queue_.end());
    if (!open_) {
      // Still connecting: abandon the attempt; the pending step fails.
      resolver_.cancel();
      error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    auto self = Self();
    guard_.expires_after(kCloseTimeout);
    guard_.async_wait([self](error_code ec) {
      if (!ec) self->Abort();
    });
    websocket::close_reason reason(static_cast<websocket::close_code>(code));
    ws_.async_close(reason, [self](error_code) {
      // The read loop ends with the close and reports it.
    });
  }

 private:
  static Ws MakeWs(net::io_context& io, ssl::context* ctx) {
    if constexpr (kTls) {
      return Ws(io, *ctx);
    } else {
      return Ws(io);
    }
  }

  Next& tls_layer() { return ws_.next_layer().next_layer(); }

  std::shared_ptr<WsConnection> Self() {
    return std::static_pointer_cast<WsConnection>(shared_from_this());
  }

  std::string Origin() const { return url_.host + ":" + std::to_string(url_.port); }

  void Fail(std::string what, bool permanent) {
    if (finished_) return;
    finished_ = true;
    guard_.cancel();
    write_timer_.cancel();
    idle_timer_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
    if (closing_) what = "bağlantı kapatıldı";
    sink_->ConnFailed(gen_, util::Status::IOError(std::move(what)), permanent);
  }

  void OnResolve(error_code ec, tcp::resolver::results_type results) {
    resolved_ = true;
    guard_.cancel();
    if (closing_) return Fail("", false);
    if (ec) {
      if (ec == net::error::operation_aborted) {
        return Fail("ad çözümleme " + url_.host + ": zaman aşımı", false);
      }
      return Fail("ad çözümleme " + url_.host + ": " + ec.message(), false);
    }
    auto self = Self();
    beast::get_lowest_layer(ws_).expires_after(kConnectTimeout);
    beast::get_lowest_layer(ws_).async_connect(
        results, [self](error_code ec, const tcp::endpoint&) { self->OnConnect(ec); });
  }

  void OnConnect(error_code ec) {
    if (closing_) return Fail("", false);
    if (ec) return Fail("bağlantı " + Origin() + ": " + ec.message(), false);
    beast::get_lowest_layer(ws_).socket().set_option(tcp::no_delay(true), ec);
    if constexpr (kTls) {
      util::Status prepared = tls::PrepareClient(tls_layer().native_handle(), url_.host);
      if (!prepared.ok()) return Fail(prepared.message(), true);
      auto self = Self();
      beast::get_lowest_layer(ws_).expires_after(kHandshakeTimeout);
      tls_layer().async_handshake(ssl::stream_base::client,
                                       [self](error_code ec) { self->OnTlsHandshake(ec); });
    } else {
      WsHandshake();
    }
  }

  void OnTlsHandshake(error_code ec) {
    if constexpr (kTls) {
      if (closing_) return Fail("", false);
      if (ec) {
        SSL* ssl = tls_layer().native_handle();
        // A certificate that does not verify (unknown authority, wrong host
        // name) will not verify on the next attempt either.
        bool permanent = SSL_get_verify_result(ssl) != X509_V_OK;
        return Fail("TLS el sıkışması " + Origin() + ": " + tls::DescribeHandshakeError(ssl, ec), permanent);
      }
      WsHandshake();
    }
  }

  void WsHandshake() {
    // From here on the WebSocket's own timeouts apply.
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout timeouts;
    timeouts.handshake_timeout = kHandshakeTimeout;
    // Beast's idle time-out re-arms a timer at every read; WatchIdle looks
    // a few times per time-out instead.
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    std::string ua = user_agent_;
    ws_.set_option(websocket::stream_base::decorator(
        [ua](websocket::request_type& req) { req.set(beast::http::field::user_agent, ua); }));
    ws_.read_message_max(kMaxMessage);
    // One frame per message: a close then waits for the frame being written
    // instead of cutting its message between fragments.
    ws_.auto_fragment(false);
    auto self = Self();
    ws_.async_handshake(response_, url_.HostHeader(), url_.target,
                        [self](error_code ec) { self->OnWsHandshake(ec); });
  }

  void OnWsHandshake(error_code ec) {
    if (closing_) return Fail("", false);
    if (ec) {
      std::string what = "WebSocket el sıkışması " + Origin() + ": " + ec.message();
      if (response_.result_int() != 0 && response_.result_int() != 101) {
        what += " (HTTP " + std::to_string(response_.result_int()) + ")";
      }
      return Fail(what, false);
    }
    open_ = true;
    sink_->ConnOpened(gen_);  // may Close() at once
    if (finished_) return;
    WatchIdle();
    Read();
    if (!queue_.empty() && !writing_) WriteNext();
  }

  void Read() {
    auto self = Self();
    ws_.async_read(buffer_, [self](error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(error_code ec) {
    if (finished_) return;
    if (ec) return Finish(ec);
    // Once closing, only the close handshake is left: what still comes is
    // not handed on.
    if (!closing_) {
      // A flat_buffer holds the message in one piece: hand it on in place.
      auto data = buffer_.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      // The gateway sends text only. A message that is no UTF-8 fails the
      // connection with 1007, as RFC 6455 asks of a text frame; the read
      // loop goes on until the close handshake ends it.
      if (json::ValidUtf8(text)) {
        sink_->ConnText(gen_, text);
      } else {
        Close(static_cast<int>(websocket::close_code::bad_payload));
      }
    }
    buffer_.consume(buffer_.size());
    // The buffer grown for a big guild's GUILD_CREATE or a member chunk is
    // not kept at that size for the connection's life.
    if (buffer_.capacity() > kKeptReadBuffer) buffer_.shrink_to_fit();
    if (finished_) return;
    Read();
  }

  // Ends the connection once nothing at all (no frame, no ping, no close)
  // came in for the idle time-out: checked kIdleChecks times per time-out
  // against the count of bytes read.
  void WatchIdle() {
    auto self = Self();
    idle_timer_.expires_after(idle_check_);
    idle_timer_.async_wait([self](error_code ec) {
      if (ec || self->finished_) return;
      const uint64_t read = self->ws_.next_layer().bytes_read();
      if (read != self->read_at_check_) {
        self->read_at_check_ = read;
        self->quiet_checks_ = 0;
      } else if (++self->quiet_checks_ >= kIdleChecks) {
        return self->Finish(beast::error::timeout);
      }
      self->WatchIdle();
    });
  }

  void WriteNext() {
    if (queue_.empty() || closing_ || finished_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    auto self = Self();
    write_timer_.expires_after(kWriteTimeout);
    write_timer_.async_wait([self](error_code ec) {
      if (!ec) self->Abort();
    });
    ws_.text(true);
    ws_.async_write(net::buffer(queue_.front()), [self](error_code ec, size_t) {
      self->write_timer_.cancel();
      if (ec) {
        self->writing_ = false;
        self->Abort();  // the read loop reports the loss
        return;
      }
      if (!self->queue_.empty()) self->queue_.pop_front();
      self->WriteNext();
    });
  }

  // Tears the socket down; pending operations fail and the read loop ends.
  void Abort() {
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  void Finish(error_code ec) {
    if (finished_) return;
    finished_ = true;
    guard_.cancel();
    write_timer_.cancel();
    idle_timer_.cancel();
    int code = 0;
    std::string reason;
    if (ec == websocket::error::closed) {
      code = ws_.reason().code;
      reason.assign(ws_.reason().reason.data(), ws_.reason().reason.size());
    } else {
      reason = ec.message();
    }
    Abort();
    sink_->ConnClosed(gen_, code, std::move(reason));
  }

  net::io_context& io_;
  std::shared_ptr<ssl::context> ctx_;
  Url url_;
  std::string user_agent_;
  uint64_t gen_;
  Sink* sink_;
  const std::chrono::steady_clock::duration idle_check_;
  tcp::resolver resolver_;
  net::steady_timer guard_;        // resolve deadline, then close deadline
  net::steady_timer write_timer_;  // deadline of the write in flight
  net::steady_timer idle_timer_;   // WatchIdle's next look
  uint64_t read_at_check_ = 0;     // bytes read at WatchIdle's last look
  int quiet_checks_ = 0;           // looks in a row that found nothing new
  Ws ws_;
  beast::flat_buffer buffer_;
  websocket::response_type response_;
  std::deque<std::string> queue_;  // front is in flight while writing_
  bool resolved_ = false;
  bool open_ = false;
  bool writing_ = false;
  bool closing_ = false;
  bool finished_ = false;
};

}  // namespace

std::shared_ptr<Connection> ws::NewConnection(net::io_context& io, std::shared_ptr<ssl::context> ctx, Url url,
                                              std::string user_agent, uint64_t gen, Sink* sink,
                                              std::chrono::steady_clock::duration idle_timeout) {
  if (url.secure()) {
    return std::make_shared<WsConnection<true>>(io, std::move(ctx), std::move(url), std::move(user_agent), gen, sink,
                                                idle_timeout);
  }
  return std::make_shared<WsConnection<false>>(io, nullptr, std::move(url), std::move(user_agent), gen, sink,
                                               idle_timeout);
}

namespace {

std::function<double()> MakeRandom() {
  auto rng = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [rng]() { return std::uniform_real_distribution<double>(0.0, 1.0)(*rng); };
}

}  // namespace

// One run: from Open() to Close() (or to the failure that ended opening).
struct Gateway::Run : Sink {
  Run(gateway::Identity identity, gateway::Limits limits, std::string ua,
      std::function<void(std::string_view, std::string_view, gateway::TimePoint)> dispatch,
      std::function<void()> reset, GatewayCounters* counts)
      : machine(std::move(identity), limits, MakeRandom(), [](std::string_view line) { util::LogLine(line); }),
        counters(counts),
        user_agent(std::move(ua)),
        on_dispatch(std::move(dispatch)),
        on_reset(std::move(reset)),
        timer(io),
        work(net::make_work_guard(io)) {}

  ~Run() override { Stop(); }

  void StartThread() {
    thread = std::thread([this]() {
      for (;;) {
        try {
          io.run();
          return;
        } catch (const std::exception& e) {
          util::LogLine(std::string("Gateway: beklenmeyen hata: ") + e.what());
        } catch (...) {
          util::LogLine("Gateway: beklenmeyen hata");
        }
      }
    });
  }

  // Stops the thread; afterwards nothing runs on the io_context. Idempotent.
  void Stop() {
    std::lock_guard<std::mutex> lock(stop_mu);
    stopped = true;
    work.reset();
    io.stop();
    if (thread.joinable()) {
      if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
      } else {
        thread.join();
      }
    }
    SetOpenResult(util::Status::Closed("gateway kapatıldı"));
    SetClosed();
    // Calls whose task the stopped io_context will never run.
    std::set<std::shared_ptr<PendingCall>> left;
    {
      std::lock_guard<std::mutex> calls_lock(calls_mu);
      calls_closed = true;
      left.swap(calls);
    }
    for (const auto& call : left) call->Answer(util::Status::Closed("gateway kapatıldı"));
  }

  // One call waiting for the gateway thread; answered exactly once, by its
  // task or by Stop.
  struct PendingCall {
    std::function<void(util::Status)> deliver;
    std::atomic<bool> answered{false};
    void Answer(util::Status s) {
      if (!answered.exchange(true)) deliver(std::move(s));
    }
  };

  // Runs `fn` on the gateway thread and waits for its result. A call that
  // the stop overtakes (its task never runs on the stopped io_context) is
  // answered "closed" by Stop at once rather than left to its deadline.
  util::Status Call(std::function<util::Status()> fn) {
    auto promise = std::make_shared<std::promise<util::Status>>();
    auto future = promise->get_future();
    auto call = std::make_shared<PendingCall>();
    call->deliver = [promise](util::Status s) { promise->set_value(std::move(s)); };
    if (!Enqueue(call, std::move(fn))) return util::Status::Closed("gateway kapalı");
    if (future.wait_for(kCallTimeout) != std::future_status::ready) {
      std::lock_guard<std::mutex> lock(calls_mu);
      calls.erase(call);
      return util::Status::Timeout("gateway yanıt vermedi");
    }
    return future.get();
  }

  // Call for coroutines. The gateway thread never waits for long (it only
  // starts handlers), so the answer comes from its task or from Stop.
  util::Task<util::Status> CallAsync(std::function<util::Status()> fn) {
    auto result = std::make_shared<util::Status>();
    auto start = [this, &fn, result](auto handler) {
      auto resume = std::make_shared<util::async_detail::Resumer>(std::move(handler));
      auto call = std::make_shared<PendingCall>();
      // The Resumer's post orders the write before the coroutine reads it.
      call->deliver = [resume, result](util::Status s) {
        *result = std::move(s);
        resume->Post();
      };
      if (!Enqueue(call, std::move(fn))) call->Answer(util::Status::Closed("gateway kapalı"));
    };
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(std::move(start),
                                                                                       boost::asio::use_awaitable);
    co_return std::move(*result);
  }

  // Queues `fn` for the gateway thread, its answer to go to `call`; false
  // when the run has stopped.
  bool Enqueue(const std::shared_ptr<PendingCall>& call, std::function<util::Status()> fn) {
    {
      std::lock_guard<std::mutex> lock(calls_mu);
      if (stopped || calls_closed) return false;
      calls.insert(call);
    }
    net::post(io, [this, call, fn = std::move(fn)]() {
      call->Answer(fn());
      std::lock_guard<std::mutex> lock(calls_mu);
      calls.erase(call);
    });
    return true;
  }

  void SetOpenResult(util::Status s) {
    std::lock_guard<std::mutex> lock(result_mu);
    if (open_set) return;
    open_set = true;
    opened.set_value(std::move(s));
  }
  void SetClosed() {
    std::lock_guard<std::mutex> lock(result_mu);
    if (closed_set) return;
    closed_set = true;
    closed.set_value();
  }

  // --- on the gateway thread ---
  void Pump() {
    for (;;) {
      std::vector<gateway::Action> actions = machine.TakeActions();
      if (actions.empty()) break;
      for (gateway::Action& a : actions) Execute(a);
    }
    Reschedule();
  }

  void Execute(gateway::Action& a) {
    using K = gateway::Action::Kind;
    switch (a.kind) {
      case K::kConnect:
        if (connected_before) counters->reconnects.fetch_add(1);
        connected_before = true;
        Connect(a.text);
        break;
      case K::kSend:
        if (conn) conn->Send(std::move(a.text));
        break;
      case K::kClose:
        if (conn) {
          conn->Close(a.code);
        } else {
          net::post(io, [this]() {
            machine.OnDisconnected(gateway::Clock::now(), 0, "");
            Pump();
          });
        }
        break;
      case K::kResetSession:
        Guarded("oturum sıfırlama", [&]() { on_reset(); });
        break;
      case K::kDispatch:
        counters->CountEvent(a.name);
        Guarded(a.name, [&]() { on_dispatch(a.name, a.payload, frame_read_at); });
        counters->passed_on.fetch_add(1);
        break;
      case K::kReady:
        (a.resumed ? counters->resumes : counters->sessions).fetch_add(1);
        counters->ready.store(true);
        SetOpenResult(util::Status::OK());
        break;
      case K::kFailed:
        counters->ready.store(false);
        SetOpenResult(a.status);
        conn.reset();
        break;
      case K::kClosed:
        counters->ready.store(false);
        SetOpenResult(util::Status::Closed("gateway kapatıldı"));
        SetClosed();
        conn.reset();
        break;
      case K::kFetchSessionBudget:
        FetchSessionBudget();
        break;
    }
  }

  // GET /gateway/bot runs as a coroutine on the executor, and its answer
  // comes back to the gateway thread. A Run stopped meanwhile drops it.
  void FetchSessionBudget() {
    if (!fetch_gateway_bot) {
      machine.OnSessionBudgetFailed(gateway::Clock::now());
      return;
    }
    util::Spawn(executor, LookUpSessionBudget(self, fetch_gateway_bot), "Gateway: GET /gateway/bot");
  }

  static util::Task<void> LookUpSessionBudget(std::weak_ptr<Run> weak,
                                              std::function<util::Task<util::Result<GatewayBot>>()> fetch) {
    {
      std::shared_ptr<Run> r = weak.lock();
      if (!r || r->stopped) co_return;
    }
    util::Result<GatewayBot> info = co_await fetch();
    std::shared_ptr<Run> r = weak.lock();
    if (!r || r->stopped) co_return;
    // The io_context runs handlers only while the Run exists (Stop joins
    // its thread first), so the raw pointer is safe inside the handler.
    net::post(r->io, [rp = r.get(), info = std::move(info)]() {
      const gateway::TimePoint now = gateway::Clock::now();
      if (info.ok()) {
        rp->machine.OnSessionBudget(now, info->remaining, std::chrono::milliseconds(info->reset_after_ms));
      } else {
        util::LogLine("Gateway: GET /gateway/bot başarısız: " + info.status().message());
        rp->machine.OnSessionBudgetFailed(now);
      }
      rp->Pump();
    });
  }

  template <typename F>
  void Guarded(const std::string& what, F&& f) {
    try {
      f();
    } catch (const std::exception& e) {
      util::LogLine("Gateway: olay işlenirken hata (" + what + "): " + e.what());
    } catch (...) {
      util::LogLine("Gateway: olay işlenirken hata (" + what + ")");
    }
  }

  void Connect(const std::string& url_text) {
    ++gen;
    conn.reset();
    auto url = ParseUrl(url_text);
    util::Status error;
    if (!url.ok()) {
      error = url.status();
    } else if (url->scheme != "ws" && url->scheme != "wss") {
      error = util::Status::InvalidArgument("gateway adresi ws:// ya da wss:// olmalı: " + url->ToString());
    }
    if (!error.ok()) {
      net::post(io, [this, error, g = gen]() { ConnFailed(g, error, true); });
      return;
    }
    std::shared_ptr<ssl::context> ctx;
    if (url->secure()) {
      auto made = tls::ClientContext();
      if (!made.ok()) {
        net::post(io, [this, error = made.status(), g = gen]() { ConnFailed(g, error, true); });
        return;
      }
      ctx = *made;
    }
    conn = ws::NewConnection(io, std::move(ctx), *url, user_agent, gen, this);
    conn->Start();
  }

  void Reschedule() {
    std::optional<gateway::TimePoint> next = machine.NextWakeup();
    if (!next) {
      timer.cancel();
      return;
    }
    timer.expires_at(*next);
    timer.async_wait([this](error_code ec) {
      if (ec) return;  // rescheduled or cancelled
      machine.OnTimer(gateway::Clock::now());
      Pump();
    });
  }

  void ConnOpened(uint64_t g) override {
    if (g != gen) return;
    machine.OnConnected(gateway::Clock::now());
    Pump();
  }
  void ConnFailed(uint64_t g, util::Status error, bool permanent) override {
    if (g != gen) return;
    counters->ready.store(false);
    conn.reset();
    machine.OnConnectFailed(gateway::Clock::now(), error, permanent);
    Pump();
  }
  void ConnText(uint64_t g, std::string_view text) override {
    if (g != gen) return;
    // Called as soon as the frame has been read: its dispatches carry this
    // time.
    frame_read_at = gateway::Clock::now();
    machine.OnText(frame_read_at, text);
    Pump();
  }
  void ConnClosed(uint64_t g, int code, std::string reason) override {
    if (g != gen) return;
    counters->ready.store(false);
    conn.reset();
    machine.OnDisconnected(gateway::Clock::now(), code, reason);
    Pump();
  }

  net::io_context io;
  gateway::Machine machine;  // gateway thread only
  GatewayCounters* const counters;  // the Gateway's; outlives the Run
  bool connected_before = false;          // gateway thread only: a kConnect came in this run
  gateway::TimePoint frame_read_at{};     // gateway thread only: the frame being handled
  std::string user_agent;
  std::function<void(std::string_view, std::string_view, gateway::TimePoint)> on_dispatch;
  std::function<void()> on_reset;
  net::steady_timer timer;                 // gateway thread only
  std::shared_ptr<Connection> conn;        // gateway thread only
  uint64_t gen = 0;                        // gateway thread only
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread thread;
  std::mutex stop_mu;
  std::atomic<bool> stopped{false};
  std::mutex calls_mu;
  std::set<std::shared_ptr<PendingCall>> calls;  // guarded by calls_mu
  bool calls_closed = false;                     // guarded by calls_mu; set by Stop
  std::weak_ptr<Run> self;  // set once after creation
  util::Executor executor;  // set once after creation
  std::function<util::Task<util::Result<GatewayBot>>()> fetch_gateway_bot;  // set once after creation
  std::mutex result_mu;
  bool open_set = false;    // guarded by result_mu
  bool closed_set = false;  // guarded by result_mu
  std::promise<util::Status> opened;
  std::promise<void> closed;
};

Gateway::Gateway(gateway::Identity identity, std::string user_agent,
                 std::function<void(std::string_view t, std::string_view d, gateway::TimePoint read_at)> on_dispatch,
                 std::function<void()> on_reset_session, util::Executor executor,
                 std::function<util::Task<util::Result<GatewayBot>>()> fetch_gateway_bot)
    : identity_(std::move(identity)),
      user_agent_(std::move(user_agent)),
      on_dispatch_(std::move(on_dispatch)),
      on_reset_session_(std::move(on_reset_session)),
      executor_(std::move(executor)),
      fetch_gateway_bot_(std::move(fetch_gateway_bot)) {}

Gateway::~Gateway() { util::IgnoreError(Close(), "a destructor has no caller to tell"); }

void Gateway::SetIntents(uint64_t intents) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    identity_.intents = intents;
    run = run_;
  }
  if (run) {
    // The new intents are kept above for the next run either way; a run
    // that is closing has no use for them.
    util::Status s = run->Call([run, intents]() {
      run->machine.SetIntents(intents);
      return util::Status::OK();
    });
    if (!s.ok() && s.code() != util::Status::Code::kClosed) {
      util::LogLine("Gateway: intent ayarı iletilemedi: " + s.message());
    }
  }
}

util::Status Gateway::Open(const GatewayBot& info) {
  std::lock_guard<std::mutex> open_lock(open_mu_);
  if (info.remaining == 0 && info.reset_after_ms > 0) {
    // Identifying past the daily budget gets the token reset: do not try.
    return util::Status::Remote("günlük oturum başlatma hakkı bitti; " +
                                std::to_string(info.reset_after_ms / 1000) + " sn sonra yenilenecek");
  }
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (run_) return util::Status::Closed("gateway zaten açık");
    gateway::Limits limits;
    limits.max_concurrency = std::max(1, info.max_concurrency);
    limits.session_starts_remaining = info.remaining;
    limits.session_starts_reset_after = std::chrono::milliseconds(std::max<int64_t>(0, info.reset_after_ms));
    if (info.remaining <= 0 && info.reset_after_ms <= 0) limits.session_starts_remaining = -1;  // not reported
    run = std::make_shared<Run>(identity_, limits, user_agent_, on_dispatch_, on_reset_session_, &counters_);
    run->self = run;
    run->executor = executor_;
    run->fetch_gateway_bot = fetch_gateway_bot_;
    run_ = run;
  }
  std::future<util::Status> opened = run->opened.get_future();
  run->StartThread();
  std::string url = info.url;
  net::post(run->io, [r = run.get(), url]() {
    r->machine.Start(gateway::Clock::now(), url);
    r->Pump();
  });
  util::Status s = opened.get();
  if (!s.ok()) {
    run->Stop();
    std::lock_guard<std::mutex> lock(mu_);
    if (run_ == run) run_.reset();
  }
  return s;
}

util::Status Gateway::Close() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    run = run_;
  }
  if (!run) return util::Status::OK();
  std::future<void> closed;
  {
    std::lock_guard<std::mutex> lock(run->result_mu);
    if (!run->closed_set) closed = run->closed.get_future();
  }
  util::Status result;
  if (closed.valid()) {
    net::post(run->io, [r = run.get()]() {
      r->machine.Close(gateway::Clock::now());
      r->Pump();
    });
    // The connection's own close deadline ends the wait well before this.
    if (closed.wait_for(kCloseTimeout + kCallTimeout) != std::future_status::ready) {
      result = util::Status::Timeout("gateway kapatılırken zaman aşımı");
    }
  }
  run->Stop();
  std::lock_guard<std::mutex> lock(mu_);
  if (run_ == run) run_.reset();
  return result;
}

util::Status Gateway::UpdatePresence(const Presence& presence) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    run = run_;
  }
  if (!run) return util::Status::Closed("gateway bağlantısı açık değil");
  return run->Call([r = run.get(), presence]() {
    util::Status s = r->machine.UpdatePresence(gateway::Clock::now(), presence);
    r->Pump();
    return s;
  });
}

util::Task<util::Status> Gateway::UpdatePresenceAsync(const Presence& presence) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    run = run_;
  }
  if (!run) co_return util::Status::Closed("gateway bağlantısı açık değil");
  auto update = [r = run.get(), presence]() {
    util::Status s = r->machine.UpdatePresence(gateway::Clock::now(), presence);
    r->Pump();
    return s;
  };
  co_return co_await run->CallAsync(std::move(update));
}

void Gateway::RequestGuildMembers(GuildId guild_id) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mu_);
    run = run_;
  }
  if (!run || run->stopped) return;
  net::post(run->io, [r = run.get(), guild_id]() {
    r->machine.RequestGuildMembers(gateway::Clock::now(), guild_id);
    r->Pump();
  });
}

}  // namespace discord
