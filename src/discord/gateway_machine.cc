// gateway::Machine: the gateway protocol without I/O (see gateway.h).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "discord/gateway.h"
#include "discord/json.h"

namespace discord::gateway {
namespace {

constexpr int kReconnectCloseCode = 4000;  // any code but 1000/1001 keeps the session

// Opcodes 2, 3, 6 and 8 only go out and 0, 7, 9, 10 and 11 only come in. Opcode 1 travels both
// ways: our own beat, or the server asking for one.
enum Op {
  kOpDispatch = 0,
  kOpHeartbeat = 1,
  kOpIdentify = 2,
  kOpPresence = 3,
  kOpResume = 6,
  kOpReconnect = 7,
  kOpRequestMembers = 8,
  kOpInvalidSession = 9,
  kOpHello = 10,
  kOpHeartbeatAck = 11,
};

std::string Dump(const nlohmann::json& j) {
  // Texts we send may come from anywhere (activity names): never fail on
  // invalid UTF-8, replace it.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Seconds(Duration d) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f",
                std::chrono::duration_cast<std::chrono::duration<double>>(d).count());
  return buf;
}

}  // namespace

// Decides what survives a close: kFatal ends the run, kIdentify drops the session, and everything
// else, including 0 and unknown codes, tries to keep it. kResume is only a wish, since the caller
// still falls back to IDENTIFY when there is no session to resume.
CloseKind ClassifyClose(int code) {
  switch (code) {
    case 4004:
    case 4010:
    case 4011:
    case 4012:
    case 4013:
    case 4014:
      return CloseKind::kFatal;
    case 4007:
    case 4009:
      return CloseKind::kIdentify;
    default:
      return CloseKind::kResume;
  }
}

// Returns an empty view for codes without a text, and callers test for that before adding it to a
// message.
std::string_view CloseCodeText(int code) {
  switch (code) {
    case 4000: return "Unknown error.";
    case 4001: return "Unknown opcode.";
    case 4002: return "Decode error.";
    case 4003: return "Not authenticated.";
    case 4004: return "Authentication failed.";
    case 4005: return "Already authenticated.";
    case 4007: return "Invalid seq.";
    case 4008: return "Rate limited.";
    case 4009: return "Session timed out.";
    case 4010: return "Invalid shard.";
    case 4011: return "Sharding required.";
    case 4012: return "Invalid API version.";
    case 4013: return "Invalid intent(s).";
    case 4014: return "Disallowed intent(s).";
    default: return "";
  }
}

// Replaces whatever query or fragment the URL carries with our own and makes sure a path precedes
// it. "host" becomes "host/?v=9&encoding=json", and "host/path?x=1" becomes
// "host/path?v=9&encoding=json".
std::string WithGatewayQuery(std::string_view url) {
  std::string_view base = url.substr(0, url.find_first_of("?#"));
  std::string out(base);
  size_t scheme_end = out.find("://");
  // The search for a path slash has to start after "://", or the scheme's own slashes would count
  // as a path.
  size_t host_start = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  if (out.find('/', host_start) == std::string::npos) out += '/';
  out += "?v=9&encoding=json";
  return out;
}

Machine::Machine(Identity identity, Limits limits, std::function<double()> random01,
                 std::function<void(std::string_view)> log)
    : identity_(std::move(identity)),
      limits_(limits),
      random01_(std::move(random01)),
      log_(std::move(log)) {}

// The swap leaves the member list empty, so each action is handed out once, in the order it was
// emitted.
std::vector<Action> Machine::TakeActions() {
  std::vector<Action> out;
  out.swap(actions_);
  return out;
}

// ---------------------------------------------------------------------------
// Run and connection life cycle

void Machine::Start(TimePoint now, std::string gateway_url) {
  // Ignored while a run is active. During kClosing too: a restart has to wait until the old
  // connection has ended and the phase is kClosed.
  if (phase_ != Phase::kIdle && phase_ != Phase::kClosed && phase_ != Phase::kFailed) return;
  gateway_url_ = std::move(gateway_url);
  ForgetSession();
  mode_ = Mode::kIdentify;
  next_min_delay_ = Duration::zero();
  failures_ = 0;
  ever_ready_ = false;
  last_error_ = util::Status::OK();
  // The start budget is taken afresh from the limits, but the identify history and the per-guild
  // member request times are not cleared here, so those intervals also hold across a stop and
  // restart.
  starts_remaining_ = limits_.session_starts_remaining;
  starts_reset_at_ = now + limits_.session_starts_reset_after;
  logged_start_limit_ = false;
  budget_retry_at_ = TimePoint{};
  invalid_session_wait_ = false;
  Connect(now);
}

