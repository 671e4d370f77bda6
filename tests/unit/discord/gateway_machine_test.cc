// The gateway protocol state machine on a virtual clock: heartbeats and
// zombie detection, resume versus identify, limits, back-off, shutdown.
#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discord/gateway.h"
#include "unit/id_text.h"

namespace discord::gateway {
namespace {

using namespace std::chrono_literals;
using K = Action::Kind;
using nlohmann::json;

// Drives a Machine by hand: a test reports connection events, text frames and the passing of time,
// and checks the actions the machine asks for in return. The fixture's wrappers call the machine
// and then drain its actions into one list, stamped with the virtual time, which tests filter by
// kind or opcode from a remembered position. Nothing happens by itself, so a test that sees a
// close action must still report the disconnect, and one that lets time pass must feed heartbeat
// ACKs. Random numbers come from a queue the test fills, which makes jitter and waits exact.
constexpr char kToken[] = "secret-token-123";
constexpr char kGatewayUrl[] = "wss://gateway.example";
// Carries an outdated query, so the resume tests also show that it is replaced: they expect v=9
// and encoding=json on this host.
constexpr char kResumeUrl[] = "wss://resume.example/?v=6";

// An action as recorded by the test, with the time it was taken and its
// payload copied.
struct Rec {
  K kind = K::kSend;
  TimePoint at;
  std::string text;
  int code = 0;
  std::string name;
  std::string payload;
  bool resumed = false;
  util::Status status;
  // Fit for kSend records only: the text of a kConnect is a URL, on which json::parse throws.
  json Json() const { return json::parse(text); }
};

// t is put in quotes but d goes in as raw JSON: Dispatch(5, "RESUMED", "null") gives
// {"op":0,"s":5,"t":"RESUMED","d":null}.
std::string Dispatch(int64_t s, const std::string& t, const std::string& d) {
  return R"({"op":0,"s":)" + std::to_string(s) + R"(,"t":")" + t + R"(","d":)" + d + "}";
}

// The sequence is fixed at 1, so the events a test sends after it start at 2.
std::string ReadyFrame(const std::string& session = "sess-1") {
  return Dispatch(1, "READY",
                  R"({"v":9,"user":{"id":"42","username":"bot","discriminator":"0","avatar":null,"bot":true},)"
                  R"("guilds":[{"id":"7","unavailable":true}],"session_id":")" +
                      session + R"(","resume_gateway_url":")" + kResumeUrl + R"("})");
}

std::string HelloFrame(int interval_ms) {
  return R"({"op":10,"d":{"heartbeat_interval":)" + std::to_string(interval_ms) + "}}";
}

// Holds the machine under test together with its clock, its random source and everything it logged
// or asked for. Calls made on m_ directly must be followed by Collect(), or their actions are
// recorded later and with a later time.
class MachineTest : public ::testing::Test {
 protected:
  MachineTest() { Build(Limits{}); }

  // Replaces the machine but leaves the clock, the logs, the queued random numbers and the records
  // as they are. A test that builds a second machine therefore clears recs_ itself, or old actions
  // would be counted again.
  void Build(Limits limits) {
    Identity id;
    id.token = kToken;
    id.intents = 34435;
    m_ = std::make_unique<Machine>(
        id, limits,
        [this]() {
          // 0.5 puts the first heartbeat at half the interval and makes the back-off factor 0.75.
          // Queued values are used up in order, so a test must queue one right before the step
          // that draws it; HELLO draws one for the heartbeat.
          if (randoms_.empty()) return 0.5;
          double r = randoms_.front();
          randoms_.pop_front();
          return r;
        },
        [this](std::string_view line) { logs_.emplace_back(line); });
  }

  // Runs after every test of the fixture, so the check that the token does not leak covers all
  // scenarios. Logs are kept across Build(), so the lines of earlier machines are checked as well,
  // while statuses are checked only since the last recs_.clear().
  void TearDown() override {
    for (const std::string& line : logs_) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << "token in log line: " << line;
    }
    for (const Rec& r : recs_) {
      EXPECT_EQ(r.status.message().find(kToken), std::string::npos);
    }
  }

  // Stamps the actions with now_, so it has to run before the clock moves again.
  void Collect() {
    for (Action& a : m_->TakeActions()) {
      Rec r;
      r.kind = a.kind;
      r.at = now_;
      r.text = a.text;
      r.code = a.code;
      r.name = a.name;
      r.payload = std::string(a.payload);
      r.resumed = a.resumed;
      r.status = a.status;
      recs_.push_back(std::move(r));
    }
  }

  // Moves the virtual clock to `t`, firing every timer on the way.
  void AdvanceTo(TimePoint t) {
    for (int guard = 0;; ++guard) {
      // Stops a machine whose wakeup time does not move on. The assertion leaves only this
      // function; the test itself carries on with a recorded failure.
      ASSERT_LT(guard, 100000) << "timer loop";
      std::optional<TimePoint> w = m_->NextWakeup();
      // A timer due exactly at t still fires, which is why tests can check one millisecond before
      // a deadline and again on it.
      if (!w || *w > t) break;
      // A wakeup that is already overdue fires at the present time and does not turn the clock
      // back.
      now_ = std::max(now_, *w);
      m_->OnTimer(now_);
      Collect();
    }
    now_ = std::max(now_, t);
  }
  void Advance(Duration d) { AdvanceTo(now_ + d); }

  void Start() {
    m_->Start(now_, kGatewayUrl);
    Collect();
  }
  void Connected() {
    m_->OnConnected(now_);
    Collect();
  }
  void Text(const std::string& text) {
    m_->OnText(now_, text);
    Collect();
  }
  // Reports that the connection has ended, with code 0 for a drop without a close frame. It is
  // also the needed answer to a kClose action, since the reconnect follows only from here.
  void Disconnected(int code, const std::string& reason = "") {
    m_->OnDisconnected(now_, code, reason);
    Collect();
  }
  void ConnectFailed(const std::string& why, bool permanent = false) {
    m_->OnConnectFailed(now_, util::Status::IOError(why), permanent);
    Collect();
  }

  // Start, connect, HELLO, IDENTIFY, READY: a healthy session with seq 1.
  void OpenSession(int interval_ms = 41250) {
    // The IDENTIFY sent on HELLO starts the identify window, so a second one soon after is held
    // back. With the default interval the first beat is due after 20.625 s and the next at 61.875
    // s; a test that runs that far must feed an ACK in between or the connection counts as a
    // zombie.
    Start();
    Connected();
    Text(HelloFrame(interval_ms));
    Text(ReadyFrame());
    ASSERT_EQ(m_->phase(), Machine::Phase::kReady);
  }

  // Returns copies, so a result stays usable while recs_ grows. `from` is an index taken with
  // Mark() and means nothing after recs_.clear().
  std::vector<Rec> Of(K kind, size_t from = 0) const {
    std::vector<Rec> out;
    for (size_t i = from; i < recs_.size(); ++i) {
      if (recs_[i].kind == kind) out.push_back(recs_[i]);
    }
    return out;
  }
  // Sent frames with opcode `op`.
  std::vector<Rec> SentOp(int op, size_t from = 0) const {
    // The opcodes used in the tests are 1 heartbeat, 2 identify, 3 presence, 6 resume and 8 member
    // request. Every sent frame gets parsed here, so one that is not valid JSON fails the test by
    // throwing.
    std::vector<Rec> out;
    for (const Rec& r : Of(K::kSend, from)) {
      if (r.Json()["op"] == op) out.push_back(r);
    }
    return out;
  }
  size_t Mark() const { return recs_.size(); }

  std::unique_ptr<Machine> m_;
  // Starts well after TimePoint{}, so a time left at its default cannot be mistaken for the
  // present.
  TimePoint now_ = TimePoint{} + 1000s;
  std::deque<double> randoms_;
  std::vector<std::string> logs_;
  std::vector<Rec> recs_;
};

