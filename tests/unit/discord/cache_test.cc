// The state cache as the dispatcher feeds it: real-shaped payloads in,
// queries out.
#include "discord/cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "discord/dispatch.h"
#include "unit/discord/fake_session.h"
#include "unit/discord/fixtures.h"
#include "unit/id_text.h"
#include "util/async.h"

namespace discord {
namespace {

using testing::ChunkJson;
using testing::GuildCreateJson;
using testing::MemberJson;
using testing::VoiceJson;

// Role IDs from their texts.
std::vector<RoleId> Roles(const std::vector<std::string>& texts) {
  std::vector<RoleId> out;
  for (const std::string& t : texts) out.push_back(IdOf<RoleId>(t));
  return out;
}

// A cache fed through a dispatcher with no handlers; records which guilds'
// member lists were requested.
class CacheTest : public ::testing::Test {
 protected:
  // An ASSERT in a void helper returns from the helper only, so after a failed dispatch the
  // calling test still runs on. The message names the event type to show which payload was
  // refused.
  void Feed(std::string_view t, const std::string& d) {
    util::Status s = dispatcher_.Dispatch(t, d);
    ASSERT_TRUE(s.ok()) << t << ": " << s.ToString();
  }
  // Applies the event straight to the cache and returns it, so that tests
  // can look at the `before` copies the cache filled in.
  json::Event ApplyDecoded(std::string_view t, const std::string& d) {
    // Decoding and applying by hand leaves the dispatcher out, so an event sent this way never
    // adds to requested_. Tests that check member list requests must use Feed.
    util::Result<json::Event> e = json::DecodeEvent(t, d);
    EXPECT_TRUE(e.ok()) << e.status().ToString();
    // EXPECT and an early return stand in for ASSERT, which needs a void function. A failed decode
    // hands back a default event.
    if (!e.ok()) return {};
    // Apply writes the `before` copies into the event it is given, so it has to run before the
    // event is moved out to the caller.
    cache_.Apply(*e);
    return std::move(*e);
  }
  // This is the guild's announced member_count, not the number of member records held, which is
  // MemberCount. value() throws when guild 111 is not cached, so call it only after a
  // GUILD_CREATE.
  int64_t Count() { return cache_.GetGuild(GuildId(111)).value().member_count; }

  // No handler is subscribed: nothing ever runs on the runtime.
  util::Runtime rt_{1};
  // The order of these members matters: the session needs the runtime's executor, cache_ is a
  // reference into the session, and the dispatcher uses all of them and writes to requested_ from
  // its callback. Destruction runs the other way, so the dispatcher goes first.
  testing::FakeSession session_{rt_.executor()};
  Cache& cache_ = session_.cache();
  std::vector<GuildId> requested_;
  Dispatcher dispatcher_{session_, cache_, rt_.executor(),
                         [this](GuildId guild) { requested_.push_back(guild); }};
};

// One payload has to fill the guild, its channels, roles, members and voice states. Fields that
// the nested objects leave out, such as guild IDs, must be filled in from what surrounds them.
TEST_F(CacheTest, GuildCreateFillsEverything) {
  Feed("GUILD_CREATE", GuildCreateJson(2));
  std::optional<Guild> g = cache_.GetGuild(GuildId(111));
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->name, "Sunucu");
  EXPECT_EQ(g->owner_id, "222");
  EXPECT_EQ(g->member_count, 2);

  std::optional<Channel> c = cache_.GetChannel(ChannelId(333));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->guild_id, "111");  // absent inside GUILD_CREATE, filled in
  EXPECT_EQ(c->name, "genel");
  EXPECT_EQ(c->parent_id, "444");
  // A channel without a parent category reads back as an empty ID, which compares equal to "".
  EXPECT_EQ(cache_.GetChannel(ChannelId(444))->parent_id, "");
  EXPECT_EQ(cache_.GetChannel(ChannelId(555))->type, 2);

  EXPECT_EQ(cache_.GetRole(GuildId(111), RoleId(666))->name, "Moderatör");
  // Role lookups depend on both IDs: an unknown role in a known guild finds nothing, and neither
  // does a known role asked for under another guild.
  EXPECT_FALSE(cache_.GetRole(GuildId(111), RoleId(999)).has_value());
  EXPECT_FALSE(cache_.GetRole(GuildId(112), RoleId(666)).has_value());