void Machine::ForgetSession() {
  session_id_.clear();
  resume_url_.clear();
  seq_.reset();
  queue_.clear();  // op 8 requests are renewed by the next session's GUILD_CREATEs
}

// Resets what belongs to a single connection and asks for a new one. Session id, sequence number
// and the waiting queue are left alone, because a resume needs them.
void Machine::Connect(TimePoint now) {
  if (mode_ == Mode::kResume && !HaveSession()) mode_ = Mode::kIdentify;
  phase_ = Phase::kConnecting;
  connection_reached_ready_ = false;
  beating_ = false;
  // An ACK still owed by the old connection must not carry over, or the first beat on the new one
  // would be taken for a dead connection.
  awaiting_ack_ = false;
  identify_due_ = false;
  // The send window is counted per connection, so a new one starts with the full allowance.
  sent_.clear();
  const std::string& url = mode_ == Mode::kResume && !resume_url_.empty() ? resume_url_ : gateway_url_;
  Action a(Action::Kind::kConnect);
  a.text = WithGatewayQuery(url);
  Emit(std::move(a));
}

void Machine::OnConnected(TimePoint now) {
  // Close() was called while the connection was still being opened. It has opened after all, so
  // ask for the close again; kClosed follows from OnDisconnected.
  if (phase_ == Phase::kClosing) {
    Emit(Action(Action::Kind::kClose, 1000));
    return;
  }
  if (phase_ != Phase::kConnecting) return;
  phase_ = Phase::kAwaitingHello;
  hello_deadline_ = now + limits_.hello_timeout;
}

// A permanent error ends the run only before the first successful session. Once a session has
// worked, it is treated like a passing failure and retried with back-off.
void Machine::OnConnectFailed(TimePoint now, const util::Status& error, bool permanent) {
  if (phase_ == Phase::kClosing) {
    phase_ = Phase::kClosed;
    Emit(Action(Action::Kind::kClosed));
    return;
  }
  if (phase_ != Phase::kConnecting) return;
  last_error_ = error;
  if (permanent && !ever_ready_) {
    Fail(error);
    return;
  }
  ++failures_;
  ScheduleReconnect(now, "bağlanılamadı: " + error.message());
}

// Starts a close from our side and records how to go on: mode, minimum delay and reason. Nothing
// is scheduled here; OnDisconnected picks these up in kDisconnecting once the connection has
// really ended. Frames arriving until then are dropped by OnText.
void Machine::Disconnect(TimePoint now, int code, Mode next, Duration min_delay, std::string why) {
  phase_ = Phase::kDisconnecting;
  beating_ = false;
  identify_due_ = false;
  mode_ = next;
  next_min_delay_ = min_delay;
  // Kept only for connections that never got a session, because ScheduleReconnect reports this
  // error when the opening attempts run out.
  if (!connection_reached_ready_) last_error_ = util::Status::IOError("gateway: " + why);
  pending_why_ = std::move(why);
  Emit(Action(Action::Kind::kClose, code));
}