TEST(GatewayCloseCodes, ClassifiedAsDocumented) {
  struct Case {
    int code;
    CloseKind kind;
  };
  // Codes 4007 and 4009 lose only the session, so a fresh IDENTIFY helps. The fatal ones would
  // come back on each attempt with the same token and settings.
  const Case cases[] = {
      {0, CloseKind::kResume},       {1000, CloseKind::kResume},   {1001, CloseKind::kResume},
      {1006, CloseKind::kResume},    {4000, CloseKind::kResume},   {4001, CloseKind::kResume},
      {4002, CloseKind::kResume},    {4003, CloseKind::kResume},   {4005, CloseKind::kResume},
      {4008, CloseKind::kResume},    {4007, CloseKind::kIdentify}, {4009, CloseKind::kIdentify},
      {4004, CloseKind::kFatal},     {4010, CloseKind::kFatal},    {4011, CloseKind::kFatal},
      {4012, CloseKind::kFatal},     {4013, CloseKind::kFatal},    {4014, CloseKind::kFatal},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyClose(c.code), c.kind) << c.code;
  EXPECT_EQ(CloseCodeText(4004), "Authentication failed.");
  EXPECT_EQ(CloseCodeText(4014), "Disallowed intent(s).");
  EXPECT_EQ(CloseCodeText(1006), "");
}

TEST(GatewayUrl, QueryAppendedAndReplaced) {
  const std::pair<const char*, const char*> cases[] = {
      {"wss://gateway.discord.gg", "wss://gateway.discord.gg/?v=9&encoding=json"},
      {"wss://gateway.discord.gg/", "wss://gateway.discord.gg/?v=9&encoding=json"},
      {"wss://gateway-us-east1-b.discord.gg", "wss://gateway-us-east1-b.discord.gg/?v=9&encoding=json"},
      {"ws://127.0.0.1:5000/gateway", "ws://127.0.0.1:5000/gateway?v=9&encoding=json"},
      {"ws://127.0.0.1:5000/gateway?v=6&encoding=etf", "ws://127.0.0.1:5000/gateway?v=9&encoding=json"},
      {"ws://h:1?x=1", "ws://h:1/?v=9&encoding=json"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WithGatewayQuery(in), out) << in;
}

TEST_F(MachineTest, FreshConnectionIdentifiesAfterHelloAndBeatsWithJitter) {
  Start();
  ASSERT_EQ(Of(K::kConnect).size(), 1u);
  EXPECT_EQ(Of(K::kConnect)[0].text, "wss://gateway.example/?v=9&encoding=json");
  Connected();
  EXPECT_TRUE(Of(K::kSend).empty()) << "nothing may be sent before HELLO";

  // Has to be queued before HELLO, because that is when the time of the first beat is drawn.
  randoms_ = {0.25};  // jitter of the first beat
  TimePoint hello_at = now_;
  Text(HelloFrame(40000));
  auto identify = SentOp(2);
  ASSERT_EQ(identify.size(), 1u);
  json d = identify[0].Json()["d"];
  EXPECT_EQ(d["token"], kToken);
  EXPECT_EQ(d["intents"], 34435);
  EXPECT_EQ(d["large_threshold"], 250);
  EXPECT_EQ(d["properties"]["os"], "linux");
  EXPECT_TRUE(d["properties"].contains("browser"));
  EXPECT_TRUE(d["properties"].contains("device"));

  Advance(9999ms);
  EXPECT_TRUE(SentOp(1).empty());
  Advance(1ms);
  auto beats = SentOp(1);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].at, hello_at + 10000ms);  // 0.25 * 40 s
  EXPECT_TRUE(beats[0].Json()["d"].is_null()) << "no sequence yet";

  // Without this ACK the machine would find the first beat unanswered when the next is due at 50
  // s, and would close instead of beating.
  Text(R"({"op":11})");
  Text(ReadyFrame());
  ASSERT_EQ(Of(K::kReady).size(), 1u);
  EXPECT_FALSE(Of(K::kReady)[0].resumed);
  // READY: per-session state reset first, then the event itself.
  auto reset = std::find_if(recs_.begin(), recs_.end(), [](const Rec& r) { return r.kind == K::kResetSession; });
  auto ready = std::find_if(recs_.begin(), recs_.end(),
                            [](const Rec& r) { return r.kind == K::kDispatch && r.name == "READY"; });
  // Both must exist before their order is compared, since a missing one would be end() and could
  // pass or fail for the wrong reason.
  ASSERT_NE(reset, recs_.end());
  ASSERT_NE(ready, recs_.end());
  EXPECT_LT(reset, ready);
  EXPECT_EQ(m_->session_id(), "sess-1");
  EXPECT_EQ(m_->resume_url(), kResumeUrl);

  Text(Dispatch(2, "MESSAGE_CREATE", R"({"id":"1"})"));
  Advance(40000ms);
  beats = SentOp(1);
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(beats[1].at, hello_at + 50000ms);
  EXPECT_EQ(beats[1].Json()["d"], 2) << "beats carry the last sequence";
}

