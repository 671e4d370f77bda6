// Dispatch: cache first, then one coroutine per handler; waiting handlers
// never hold up others; malformed payloads are refused whole.
#include "discord/dispatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "unit/discord/fake_session.h"
#include "unit/discord/fixtures.h"
#include "unit/id_text.h"
#include "util/async.h"

namespace discord {
namespace {

using namespace std::chrono_literals;
using testing::GuildCreateJson;
using testing::MemberJson;
using testing::MessageJson;
using testing::VoiceJson;

// Generous: these bounds only catch a handler that never runs, they do not
// measure speed.
constexpr auto kPatience = 30s;

// A counter that tests can wait on.
class Counter {
 public:
  void Add() {
    std::lock_guard lock(mu_);
    ++n_;
    cv_.notify_all();
  }
  bool WaitFor(int n, std::chrono::steady_clock::duration timeout = kPatience) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return n_ >= n; });
  }
  int value() {
    std::lock_guard lock(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int n_ = 0;
};

// Waits until every handler coroutine the dispatcher started has ended.
bool WaitIdle(const Dispatcher& d, std::chrono::steady_clock::duration timeout = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (d.handlerProgress().pending != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The runtime comes first (the session needs its executor) and goes first
// (~Env), so that no handler outlives what it uses. Tests wait for their
// handlers to end before their own locals go.
struct Env {
  std::unique_ptr<util::Runtime> rt = std::make_unique<util::Runtime>(2);
  testing::FakeSession session{rt->executor()};
  Cache& cache = session.cache();
  ~Env() { rt.reset(); }
};

class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dispatcher_.Dispatch("GUILD_CREATE", GuildCreateJson(2)).ok()); }
  void TearDown() override { EXPECT_TRUE(WaitIdle(dispatcher_)); }

  Env env_;
  testing::FakeSession& session_ = env_.session;
  Cache& cache_ = env_.cache;
  Dispatcher dispatcher_{session_, cache_, env_.rt->executor(), [](GuildId) {}};
};

TEST_F(DispatchTest, EachHandlerRunsOnceAsItsOwnCoroutineWithOneSharedEvent) {
  // Each handler waits (without a thread) until all of them have started:
  // that only ends well if they are under way at the same time, more of
  // them than the runtime has threads.
  constexpr int kHandlers = 6;
  std::mutex mu;
  int started = 0;
  std::vector<int> calls(kHandlers, 0);
  std::set<const MessageCreate*> events;  // compared only: freed after the last handler
  std::set<std::string> contents;
  Counter met;
  for (int i = 0; i < kHandlers; ++i) {
    dispatcher_.On<MessageCreate>([&, i](Session&, const MessageCreate& e) -> util::Task<void> {
      {
        std::lock_guard lock(mu);
        ++calls[i];
        ++started;
        events.insert(&e);
        contents.insert(e.message.content);
      }
      const auto deadline = std::chrono::steady_clock::now() + kPatience;
      for (;;) {
        {
          std::lock_guard lock(mu);
          if (started >= kHandlers) break;
        }
        if (std::chrono::steady_clock::now() > deadline) co_return;
        co_await util::SleepFor(1ms);
      }
      // The event is still alive while any handler runs.
      if (e.message.content == "selam") met.Add();
    });
  }
  ASSERT_TRUE(dispatcher_.Dispatch("MESSAGE_CREATE", MessageJson("10", "selam")).ok());
  ASSERT_TRUE(met.WaitFor(kHandlers));
  ASSERT_TRUE(WaitIdle(dispatcher_));
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, std::vector<int>(kHandlers, 1));
  EXPECT_EQ(events.size(), 1u) << "every handler sees the same event object";
  EXPECT_EQ(contents, std::set<std::string>{"selam"});
  const util::Activity::Progress p = dispatcher_.handlerProgress();
  EXPECT_EQ(p.begun, static_cast<uint64_t>(kHandlers));
  EXPECT_EQ(p.pending, 0u);
}