// The end of a connection means something different in each phase: the end of a shutdown, a failed
// attempt, the second half of our own Disconnect, or a close we did not ask for. Only the last
// goes on below the switch, where the close code decides.
void Machine::OnDisconnected(TimePoint now, int code, std::string_view reason) {
  beating_ = false;
  identify_due_ = false;
  switch (phase_) {
    case Phase::kClosing:
      phase_ = Phase::kClosed;
      Emit(Action(Action::Kind::kClosed));
      return;
    case Phase::kConnecting:
      // The phase is still kConnecting, which OnConnectFailed requires; it counts the failure and
      // schedules the retry.
      OnConnectFailed(now, util::Status::IOError("bağlantı kurulurken kapandı"), false);
      return;
    case Phase::kDisconnecting:
      if (invalid_session_wait_ && ever_ready_) {
        // Discord answered and asked for a fresh IDENTIFY after a short
        // wait: the connection works, so the back-off starts afresh.
        failures_ = 0;
      } else if (!connection_reached_ready_) {
        ++failures_;
      }
      ScheduleReconnect(now, pending_why_);
      return;
    case Phase::kAwaitingHello:
    case Phase::kHandshaking:
    case Phase::kReady:
      break;
    default:
      return;  // nothing open: a late report
  }

  std::string text(reason.empty() ? CloseCodeText(code) : reason);
  std::string why;
  // Code 0 is treated as a connection lost without a close code, so the message names no number
  // and the error is an I/O error rather than a remote one.
  if (code == 0) {
    why = "bağlantı koptu";
    if (!text.empty()) why += ": " + text;
  } else {
    why = "sunucu bağlantıyı kapattı: " + std::to_string(code);
    if (!text.empty()) why += " " + text;
  }
  CloseKind kind = ClassifyClose(code);
  if (kind == CloseKind::kFatal) {
    // Discord's own words for it ("Authentication failed.") are the error.
    Fail(util::Status::Remote(text.empty() ? why : text, 0, code));
    return;
  }
  if (kind == CloseKind::kIdentify) {
    ForgetSession();
    mode_ = Mode::kIdentify;
  } else {
    mode_ = HaveSession() ? Mode::kResume : Mode::kIdentify;
  }
  // Only connections that never reached a session count as failures. Losing a working one leaves
  // the counter at 0, so the first reconnect has no back-off.
  if (!connection_reached_ready_) {
    ++failures_;
    last_error_ = code == 0 ? util::Status::IOError("gateway: " + why)
                            : util::Status::Remote(text.empty() ? why : text, 0, code);
  }
  ScheduleReconnect(now, why);
}

// Doubles the base for each failure after the first, caps it, then scales it by a random factor
// starting at one half. With a base of 1 s and 3 failures, d goes 1, 2, 4 s, and a random value of
// 0.5 gives 4 * 0.75 = 3 s.
Duration Machine::Backoff() {
  if (failures_ <= 0) return Duration::zero();
  Duration d = limits_.backoff_base;
  // Stopping at the cap also keeps a long run of failures from doubling the duration until it
  // overflows.
  for (int i = 1; i < failures_ && d < limits_.backoff_cap; ++i) d *= 2;
  d = std::min(d, limits_.backoff_cap);
  double factor = 0.5 + 0.5 * random01_();
  return std::chrono::duration_cast<Duration>(d * factor);
}

// With lo = 1 s, hi = 5 s and a random value of 0.5 the result is 3 s.
Duration Machine::RandomBetween(Duration lo, Duration hi) {
  return lo + std::chrono::duration_cast<Duration>((hi - lo) * random01_());
}

// Common end of each failed or lost connection that may be retried. Callers set mode_ and
// failures_ first, as both shape the delay and the log line. With a zero delay it connects at
// once, without waiting for a timer.
void Machine::ScheduleReconnect(TimePoint now, const std::string& why) {
  // The attempt limit applies only until the first session is up; after that the machine keeps
  // retrying however many attempts fail.
  if (!ever_ready_ && failures_ >= limits_.open_attempts) {
    Fail(last_error_.ok() ? util::Status::IOError("gateway: " + why) : last_error_);
    return;
  }
  // After op 9 Discord's wait is the wait; otherwise the back-off, at least
  // the minimum the close asked for.
  Duration delay = invalid_session_wait_ ? next_min_delay_ : std::max(next_min_delay_, Backoff());
  // Both wait settings belong to one close only. Left set, they would also stretch or replace the
  // delay of the next reconnect.
  next_min_delay_ = Duration::zero();
  invalid_session_wait_ = false;
  phase_ = Phase::kBackoff;
  reconnect_at_ = now + delay;
  // One line per attempt.
  log_("Gateway: " + why + "; " + (mode_ == Mode::kResume ? "oturum sürdürülecek" : "yeniden kimlik doğrulanacak") +
       " (deneme " + std::to_string(failures_ + 1) + ", " + Seconds(delay) + " sn sonra)");
  if (delay <= Duration::zero()) Connect(now);
}