  std::optional<Member> m = cache_.GetMember(GuildId(111), UserId(777));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->guild_id, "111");
  EXPECT_EQ(m->user.id, "777");
  EXPECT_EQ(m->user.username, "ayse");
  EXPECT_EQ(m->user.discriminator, "0");
  EXPECT_EQ(m->user.avatar, "a_1f2e3d4c5b6a79880f1e2d3c4b5a6978");
  EXPECT_EQ(m->roles, std::vector<RoleId>{RoleId(666)});
  EXPECT_EQ(m->nick, "Ayşe");
  EXPECT_TRUE(cache_.GetMember(GuildId(111), UserId(999))->user.bot);
  // MemberCount counts the records held. It equals member_count here because the payload announces
  // 2 members and lists both, 777 and 999.
  EXPECT_EQ(cache_.MemberCount(GuildId(111)), 2u);

  std::optional<VoiceState> v = cache_.GetVoiceState(GuildId(111), UserId(777));
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->guild_id, "111");
  EXPECT_EQ(v->channel_id, "555");
  ASSERT_TRUE(v->member.has_value());  // from the member cache
  EXPECT_EQ(v->member->nick, "Ayşe");

  // IDs that are no snowflakes find nothing.
  EXPECT_FALSE(cache_.GetGuild(GuildId()).has_value());
  EXPECT_FALSE(cache_.GetMember(GuildId(111), UserId()).has_value());
  EXPECT_EQ(cache_.MemberCount(GuildId()), 0u);
}

TEST_F(CacheTest, PartialMemberListRequestsAllMembers) {
  struct Case {
    const char* name;
    std::string d;
    bool requested;
  };
  // A request is due when the announced count is larger than the list: 842 against 2 asks, 2
  // against 2 does not. With no count, or with the guild unavailable, there is nothing to compare
  // and no request is made.
  const Case cases[] = {
      {"842 members, 2 listed", GuildCreateJson(842), true},
      {"all listed", GuildCreateJson(2), false},
      {"count absent", R"({"id":"111","name":"x","members":[]})", false},
      {"outage", R"({"id":"111","unavailable":true})", false},
  };
  for (const Case& c : cases) {
    requested_.clear();
    Feed("GUILD_CREATE", c.d);
    // Comparing whole vectors also catches a guild requested twice. The clear above is needed
    // because all cases share one fixture, and an earlier request would otherwise still be in the
    // list.
    EXPECT_EQ(requested_, c.requested ? std::vector<GuildId>{GuildId(111)} : std::vector<GuildId>{}) << c.name;
  }
}

TEST_F(CacheTest, ChunksAreAppliedAsTheyCome) {
  Feed("GUILD_CREATE", GuildCreateJson(6));
  // Six members are announced and two listed, so one request goes out. The chunks fed below play
  // the part of its answer.
  ASSERT_EQ(requested_.size(), 1u);
  Feed("GUILD_MEMBERS_CHUNK", ChunkJson("111", {"1001", "1002"}, 0, 2));
  // The two members from GUILD_CREATE plus two from this chunk make 4. They can be queried at
  // once, although the chunk says that it is the first of two.
  EXPECT_EQ(cache_.MemberCount(GuildId(111)), 4u);
  ASSERT_TRUE(cache_.GetMember(GuildId(111), UserId(1001)).has_value());
  EXPECT_EQ(cache_.GetMember(GuildId(111), UserId(1001))->roles, std::vector<RoleId>{RoleId(667)});
  // The second chunk repeats a member already listed by GUILD_CREATE.
  Feed("GUILD_MEMBERS_CHUNK", ChunkJson("111", {"1003", "1004", "777"}, 1, 2));
  // Members 1003 and 1004 are new and 777 is known already, so three entries raise the count by
  // two, from 4 to 6.
  EXPECT_EQ(cache_.MemberCount(GuildId(111)), 6u);
  // The repeated member is overwritten, not skipped: GUILD_CREATE gave 777 role 666, and the
  // chunk's 667 takes its place.
  EXPECT_EQ(cache_.GetMember(GuildId(111), UserId(777))->roles, std::vector<RoleId>{RoleId(667)});
  EXPECT_EQ(Count(), 6);  // chunks do not touch member_count
  // A chunk for a guild we do not know is dropped.
  Feed("GUILD_MEMBERS_CHUNK", ChunkJson("112", {"1005"}, 0, 1));
  EXPECT_FALSE(cache_.GetMember(GuildId(112), UserId(1005)).has_value());
}

