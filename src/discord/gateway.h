// The gateway connection (v9, JSON encoding) in two layers:
//
// - gateway::Machine decides everything and does no I/O: it is fed what
//   happened (connected, a text frame, the connection closed with a code, a
//   timer fired) together with the current time, and answers with actions
//   (connect to this URL, send this frame, close with this code, deliver this
//   dispatch, the session is ready, give up). Heartbeats with jitter, ACK
//   tracking and zombie detection, resume versus identify per close code and
//   opcode, the identify concurrency and daily limits, the 120-per-60-s send
//   limit and reconnect back-off all live here and are tested on a virtual
//   clock.
// - Gateway runs one Machine over Boost.Beast WebSockets (ws:// or wss://
//   with the shared verified TLS context) on an io_context thread of its own
//   and turns its actions into I/O.
//
// Knows nothing of the bot. The token goes into IDENTIFY and RESUME frames
// only; no log line or error text ever contains it.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discord/counters.h"
#include "discord/types.h"
#include "util/async.h"
#include "util/status.h"

namespace discord {
namespace gateway {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;

// What a close code from the server means for the session.
enum class CloseKind {
  kResume,    // the session lives on: RESUME on resume_gateway_url
  kIdentify,  // the session is gone (4007 invalid seq, 4009 timed out): fresh IDENTIFY
  kFatal,     // 4004, 4010-4014: stop, reconnecting cannot help
};
// `code` 0 stands for a connection lost without a close frame.
CloseKind ClassifyClose(int code);
// Discord's description of a gateway close code ("Authentication failed."),
// used when the server sent no reason text; "" for codes without one.
std::string_view CloseCodeText(int code);

// `url` with the gateway query: any query of its own is replaced by
// "?v=9&encoding=json", and a bare host gets the path "/".
std::string WithGatewayQuery(std::string_view url);

// The identity sent in IDENTIFY.
struct Identity {
  std::string token;  // bare token; never logged
  uint64_t intents = 0;
  int large_threshold = 250;
  std::string os = "linux";
  std::string browser = "muhafiz";
  std::string device = "muhafiz";
};

struct Limits {
  // Sends per connection: at most `send_limit` frames in any `send_window`;
  // everything but heartbeats stops `heartbeat_reserve` frames earlier so
  // that beats always find room.
  int send_limit = 120;
  Duration send_window = std::chrono::seconds(60);
  int heartbeat_reserve = 10;
  // Identifies: `max_concurrency` per `identify_window` (Discord's 5 s plus
  // a margin: the server measures arrival, not our send); and the daily
  // session start budget from GET /gateway/bot (-1: unknown, not enforced).
  // Once the budget's reset time has passed, the next IDENTIFY waits for a
  // fresh look-up (kFetchSessionBudget); a failed look-up is tried again
  // after `session_budget_retry`.
  int max_concurrency = 1;
  Duration identify_window = std::chrono::milliseconds(5500);
  int64_t session_starts_remaining = -1;
  Duration session_starts_reset_after = Duration::zero();
  Duration session_budget_retry = std::chrono::seconds(10);
  // Reconnect back-off after consecutive failed attempts: base * 2^(n-1),
  // capped, times a random factor in [0.5, 1). The first reconnect after a
  // healthy session is immediate.
  Duration backoff_base = std::chrono::seconds(1);
  Duration backoff_cap = std::chrono::seconds(60);
  // After op 9 with d=false: a random wait in [min, max] before identifying.
  // Discord asks for exactly this wait, so it replaces the back-off, and
  // (after the first READY of a run) the back-off starts afresh.
  Duration invalid_session_wait_min = std::chrono::seconds(1);
  Duration invalid_session_wait_max = std::chrono::seconds(5);
  // HELLO must arrive this long after the WebSocket opened.
  Duration hello_timeout = std::chrono::seconds(20);
  // READY / RESUMED must arrive this long after IDENTIFY / RESUME (or after
  // the last replayed dispatch).
  Duration session_timeout = std::chrono::seconds(60);
  // Full member lists (op 8 with query "") per guild: one per this period.
  Duration member_request_interval = std::chrono::seconds(30);
  // Before the first READY of a run, this many failed attempts in a row end
  // the run with the last error (so that opening reports it).
  int open_attempts = 5;
  // Frames larger than this are refused (Discord closes with 4002).
  size_t max_frame_bytes = 4096;
};

struct Action {
  enum class Kind {
    kConnect,       // open a WebSocket to `text` (URL with the query)
    kSend,          // send `text` as a text frame (queued behind earlier sends)
    kClose,         // close the connection with `code`; report OnDisconnected
    kResetSession,  // a new session begins: drop per-session state
    kDispatch,      // deliver event `name` with payload `payload`
    kReady,         // READY or RESUMED arrived; `resumed` tells which
    kFailed,        // the run ended for good with `status`
    kClosed,        // Close() finished
    kFetchSessionBudget,  // look up GET /gateway/bot; report OnSessionBudget(Failed)
  };
  explicit Action(Kind k, int close_code = 0) : kind(k), code(close_code) {}
  Kind kind;
  std::string text;
  int code = 0;
  std::string name;
  // kDispatch only: points into the text given to OnText(); valid until the
  // next call into the machine.
  std::string_view payload;
  bool resumed = false;
  util::Status status;
};

// The protocol state machine. Not thread-safe: one owner calls it. Every
// input takes the current time; after each input the owner takes the
// actions, performs them in order, and arranges OnTimer() at NextWakeup().
//
// Connection contract expected from the owner: after kConnect exactly one of
// OnConnectFailed() or OnConnected() ... OnDisconnected(); after kClose the
// owner closes and then reports OnDisconnected() (or OnConnectFailed() if
// the connection was still being made).
class Machine {
 public:
  enum class Phase {
    kIdle,           // not started
    kBackoff,        // waiting to reconnect
    kConnecting,     // WebSocket being opened
    kAwaitingHello,  // open, HELLO not yet received
    kHandshaking,    // IDENTIFY / RESUME due or sent, READY / RESUMED awaited
    kReady,          // session up, events flowing
    kDisconnecting,  // closing to reconnect
    kClosing,        // Close() called, waiting for the connection to end
    kClosed,         // after Close()
    kFailed,         // fatal close code or opening gave up
  };