// Ends the run: no reconnect is scheduled, and only a new Start() leaves this phase for another
// connection. The log line is written before the status is moved into the action, because it still
// reads it.
void Machine::Fail(util::Status status) {
  phase_ = Phase::kFailed;
  beating_ = false;
  identify_due_ = false;
  ForgetSession();
  log_("Gateway: kalıcı hata, yeniden bağlanılmayacak: " + status.message() +
       (status.remote_code() ? " (kod " + std::to_string(status.remote_code()) + ")" : ""));
  Action a(Action::Kind::kFailed);
  a.status = std::move(status);
  Emit(std::move(a));
}

// With a connection open or opening, kClosed is emitted only when its end is reported; with none,
// it is emitted right here. A second call while closing does nothing, so the close is not
// requested twice.
void Machine::Close(TimePoint now) {
  beating_ = false;
  identify_due_ = false;
  switch (phase_) {
    case Phase::kConnecting:
    case Phase::kAwaitingHello:
    case Phase::kHandshaking:
    case Phase::kReady:
      phase_ = Phase::kClosing;
      ForgetSession();  // close code 1000 ends the session on Discord's side
      Emit(Action(Action::Kind::kClose, 1000));
      return;
    case Phase::kDisconnecting:
      // A close is already under way; its end finishes the shutdown.
      phase_ = Phase::kClosing;
      ForgetSession();
      return;
    case Phase::kClosing:
      return;
    default:
      phase_ = Phase::kClosed;
      ForgetSession();
      Emit(Action(Action::Kind::kClosed));
      return;
  }
}

// ---------------------------------------------------------------------------
// Frames

void Machine::OnText(TimePoint now, std::string_view text) {
  if (phase_ != Phase::kAwaitingHello && phase_ != Phase::kHandshaking && phase_ != Phase::kReady) {
    return;  // closing: what is left on the old connection does not count
  }
  auto frame = json::DecodeFrame(text);
  if (!frame.ok()) {
    log_("Gateway: çözülemeyen çerçeve atlandı: " + frame.status().message());
    return;
  }
  switch (frame->op) {
    case kOpHello: {
      if (phase_ != Phase::kAwaitingHello) {
        log_("Gateway: beklenmeyen HELLO atlandı");
        return;
      }
      auto hello = json::DecodeHello(frame->d);
      // A zero interval would make the next beat due again as soon as one was sent, so anything
      // not positive is refused.
      if (!hello.ok() || hello->heartbeat_interval_ms <= 0) {
        std::string what = hello.ok() ? "heartbeat_interval geçersiz" : hello.status().message();
        log_("Gateway: HELLO çözülemedi: " + what);
        Disconnect(now, kReconnectCloseCode, mode_, Duration::zero(), "HELLO çözülemedi");
        return;
      }
      interval_ = std::chrono::milliseconds(hello->heartbeat_interval_ms);
      beating_ = true;
      awaiting_ack_ = false;
      // The first beat is jittered so that reconnecting clients spread out.
      next_beat_ = now + std::chrono::duration_cast<Duration>(interval_ * random01_());
      phase_ = Phase::kHandshaking;
      session_deadline_ = now + limits_.session_timeout;
      // From here exactly one of RESUME or IDENTIFY is pending. RESUME goes out at once, while
      // IDENTIFY may be held back by the rate limits, so identify_due_ keeps it open for OnTimer
      // to retry.
      if (mode_ == Mode::kResume && HaveSession()) {
        SendResume(now);
      } else {
        mode_ = Mode::kIdentify;
        identify_due_ = true;
        TryIdentify(now);
      }
      return;
    }
    case kOpHeartbeatAck:
      awaiting_ack_ = false;
      return;
    case kOpHeartbeat:
      // The server asks for a beat now. It does not start a new ACK wait of
      // its own: a missing ACK for it must not count as a zombie connection.
      if (CanSend(now, true)) {
        EmitSend(now, Dump({{"op", kOpHeartbeat}, {"d", seq_ ? nlohmann::json(*seq_) : nullptr}}));
      }
      return;
    case kOpReconnect:
      Disconnect(now, kReconnectCloseCode, HaveSession() ? Mode::kResume : Mode::kIdentify,
                 Duration::zero(), "sunucu yeniden bağlanma istedi (op 7)");
      return;
    case kOpInvalidSession: {
      // An undecodable flag counts as not resumable: a fresh IDENTIFY costs one session start, but
      // it does not depend on the old session still existing.
      auto resumable = json::DecodeInvalidSession(frame->d);
      if (!resumable.ok()) {
        log_("Gateway: op 9 çözülemedi (sürdürülemez sayıldı): " + resumable.status().message());
      }
      if (resumable.ok() && *resumable && HaveSession()) {
        Disconnect(now, kReconnectCloseCode, Mode::kResume, Duration::zero(),
                   "oturum geçersiz (op 9, sürdürülebilir)");
      } else {
        ForgetSession();
        Disconnect(now, kReconnectCloseCode, Mode::kIdentify,
                   RandomBetween(limits_.invalid_session_wait_min, limits_.invalid_session_wait_max),
                   "oturum geçersiz (op 9)");
        // Tells ScheduleReconnect to use the random wait chosen above as it is, instead of the
        // larger of it and the back-off.
        invalid_session_wait_ = true;
      }
      return;
    }
    case kOpDispatch:
      HandleDispatch(now, frame->s, frame->t, frame->d);
      return;
    default:
      log_("Gateway: bilinmeyen opcode atlandı: " + std::to_string(frame->op));
      return;
  }
}