// Follows member_count through joins and leaves: 1 at the start, 2 and 3 after the adds, 2 once
// 777 leaves, then 1 and 0. One more removal has to leave it at 0.
TEST_F(CacheTest, MemberCounts) {
  Feed("GUILD_CREATE", GuildCreateJson(1));
  Feed("GUILD_MEMBER_ADD", MemberJson("800", {}, "", "111"));
  EXPECT_EQ(Count(), 2);
  EXPECT_TRUE(cache_.GetMember(GuildId(111), UserId(800)).has_value());
  Feed("GUILD_MEMBER_ADD", MemberJson("801", {}, "", "111"));
  EXPECT_EQ(Count(), 3);
  const std::string remove_777 = R"({"guild_id":"111","user":{"id":"777","username":"ayse","avatar":null}})";
  Feed("GUILD_MEMBER_REMOVE", remove_777);
  EXPECT_EQ(Count(), 2);
  EXPECT_FALSE(cache_.GetMember(GuildId(111), UserId(777)).has_value());
  EXPECT_FALSE(cache_.GetVoiceState(GuildId(111), UserId(777)).has_value());  // its leftover voice state too
  Feed("GUILD_MEMBER_REMOVE", R"({"guild_id":"111","user":{"id":"800","username":"a"}})");
  Feed("GUILD_MEMBER_REMOVE", R"({"guild_id":"111","user":{"id":"801","username":"b"}})");
  EXPECT_EQ(Count(), 0);
  Feed("GUILD_MEMBER_REMOVE", R"({"guild_id":"111","user":{"id":"999","username":"botum"}})");
  EXPECT_EQ(Count(), 0);  // never below zero
  // Events of an unknown guild change nothing.
  Feed("GUILD_MEMBER_ADD", MemberJson("802", {}, "", "112"));
  EXPECT_FALSE(cache_.GetGuild(GuildId(112)).has_value());
}

TEST_F(CacheTest, MemberUpdateBeforeCopies) {
  Feed("GUILD_CREATE", GuildCreateJson(2));
  // Unknown member: no earlier copy; the member is cached from now on.
  json::Event e = ApplyDecoded("GUILD_MEMBER_UPDATE", MemberJson("800", {"666"}, "", "111"));
  // An update for a member that was never cached cannot have a `before` copy, so an empty one
  // means "not known", not "nothing changed".
  EXPECT_FALSE(std::get<GuildMemberUpdate>(e).before.has_value());
  EXPECT_EQ(cache_.GetMember(GuildId(111), UserId(800))->roles, std::vector<RoleId>{RoleId(666)});

  e = ApplyDecoded("GUILD_MEMBER_UPDATE", MemberJson("777", {"667", "666"}, "Yeni", "111"));
  // This reference points into e, so it may be used only until e is assigned again further down.
  const GuildMemberUpdate& u = std::get<GuildMemberUpdate>(e);
  ASSERT_TRUE(u.before.has_value());
  EXPECT_EQ(u.before->guild_id, "111");
  EXPECT_EQ(u.before->user.id, "777");
  EXPECT_EQ(u.before->roles, std::vector<RoleId>{RoleId(666)});
  EXPECT_EQ(u.before->nick, "Ayşe");
  // Roles keep the order in which they were sent, 667 before 666, both in the event and in the
  // cache. They are not sorted.
  EXPECT_EQ(u.member.roles, (std::vector<RoleId>{RoleId(667), RoleId(666)}));
  std::optional<Member> now = cache_.GetMember(GuildId(111), UserId(777));
  EXPECT_EQ(now->roles, (std::vector<RoleId>{RoleId(667), RoleId(666)}));
  EXPECT_EQ(now->nick, "Yeni");

  // Member adds replace what a chunk or an earlier add left.
  Feed("GUILD_MEMBER_ADD", MemberJson("777", {}, "", "111"));
  e = ApplyDecoded("GUILD_MEMBER_UPDATE", MemberJson("777", {"666"}, "", "111"));
  // The add without roles replaced the record that held 667 and 666, so the copy taken by the next
  // update has an empty role list.
  EXPECT_TRUE(std::get<GuildMemberUpdate>(e).before->roles.empty());
}

TEST_F(CacheTest, VoiceBeforeCopies) {
  Feed("GUILD_CREATE", GuildCreateJson(2));
  struct Step {
    const char* name;
    const char* user;
    const char* channel;          // "" = left
    const char* before_channel;   // nullptr = no earlier voice state
    const char* cached_after;     // nullptr = no voice state cached afterwards
  };
  // The steps build on each other and cannot be reordered. For user 777 each before_channel is the
  // previous step's cached_after: 555 from GUILD_CREATE, then 556, 556, none after leaving, and
  // 555 again. User 778 has no voice state at all, so leaving yields no copy and stores nothing.
  const Step steps[] = {
      {"in voice since GUILD_CREATE, moves", "777", "556", "555", "556"},
      {"mutes in the same channel", "777", "556", "556", "556"},
      {"leaves", "777", "", "556", nullptr},
      {"joins", "777", "555", nullptr, "555"},
      {"unknown to the cache, leaves", "778", "", nullptr, nullptr},
  };
  for (const Step& s : steps) {
    json::Event e = ApplyDecoded("VOICE_STATE_UPDATE", VoiceJson(s.user, s.channel));
    const VoiceStateUpdate& v = std::get<VoiceStateUpdate>(e);
    if (s.before_channel == nullptr) {
      EXPECT_FALSE(v.before.has_value()) << s.name;
    } else {
      ASSERT_TRUE(v.before.has_value()) << s.name;
      EXPECT_EQ(v.before->channel_id, s.before_channel) << s.name;
      EXPECT_EQ(v.before->user_id, s.user) << s.name;
      EXPECT_EQ(v.before->guild_id, "111") << s.name;
      // The earlier voice state carries its member too, so a handler can tell who moved or left
      // without another query.
      ASSERT_TRUE(v.before->member.has_value()) << s.name;
      EXPECT_EQ(v.before->member->user.id, s.user) << s.name;
    }
    std::optional<VoiceState> now = cache_.GetVoiceState(GuildId(111), IdOf<UserId>(s.user));
    if (s.cached_after == nullptr) {
      EXPECT_FALSE(now.has_value()) << s.name;
    } else {
      ASSERT_TRUE(now.has_value()) << s.name;
      EXPECT_EQ(now->channel_id, s.cached_after) << s.name;
    }
  }
}