TEST_F(DispatchTest, HandlerProgressCountsEachHandlerFromDispatchUntilItEnds) {
  util::AsyncMutex gate;
  util::AsyncMutex::Guard held = util::RunBlocking(env_.rt->executor(), gate.Lock());
  Counter entered, done;
  dispatcher_.On<GuildMemberAdd>([&](Session&, const GuildMemberAdd&) -> util::Task<void> {
    entered.Add();
    { util::AsyncMutex::Guard g = co_await gate.Lock(); }
    done.Add();
  });
  dispatcher_.On<GuildMemberAdd>([&](Session&, const GuildMemberAdd&) -> util::Task<void> { co_return; });
  ASSERT_TRUE(dispatcher_.Dispatch("GUILD_MEMBER_ADD", MemberJson("800", {}, "", "111")).ok());
  ASSERT_TRUE(dispatcher_.Dispatch("GUILD_MEMBER_ADD", MemberJson("801", {}, "", "111")).ok());
  // Counted as soon as Dispatch returns, before any of them ran.
  EXPECT_EQ(dispatcher_.handlerProgress().begun, 4u);
  ASSERT_TRUE(entered.WaitFor(2));
  // The two short ones end; the two waiting ones stay pending.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (dispatcher_.handlerProgress().pending > 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(dispatcher_.handlerProgress().pending, 2u);
  EXPECT_EQ(done.value(), 0);
  held.Release();
  ASSERT_TRUE(done.WaitFor(2));
  ASSERT_TRUE(WaitIdle(dispatcher_));
  EXPECT_EQ(dispatcher_.handlerProgress().begun, 4u);
}

TEST_F(DispatchTest, HandlersSeeTheUpdatedCacheAndEarlierCopies) {
  Counter done;
  std::mutex mu;
  int64_t count_seen = -1;
  bool member_seen = false;
  std::optional<Member> before_member;
  std::optional<VoiceState> before_voice;
  // Read through the handler's own session: the dispatcher's, on the cache
  // it applies events to.
  dispatcher_.On<GuildMemberAdd>([&](Session& s, const GuildMemberAdd& e) -> util::Task<void> {
    std::lock_guard lock(mu);
    count_seen = s.state().GetGuild(e.member.guild_id)->member_count;
    member_seen = s.state().GetMember(e.member.guild_id, e.member.user.id).has_value();
    done.Add();
    co_return;
  });
  dispatcher_.On<GuildMemberUpdate>([&](Session&, const GuildMemberUpdate& e) -> util::Task<void> {
    std::lock_guard lock(mu);
    before_member = e.before;
    done.Add();
    co_return;
  });
  dispatcher_.On<VoiceStateUpdate>([&](Session&, const VoiceStateUpdate& e) -> util::Task<void> {
    std::lock_guard lock(mu);
    before_voice = e.before;
    done.Add();
    co_return;
  });
  ASSERT_TRUE(dispatcher_.Dispatch("GUILD_MEMBER_ADD", MemberJson("800", {}, "", "111")).ok());
  ASSERT_TRUE(dispatcher_.Dispatch("GUILD_MEMBER_UPDATE", MemberJson("777", {"667"}, "", "111")).ok());
  ASSERT_TRUE(dispatcher_.Dispatch("VOICE_STATE_UPDATE", VoiceJson("777", "")).ok());
  ASSERT_TRUE(done.WaitFor(3));
  ASSERT_TRUE(WaitIdle(dispatcher_));
  std::lock_guard lock(mu);
  EXPECT_EQ(count_seen, 3);
  EXPECT_TRUE(member_seen);
  ASSERT_TRUE(before_member.has_value());
  EXPECT_EQ(before_member->roles, std::vector<RoleId>{RoleId(666)});
  ASSERT_TRUE(before_voice.has_value());
  EXPECT_EQ(before_voice->channel_id, "555");
}