TEST_F(MachineTest, MissedAckIsZombieAndResumesAfterHelloOnResumeUrl) {
  OpenSession(1000);
  Text(Dispatch(2, "MESSAGE_CREATE", R"({"id":"1"})"));
  Text(Dispatch(3, "MESSAGE_CREATE", R"({"id":"2"})"));
  // With jitter 0.5 the beat goes out at 500 ms. The next is due at 1500 ms, so the second
  // Advance(1000ms) below passes the point where the missing ACK is noticed.
  Advance(1000ms);  // first beat, never acknowledged
  ASSERT_EQ(SentOp(1).size(), 1u);
  size_t mark = Mark();
  Advance(1000ms);
  EXPECT_EQ(SentOp(1).size(), 1u) << "no second beat on a zombie connection";
  auto closes = Of(K::kClose, mark);
  ASSERT_EQ(closes.size(), 1u);
  // Closing with 1000 or 1001 would make Discord end the session, and the RESUME below would have
  // nothing to resume.
  EXPECT_NE(closes[0].code, 1000);
  EXPECT_NE(closes[0].code, 1001);

  Disconnected(closes[0].code);
  auto connects = Of(K::kConnect, mark);
  ASSERT_EQ(connects.size(), 1u) << "first reconnect after a healthy session is immediate";
  EXPECT_EQ(connects[0].text, "wss://resume.example/?v=9&encoding=json");

  mark = Mark();
  Connected();
  // Long enough to show that nothing is sent early, yet short of the 20 s after which a missing
  // HELLO closes the connection.
  Advance(5s);
  EXPECT_TRUE(Of(K::kSend, mark).empty()) << "RESUME must wait for HELLO";
  Text(HelloFrame(1000));
  auto resume = SentOp(6, mark);
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0].Json()["d"]["token"], kToken);
  EXPECT_EQ(resume[0].Json()["d"]["session_id"], "sess-1");
  EXPECT_EQ(resume[0].Json()["d"]["seq"], 3);
  EXPECT_TRUE(SentOp(2, mark).empty());

  // Replayed events arrive before RESUMED, and only RESUMED makes the session ready again.
  Text(Dispatch(4, "MESSAGE_CREATE", R"({"id":"3"})"));
  Text(Dispatch(5, "RESUMED", "null"));
  auto ready = Of(K::kReady, mark);
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_TRUE(ready[0].resumed);
  // A resumed session continues with the state it had, so a reset here would throw away what the
  // replay builds on.
  EXPECT_TRUE(Of(K::kResetSession, mark).empty());
}

TEST_F(MachineTest, RequestedHeartbeatIsAnsweredWithoutFalseZombie) {
  // Timer beats fall at 5, 15, 25 s and so on. Each round asks for an extra beat 3 s after a timer
  // beat, at 8, 18, 28 s, and then runs the 7 s to the next one. That the timer beat still comes
  // on time shows that the requested beat neither shifts the schedule nor leaves an ACK owing.
  OpenSession(10000);  // first timer beat after 5 s
  Text(Dispatch(2, "GUILD_CREATE", "{}"));
  Advance(5s);
  ASSERT_EQ(SentOp(1).size(), 1u);
  Text(R"({"op":11})");
  for (int i = 0; i < 5; ++i) {
    Advance(3s);
    size_t mark = Mark();
    Text(R"({"op":1,"d":null})");  // the server asks for a beat; this one is never ACKed
    auto beats = SentOp(1, mark);
    ASSERT_EQ(beats.size(), 1u);
    EXPECT_EQ(beats[0].at, now_) << "answered at once";
    EXPECT_EQ(beats[0].Json()["d"], 2);
    Advance(7s);  // the next timer beat
    ASSERT_EQ(SentOp(1, mark).size(), 2u);
    Text(R"({"op":11})");
  }
  EXPECT_TRUE(Of(K::kClose).empty()) << "a requested beat must not count as unacknowledged";
  EXPECT_EQ(m_->phase(), Machine::Phase::kReady);
}