TEST_F(CacheTest, RolesAndChannels) {
  Feed("GUILD_CREATE", GuildCreateJson(2));
  Feed("GUILD_MEMBERS_CHUNK", ChunkJson("111", {"1001"}, 0, 1));
  // Member 1002 is not cached yet, so this update adds it. Role 666 is listed twice around 667 so
  // that the delete below has to remove both entries and close the gaps.
  Feed("GUILD_MEMBER_UPDATE", MemberJson("1002", {"666", "667", "666"}, "", "111"));

  Feed("GUILD_ROLE_CREATE", R"({"guild_id":"111","role":{"id":"668","name":"Yeni Rol"}})");
  EXPECT_EQ(cache_.GetRole(GuildId(111), RoleId(668))->name, "Yeni Rol");
  Feed("GUILD_ROLE_UPDATE", R"({"guild_id":"111","role":{"id":"668","name":"Destek"}})");
  EXPECT_EQ(cache_.GetRole(GuildId(111), RoleId(668))->name, "Destek");

  // Deleting a role takes it off every member that had it.
  Feed("GUILD_ROLE_DELETE", R"({"guild_id":"111","role_id":"666"})");
  EXPECT_FALSE(cache_.GetRole(GuildId(111), RoleId(666)).has_value());
  // The three members cover the outcomes of the delete: 777 had only 666 and ends up with no
  // roles, 1002 keeps 667 from between the two duplicates, and 1001 never had 666 and stays as it
  // was.
  EXPECT_TRUE(cache_.GetMember(GuildId(111), UserId(777))->roles.empty());
  EXPECT_EQ(cache_.GetMember(GuildId(111), UserId(1002))->roles, std::vector<RoleId>{RoleId(667)});
  EXPECT_EQ(cache_.GetMember(GuildId(111), UserId(1001))->roles, std::vector<RoleId>{RoleId(667)});
  EXPECT_EQ(cache_.GetMember(GuildId(111), UserId(1002))->user.username, "ayse");  // texts intact after the shift

  Feed("CHANNEL_CREATE", R"({"id":"900","type":0,"guild_id":"111","name":"satis-ayse","parent_id":"444"})");
  EXPECT_EQ(cache_.GetChannel(ChannelId(900))->name, "satis-ayse");
  Feed("CHANNEL_UPDATE", R"({"id":"900","type":0,"guild_id":"111","name":"kapandi","parent_id":null})");
  EXPECT_EQ(cache_.GetChannel(ChannelId(900))->name, "kapandi");
  // An explicit null clears the parent 444 set by CHANNEL_CREATE; the old value must not survive
  // the update.
  EXPECT_EQ(cache_.GetChannel(ChannelId(900))->parent_id, "");
  Feed("CHANNEL_DELETE", R"({"id":"900","type":0,"guild_id":"111","name":"kapandi"})");
  EXPECT_FALSE(cache_.GetChannel(ChannelId(900)).has_value());
}

TEST_F(CacheTest, GuildUpdateAndDelete) {
  Feed("GUILD_CREATE", GuildCreateJson(842));
  Feed("GUILD_UPDATE", R"({"id":"111","name":"Yeni Ad","owner_id":"223"})");
  EXPECT_EQ(cache_.GetGuild(GuildId(111))->name, "Yeni Ad");
  EXPECT_EQ(cache_.GetGuild(GuildId(111))->owner_id, "223");
  // GUILD_UPDATE carries no member_count here, so the 842 from GUILD_CREATE has to be kept and not
  // reset to zero.
  EXPECT_EQ(cache_.GetGuild(GuildId(111))->member_count, 842);

  // An outage keeps everything.
  Feed("GUILD_DELETE", R"({"id":"111","unavailable":true})");
  // This payload has only an ID and the unavailable flag. Treating it as a full GUILD_CREATE would
  // replace the cached guild with an empty one.
  Feed("GUILD_CREATE", R"({"id":"111","unavailable":true})");
  EXPECT_EQ(cache_.GetGuild(GuildId(111))->member_count, 842);
  EXPECT_TRUE(cache_.GetMember(GuildId(111), UserId(777)).has_value());
  EXPECT_TRUE(cache_.GetChannel(ChannelId(333)).has_value());

  // Leaving the guild drops it with its channels.
  Feed("GUILD_DELETE", R"({"id":"111"})");
  EXPECT_FALSE(cache_.GetGuild(GuildId(111)).has_value());
  EXPECT_FALSE(cache_.GetMember(GuildId(111), UserId(777)).has_value());
  EXPECT_FALSE(cache_.GetChannel(ChannelId(333)).has_value());
  EXPECT_FALSE(cache_.GetRole(GuildId(111), RoleId(666)).has_value());
}