// The message events carry the message cache's copies, taken in gateway
// order before any handler starts; bots and direct messages are not kept.
TEST(DispatchMessages, EditsAndDeletionsCarryTheKeptContent) {
  Env env;
  testing::FakeSession& session = env.session;
  Cache& cache = env.cache;
  MessageCache& messages = session.message_cache();
  Dispatcher d(session, cache, env.rt->executor(), [](GuildId) {}, &messages);
  std::mutex mu;
  std::vector<MessageUpdate> updates;
  std::vector<MessageDelete> deletes;
  std::vector<MessageDeleteBulk> bulks;
  Counter done;
  d.On<MessageUpdate>([&](Session&, const MessageUpdate& e) -> util::Task<void> {
    std::lock_guard lock(mu);
    updates.push_back(e);
    done.Add();
    co_return;
  });
  d.On<MessageDelete>([&](Session&, const MessageDelete& e) -> util::Task<void> {
    std::lock_guard lock(mu);
    deletes.push_back(e);
    done.Add();
    co_return;
  });
  d.On<MessageDeleteBulk>([&](Session&, const MessageDeleteBulk& e) -> util::Task<void> {
    std::lock_guard lock(mu);
    bulks.push_back(e);
    done.Add();
    co_return;
  });
  auto feed = [&](std::string_view t, const std::string& json) {
    util::Status s = d.Dispatch(t, json);
    ASSERT_TRUE(s.ok()) << s.ToString();
  };
  feed("MESSAGE_CREATE", MessageJson("10", "ilk hali"));
  feed("MESSAGE_CREATE", MessageJson("11", "ikinci"));
  // A bot's message is kept without its content; a direct message not at all.
  feed("MESSAGE_CREATE",
       R"({"id":"12","channel_id":"333","guild_id":"111","content":"bot","author":{"id":"999","username":"b","bot":true}})");
  feed("MESSAGE_CREATE", R"({"id":"13","channel_id":"444","content":"dm","author":{"id":"777","username":"ayse"}})");
  EXPECT_EQ(messages.size(), 3u);
  EXPECT_FALSE(messages.Get(MessageId(13)));
  ASSERT_TRUE(messages.Get(MessageId(12)));
  EXPECT_EQ(messages.Get(MessageId(12))->content, "");

  // An edit sees the old text; a partial update keeps it; a later edit sees
  // the newer text, its author taken from the kept copy.
  feed("MESSAGE_UPDATE",
       R"({"id":"10","channel_id":"333","guild_id":"111","content":"son hali","author":{"id":"777","username":"ayse"}})");
  feed("MESSAGE_UPDATE", R"({"id":"10","channel_id":"333","guild_id":"111","embeds":[]})");
  feed("MESSAGE_UPDATE", R"({"id":"10","channel_id":"333","guild_id":"111","content":"en son"})");
  feed("MESSAGE_DELETE", R"({"id":"10","channel_id":"333","guild_id":"111"})");
  feed("MESSAGE_DELETE", R"({"id":"12","channel_id":"333","guild_id":"111"})");
  feed("MESSAGE_DELETE_BULK", R"({"ids":["11","99"],"channel_id":"333","guild_id":"111"})");
  ASSERT_TRUE(done.WaitFor(6));
  ASSERT_TRUE(WaitIdle(d));
  std::lock_guard lock(mu);
  ASSERT_EQ(updates.size(), 3u);
  ASSERT_EQ(deletes.size(), 2u);
  ASSERT_EQ(bulks.size(), 1u);
  // Handlers of different events may run in any order: sort by content.
  std::vector<std::string> before;
  for (const MessageUpdate& u : updates) before.push_back(u.before ? u.before->content : "-");
  std::sort(before.begin(), before.end());
  EXPECT_EQ(before, (std::vector<std::string>{"ilk hali", "son hali", "son hali"}));
  for (const MessageDelete& del : deletes) {
    if (del.id == "10") {
      ASSERT_TRUE(del.cached);
      EXPECT_EQ(del.cached->content, "en son");
      EXPECT_EQ(del.cached->author_id, "777");
      EXPECT_EQ(del.cached->author_name, "ayse");
    } else {
      ASSERT_TRUE(del.cached);
      EXPECT_TRUE(del.cached->author_bot);
      EXPECT_EQ(del.cached->author_id, "999");
    }
  }
  ASSERT_EQ(bulks[0].cached.size(), 2u);
  ASSERT_TRUE(bulks[0].cached[0]);
  EXPECT_EQ(bulks[0].cached[0]->content, "ikinci");
  EXPECT_FALSE(bulks[0].cached[1]);
  EXPECT_EQ(messages.size(), 0u) << "deleted messages leave the cache";
}