void Machine::HandleDispatch(TimePoint now, std::optional<int64_t> s, const std::string& t,
                             std::string_view d) {
  // Each event during the handshake pushes the deadline out, so a long replay after RESUME does
  // not time out as long as events keep coming.
  if (phase_ == Phase::kHandshaking) session_deadline_ = now + limits_.session_timeout;
  if (t == "READY") {
    auto ready = json::DecodeReady(d);
    if (!ready.ok()) {
      log_("Gateway: READY çözülemedi: " + ready.status().message());
      ForgetSession();
      Disconnect(now, kReconnectCloseCode, Mode::kIdentify, Duration::zero(), "READY çözülemedi");
      return;
    }
    // READY opens a new session, so the old sequence number must go first; its s is stored
    // directly, without the duplicate check below. The queue is emptied too, as its requests
    // belonged to the old session.
    ForgetSession();
    session_id_ = ready->session_id;
    resume_url_ = ready->resume_gateway_url.empty() ? gateway_url_ : ready->resume_gateway_url;
    seq_ = s;
    // The order matters to whoever handles the actions: drop the old session's state, then take
    // READY's payload, then learn from kReady that the session is up.
    Emit(Action(Action::Kind::kResetSession));
    Action a(Action::Kind::kDispatch);
    a.name = t;
    a.payload = d;
    Emit(std::move(a));
    SessionUp(now, false);
    return;
  }
  if (s) {
    // Sequence numbers grow within a session: anything at or below the last
    // one was handled already (a replay overlapping what we saw).
    if (seq_ && *s <= *seq_) {
      log_("Gateway: daha önce işlenmiş olay atlandı: " + t + " s=" + std::to_string(*s));
      return;
    }
    seq_ = s;
  }
  Action a(Action::Kind::kDispatch);
  a.name = t;
  a.payload = d;
  Emit(std::move(a));
  if (t == "RESUMED") SessionUp(now, true);
}

// Reached through READY or RESUMED. Clearing failures_ makes the next loss start its back-off from
// zero, and ever_ready_ lifts the limits that apply only while opening for the first time.
void Machine::SessionUp(TimePoint now, bool resumed) {
  bool first = !ever_ready_;
  phase_ = Phase::kReady;
  connection_reached_ready_ = true;
  ever_ready_ = true;
  failures_ = 0;
  last_error_ = util::Status::OK();
  Action a(Action::Kind::kReady);
  a.resumed = resumed;
  Emit(std::move(a));
  if (resumed) {
    log_("Gateway: oturum sürdürüldü (RESUMED)");
  } else if (!first) {
    log_("Gateway: yeni oturum açıldı (READY)");
  }
  // Sending is allowed only in kReady, so requests kept across a resume, or queued while the READY
  // payload was being handled, go out now.
  FlushQueue(now);
}

// ---------------------------------------------------------------------------
// Sending

void Machine::PruneSends(TimePoint now) {
  while (!sent_.empty() && sent_.front() <= now - limits_.send_window) sent_.pop_front();
}