TEST_F(CacheTest, GuildCreateReplacesTheGuild) {
  Feed("GUILD_CREATE", GuildCreateJson(842));
  Feed("GUILD_MEMBERS_CHUNK", ChunkJson("111", {"1001"}, 0, 1));
  Feed("CHANNEL_CREATE", R"({"id":"900","type":0,"guild_id":"111","name":"eski"})");
  // A full GUILD_CREATE is a fresh snapshot, not a merge. Member 1001, channel 900 and the voice
  // state of 777 are missing from it and have to disappear, while channel 333 is listed again and
  // stays.
  Feed("GUILD_CREATE", R"({"id":"111","name":"Sunucu","member_count":5,"channels":[{"id":"333","type":0,"name":"genel"}]})");
  EXPECT_EQ(cache_.GetGuild(GuildId(111))->member_count, 5);
  EXPECT_FALSE(cache_.GetMember(GuildId(111), UserId(1001)).has_value());
  EXPECT_FALSE(cache_.GetChannel(ChannelId(900)).has_value());
  EXPECT_FALSE(cache_.GetVoiceState(GuildId(111), UserId(777)).has_value());
  EXPECT_TRUE(cache_.GetChannel(ChannelId(333)).has_value());
}

TEST_F(CacheTest, SelfAndSessionReset) {
  EXPECT_FALSE(cache_.Self().has_value());
  Feed("READY", R"({"v":9,"user":{"id":"999","username":"botum","discriminator":"1234","avatar":null,"bot":true},
                    "guilds":[{"id":"111","unavailable":true}],"session_id":"s","resume_gateway_url":"wss://x"})");
  ASSERT_TRUE(cache_.Self().has_value());
  EXPECT_EQ(cache_.Self()->id, "999");
  EXPECT_TRUE(cache_.Self()->bot);
  // READY names guild 111 only as an unavailable stub, which must not create a cached guild
  // without data.
  EXPECT_FALSE(cache_.GetGuild(GuildId(111)).has_value());  // known only as unavailable so far
  Feed("GUILD_CREATE", GuildCreateJson(2));
  Feed("USER_UPDATE", R"({"id":"999","username":"muhafiz","discriminator":"1234","avatar":"abc","bot":true})");
  EXPECT_EQ(cache_.Self()->username, "muhafiz");

  // A session reset drops the guilds with their channels and members but keeps the bot's own user.
  // The GUILD_CREATE further down shows that the cache can be filled again afterwards.
  dispatcher_.ResetSession();
  EXPECT_FALSE(cache_.GetGuild(GuildId(111)).has_value());
  EXPECT_FALSE(cache_.GetChannel(ChannelId(333)).has_value());
  EXPECT_FALSE(cache_.GetMember(GuildId(111), UserId(777)).has_value());
  EXPECT_EQ(cache_.Self()->username, "muhafiz");  // until the next READY

  Feed("GUILD_CREATE", GuildCreateJson(2));
  EXPECT_TRUE(cache_.GetMember(GuildId(111), UserId(777)).has_value());
}