TEST(DispatchChannels, UpdateCarriesTheCachedChannel) {
  Env env;
  testing::FakeSession& session = env.session;
  Cache& cache = env.cache;
  Dispatcher d(session, cache, env.rt->executor(), [](GuildId) {});
  ASSERT_TRUE(d.Dispatch("GUILD_CREATE", GuildCreateJson(2)).ok());
  std::mutex mu;
  std::vector<ChannelUpdate> seen;
  Counter done;
  d.On<ChannelUpdate>([&](Session&, const ChannelUpdate& e) -> util::Task<void> {
    std::lock_guard lock(mu);
    seen.push_back(e);
    done.Add();
    co_return;
  });
  ASSERT_TRUE(d.Dispatch("CHANNEL_UPDATE",
                         R"({"id":"3001","type":0,"guild_id":"111","name":"eski","topic":"konu","rate_limit_per_user":5})")
                  .ok());
  ASSERT_TRUE(done.WaitFor(1));
  ASSERT_TRUE(d.Dispatch("CHANNEL_UPDATE",
                         R"({"id":"3001","type":0,"guild_id":"111","name":"yeni","topic":null,"nsfw":true,"permission_overwrites":[{"id":"111","type":0,"allow":"0","deny":"1024"}]})")
                  .ok());
  ASSERT_TRUE(done.WaitFor(2));
  ASSERT_TRUE(WaitIdle(d));
  std::lock_guard lock(mu);
  ASSERT_TRUE(seen[1].before);
  EXPECT_EQ(seen[1].before->name, "eski");
  EXPECT_EQ(seen[1].before->topic, "konu");
  EXPECT_EQ(seen[1].before->rate_limit_per_user, 5);
  EXPECT_FALSE(seen[1].before->nsfw);
  EXPECT_TRUE(seen[1].before->permission_overwrites.empty());
  std::optional<Channel> now = cache.GetChannel(ChannelId(3001));
  ASSERT_TRUE(now);
  EXPECT_EQ(now->name, "yeni");
  EXPECT_TRUE(now->nsfw);
  ASSERT_EQ(now->permission_overwrites.size(), 1u);
  EXPECT_EQ(now->permission_overwrites[0].deny, "1024");
}

// During a raid one handler holds a lock across a slow call while joins pile
// up; another handler of the same event and the handlers of every other
// event must go on meanwhile, on a runtime of two threads.
TEST_F(DispatchTest, WaitingHandlersNeverStarveOthers) {
  util::AsyncMutex raid_lock;
  // The slow call that never ends (until we say so).
  util::AsyncMutex::Guard held = util::RunBlocking(env_.rt->executor(), raid_lock.Lock());
  Counter raid_entered, raid_done, welcomed, messages, voice;
  dispatcher_.On<GuildMemberAdd>([&](Session&, const GuildMemberAdd&) -> util::Task<void> {
    raid_entered.Add();
    { util::AsyncMutex::Guard wait = co_await raid_lock.Lock(); }
    raid_done.Add();
  });
  dispatcher_.On<GuildMemberAdd>([&](Session&, const GuildMemberAdd&) -> util::Task<void> {
    welcomed.Add();
    co_return;
  });
  dispatcher_.On<MessageCreate>([&](Session&, const MessageCreate&) -> util::Task<void> {
    messages.Add();
    co_return;
  });
  // A handler that pauses (as a bad-word warning waits 5 s before deleting).
  dispatcher_.On<VoiceStateUpdate>([&](Session&, const VoiceStateUpdate&) -> util::Task<void> {
    co_await util::SleepFor(200ms);
    voice.Add();
  });

  constexpr int kJoins = 20, kMessages = 500, kVoice = 20;
  for (int i = 0; i < kJoins; ++i) {
    ASSERT_TRUE(dispatcher_.Dispatch("GUILD_MEMBER_ADD", MemberJson(std::to_string(5000 + i), {}, "", "111")).ok());
  }
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_TRUE(dispatcher_.Dispatch("MESSAGE_CREATE", MessageJson(std::to_string(10 + i), "mesaj")).ok());
    if (i < kVoice) {
      ASSERT_TRUE(dispatcher_.Dispatch("VOICE_STATE_UPDATE", VoiceJson("777", "556")).ok());
    }
  }
  EXPECT_TRUE(messages.WaitFor(kMessages));
  EXPECT_TRUE(welcomed.WaitFor(kJoins));
  EXPECT_TRUE(voice.WaitFor(kVoice));
  EXPECT_TRUE(raid_entered.WaitFor(kJoins));
  EXPECT_EQ(raid_done.value(), 0) << "the raid handlers are still waiting on the lock";
  // Everything else ends; the raid handlers stay counted while they wait.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (dispatcher_.handlerProgress().pending > kJoins && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(dispatcher_.handlerProgress().pending, static_cast<size_t>(kJoins));

  held.Release();
  EXPECT_TRUE(raid_done.WaitFor(kJoins));
}

// ---- Inline handlers ---------------------------------------------------------