TEST_F(MachineTest, CloseCodesDecideResumeIdentifyOrStop) {
  struct Case {
    int code;
    const char* reason;
    enum { kResume, kIdentify, kStop } expect;
  };
  const Case cases[] = {
      {0, "", Case::kResume},          {1006, "", Case::kResume},       {1001, "", Case::kResume},
      {4000, "", Case::kResume},       {4001, "", Case::kResume},       {4002, "", Case::kResume},
      {4003, "", Case::kResume},       {4005, "", Case::kResume},       {4008, "", Case::kResume},
      {4007, "", Case::kIdentify},     {4009, "", Case::kIdentify},
      {4004, "Authentication failed.", Case::kStop},
      {4010, "", Case::kStop},         {4011, "", Case::kStop},         {4012, "", Case::kStop},
      {4013, "", Case::kStop},         {4014, "Disallowed intent(s).", Case::kStop},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    // A fresh machine for each code, because a fatal code leaves the old one in kFailed for good.
    Build(Limits{});
    recs_.clear();
    OpenSession();
    Text(Dispatch(2, "MESSAGE_CREATE", R"({"id":"1"})"));
    size_t mark = Mark();
    Disconnected(c.code, c.reason);
    Advance(10s);
    if (c.expect == Case::kStop) {
      EXPECT_EQ(m_->phase(), Machine::Phase::kFailed);
      EXPECT_TRUE(Of(K::kConnect, mark).empty());
      auto failed = Of(K::kFailed, mark);
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].status.remote_code(), c.code);
      // The reason sent by the server wins; the built-in text is used only when the close came
      // without one.
      std::string expected(*c.reason ? c.reason : CloseCodeText(c.code));
      EXPECT_EQ(failed[0].status.message(), expected);
      Advance(10min);
      EXPECT_TRUE(Of(K::kConnect, mark).empty()) << "no reconnect loop after a fatal code";
      continue;
    }
    auto connects = Of(K::kConnect, mark);
    ASSERT_EQ(connects.size(), 1u);
    Connected();
    Text(HelloFrame(41250));
    if (c.expect == Case::kResume) {
      EXPECT_EQ(connects[0].text, "wss://resume.example/?v=9&encoding=json");
      auto resume = SentOp(6, mark);
      ASSERT_EQ(resume.size(), 1u);
      EXPECT_EQ(resume[0].Json()["d"]["seq"], 2);
      EXPECT_TRUE(SentOp(2, mark).empty());
    } else {
      EXPECT_EQ(connects[0].text, "wss://gateway.example/?v=9&encoding=json");
      EXPECT_TRUE(SentOp(6, mark).empty());
      Advance(6s);  // identify concurrency: 5 s (and a margin) after the first IDENTIFY
      EXPECT_EQ(SentOp(2, mark).size(), 1u);
    }
  }
}

TEST_F(MachineTest, ReconnectOpcodeResumes) {
  OpenSession();
  Text(Dispatch(2, "MESSAGE_CREATE", R"({"id":"1"})"));
  size_t mark = Mark();
  Text(R"({"op":7,"d":null})");
  auto closes = Of(K::kClose, mark);
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_NE(closes[0].code, 1000);
  // Sequence 3 is dropped and must not be remembered either. If the RESUME below said 3 instead of
  // 2, the server would not replay this event and it would be lost.
  Text(Dispatch(3, "MESSAGE_CREATE", R"({"id":"2"})"));  // still arriving while we close
  EXPECT_TRUE(Of(K::kDispatch, mark).empty()) << "frames after the decision to close are left to the replay";
  Disconnected(closes[0].code);
  Connected();
  Text(HelloFrame(41250));
  auto resume = SentOp(6, mark);
  ASSERT_EQ(resume.size(), 1u);
  EXPECT_EQ(resume[0].Json()["d"]["seq"], 2);
}

TEST_F(MachineTest, InvalidSessionNotResumableWaitsThenIdentifiesAfresh) {
  // The values lie near both ends of the random range, so the wait is checked close to 1 s and
  // close to 5 s.
  for (double r : {0.0, 0.999}) {
    SCOPED_TRACE(r);
    Build(Limits{});
    recs_.clear();
    OpenSession();
    Text(Dispatch(2, "MESSAGE_CREATE", R"({"id":"1"})"));
    Advance(10s);  // the identify window of the first IDENTIFY has passed
    size_t mark = Mark();
    TimePoint at = now_;
    // Queued only now, since the HELLO in OpenSession() would have drawn it for the heartbeat.
    randoms_ = {r};
    Text(R"({"op":9,"d":false})");
    ASSERT_EQ(Of(K::kClose, mark).size(), 1u);
    Disconnected(Of(K::kClose, mark)[0].code);
    Advance(999ms);
    EXPECT_TRUE(Of(K::kConnect, mark).empty()) << "at least 1 s";
    Advance(5s);
    auto connects = Of(K::kConnect, mark);
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_GE(connects[0].at, at + 1s);
    EXPECT_LE(connects[0].at, at + 5s);
    // The main gateway URL is used again, as the resume URL belonged to the session that is gone.
    EXPECT_EQ(connects[0].text, "wss://gateway.example/?v=9&encoding=json");
    Connected();
    Text(HelloFrame(41250));
    EXPECT_EQ(SentOp(2, mark).size(), 1u);
    EXPECT_TRUE(SentOp(6, mark).empty());
    Text(ReadyFrame("sess-2"));
    EXPECT_EQ(Of(K::kResetSession, mark).size(), 1u);
    EXPECT_EQ(m_->session_id(), "sess-2");
  }
}

TEST_F(MachineTest, InvalidSessionResumableResumesAndFailedResumeIdentifies) {
  OpenSession();
  Text(Dispatch(2, "MESSAGE_CREATE", R"({"id":"1"})"));
  Advance(10s);
  size_t mark = Mark();
  // d=true means the session can still be resumed. The connection is replaced all the same, and
  // the RESUME goes out on the new one.
  Text(R"({"op":9,"d":true})");
  Disconnected(4000);
  Connected();
  Text(HelloFrame(41250));
  ASSERT_EQ(SentOp(6, mark).size(), 1u);

  // The resume is refused: the session is gone, identify (not resume again).
  mark = Mark();
  Text(R"({"op":9,"d":false})");
  Disconnected(4000);
  // Covers the longest wait of 5 s before a new IDENTIFY, whatever the jitter.
  Advance(6s);
  Connected();
  Text(HelloFrame(41250));
  EXPECT_EQ(SentOp(2, mark).size(), 1u);
  EXPECT_TRUE(SentOp(6, mark).empty());
}

TEST_F(MachineTest, IdentifyKeepsMaxConcurrencyPerFiveSeconds) {
  OpenSession();
  TimePoint first_identify = SentOp(2)[0].at;
  randoms_ = {0.0};  // the shortest op 9 wait: 1 s
  Text(R"({"op":9,"d":false})");
  Disconnected(4000);
  Advance(1s);
  Connected();
  size_t mark = Mark();
  Text(HelloFrame(41250));
  EXPECT_TRUE(SentOp(2, mark).empty());
  // Read from Limits rather than written out, so the margin above 5 s can change without breaking
  // the test; the check below keeps it from falling under 5 s.
  const Duration window = Limits{}.identify_window;
  EXPECT_GE(window, 5s);
  // HELLO came about 1 s after the first IDENTIFY, so the new one is held for the rest of the
  // window. It is counted from that first IDENTIFY, not from the new connection.
  AdvanceTo(first_identify + window - 1ms);
  EXPECT_TRUE(SentOp(2, mark).empty());
  Advance(1ms);
  ASSERT_EQ(SentOp(2, mark).size(), 1u);
}