// Readers on other threads while the gateway thread applies events: every
// read sees a whole record.
TEST_F(CacheTest, ReadersDuringUpdates) {
  Feed("GUILD_CREATE", GuildCreateJson(2));
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::thread reader([&] {
    // The reader runs until it is told to stop, so it overlaps with the whole update loop however
    // fast either thread is. It only counts bad records; the check comes after the join.
    while (!stop) {
      std::optional<Member> m = cache_.GetMember(GuildId(111), UserId(777));
      // Each version of 777 written below has the username "ayse" and one or two roles, so any
      // other name or a longer role list means that parts of different records were mixed.
      if (m && (m->user.username != "ayse" || m->roles.size() > 2)) ++torn;
      // The results are dropped on purpose: these reads are here to run at the same time as the
      // writes to the same guild.
      cache_.GetVoiceState(GuildId(111), UserId(777));
      cache_.GetGuild(GuildId(111));
    }
  });
  for (int i = 0; i < 2000; ++i) {
    Feed("GUILD_MEMBER_UPDATE", MemberJson("777", {"666", "667"}, "", "111"));
    // Even rounds leave the channel and odd rounds join 555, so the voice state is erased and
    // created again in turn. The member updates around it switch between two roles without a nick
    // and one role with a nick, which changes the size of the record.
    Feed("VOICE_STATE_UPDATE", VoiceJson("777", i % 2 ? "555" : ""));
    Feed("GUILD_MEMBER_UPDATE", MemberJson("777", {"667"}, "x", "111"));
  }
  // The flag has to be set before the join, or the reader would never end.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace discord

namespace discord {
namespace {

TEST_F(CacheTest, RolesKeepPositionAndPermissionsAndListWhole) {
  Feed("GUILD_CREATE", GuildCreateJson(2));
  Feed("GUILD_MEMBERS_CHUNK", ChunkJson("111", {"1001", "1002"}, 0, 1));
  Feed("GUILD_ROLE_CREATE",
       R"({"guild_id":"111","role":{"id":"668","name":"Denetçi","position":4,"permissions":"1099511627780"}})");
  std::optional<Role> r = cache_.GetRole(GuildId(111), RoleId(668));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->position, 4);
  // Permissions arrive as decimal text: 1099511627780 is 1099511627776 (2 to the 40th) plus 4. A
  // bit above 32 shows that the value is kept in full width.
  EXPECT_EQ(r->permissions, (1ull << 40) | 4);
  Feed("GUILD_ROLE_UPDATE", R"({"guild_id":"111","role":{"id":"668","name":"Denetçi","position":2,"permissions":"8"}})");
  EXPECT_EQ(cache_.GetRole(GuildId(111), RoleId(668))->position, 2);
  EXPECT_EQ(cache_.GetRole(GuildId(111), RoleId(668))->permissions, 8u);

  std::vector<Role> roles = cache_.GetRoles(GuildId(111));
  // Sorting by ID keeps the comparison independent of the order in which GetRoles lists the roles.
  std::sort(roles.begin(), roles.end(), [](const Role& a, const Role& b) { return a.id < b.id; });
  std::vector<std::string> roleIDs;
  for (const Role& role : roles) roleIDs.push_back(role.id.str());
  // Role 111 has the guild's own ID, as Discord's @everyone role does. Role 668 appears once even
  // though it was created and then updated.
  EXPECT_EQ(roleIDs, (std::vector<std::string>{"111", "666", "667", "668"}));
  EXPECT_TRUE(cache_.GetRoles(GuildId(112)).empty());

  std::vector<Member> members = cache_.GetMembers(GuildId(111));
  EXPECT_EQ(members.size(), cache_.MemberCount(GuildId(111)));
  for (const Member& m : members) {
    EXPECT_EQ(m.guild_id, "111");
    EXPECT_EQ(cache_.GetMember(GuildId(111), m.user.id)->roles, m.roles);
  }
  EXPECT_TRUE(cache_.GetMembers(GuildId(112)).empty());
}

}  // namespace
}  // namespace discord