// Not const, because expired entries are dropped before counting.
size_t Machine::sends_in_window(TimePoint now) {
  PruneSends(now);
  return sent_.size();
}

// Ordinary frames stop short of the full limit so that a beat can still get through. With a limit
// of 120 and a reserve of 5, ordinary frames stop at 115 and beats at 120.
bool Machine::CanSend(TimePoint now, bool heartbeat) {
  PruneSends(now);
  int limit = heartbeat ? limits_.send_limit : limits_.send_limit - limits_.heartbeat_reserve;
  return static_cast<int>(sent_.size()) < limit;
}

// Every outgoing frame passes through here, because the send window is counted from sent_. It does
// not check the limit itself: beats and queued frames ask CanSend first, while IDENTIFY and RESUME
// go out unchecked.
void Machine::EmitSend(TimePoint now, std::string text) {
  sent_.push_back(now);
  Action a(Action::Kind::kSend);
  a.text = std::move(text);
  Emit(std::move(a));
}

// Used for beats on our own schedule. If awaiting_ack_ is still set when the next one is due,
// OnTimer gives the connection up.
void Machine::Heartbeat(TimePoint now) {
  EmitSend(now, Dump({{"op", kOpHeartbeat}, {"d", seq_ ? nlohmann::json(*seq_) : nullptr}}));
  awaiting_ack_ = true;
}

// Earliest time an IDENTIFY may go out; a result equal to now means at once. Two limits apply, the
// number of identifies per window and the remaining session starts, and the later one wins.
TimePoint Machine::IdentifyGate(TimePoint now) const {
  TimePoint gate = now;
  int in_window = 0;
  for (TimePoint t : identifies_) {
    if (t > now - limits_.identify_window) ++in_window;
  }
  if (in_window >= std::max(1, limits_.max_concurrency)) {
    // The oldest identify still in the window has to leave it first.
    size_t skip = identifies_.size() - static_cast<size_t>(in_window);
    gate = std::max(gate, identifies_[skip] + limits_.identify_window);
  }
  if (starts_remaining_ == 0 && now < starts_reset_at_) gate = std::max(gate, starts_reset_at_);
  return gate;
}

// May be called at any moment and does nothing unless an IDENTIFY is owed. While held back it
// leaves identify_due_ set, so OnTimer or the budget answer tries again.
void Machine::TryIdentify(TimePoint now) {
  if (!identify_due_ || phase_ != Phase::kHandshaking) return;
  // The budget's window has passed: what is left now is not known until it
  // has been looked up again.
  if (starts_remaining_ >= 0 && now >= starts_reset_at_) {
    if (!budget_fetching_ && now >= budget_retry_at_) {
      budget_fetching_ = true;
      Emit(Action(Action::Kind::kFetchSessionBudget));
    }
    return;
  }
  TimePoint gate = IdentifyGate(now);
  if (gate > now) {
    if (starts_remaining_ == 0 && now < starts_reset_at_ && !logged_start_limit_) {
      logged_start_limit_ = true;
      log_("Gateway: günlük oturum başlatma hakkı bitti; " + Seconds(starts_reset_at_ - now) +
           " sn sonra kimlik doğrulanacak");
    }
    return;
  }
  while (!identifies_.empty() && identifies_.front() <= now - limits_.identify_window) {
    identifies_.pop_front();
  }
  identifies_.push_back(now);
  // Only a known, positive count goes down, so the -1 for "not reported" stays as it is.
  if (starts_remaining_ > 0) --starts_remaining_;
  identify_due_ = false;
  // The wait for READY starts when IDENTIFY is sent, not at HELLO, so time spent held back by the
  // limits does not count against it.
  session_deadline_ = now + limits_.session_timeout;
  nlohmann::json d = {
      {"token", identity_.token},
      {"intents", identity_.intents},
      {"properties", {{"os", identity_.os}, {"browser", identity_.browser}, {"device", identity_.device}}},
      {"large_threshold", identity_.large_threshold},
  };
  EmitSend(now, Dump({{"op", kOpIdentify}, {"d", d}}));
}