TEST_F(MachineTest, IdentifyWaitsForTheDailyBudgetToReset) {
  Limits limits;
  // The IDENTIFY in OpenSession() uses up this single start, so the next must wait for the hour to
  // end.
  limits.session_starts_remaining = 1;
  limits.session_starts_reset_after = 1h;
  Build(limits);
  TimePoint start = now_;
  OpenSession();
  Advance(10s);
  Text(R"({"op":9,"d":false})");
  Disconnected(4000);
  Advance(10s);
  Connected();
  size_t mark = Mark();
  Text(HelloFrame(41250));
  // Steps of 10 s are shorter than the 41.25 s heartbeat interval, so every beat gets its ACK
  // before the next is due.
  while (now_ < start + 1h - 10s) {
    Advance(10s);
    Text(R"({"op":11})");  // the connection stays healthy meanwhile
  }
  EXPECT_TRUE(SentOp(2, mark).empty()) << "no identify with the budget used up";
  AdvanceTo(start + 1h);
  // The window has passed: what is left is looked up before identifying.
  EXPECT_TRUE(SentOp(2, mark).empty());
  ASSERT_EQ(Of(K::kFetchSessionBudget, mark).size(), 1u);
  // The answer releases the waiting IDENTIFY at once, without a further timer.
  m_->OnSessionBudget(now_, 1000, 24h);
  Collect();
  EXPECT_EQ(SentOp(2, mark).size(), 1u);
  // An IDENTIFY held back for an hour must not run into the READY timeout, or the machine would
  // reconnect again and again while it waits.
  EXPECT_TRUE(Of(K::kClose, mark).empty());
}

// The budget from the start is good for its own window only. Afterwards a
// run of invalid sessions must not identify on an unknown budget: each new
// window is looked up again (a failed look-up is retried, never skipped),
// and a budget found used up is waited for.
TEST_F(MachineTest, TheDailyBudgetIsLookedUpAgainOnceItsWindowHasPassed) {
  Limits limits;
  limits.session_starts_remaining = 1000;
  limits.session_starts_reset_after = 1h;
  Build(limits);
  TimePoint start = now_;
  OpenSession();
  EXPECT_TRUE(Of(K::kFetchSessionBudget).empty()) << "the budget from the start is still good";

  // Op 9 within the window: identified again without a look-up.
  auto invalidate = [&] {
    Text(R"({"op":9,"d":false})");
    Disconnected(4000);
    Advance(6s);
    Connected();
    Text(HelloFrame(41250));
  };
  Advance(10s);
  invalidate();
  EXPECT_EQ(SentOp(2).size(), 2u);
  EXPECT_TRUE(Of(K::kFetchSessionBudget).empty());
  Text(ReadyFrame("sess-2"));

  // Past the window (the connection stays healthy meanwhile): the IDENTIFY
  // waits for the look-up.
  auto idleUntil = [&](TimePoint t) {
    while (now_ < t - 10s) {
      Advance(10s);
      Text(R"({"op":11})");
    }
    AdvanceTo(t);
  };
  idleUntil(start + 1h + 1s);
  size_t mark = Mark();
  invalidate();
  ASSERT_EQ(Of(K::kFetchSessionBudget, mark).size(), 1u);
  idleUntil(now_ + 30s);
  EXPECT_TRUE(SentOp(2, mark).empty()) << "no identify on an unknown budget";
  EXPECT_EQ(Of(K::kFetchSessionBudget, mark).size(), 1u) << "one look-up at a time";

  // It fails: tried again after a pause, still no identify.
  m_->OnSessionBudgetFailed(now_);
  Collect();
  // The pause counts from the reported failure, and the two steps check both sides of its end.
  Advance(limits.session_budget_retry - 1ms);
  EXPECT_EQ(Of(K::kFetchSessionBudget, mark).size(), 1u);
  Advance(1ms);
  ASSERT_EQ(Of(K::kFetchSessionBudget, mark).size(), 2u);
  EXPECT_TRUE(SentOp(2, mark).empty());

  // Discord says the day's starts are used up: wait for the new window, then
  // look it up once more.
  m_->OnSessionBudget(now_, 0, 2h);
  Collect();
  TimePoint reset = now_ + 2h;
  idleUntil(reset - 1ms);
  EXPECT_TRUE(SentOp(2, mark).empty());
  EXPECT_EQ(Of(K::kFetchSessionBudget, mark).size(), 2u);
  AdvanceTo(reset);
  // The new window is not assumed to be full: its budget is asked for before the IDENTIFY goes
  // out.
  ASSERT_EQ(Of(K::kFetchSessionBudget, mark).size(), 3u);
  m_->OnSessionBudget(now_, 1000, 24h);
  Collect();
  EXPECT_EQ(SentOp(2, mark).size(), 1u);
}