  // `random01` returns numbers in [0, 1) (jitter); `log` receives log lines.
  Machine(Identity identity, Limits limits, std::function<double()> random01,
          std::function<void(std::string_view)> log);

  // Starts a run: connects to `gateway_url` (from GET /gateway/bot) and
  // identifies. Also used to start again after kClosed / kFailed.
  void Start(TimePoint now, std::string gateway_url);
  void SetIntents(uint64_t intents) { identity_.intents = intents; }

  // --- connection events ---
  void OnConnected(TimePoint now);
  // `permanent`: retrying cannot help (e.g. the certificate was refused).
  // Before the first READY of a run such an error ends the run at once.
  void OnConnectFailed(TimePoint now, const util::Status& error, bool permanent);
  void OnText(TimePoint now, std::string_view text);
  // `code` 0: lost without a close frame; `reason` the server's text.
  void OnDisconnected(TimePoint now, int code, std::string_view reason);
  void OnTimer(TimePoint now);
  // The answer to kFetchSessionBudget: session starts left and the time
  // until they are renewed (remaining <= 0 with no reset time: not
  // reported, no longer enforced), or that the look-up failed.
  void OnSessionBudget(TimePoint now, int64_t remaining, Duration reset_after);
  void OnSessionBudgetFailed(TimePoint now);

  // --- requests ---
  // op 3. Closed when no session is up; InvalidArgument when too large.
  // Queued behind the send limit when needed.
  util::Status UpdatePresence(TimePoint now, const Presence& presence);
  // op 8 {guild_id, query "", limit 0}. Requests for a guild already queued
  // are merged; repeats are spaced by `member_request_interval`. Kept across
  // resumes, dropped when a new session starts.
  void RequestGuildMembers(TimePoint now, GuildId guild_id);
  // Orderly shutdown: close code 1000, no reconnect. Ends with kClosed.
  void Close(TimePoint now);

  std::optional<TimePoint> NextWakeup() const;
  std::vector<Action> TakeActions();

  // --- observers (tests, diagnostics) ---
  Phase phase() const { return phase_; }
  const std::string& session_id() const { return session_id_; }
  const std::string& resume_url() const { return resume_url_; }
  std::optional<int64_t> sequence() const { return seq_; }
  int consecutive_failures() const { return failures_; }
  size_t sends_in_window(TimePoint now);

 private:
  enum class Mode { kIdentify, kResume };
  struct Queued {
    std::string text;
    GuildId guild_id;  // op 8 only
    TimePoint not_before;
    bool presence = false;  // op 3
  };

  bool HaveSession() const { return !session_id_.empty(); }
  void ForgetSession();
  void Connect(TimePoint now);
  void Disconnect(TimePoint now, int code, Mode next, Duration min_delay, std::string why);
  void ScheduleReconnect(TimePoint now, const std::string& why);
  void Fail(util::Status status);
  void HandleDispatch(TimePoint now, std::optional<int64_t> s, const std::string& t,
                      std::string_view d);
  void SessionUp(TimePoint now, bool resumed);
  void Heartbeat(TimePoint now);
  void TryIdentify(TimePoint now);
  TimePoint IdentifyGate(TimePoint now) const;
  void SendResume(TimePoint now);
  void FlushQueue(TimePoint now);
  std::optional<TimePoint> QueueWakeup() const;
  void PruneSends(TimePoint now);
  bool CanSend(TimePoint now, bool heartbeat);
  void Emit(Action a) { actions_.push_back(std::move(a)); }
  void EmitSend(TimePoint now, std::string text);
  Duration Backoff();
  Duration RandomBetween(Duration lo, Duration hi);