void Machine::OnSessionBudget(TimePoint now, int64_t remaining, Duration reset_after) {
  budget_fetching_ = false;
  // Both values at zero or below means there is no figure to work with. Zero remaining with a
  // reset in 5 minutes is a real limit, and holds IDENTIFY back for those 5 minutes.
  if (remaining <= 0 && reset_after <= Duration::zero()) {
    starts_remaining_ = -1;  // not reported
  } else {
    starts_remaining_ = std::max<int64_t>(0, remaining);
    starts_reset_at_ = now + std::max(reset_after, Duration::zero());
    logged_start_limit_ = false;
  }
  TryIdentify(now);
}

void Machine::OnSessionBudgetFailed(TimePoint now) {
  budget_fetching_ = false;
  budget_retry_at_ = now + limits_.session_budget_retry;
  log_("Gateway: oturum başlatma hakkı alınamadı; " + Seconds(limits_.session_budget_retry) +
       " sn sonra yeniden denenecek");
}

void Machine::SendResume(TimePoint now) {
  session_deadline_ = now + limits_.session_timeout;
  nlohmann::json d = {
      {"token", identity_.token},
      {"session_id", session_id_},
      {"seq", seq_ ? nlohmann::json(*seq_) : nullptr},
  };
  EmitSend(now, Dump({{"op", kOpResume}, {"d", d}}));
}

// OK means accepted, not sent: the frame may still wait in the queue for room in the send window.
util::Status Machine::UpdatePresence(TimePoint now, const Presence& presence) {
  if (phase_ != Phase::kReady) return util::Status::Closed("gateway bağlantısı açık değil");
  nlohmann::json activities = nlohmann::json::array();
  for (const Activity& a : presence.activities) {
    activities.push_back({{"name", a.name}, {"type", a.type}});
  }
  nlohmann::json d = {
      {"since", nullptr},
      {"activities", activities},
      {"status", presence.status},
      {"afk", presence.afk},
  };
  std::string text = Dump({{"op", kOpPresence}, {"d", d}});
  // Checked before the queue is touched, so a presence that is too large leaves an earlier waiting
  // one in place.
  if (text.size() > limits_.max_frame_bytes) {
    return util::Status::InvalidArgument("presence çerçevesi çok büyük (" + std::to_string(text.size()) +
                                         " bayt)");
  }
  // Only the newest presence matters: replace one still waiting.
  for (auto it = queue_.begin(); it != queue_.end();) {
    it = it->presence ? queue_.erase(it) : it + 1;
  }
  // The empty guild id marks this as no member request, so FlushQueue records no request time for
  // it.
  queue_.push_back(Queued{std::move(text), GuildId(), now, true});
  FlushQueue(now);
  return util::Status::OK();
}

// At most one request per guild waits at a time, and sends for the same guild keep a minimum
// distance. With an interval of 30 s and the last one sent 10 s ago, the new one waits another 20
// s.
void Machine::RequestGuildMembers(TimePoint now, GuildId guild_id) {
  if (guild_id.empty()) return;
  for (const Queued& q : queue_) {
    if (q.guild_id == guild_id) return;
  }
  TimePoint not_before = now;
  auto last = last_member_request_.find(guild_id);
  if (last != last_member_request_.end()) {
    not_before = std::max(now, last->second + limits_.member_request_interval);
  }
  nlohmann::json d = {{"guild_id", guild_id.str()}, {"query", ""}, {"limit", 0}};
  queue_.push_back(Queued{Dump({{"op", kOpRequestMembers}, {"d", d}}), guild_id, not_before, false});
  FlushQueue(now);
}

void Machine::FlushQueue(TimePoint now) {
  if (phase_ != Phase::kReady) return;
  for (auto it = queue_.begin(); it != queue_.end();) {
    // An entry that is not due yet is passed over, so it does not hold up those behind it. A full
    // send window stops the whole pass, since it blocks them all.
    if (it->not_before > now) {
      ++it;
      continue;
    }
    if (!CanSend(now, false)) return;
    // The time is noted on sending, not on queueing, so a request dropped with its session does
    // not delay the next one for that guild.
    if (!it->guild_id.empty()) last_member_request_[it->guild_id] = now;
    EmitSend(now, std::move(it->text));
    it = queue_.erase(it);
  }
}