// Inline handlers run on the dispatching thread during Dispatch, in event
// order and subscription order, after the cache step and before the
// coroutine handlers of the same event start.
TEST_F(DispatchTest, InlineHandlersRunInOrderDuringDispatchAfterTheCache) {
  std::mutex mu;
  std::vector<std::string> calls;  // inline calls, guarded by mu
  bool coroutine_saw_inline = true;
  Counter coroutines;
  const std::thread::id here = std::this_thread::get_id();
  bool same_thread = true;
  for (const char* tag : {"a", "b"}) {
    dispatcher_.OnInline<MessageCreate>([&, tag](Session&, const MessageCreate& e, const HandlerSpawner&) {
      std::lock_guard lock(mu);
      if (std::this_thread::get_id() != here) same_thread = false;
      calls.push_back(std::string(tag) + ":" + e.message.content);
    });
  }
  dispatcher_.OnInline<GuildMemberAdd>([&](Session& s, const GuildMemberAdd& e, const HandlerSpawner&) {
    std::lock_guard lock(mu);
    // Applied before the call: the new member is in the cache.
    calls.push_back("join:" + e.member.user.id.str() +
                    (s.state().GetMember(e.member.guild_id, e.member.user.id) ? ":cached" : ":missing"));
  });
  dispatcher_.On<MessageCreate>([&](Session&, const MessageCreate& e) -> util::Task<void> {
    {
      std::lock_guard lock(mu);
      const std::string want = "b:" + e.message.content;
      if (std::find(calls.begin(), calls.end(), want) == calls.end()) coroutine_saw_inline = false;
    }
    coroutines.Add();
    co_return;
  });
  ASSERT_TRUE(dispatcher_.Dispatch("MESSAGE_CREATE", MessageJson("10", "bir")).ok());
  {
    // Done by the time Dispatch returns.
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, (std::vector<std::string>{"a:bir", "b:bir"}));
  }
  ASSERT_TRUE(dispatcher_.Dispatch("GUILD_MEMBER_ADD", MemberJson("800", {}, "", "111")).ok());
  ASSERT_TRUE(dispatcher_.Dispatch("MESSAGE_CREATE", MessageJson("11", "iki")).ok());
  ASSERT_TRUE(coroutines.WaitFor(2));
  ASSERT_TRUE(WaitIdle(dispatcher_));
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, (std::vector<std::string>{"a:bir", "b:bir", "join:800:cached", "a:iki", "b:iki"}));
  EXPECT_TRUE(same_thread);
  EXPECT_TRUE(coroutine_saw_inline) << "the inline handlers ran before the coroutine handlers started";
  // Five inline calls and two coroutines, none of them pending.
  EXPECT_EQ(dispatcher_.handlerProgress().begun, 7u);
  EXPECT_EQ(dispatcher_.handlerProgress().pending, 0u);
}

// A coroutine an inline handler starts for its waiting work counts as a
// handler until it has ended, so that "no handler pending" stays true only
// when everything an event started is done.
TEST_F(DispatchTest, CoroutinesStartedInlineCountAsHandlersUntilTheyEnd) {
  util::AsyncMutex gate;
  util::AsyncMutex::Guard held = util::RunBlocking(env_.rt->executor(), gate.Lock());
  std::mutex mu;
  std::vector<std::string> acted;  // guarded by mu
  Counter entered;
  dispatcher_.OnInline<MessageCreate>([&](Session&, const MessageCreate& e, const HandlerSpawner& spawn) {
    if (e.message.content != "bekle") return;  // most events need no coroutine
    // The coroutine owns a copy of what it needs: the event goes with the call.
    auto act = [](util::AsyncMutex& g, std::mutex& m, std::vector<std::string>& out, Counter& in,
                  std::string id) -> util::Task<void> {
      in.Add();
      { util::AsyncMutex::Guard wait = co_await g.Lock(); }
      std::lock_guard lock(m);
      out.push_back(id);
    };
    spawn.Spawn(act(gate, mu, acted, entered, e.message.id.str()));
  });
  ASSERT_TRUE(dispatcher_.Dispatch("MESSAGE_CREATE", MessageJson("10", "merhaba")).ok());
  ASSERT_TRUE(dispatcher_.Dispatch("MESSAGE_CREATE", MessageJson("11", "bekle")).ok());
  ASSERT_TRUE(dispatcher_.Dispatch("MESSAGE_CREATE", MessageJson("12", "selam")).ok());
  // Three inline calls and one coroutine begun; the coroutine is pending
  // from the moment Dispatch returned, whether or not it has run yet.
  EXPECT_EQ(dispatcher_.handlerProgress().begun, 4u);
  EXPECT_EQ(dispatcher_.handlerProgress().pending, 1u);
  ASSERT_TRUE(entered.WaitFor(1));
  EXPECT_EQ(dispatcher_.handlerProgress().pending, 1u);
  held.Release();
  ASSERT_TRUE(WaitIdle(dispatcher_));
  std::lock_guard lock(mu);
  EXPECT_EQ(acted, std::vector<std::string>{"11"});
}