  Identity identity_;
  Limits limits_;
  std::function<double()> random01_;
  std::function<void(std::string_view)> log_;
  std::vector<Action> actions_;

  Phase phase_ = Phase::kIdle;
  std::string gateway_url_;
  // Session (kept across connections until it is invalidated).
  std::string session_id_;
  std::string resume_url_;
  std::optional<int64_t> seq_;
  // The current or next connection.
  Mode mode_ = Mode::kIdentify;
  Duration next_min_delay_ = Duration::zero();
  std::string pending_why_;  // why we are closing (kDisconnecting)
  bool connection_reached_ready_ = false;
  bool ever_ready_ = false;  // in this run
  int failures_ = 0;
  util::Status last_error_;
  TimePoint reconnect_at_{};
  TimePoint hello_deadline_{};
  TimePoint session_deadline_{};
  // Heartbeats.
  bool beating_ = false;
  Duration interval_ = Duration::zero();
  TimePoint next_beat_{};
  bool awaiting_ack_ = false;
  // Sends on the current connection (for the 120 / 60 s limit).
  std::deque<TimePoint> sent_;
  std::deque<Queued> queue_;
  std::map<GuildId, TimePoint> last_member_request_;
  // Identify limits.
  bool identify_due_ = false;
  std::deque<TimePoint> identifies_;
  int64_t starts_remaining_ = -1;  // -1: not enforced
  TimePoint starts_reset_at_{};
  bool logged_start_limit_ = false;
  bool budget_fetching_ = false;     // a kFetchSessionBudget awaits its answer
  TimePoint budget_retry_at_{};      // after a failed look-up
  // Set by op 9 (not resumable): the next reconnect waits the time Discord
  // asked for instead of the back-off.
  bool invalid_session_wait_ = false;
};

}  // namespace gateway

// The gateway connection on its own io_context thread. Thread-safe: every
// public method may be called from any thread (not from inside `on_dispatch`
// for the blocking ones: Open, Close, UpdatePresence; Open and Close not
// from a thread of `executor` either).
class Gateway {
 public:
  // `on_dispatch(t, d, read_at)` is called on the gateway thread for every
  // dispatch, in order; `d` is valid only during the call; `read_at` is when
  // the frame that carried it was read off the socket. `on_reset_session` is
  // called on that thread before the READY of each new session.
  // `user_agent` goes into the WebSocket handshake request.
  // `fetch_gateway_bot` looks up GET /gateway/bot again when the daily
  // session start budget must be renewed; its coroutine runs on `executor`,
  // never on the gateway thread. What it uses must outlive the coroutines
  // of `executor` (a look-up under way when the gateway closes is dropped
  // when it ends).
  Gateway(gateway::Identity identity, std::string user_agent,
          std::function<void(std::string_view t, std::string_view d, gateway::TimePoint read_at)> on_dispatch,
          std::function<void()> on_reset_session, util::Executor executor,
          std::function<util::Task<util::Result<GatewayBot>>()> fetch_gateway_bot);
  ~Gateway();  // closes (code 1000) if open and joins the thread
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Applies to the next IDENTIFY.
  void SetIntents(uint64_t intents);

  // Connects to `info.url` and identifies; blocks until READY arrived or the
  // error that ended the attempt (a fatal close code with Discord's reason,
  // e.g. "Authentication failed.", or the last connection error after
  // repeated failures). Afterwards reconnects by itself until Close().
  // Fails with kClosed when already open, and at once when `info` says the
  // daily session start budget is used up.
  util::Status Open(const GatewayBot& info);
  // Close code 1000, stop reconnecting, join the thread. OK when not open.
  util::Status Close();
  util::Status UpdatePresence(const Presence& presence);
  // The same for coroutines: waits for the gateway thread without holding
  // a thread (answered "closed" at once when the gateway closes meanwhile).
  util::Task<util::Status> UpdatePresenceAsync(const Presence& presence);
  void RequestGuildMembers(GuildId guild_id);

  // What the connection has done so far (events by name, reconnects,
  // sessions, resumes, whether a session is up); valid for the Gateway's
  // lifetime.
  const GatewayCounters& counters() const { return counters_; }

 private:
  struct Run;
  gateway::Identity identity_;  // guarded by mu_
  std::string user_agent_;
  std::function<void(std::string_view, std::string_view, gateway::TimePoint)> on_dispatch_;
  std::function<void()> on_reset_session_;
  util::Executor executor_;
  std::function<util::Task<util::Result<GatewayBot>>()> fetch_gateway_bot_;
  std::mutex open_mu_;          // serialises Open calls
  std::mutex mu_;               // guards identity_ and run_ (held briefly)
  std::shared_ptr<Run> run_;
  GatewayCounters counters_;  // outlives every Run (they are stopped first)
};

}  // namespace discord