// The moment FlushQueue can next achieve something: the earliest due entry, but not before the
// send window has room.
std::optional<TimePoint> Machine::QueueWakeup() const {
  if (phase_ != Phase::kReady || queue_.empty()) return std::nullopt;
  TimePoint earliest = TimePoint::max();
  for (const Queued& q : queue_) earliest = std::min(earliest, q.not_before);
  int budget = limits_.send_limit - limits_.heartbeat_reserve;
  if (static_cast<int>(sent_.size()) >= budget) {
    // With a budget of 3 and 5 sends recorded, this is index 2: once entries 0 to 2 have expired,
    // 2 remain and one more fits.
    size_t must_expire = sent_.size() - static_cast<size_t>(budget);  // index of the slot that frees one
    earliest = std::max(earliest, sent_[must_expire] + limits_.send_window);
  }
  return earliest;
}

// ---------------------------------------------------------------------------
// Timers

void Machine::OnTimer(TimePoint now) {
  switch (phase_) {
    case Phase::kBackoff:
      if (now >= reconnect_at_) Connect(now);
      return;
    case Phase::kAwaitingHello:
      if (now >= hello_deadline_) {
        Disconnect(now, kReconnectCloseCode, mode_, Duration::zero(), "HELLO zamanında gelmedi");
      }
      return;
    case Phase::kHandshaking:
    case Phase::kReady:
      break;
    default:
      return;
  }
  if (beating_ && now >= next_beat_) {
    if (awaiting_ack_) {
      // No ACK since the last beat: the connection is dead even if the
      // socket looks open. Close with a non-1000 code and resume.
      Disconnect(now, kReconnectCloseCode, HaveSession() ? Mode::kResume : Mode::kIdentify, Duration::zero(),
                 "heartbeat ACK gelmedi (zombi bağlantı)");
      return;
    }
    if (CanSend(now, true)) {
      Heartbeat(now);
      next_beat_ = now + interval_;
    } else {
      // Even the heartbeat reserve is used up, so try again when the oldest send leaves the
      // window. awaiting_ack_ stays clear, because no beat went out.
      next_beat_ = sent_.front() + limits_.send_window;
    }
  }
  if (phase_ == Phase::kHandshaking) {
    TryIdentify(now);
    // The deadline counts only once IDENTIFY or RESUME has been sent; while an IDENTIFY is held
    // back, the wait is our own.
    if (!identify_due_ && now >= session_deadline_) {
      Disconnect(now, kReconnectCloseCode, mode_, Duration::zero(),
                 mode_ == Mode::kResume ? "RESUMED zamanında gelmedi" : "READY zamanında gelmedi");
    }
    return;
  }
  FlushQueue(now);
}

// Counterpart of OnTimer: each deadline checked there has to be considered here, or the machine
// would sleep past it. An empty result means only an outside event, such as a connection report or
// a call, can move it on. A time already past means wake at once.
std::optional<TimePoint> Machine::NextWakeup() const {
  std::optional<TimePoint> next;
  auto consider = [&next](std::optional<TimePoint> t) {
    if (t && (!next || *t < *next)) next = t;
  };
  switch (phase_) {
    case Phase::kBackoff:
      consider(reconnect_at_);
      break;
    case Phase::kAwaitingHello:
      consider(hello_deadline_);
      break;
    case Phase::kHandshaking:
      if (beating_) consider(next_beat_);
      if (identify_due_ && budget_fetching_) {
        // The budget look-up's answer wakes the machine.
      } else if (identify_due_) {
        // `now` is not known here; the gate computed at the earliest
        // possible moment is the latest identify time plus the window.
        TimePoint gate{};
        if (!identifies_.empty() &&
            static_cast<int>(identifies_.size()) >= std::max(1, limits_.max_concurrency)) {
          gate = identifies_[identifies_.size() - std::max(1, limits_.max_concurrency)] + limits_.identify_window;
        }
        if (starts_remaining_ == 0) gate = std::max(gate, starts_reset_at_);
        // After a failed budget look-up this keeps the wake-up from firing before the retry time;
        // otherwise TryIdentify would do nothing and the same past moment would be returned again.
        if (starts_remaining_ >= 0) gate = std::max(gate, budget_retry_at_);
        consider(gate);
      } else {
        consider(session_deadline_);
      }
      break;
    case Phase::kReady:
      if (beating_) consider(next_beat_);
      consider(QueueWakeup());
      break;
    default:
      break;
  }
  return next;
}

}  // namespace discord::gateway