// Nothing an inline handler throws reaches the dispatching thread: it is
// logged, and the other handlers of the event still run.
TEST_F(DispatchTest, AnInlineHandlersExceptionIsCaughtAndTheOthersStillRun) {
  std::vector<std::string> calls;  // inline handlers only: the dispatching thread
  Counter coroutines, spawned;
  dispatcher_.OnInline<MessageCreate>([&](Session&, const MessageCreate&, const HandlerSpawner&) {
    calls.push_back("first");
    throw std::runtime_error("bozuk");
  });
  dispatcher_.OnInline<MessageCreate>([&](Session&, const MessageCreate&, const HandlerSpawner& spawn) {
    calls.push_back("second");
    // A coroutine that throws is logged as a coroutine handler's would be.
    auto fail = [](Counter& c) -> util::Task<void> {
      c.Add();
      throw std::runtime_error("yine bozuk");
      co_return;
    };
    spawn.Spawn(fail(spawned));
    throw 7;  // not even an exception class
  });
  dispatcher_.On<MessageCreate>([&](Session&, const MessageCreate&) -> util::Task<void> {
    coroutines.Add();
    co_return;
  });
  util::Status s = dispatcher_.Dispatch("MESSAGE_CREATE", MessageJson("10", "selam"));
  EXPECT_TRUE(s.ok()) << s.ToString();
  s = dispatcher_.Dispatch("MESSAGE_CREATE", MessageJson("11", "selam"));
  EXPECT_TRUE(s.ok()) << s.ToString();
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "second", "first", "second"}));
  ASSERT_TRUE(coroutines.WaitFor(2));
  ASSERT_TRUE(spawned.WaitFor(2));
  ASSERT_TRUE(WaitIdle(dispatcher_));
  EXPECT_EQ(dispatcher_.handlerProgress().begun, 8u);
}