TEST_F(MachineTest, BackoffGrowsWithJitterAndLogsOncePerAttempt) {
  OpenSession();
  size_t mark = Mark();
  size_t logs_before = logs_.size();
  Disconnected(0);  // dropped TCP
  ASSERT_EQ(Of(K::kConnect, mark).size(), 1u) << "immediate first attempt";
  // Refused again and again: delays 1, 2, 4, 8, 16, 32, 60, 60 s times the
  // jitter factor (0.5 + 0.5 * r) with r = 0.5.
  const double expected_s[] = {0.75, 1.5, 3, 6, 12, 24, 45, 45};
  for (double e : expected_s) {
    size_t before = Of(K::kConnect, mark).size();
    TimePoint failed_at = now_;
    ConnectFailed("Connection refused");
    // Longer than the largest delay of 45 s, so exactly one new attempt is under way when the next
    // failure is reported.
    Advance(2min);
    auto connects = Of(K::kConnect, mark);
    ASSERT_EQ(connects.size(), before + 1);
    EXPECT_EQ(connects.back().at - failed_at,
              std::chrono::duration_cast<Duration>(std::chrono::duration<double>(e)));
  }
  // One line for the dropped connection and one for each of the eight refusals, nine in all.
  EXPECT_EQ(logs_.size() - logs_before, 1 + std::size(expected_s)) << "one line per attempt";
  // A session that comes back resets the back-off.
  Connected();
  Text(HelloFrame(41250));
  Text(Dispatch(2, "RESUMED", "null"));
  EXPECT_EQ(m_->consecutive_failures(), 0);
  mark = Mark();
  Disconnected(1006);
  EXPECT_EQ(Of(K::kConnect, mark).size(), 1u);
}

TEST_F(MachineTest, BackoffJitterSpreadsAttempts) {
  // The first delay is 1 s * (0.5 + 0.5 * r), so r = 0.998 gives 0.5 + 0.499 = 0.999 s.
  const std::pair<double, Duration> cases[] = {{0.0, 500ms}, {0.5, 750ms}, {0.998, 999ms}};
  for (const auto& [r, expected] : cases) {
    SCOPED_TRACE(r);
    Build(Limits{});
    recs_.clear();
    OpenSession();
    Disconnected(0);
    randoms_ = {r};
    TimePoint failed_at = now_;
    ConnectFailed("refused");
    // If this counted as a second failure, the delay would be drawn again from the next, longer
    // step and the time checked below would be wrong.
    ConnectFailed("refused");  // a stale report: no attempt in flight
    Advance(1min);
    auto connects = Of(K::kConnect);
    // The opening attempt, the immediate reconnect after the drop, and the one that was backed
    // off.
    ASSERT_EQ(connects.size(), 3u);
    EXPECT_EQ(connects.back().at - failed_at, expected);
  }
}

TEST_F(MachineTest, OpeningGivesUpAfterRepeatedFailuresOrAtOnceOnCertificateErrors) {
  Start();
  // No session has been open yet, so attempts are limited: four failures are still retried and the
  // fifth ends it. After a healthy session the back-off test above shows eight failures in a row
  // being retried.
  for (int i = 0; i < 4; ++i) {
    ConnectFailed("connect 127.0.0.1:1: Connection refused");
    Advance(2min);
  }
  EXPECT_TRUE(Of(K::kFailed).empty());
  ConnectFailed("connect 127.0.0.1:1: Connection refused");
  auto failed = Of(K::kFailed);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].status.message().find("Connection refused"), std::string::npos);
  EXPECT_EQ(m_->phase(), Machine::Phase::kFailed);
  size_t connects = Of(K::kConnect).size();
  Advance(1h);
  EXPECT_EQ(Of(K::kConnect).size(), connects);

  Build(Limits{});
  recs_.clear();
  Start();
  // A permanent error skips the remaining attempts, because trying again would not change the
  // outcome.
  ConnectFailed("TLS: certificate verify failed: hostname mismatch", /*permanent=*/true);
  ASSERT_EQ(Of(K::kFailed).size(), 1u);
  EXPECT_NE(Of(K::kFailed)[0].status.message().find("hostname mismatch"), std::string::npos);
}

TEST_F(MachineTest, IdentifyIsNeverSentInALoop) {
  // A server that answers every IDENTIFY with op 9 d=false.
  Limits limits;
  // Raised so that the limit on attempts before the first READY cannot end the run; READY is never
  // sent here.
  limits.open_attempts = 1000;
  Build(limits);
  Start();
  for (int i = 0; i < 15; ++i) {
    Connected();
    Text(HelloFrame(41250));
    // Before round i exactly i IDENTIFYs have gone out, so this steps from timer to timer until
    // one more is sent. The phase check ends the loop if the machine leaves the handshake first.
    while (m_->phase() == Machine::Phase::kHandshaking && SentOp(2).size() == static_cast<size_t>(i)) {
      AdvanceTo(*m_->NextWakeup());
    }
    Text(R"({"op":9,"d":false})");
    Disconnected(4000);
    while (m_->phase() == Machine::Phase::kBackoff) AdvanceTo(*m_->NextWakeup());
    ASSERT_EQ(m_->phase(), Machine::Phase::kConnecting);
  }
  auto identifies = SentOp(2);
  ASSERT_EQ(identifies.size(), 15u);
  for (size_t i = 1; i < identifies.size(); ++i) {
    EXPECT_GE(identifies[i].at - identifies[i - 1].at, 5s) << i;
  }
  // Each wait is the 1-5 s Discord asks for, not a growing back-off: the
  // identify window alone spaces them.
  for (size_t i = 1; i < identifies.size(); ++i) {
    // The wait after op 9 and the identify window overlap or follow each other, so their sum is
    // the upper bound. A back-off growing over 15 rounds would soon exceed it.
    EXPECT_LE(identifies[i].at - identifies[i - 1].at, Limits{}.identify_window + 5s) << i;
  }
}