namespace discord {
namespace {

// A member JSON with every field chosen by the test; `avatar` and `nick` are
// JSON values (null or a quoted string), `discriminator` a JSON member or "".
std::string FullMemberJson(std::string_view user_id, std::string_view username, std::string_view discriminator,
                           std::string_view avatar, std::string_view nick, const std::vector<std::string>& roles,
                           bool bot) {
  // Texts are pasted in without JSON escaping, so names, roles and quoted values must not contain
  // quotes or backslashes.
  std::string s = R"({"guild_id":"111","user":{"id":")" + std::string(user_id) + R"(","username":")" +
                  std::string(username) + "\"";
  if (!discriminator.empty()) s += "," + std::string(discriminator);
  s += R"(,"avatar":)" + std::string(avatar);
  if (bot) s += R"(,"bot":true)";
  s += R"(},"roles":[)";
  // The comma goes before every role but the first: 667 and 666 give "667","666", and an empty
  // list gives [].
  for (size_t i = 0; i < roles.size(); ++i) s += (i ? ",\"" : "\"") + roles[i] + "\"";
  return s + R"(],"nick":)" + std::string(nick) + R"(,"joined_at":"2024-03-01T09:00:00.000000+00:00"})";
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Members are stored packed (avatar hashes as bytes, lengths as short
// numbers): every form comes back exactly as it was sent, through each
// query, and after a role delete shortens the record.
TEST_F(CacheTest, MembersComeBackAsSent) {
  Feed("GUILD_CREATE", GuildCreateJson(2));
  std::vector<std::string> many_roles;  // 128: the count needs two bytes until a delete
  for (int i = 0; i < 128; ++i) many_roles.push_back(std::to_string(5000 + i));
  // 300 bytes is more than a single length byte can hold, since that ends at 255.
  std::string long_name(300, 'x');
  // Longer than the 65,535 bytes kept: cut before the 2-byte letter that
  // would cross the limit.
  std::string huge_nick = std::string(65534, 'a') + "ş" + "b";

  struct Case {
    const char* name;
    std::string username;
    std::string discriminator;  // JSON member or ""
    std::string avatar;         // JSON value
    std::string nick;           // JSON value
    std::vector<std::string> roles;
    bool bot;
    // Only the avatar and nick have expected values of their own, because null comes back as ""
    // and a long nick is cut. The other fields are compared with what was sent.
    std::string want_avatar;
    std::string want_nick;
  };
  const std::string hex = "1f2e3d4c5b6a79880f1e2d3c4b5a6978";
  // The avatar rows sit on both sides of the form that fits into bytes, 32 lower-case hex digits
  // with or without "a_". Upper case, 31 digits, a "g" or another prefix would not survive that
  // packing, so they have to come back as plain text.
  const Case cases[] = {
      {"animated avatar", "ayse", R"("discriminator":"0")", Quoted("a_" + hex), "null", {"666"}, false, "a_" + hex, ""},
      {"still avatar", "ali", R"("discriminator":"0")", Quoted(hex), Quoted("Ali Bey"), {}, false, hex, "Ali Bey"},
      {"no avatar", "uye1", R"("discriminator":"0")", "null", "null", {}, false, "", ""},
      {"upper-case hex", "b", "", Quoted("1F2E3D4C5B6A79880F1E2D3C4B5A6978"), "null", {}, false,
       "1F2E3D4C5B6A79880F1E2D3C4B5A6978", ""},
      {"31 digits", "c", "", Quoted(hex.substr(1)), "null", {}, false, hex.substr(1), ""},
      {"not hex", "d", "", Quoted("a_" + hex.substr(1) + "g"), "null", {}, false, "a_" + hex.substr(1) + "g", ""},
      {"other prefix", "e", "", Quoted("b_" + hex), "null", {}, false, "b_" + hex, ""},
      {"short text", "f", R"("discriminator":"1234")", Quoted("abc"), Quoted("Çağrı İnce"), {"667", "666"}, true,
       "abc", "Çağrı İnce"},
      {"long texts, many roles", long_name, R"("discriminator":"0")", Quoted(hex), Quoted(long_name), many_roles,
       false, hex, long_name},
      {"nick beyond the limit", "g", "", "null", Quoted(huge_nick), {"666"}, false, "", std::string(65534, 'a')},
  };
  // IDs follow the order of the table, and the checks after the loop rely on it: "short text" is
  // 20007 and "long texts, many roles" is 20008. A new row belongs at the end.
  uint64_t next_id = 20000;
  for (const Case& c : cases) {
    const std::string id = std::to_string(next_id++);
    Feed("GUILD_MEMBER_ADD", FullMemberJson(id, c.username, c.discriminator, c.avatar, c.nick, c.roles, c.bot));
    std::optional<Member> m = cache_.GetMember(GuildId(111), IdOf<UserId>(id));
    ASSERT_TRUE(m.has_value()) << c.name;
    // The text before the value, "discriminator":" with its opening quote, is 17 characters long,
    // and the closing quote is one more. For "1234" the member has 22 characters, so 22 - 18 = 4
    // are taken from position 17.
    const std::string want_discriminator = c.discriminator.empty() ? "" : c.discriminator.substr(17, c.discriminator.size() - 18);
    EXPECT_EQ(m->user.id, id) << c.name;
    EXPECT_EQ(m->guild_id, "111") << c.name;
    EXPECT_EQ(m->user.username, c.username) << c.name;
    EXPECT_EQ(m->user.discriminator, want_discriminator) << c.name;
    EXPECT_EQ(m->user.avatar, c.want_avatar) << c.name;
    EXPECT_EQ(m->nick, c.want_nick) << c.name;
    EXPECT_EQ(m->roles, Roles(c.roles)) << c.name;
    EXPECT_EQ(m->user.bot, c.bot) << c.name;

    // The same record through GUILD_MEMBER_UPDATE's `before` and GetMembers.
    json::Event e = ApplyDecoded("GUILD_MEMBER_UPDATE",
                                 FullMemberJson(id, c.username, c.discriminator, c.avatar, c.nick, c.roles, c.bot));
    const std::optional<Member>& before = std::get<GuildMemberUpdate>(e).before;
    ASSERT_TRUE(before.has_value()) << c.name;
    EXPECT_EQ(before->user.avatar, c.want_avatar) << c.name;
    EXPECT_EQ(before->nick, c.want_nick) << c.name;
    EXPECT_EQ(before->roles, Roles(c.roles)) << c.name;
  }
  int listed = 0;
  for (const Member& m : cache_.GetMembers(GuildId(111))) {
    if (m.user.username == long_name) {
      ++listed;
      EXPECT_EQ(m.roles, Roles(many_roles));
      EXPECT_EQ(m.nick, long_name);
    }
  }
  EXPECT_EQ(listed, 1);

  // Deleting a role: 127 roles left, the texts unchanged.
  Feed("GUILD_ROLE_DELETE", R"({"guild_id":"111","role_id":"5000"})");
  // Two members from the table lose a role here: 20007 goes from 667 and 666 to 667 alone, and
  // 20000 loses its only one. The texts stored with them must still read the same below.
  Feed("GUILD_ROLE_DELETE", R"({"guild_id":"111","role_id":"666"})");
  std::optional<Member> m = cache_.GetMember(GuildId(111), UserId(20008));
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->roles, Roles(std::vector<std::string>(many_roles.begin() + 1, many_roles.end())));
  EXPECT_EQ(m->user.username, long_name);
  EXPECT_EQ(m->user.avatar, hex);
  EXPECT_EQ(m->nick, long_name);
  m = cache_.GetMember(GuildId(111), UserId(20007));
  EXPECT_EQ(m->roles, std::vector<RoleId>{RoleId(667)});
  EXPECT_EQ(m->nick, "Çağrı İnce");
  EXPECT_EQ(m->user.avatar, "abc");
  EXPECT_TRUE(m->user.bot);
  EXPECT_EQ(cache_.GetMember(GuildId(111), UserId(20000))->user.avatar, "a_" + hex);
}

// Many members joining, leaving and changing in a mixed order, user ID 0 and
// IDs close together included: the cache holds exactly what a plain map of
// the same events holds, through the member table's growth and erasures.
TEST_F(CacheTest, MemberTableFollowsAddsAndRemoves) {
  // The guild starts without members, so the cache and the empty map agree before the first event.
  Feed("GUILD_CREATE", R"({"id":"111","name":"Sunucu","member_count":0,"members":[]})");
  std::map<std::string, std::string> want;  // user ID (text) -> nick
  uint64_t state = 88172645463325252u;      // xorshift: the same sequence every run
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  auto id_of = [](uint64_t n) {
    // Three groups: small numbers (0 among them), snowflake-like IDs one
    // apart, and IDs that differ only in their high bits.
    switch (n % 3) {
      // The group is n % 3 and the position in it n / 3 % 700: 3 gives "1", 4 gives
      // 1300000000000000001 and 5 gives 1 << 40. Both 0 and 2 give ID 0, so the 2100 inputs name
      // 2099 members; the map is keyed by the text, so this does no harm.
      case 0: return std::to_string(n / 3 % 700);
      case 1: return std::to_string(1300000000000000000u + n / 3 % 700);
      default: return std::to_string((n / 3 % 700) << 40);
    }
  };
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 3000; ++i) {
      const uint64_t r = next();
      const std::string id = id_of(r % 2100);
      // Joins outweigh leaves in the first rounds, then leaves win.
      const bool leave = (r >> 20) % 10 < static_cast<uint64_t>(round < 2 ? 3 : 7);
      if (leave) {
        Feed("GUILD_MEMBER_REMOVE", R"({"guild_id":"111","user":{"id":")" + id + R"(","username":"x"}})");
        // Many leaves name a member who is not there. Erasing a missing key does nothing, and the
        // cache has to ignore such an event in the same way.
        want.erase(id);
      } else {
        const std::string nick = "n" + std::to_string(r % 1000);
        Feed("GUILD_MEMBER_ADD", MemberJson(id, {"666"}, nick, "111"));
        want[id] = nick;
      }
    }
    ASSERT_EQ(cache_.MemberCount(GuildId(111)), want.size()) << "round " << round;
    std::map<std::string, std::string> got;
    // The key is made from the number so that it has the same form as the texts from id_of, with
    // ID 0 as "0".
    for (const Member& m : cache_.GetMembers(GuildId(111))) got[std::to_string(m.user.id.value())] = m.nick;
    ASSERT_EQ(got, want) << "round " << round;
    // Looking up every possible ID, not just the present ones, also shows that removed members
    // stay gone and that erasing one does not hide another.
    for (uint64_t n = 0; n < 2100; ++n) {
      const std::string id = id_of(n);
      std::optional<Member> m = cache_.GetMember(GuildId(111), UserId(std::stoull(id)));
      auto it = want.find(id);
      ASSERT_EQ(m.has_value(), it != want.end()) << id << " in round " << round;
      if (m) EXPECT_EQ(m->nick, it->second) << id;
    }
  }
}

}  // namespace
}  // namespace discord