TEST(DispatchMalformed, RefusedWholeNothingAppliedNoHandlerStarted) {
  struct Case {
    const char* t;
    std::string d;
    std::string error;
  };
  const Case cases[] = {
      {"GUILD_MEMBER_ADD", R"({"guild_id":"111","roles":[],"user":{"id":"800"}})",
       "GUILD_MEMBER_ADD: user.username: missing"},
      {"GUILD_MEMBER_ADD", R"({"guild_id":"111","roles":[],"user":{"id":800,"username":"x"}})",
       "GUILD_MEMBER_ADD: user.id: expected a snowflake ID string"},
      {"GUILD_MEMBER_UPDATE", R"({"guild_id":"111","roles":["666",null],"user":{"id":"777","username":"x"}})",
       "GUILD_MEMBER_UPDATE: roles[1]: expected a snowflake ID string"},
      {"GUILD_MEMBER_REMOVE", R"({"guild_id":"111","user":null})", "GUILD_MEMBER_REMOVE: user: expected an object"},
      {"VOICE_STATE_UPDATE", R"({"guild_id":"111","channel_id":"556"})", "VOICE_STATE_UPDATE: user_id: missing"},
      {"MESSAGE_CREATE", R"({"id":"1","channel_id":"333","author":{"id":"777","username":"x"},"content":)",
       "MESSAGE_CREATE: content: "},
      {"GUILD_ROLE_DELETE", R"({"guild_id":"111","role_id":666})",
       "GUILD_ROLE_DELETE: role_id: expected a snowflake ID string"},
      {"CHANNEL_DELETE", R"("333")", "CHANNEL_DELETE: expected an object"},
      {"INTERACTION_CREATE", R"({"id":"1","type":"3","token":"t"})", "INTERACTION_CREATE: type: expected an integer"},
      {"GUILD_MEMBERS_CHUNK", R"({"guild_id":"111","members":[{"user":{"id":"801","username":"a"},"roles":[]},{"user":{"id":"802"},"roles":[]}]})",
       "GUILD_MEMBERS_CHUNK: members[1].user.username: missing"},
      {"GUILD_CREATE", R"({"id":"111","name":"x","member_count":9,"members":[{"user":{"id":"1","username":"a"},"roles":["x"]}]})",
       "GUILD_CREATE: members[0].roles[0]: not a snowflake ID"},
  };
  for (const Case& c : cases) {
    Env env;
    testing::FakeSession& session = env.session;
    Cache& cache = env.cache;
    int requests = 0;
    Dispatcher d(session, cache, env.rt->executor(), [&](GuildId) { ++requests; });
    ASSERT_TRUE(d.Dispatch("GUILD_CREATE", GuildCreateJson(2)).ok());
    auto count = [](Session&, const auto&) -> util::Task<void> { co_return; };
    d.On<MessageCreate>(count);
    d.On<GuildMemberAdd>(count);
    d.On<GuildMemberRemove>(count);
    d.On<GuildMemberUpdate>(count);
    d.On<GuildRoleCreate>(count);
    d.On<GuildRoleUpdate>(count);
    d.On<GuildRoleDelete>(count);
    d.On<ChannelCreate>(count);
    d.On<ChannelDelete>(count);
    d.On<InteractionCreate>(count);
    d.On<VoiceStateUpdate>(count);

    util::Status s = d.Dispatch(c.t, c.d);
    ASSERT_FALSE(s.ok()) << c.t;
    EXPECT_EQ(s.code(), util::Status::Code::kInvalidArgument);
    EXPECT_EQ(s.message().substr(0, c.error.size()), c.error) << s.message();
    EXPECT_EQ(d.handlerProgress().begun, 0u) << c.t << ": no handler was started";
    // The cache is as GUILD_CREATE left it.
    EXPECT_EQ(cache.GetGuild(GuildId(111))->member_count, 2) << c.t;
    EXPECT_EQ(cache.GetGuild(GuildId(111))->name, "Sunucu") << c.t;
    EXPECT_EQ(cache.MemberCount(GuildId(111)), 2u) << c.t;
    EXPECT_EQ(cache.GetMember(GuildId(111), UserId(777))->roles, std::vector<RoleId>{RoleId(666)}) << c.t;
    EXPECT_EQ(cache.GetVoiceState(GuildId(111), UserId(777))->channel_id, "555") << c.t;
    EXPECT_TRUE(cache.GetRole(GuildId(111), RoleId(666)).has_value()) << c.t;
    EXPECT_TRUE(cache.GetChannel(ChannelId(333)).has_value()) << c.t;
    EXPECT_EQ(requests, 0) << c.t;
  }
}

TEST(DispatchUnhandled, OnlyAppliedNoHandlerStarted) {
  Env env;
  Cache& cache = env.cache;
  Dispatcher d(env.session, cache, env.rt->executor(), [](GuildId) {});
  d.On<MessageCreate>([](Session&, const MessageCreate&) -> util::Task<void> { co_return; });
  // Events nobody handles, and events this client does not know at all
  // (whose payload is not even looked at).
  ASSERT_TRUE(d.Dispatch("GUILD_CREATE", GuildCreateJson(2)).ok());
  ASSERT_TRUE(d.Dispatch("GUILD_MEMBER_ADD", MemberJson("800", {}, "", "111")).ok());
  ASSERT_TRUE(d.Dispatch("TYPING_START", "{not json").ok());
  ASSERT_TRUE(d.Dispatch("MESSAGE_REACTION_ADD", R"({"user_id":"1"})").ok());
  EXPECT_EQ(cache.GetGuild(GuildId(111))->member_count, 3);
  EXPECT_EQ(d.handlerProgress().begun, 0u);
}


// ---- The list of events (json::Events) -----------------------------------------

// Subscribes one handler to every listed event; each keeps a copy of what it
// got, so that a name routed to the wrong struct or handler shows.
template <typename... Rows>
void RecordAll(Dispatcher& d, json::EventTable<Rows...>*, std::mutex& mu, std::vector<json::Event>& got) {
  (d.On<typename Rows::Type>([&mu, &got](Session&, const typename Rows::Type& e) -> util::Task<void> {
    {
      std::lock_guard lock(mu);
      got.emplace_back(std::in_place_type<typename Rows::Type>, e);
    }
    co_return;
  }),
   ...);
}