// Discord answers op 9 (d=false) with "wait 1-5 s, then identify". Earlier
// failed attempts (a flaky network before the resume was refused) must not
// stretch that wait, and the back-off starts afresh.
TEST_F(MachineTest, InvalidSessionWaitReplacesAndResetsTheBackoff) {
  for (double r : {0.0, 0.999}) {
    SCOPED_TRACE(r);
    Build(Limits{});
    recs_.clear();
    OpenSession();
    Text(Dispatch(2, "MESSAGE_CREATE", R"({"id":"1"})"));
    Advance(10s);
    Disconnected(0);  // dropped; the immediate resume attempt fails, and again
    // Each round reports the attempt in flight as failed and then jumps to the timer that starts
    // the next one. After five rounds another attempt is under way, which Connected() below
    // completes.
    for (int i = 0; i < 5; ++i) {
      ConnectFailed("Connection refused");
      AdvanceTo(*m_->NextWakeup());
    }
    ASSERT_EQ(m_->consecutive_failures(), 5);
    Connected();
    Text(HelloFrame(41250));
    ASSERT_EQ(SentOp(6).size(), 1u) << "resume";
    size_t mark = Mark();
    TimePoint at = now_;
    randoms_ = {r};
    Text(R"({"op":9,"d":false})");
    ASSERT_EQ(Of(K::kClose, mark).size(), 1u);
    Disconnected(Of(K::kClose, mark)[0].code);
    EXPECT_EQ(m_->consecutive_failures(), 0);
    // After five failures the next back-off step would be 32 s times at least 0.5, so 16 s or
    // more. A connect within 5 s shows that op 9 replaced it.
    Advance(5s);
    auto connects = Of(K::kConnect, mark);
    ASSERT_EQ(connects.size(), 1u) << "within Discord's 1-5 s";
    EXPECT_GE(connects[0].at, at + 1s);
    Connected();
    Text(HelloFrame(41250));
    EXPECT_EQ(SentOp(2, mark).size(), 1u);
  }
}

TEST_F(MachineTest, SendLimitKeptWithRoomForHeartbeats) {
  OpenSession(5000);
  // 300 different guilds, so the merging of requests for one guild does not reduce the number of
  // frames.
  for (int i = 0; i < 300; ++i) m_->RequestGuildMembers(now_, GuildId(1000 + i));
  Collect();
  // Beats are due every 5 s, first after 2.5 s, which makes 60 in these 300 s; the check below
  // asks for at least 55.
  for (int i = 0; i < 300; ++i) {
    Advance(1s);
    Text(R"({"op":11})");
  }
  auto sends = Of(K::kSend);
  // At most 120 frames in any 60 s window.
  for (size_t i = 0; i < sends.size(); ++i) {
    // j ends at the first send 60 s or more after send i, so j - i frames fall into that window.
    // Windows starting at a send are enough, as any other window holds no more than the one
    // starting at its first send.
    size_t j = i;
    while (j < sends.size() && sends[j].at - sends[i].at < 60s) ++j;
    ASSERT_LE(j - i, 120u) << "window starting at send " << i;
  }
  EXPECT_EQ(SentOp(8).size(), 300u) << "everything goes out eventually";
  EXPECT_TRUE(Of(K::kClose).empty()) << "heartbeats were never held back into a zombie";
  EXPECT_GE(SentOp(1).size(), 55u);
  json d = SentOp(8)[0].Json()["d"];
  // An empty query with limit 0 asks for all members, and the guild ID goes out as a string.
  EXPECT_EQ(d, json({{"guild_id", "1000"}, {"query", ""}, {"limit", 0}}));
}

TEST_F(MachineTest, MemberRequestsMergedAndSpacedPerGuild) {
  OpenSession();
  m_->RequestGuildMembers(now_, GuildId(7));
  // The first request goes out at once and this one is held. The two made 10 s later join it, so a
  // single frame covers all three when the 30 s are over.
  m_->RequestGuildMembers(now_, GuildId(7));
  Collect();
  EXPECT_EQ(SentOp(8).size(), 1u);
  Advance(10s);
  m_->RequestGuildMembers(now_, GuildId(7));
  m_->RequestGuildMembers(now_, GuildId(7));
  Collect();
  EXPECT_EQ(SentOp(8).size(), 1u);
  // 10 s have passed already, so this stops at 29.999 s, one millisecond before the guild may be
  // asked about again.
  Advance(19999ms);
  EXPECT_EQ(SentOp(8).size(), 1u);
  Advance(1ms);
  EXPECT_EQ(SentOp(8).size(), 2u) << "30 s after the first";

  // Asked for while resuming: sent once the session is back.
  Build(Limits{});
  recs_.clear();
  OpenSession();
  Disconnected(0);
  Connected();
  Text(HelloFrame(41250));
  // RESUME has been sent but RESUMED has not come, so the request is kept, not refused.
  m_->RequestGuildMembers(now_, GuildId(8));
  Collect();
  EXPECT_TRUE(SentOp(8).empty()) << "only after RESUMED";
  Text(Dispatch(2, "RESUMED", "null"));
  EXPECT_EQ(SentOp(8).size(), 1u);
}

TEST_F(MachineTest, PresenceUpdate) {
  Presence p;
  p.activities.push_back({"Ticket sistemi", 3});
  // Refused, not queued: only one presence frame is found after the second call below.
  EXPECT_EQ(m_->UpdatePresence(now_, p).code(), util::Status::Code::kClosed) << "not open yet";
  OpenSession();
  ASSERT_TRUE(m_->UpdatePresence(now_, p).ok());
  Collect();
  auto sent = SentOp(3);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Json()["d"],
            json::parse(R"({"since":null,"activities":[{"name":"Ticket sistemi","type":3}],)"
                        R"("status":"online","afk":false})"));

  Presence huge;
  huge.activities.push_back({std::string(5000, 'x'), 0});
  // The frame would exceed the 4096 bytes Discord accepts, so the error is returned and nothing is
  // sent; the count of 2 at the end confirms it.
  EXPECT_EQ(m_->UpdatePresence(now_, huge).code(), util::Status::Code::kInvalidArgument);

  Presence bad_utf8;
  // The text holds bytes that are not valid UTF-8. As json::parse throws on those, the count
  // through SentOp() also shows that the frame was sent with valid text.
  bad_utf8.activities.push_back({"a\xff\xfe b", 0});
  EXPECT_TRUE(m_->UpdatePresence(now_, bad_utf8).ok());
  Collect();
  EXPECT_EQ(SentOp(3).size(), 2u);
}

TEST_F(MachineTest, CloseSendsNormalClosureAndNeverReconnects) {
  OpenSession();
  size_t mark = Mark();
  m_->Close(now_);
  Collect();
  auto closes = Of(K::kClose, mark);
  ASSERT_EQ(closes.size(), 1u);
  // Unlike the closes before a reconnect, this one is meant to end the session, so 1000 is right
  // here.
  EXPECT_EQ(closes[0].code, 1000);
  Disconnected(1000);
  EXPECT_EQ(Of(K::kClosed, mark).size(), 1u);
  Advance(1h);
  EXPECT_TRUE(Of(K::kConnect, mark).empty());
  // No timer is left behind, so a loop that sleeps until the next wakeup has nothing more to wait
  // for.
  EXPECT_EQ(m_->NextWakeup(), std::nullopt);

  // While waiting to reconnect: closed at once.
  Build(Limits{});
  recs_.clear();
  OpenSession();
  Disconnected(0);
  ConnectFailed("refused");
  // There is no connection to shut down while backing off, so kClosed comes without a kClose and
  // without waiting for a disconnect.
  m_->Close(now_);
  Collect();
  EXPECT_EQ(Of(K::kClosed).size(), 1u);
  Advance(1h);
  EXPECT_EQ(Of(K::kConnect).size(), 2u);

  // While the connection is still being made.
  Build(Limits{});
  recs_.clear();
  Start();
  m_->Close(now_);
  Collect();
  ASSERT_EQ(Of(K::kClose).size(), 1u);
  // The failed connect is the expected end of a close that was asked for, so it is reported as
  // kClosed and not as kFailed.
  ConnectFailed("closed");
  EXPECT_EQ(Of(K::kClosed).size(), 1u);
  EXPECT_TRUE(Of(K::kFailed).empty());
}

TEST_F(MachineTest, MalformedFramesAreLoggedAndSkipped) {
  OpenSession();
  size_t mark = Mark();
  const char* frames[] = {
      "",
      "not json",
      "[1,2,3]",
      R"({"d":null})",
      R"({"op":"ten"})",
      R"({"op":0,"s":5,"d":{}})",
      R"({"op":0,"s":"x","t":"MESSAGE_CREATE","d":{}})",
      R"({"op":10,"d":{"heartbeat_interval":1}})",
      R"({"op":99,"d":null})",
      R"({"op":11,"d":{"weird":true}})",
      "{\"op\":0,\"s\":2,\"t\":\"MESSAGE_CREATE\",\"d\":{\"content\":\"\xff\xfe\"}}",
      R"({"op":0,"s":3,"t":"MESSAGE_CREATE","d":{"id":[]}})",
  };
  size_t logs_before = logs_.size();
  // A skipped frame must not move the sequence. Had the one with "s":5 and no name been
  // remembered, the last frame with "s":3 would look like a replay and be dropped.
  for (const char* f : frames) Text(f);
  EXPECT_EQ(m_->phase(), Machine::Phase::kReady);
  EXPECT_TRUE(Of(K::kClose, mark).empty());
  EXPECT_GE(logs_.size() - logs_before, 8u);
  // The last one is a well-formed envelope: delivered (its payload is the
  // dispatcher's to judge).
  EXPECT_EQ(Of(K::kDispatch, mark).size(), 1u);

  // A READY that cannot be decoded: no session to resume, identify again.
  Build(Limits{});
  recs_.clear();
  Start();
  Connected();
  Text(HelloFrame(41250));
  // Without a decoded READY there is no session ID, so the machine drops the connection and
  // reports no kReady.
  Text(Dispatch(1, "READY", R"({"user":"nope"})"));
  EXPECT_EQ(m_->phase(), Machine::Phase::kDisconnecting);
  EXPECT_TRUE(Of(K::kReady).empty());
  // HELLO with a bad interval: reconnect.
  Build(Limits{});
  recs_.clear();
  Start();
  Connected();
  // Before the session is up a bad HELLO cannot just be skipped as above, because without an
  // interval no heartbeat can be scheduled.
  Text(R"({"op":10,"d":{"heartbeat_interval":-5}})");
  EXPECT_EQ(m_->phase(), Machine::Phase::kDisconnecting);
}

TEST_F(MachineTest, ReplayedEventsAreNotDeliveredTwice) {
  OpenSession();
  for (int s = 2; s <= 4; ++s) Text(Dispatch(s, "MESSAGE_CREATE", R"({"id":")" + std::to_string(s) + "\"}"));
  Disconnected(0);
  Connected();
  Text(HelloFrame(41250));
  size_t mark = Mark();
  // A replay that overlaps what was seen already.
  for (int s = 3; s <= 6; ++s) Text(Dispatch(s, "MESSAGE_CREATE", R"({"id":")" + std::to_string(s) + "\"}"));
  Text(Dispatch(7, "RESUMED", "null"));
  std::vector<std::string> got;
  for (const Rec& r : Of(K::kDispatch, mark)) got.push_back(r.name + ":" + r.payload);
  // Sequence 4 was the last one seen, so 3 and 4 of the replay are dropped and 5 and 6 delivered.
  // RESUMED is passed on as an event as well.
  EXPECT_EQ(got, (std::vector<std::string>{R"(MESSAGE_CREATE:{"id":"5"})", R"(MESSAGE_CREATE:{"id":"6"})",
                                           "RESUMED:null"}));
  EXPECT_EQ(m_->sequence(), 7);
}

TEST_F(MachineTest, MissingHelloOrReadyTimesOut) {
  Start();
  Connected();
  size_t mark = Mark();
  // HELLO has 20 s to arrive: nothing happens at 19 s, and the close comes with the next second.
  Advance(19s);
  EXPECT_TRUE(Of(K::kClose, mark).empty());
  Advance(1s);
  ASSERT_EQ(Of(K::kClose, mark).size(), 1u);
  Disconnected(4000);
  Advance(2s);
  ASSERT_EQ(Of(K::kConnect, mark).size(), 1u);
  Connected();
  // With beats every second and an ACK after each, a zombie close is ruled out, so the single
  // close found below can only come from the missing READY.
  Text(HelloFrame(1000));
  mark = Mark();
  for (int i = 0; i < 70; ++i) {  // beats are ACKed, but READY never comes
    Advance(1s);
    Text(R"({"op":11})");
  }
  EXPECT_EQ(Of(K::kClose, mark).size(), 1u);
}

}  // namespace
}  // namespace discord::gateway