TEST(EventList, EveryListedNameReachesItsDecoder) {
  // An unlisted name is not parsed at all; a listed one is, and refuses this.
  for (std::string_view t : json::Events::kNames) {
    EXPECT_FALSE(json::DecodeEvent(t, "[").ok()) << t;
  }
  EXPECT_TRUE(json::DecodeEvent("TYPING_START", "[").ok());
}

TEST(EventList, EachNameStartsItsOwnHandlerAndAMalformedPayloadNone) {
  struct Row {
    std::string_view t;
    std::string good;
    std::function<bool(const json::Event&)> check;  // of what the handler got: its struct, its fields
    std::string bad;
    std::string error;  // how the refusal of `bad` begins
  };
  const std::vector<Row> rows = {
      {"MESSAGE_CREATE", MessageJson("10", "merhaba"),
       [](const json::Event& e) {
         const auto* m = std::get_if<MessageCreate>(&e);
         return m && m->message.content == "merhaba";
       },
       R"({"id":"10","channel_id":"333","author":{"id":"777"}})", "MESSAGE_CREATE: author.username: missing"},
      {"GUILD_ROLE_CREATE", R"({"guild_id":"111","role":{"id":"668","name":"Yeni"}})",
       [](const json::Event& e) {
         const auto* r = std::get_if<GuildRoleCreate>(&e);
         return r && r->role.id == "668";
       },
       R"({"guild_id":"111"})", "GUILD_ROLE_CREATE: role: missing"},
      // Shares its reader with GUILD_ROLE_CREATE: must still reach its own type.
      {"GUILD_ROLE_UPDATE", R"({"guild_id":"111","role":{"id":"666","name":"Yetkili"}})",
       [](const json::Event& e) {
         const auto* r = std::get_if<GuildRoleUpdate>(&e);
         return r && r->role.name == "Yetkili";
       },
       R"({"guild_id":"111","role":{"id":"x","name":"a"}})", "GUILD_ROLE_UPDATE: role.id: not a snowflake ID"},
      {"CHANNEL_UPDATE", R"({"id":"333","type":0,"guild_id":"111","name":"sohbet"})",
       [](const json::Event& e) {
         const auto* c = std::get_if<ChannelUpdate>(&e);
         return c && c->channel.name == "sohbet" && c->before && c->before->name == "genel";
       },
       R"({"type":0,"name":"sohbet"})", "CHANNEL_UPDATE: id: missing"},
      {"MESSAGE_DELETE_BULK", R"({"ids":["10","11"],"channel_id":"333","guild_id":"111"})",
       [](const json::Event& e) {
         const auto* b = std::get_if<MessageDeleteBulk>(&e);
         return b && b->ids.size() == 2;
       },
       R"({"ids":"10","channel_id":"333"})", "MESSAGE_DELETE_BULK: ids: "},
      // Events the bot leaves to the cache are subscribable all the same.
      {"GUILD_DELETE", R"({"id":"111","unavailable":true})",
       [](const json::Event& e) {
         const auto* g = std::get_if<json::GuildDelete>(&e);
         return g && g->unavailable;
       },
       R"({"unavailable":true})", "GUILD_DELETE: id: missing"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.t));
    Env env;
    Cache& cache = env.cache;
    Dispatcher d(env.session, cache, env.rt->executor(), [](GuildId) {});
    ASSERT_TRUE(d.Dispatch("GUILD_CREATE", GuildCreateJson(2)).ok());
    std::mutex mu;
    std::vector<json::Event> got;
    RecordAll(d, static_cast<json::Events*>(nullptr), mu, got);

    util::Status s = d.Dispatch(r.t, r.bad);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.message().substr(0, r.error.size()), r.error) << s.message();
    EXPECT_EQ(d.handlerProgress().begun, 0u);  // no handler was started

    ASSERT_TRUE(d.Dispatch(r.t, r.good).ok());
    ASSERT_TRUE(WaitIdle(d));
    std::lock_guard lock(mu);
    ASSERT_EQ(got.size(), 1u);
    size_t row = 0;
    while (json::Events::kNames[row] != r.t) ++row;
    EXPECT_EQ(got[0].index(), row + 1);
    EXPECT_TRUE(r.check(got[0]));
  }
}

}  // namespace
}  // namespace discord
