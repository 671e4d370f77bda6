// Decoding of gateway frames, dispatch payloads and HTTP answers.
#include "discord/json.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "unit/discord/fixtures.h"
#include "unit/id_text.h"

namespace discord::json {
namespace {

using discord::testing::GuildCreateJson;
using discord::testing::MemberJson;
using discord::testing::VoiceJson;

// Decodes only the envelope of a frame: op, s and t become values, while d stays raw JSON text for
// a later decoder to read once the op or event name is known.
TEST(DecodeFrame, Envelopes) {
  struct Case {
    const char* name;
    std::string text;
    int op;
    // Empty both when the key is null, as in the hello case, and when it is absent, as in the ack.
    std::optional<int64_t> s;
    std::string t;
    // Compared byte for byte, so the spaces inside an object count, while those between the value
    // and the next comma or brace must not be included. A missing d reads as "null".
    std::string d;
  };
  const Case cases[] = {
      {"dispatch", R"({"op":0,"s":57,"t":"MESSAGE_CREATE","d":{"id":"1","x":[1,{"y":2}]}})", 0, 57,
       "MESSAGE_CREATE", R"({"id":"1","x":[1,{"y":2}]})"},
      {"keys in any order, spaces kept inside d", R"({"d": { "a" : 1 } , "t":"X","s":1,"op":0})", 0, 1, "X",
       R"({ "a" : 1 })"},
      {"hello", R"({"t":null,"s":null,"op":10,"d":{"heartbeat_interval":41250}})", 10, std::nullopt, "",
       R"({"heartbeat_interval":41250})"},
      {"ack without d", R"({"op":11})", 11, std::nullopt, "", "null"},
      {"invalid session", "{\"op\":9,\"d\":false}\n", 9, std::nullopt, "", "false"},
      {"heartbeat request with null d", R"({"op":1,"d":null})", 1, std::nullopt, "", "null"},
      {"array d", R"({"op":0,"t":"X","d":[1,2]})", 0, std::nullopt, "X", "[1,2]"},
      {"string d with trailing space", R"({"op":0,"t":"X","d":"abc"  })", 0, std::nullopt, "X", R"("abc")"},
      {"unknown keys ignored", R"({"op":7,"d":null,"extra":{"deep":[[]]}})", 7, std::nullopt, "", "null"},
  };
  for (const Case& c : cases) {
    // The frame's d points into c.text, so the text has to outlive the frame; the table does.
    util::Result<Frame> f = DecodeFrame(c.text);
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.status().ToString();
    EXPECT_EQ(f->op, c.op) << c.name;
    EXPECT_EQ(f->s, c.s) << c.name;
    EXPECT_EQ(f->t, c.t) << c.name;
    EXPECT_EQ(std::string(f->d), c.d) << c.name;
    // d is a view of the caller's text, not of a buffer that the next
    // decode reuses.
    if (f->d != "null") {
      // Both ends of the view must lie inside the input. "null" is left out because a frame such
      // as {"op":11} has no d in its text that a view could point to.
      EXPECT_GE(f->d.data(), c.text.data()) << c.name;
      EXPECT_LE(f->d.data() + f->d.size(), c.text.data() + c.text.size()) << c.name;
    }
  }
}

// Covers three kinds of failure: text that is not one complete JSON value, a value that is not an
// object, and a key that is missing or has the wrong type. The last kind names its key first, as
// in "op: missing".
TEST(DecodeFrame, Malformed) {
  struct Case {
    std::string text;
    std::string error;  // expected in the message
  };
  // The name t is demanded for op 0 only: {"op":0,"s":1,"d":{}} fails, while {"op":11} passes in
  // the test above. 99999999999 is a valid integer but lies beyond a 32-bit int, hence its own
  // message. The bytes ff fe are not valid UTF-8, and a second object after the first is refused
  // rather than ignored.
  const Case cases[] = {
      {"", "malformed JSON"},
      {"   ", "malformed JSON"},
      {"[1,2]", "expected an object"},
      {"42", "expected an object"},
      {R"({"d":{}})", "op: missing"},
      {R"({"op":"0"})", "op: expected an integer"},
      {R"({"op":1.5})", "op: expected an integer"},
      {R"({"op":99999999999})", "op: number out of range"},
      {R"({"op":0,"s":"7","t":"X"})", "s: expected an integer"},
      {R"({"op":0,"t":7})", "t: expected a string"},
      {R"({"op":0,"s":1,"d":{}})", "t: missing"},
      {R"({"op":0,"t":"X","d":{"a":1})", "malformed JSON"},
      {R"({"op":0,"t":"X","d":{"a":"unterminated})", "malformed JSON"},
      {R"({"op":11} {"op":11})", "unexpected content after the JSON value"},
      {"{\"op\":0,\"t\":\"\xff\xfe\"}", "malformed JSON"},
  };
  for (const Case& c : cases) {
    util::Result<Frame> f = DecodeFrame(c.text);
    ASSERT_FALSE(f.ok()) << c.text;
    EXPECT_EQ(f.status().code(), util::Status::Code::kInvalidArgument) << c.text;
    // Looks for a part of the message only, so the decoder may put more text around it.
    EXPECT_NE(f.status().message().find(c.error), std::string::npos)
        << c.text << " -> " << f.status().message();
  }
}

// Follows one complete message through DecodeEvent, which picks the type to build from the event
// name. The payload also has keys that are not checked here, such as embeds and tts; they must not
// make the decoding fail.
TEST(DecodeEvent, MessageCreate) {
  // The documented shape, with Turkish text and escapes.
  const std::string d = R"({"id":"1300000000000000001","channel_id":"333","guild_id":"111","type":0,
   "author":{"id":"777","username":"ayse","discriminator":"0","global_name":"Ayşe","avatar":"a_1f2e"},
   "member":{"roles":["666"],"nick":null,"joined_at":"2024-03-01T09:00:00.000000+00:00","communication_disabled_until":null},
   "content":"merhaba <@999> \u0130stanbul\n\"tırnak\"","timestamp":"2026-01-05T10:21:33.512000+00:00","edited_timestamp":null,
   "mentions":[{"id":"999","username":"botum","discriminator":"1234","avatar":null,"bot":true,"member":{"roles":[]}}],
   "mention_roles":[],"mention_everyone":false,"attachments":[],"embeds":[],"pinned":false,"tts":false})";
  util::Result<Event> e = DecodeEvent("MESSAGE_CREATE", d);
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  // std::get throws if the event holds another type, which fails the test. The reference points
  // into e, so e must not be assigned again while m is in use.
  const Message& m = std::get<MessageCreate>(*e).message;
  // IDs of this size exceed 2^53, so reading one through a double would change its last digits;
  // comparing all nineteen digits would show that.
  EXPECT_EQ(m.id, "1300000000000000001");
  EXPECT_EQ(m.channel_id, "333");
  EXPECT_EQ(m.guild_id, "111");
  EXPECT_EQ(m.content, "merhaba <@999> İstanbul\n\"tırnak\"");
  EXPECT_EQ(m.timestamp, "2026-01-05T10:21:33.512000+00:00");
  EXPECT_EQ(m.author.id, "777");
  EXPECT_EQ(m.author.username, "ayse");
  EXPECT_EQ(m.author.discriminator, "0");
  EXPECT_EQ(m.author.avatar, "a_1f2e");
  // The author has no "bot" key, which reads as false; the mention below has it set to true.
  EXPECT_FALSE(m.author.bot);
  ASSERT_EQ(m.mentions.size(), 1u);
  EXPECT_EQ(m.mentions[0].id, "999");
  EXPECT_EQ(m.mentions[0].discriminator, "1234");
  // A null avatar becomes an empty string, so callers can't tell it from an absent one.
  EXPECT_EQ(m.mentions[0].avatar, "");
  EXPECT_TRUE(m.mentions[0].bot);
}

// Checks the nested lists of a message: attachments, embeds and the fields of an embed. Keys the
// test does not look at, such as proxy_url and footer, must pass without error.
TEST(DecodeHttp, MessagesWithAttachmentsAndEmbeds) {
  const std::string body = R"([{"id":"1300000000000000002","channel_id":"333","content":"",
   "author":{"id":"777","username":"ayse"},
   "attachments":[{"id":"1300000000000000009","filename":"ekran görüntüsü.png","size":48213,
     "url":"https://cdn.discordapp.com/attachments/333/1300000000000000009/a.png?ex=1&is=2&hm=3&",
     "proxy_url":"https://media.discordapp.net/x","width":640,"height":480,"content_type":"image/png",
     "placeholder":"xx","placeholder_version":1,"content_scan_version":0},
    {"id":"1300000000000000010","filename":"notlar.txt","size":12,"url":"https://cdn.discordapp.com/b.txt"}],
   "embeds":[{"type":"rich","title":"Sipariş","description":"Ayrıntılar","color":5793266,
     "fields":[{"name":"Ürün","value":"Muhafız Pro","inline":true},{"name":"Adet","value":"2"}],
     "footer":{"text":"alt"},"image":{"url":"https://x/y.png","width":1,"height":1}},{"type":"link","url":"https://x"}]}])";
  auto list = DecodeMessages(body);
  ASSERT_TRUE(list.ok()) << list.status().ToString();
  ASSERT_EQ(list->size(), 1u);
  const Message& m = (*list)[0];
  // ASSERT rather than EXPECT for each size: the lines after it index the list, and going on with
  // a shorter one would read past its end.
  ASSERT_EQ(m.attachments.size(), 2u);
  EXPECT_EQ(m.attachments[0].id, "1300000000000000009");
  EXPECT_EQ(m.attachments[0].filename, "ekran görüntüsü.png");
  EXPECT_EQ(m.attachments[0].size, 48213);
  // The address is kept exactly as sent, query and trailing "&" included.
  EXPECT_EQ(m.attachments[0].url, "https://cdn.discordapp.com/attachments/333/1300000000000000009/a.png?ex=1&is=2&hm=3&");
  EXPECT_EQ(m.attachments[0].content_type, "image/png");
  EXPECT_EQ(m.attachments[0].width, 640);
  EXPECT_EQ(m.attachments[0].height, 480);
  // The second attachment gives no type, width or height; these become an empty string and zeros
  // instead of an error.
  EXPECT_EQ(m.attachments[1].content_type, "");
  EXPECT_EQ(m.attachments[1].width, 0);
  ASSERT_EQ(m.embeds.size(), 2u);
  EXPECT_EQ(m.embeds[0].title, "Sipariş");
  EXPECT_EQ(m.embeds[0].description, "Ayrıntılar");
  ASSERT_EQ(m.embeds[0].fields.size(), 2u);
  EXPECT_EQ(m.embeds[0].fields[0].name, "Ürün");
  EXPECT_EQ(m.embeds[0].fields[0].value, "Muhafız Pro");
  EXPECT_TRUE(m.embeds[0].fields[0].inline_);
  // The second field has no "inline" key and so counts as not inline.
  EXPECT_FALSE(m.embeds[0].fields[1].inline_);
  // A link embed has no title; it still takes its place in the list, so positions match the
  // payload.
  EXPECT_EQ(m.embeds[1].title, "");
  // An attachment without its ID or file name is refused, naming the path.
  auto bad = DecodeMessages(R"([{"id":"1","channel_id":"2","author":{"id":"3","username":"u"},"attachments":[{"id":"4"}]}])");
  ASSERT_FALSE(bad.ok());
  // The index is part of the path, which tells which of several attachments was at fault. The ID
  // "4" is present here, so the file name is what is missing.
  EXPECT_NE(bad.status().message().find("attachments[0].filename"), std::string::npos) << bad.status().message();
}

// A button press inside a guild. The decoder lifts custom_id and component_type out of the nested
// data object to the top of Interaction; data of a command has other keys, covered by
// ApplicationCommandInteraction.
TEST(DecodeEvent, InteractionCreate) {
  const std::string d = R"({"id":"1300000000000000077","application_id":"999","type":3,"token":"aW50ZXJhY3Rpb24",
   "version":1,"guild_id":"111","channel_id":"333",
   "member":{"user":{"id":"777","username":"ayse","discriminator":"0","avatar":null},"roles":["666"],"permissions":"2248473465835073"},
   "data":{"custom_id":"ticket_sales","component_type":2},"message":{"id":"1300000000000000005","channel_id":"333"},
   "locale":"tr","guild_locale":"tr","app_permissions":"2248473465835073","attachment_size_limit":10485760})";
  util::Result<Event> e = DecodeEvent("INTERACTION_CREATE", d);
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  const Interaction& i = std::get<InteractionCreate>(*e).interaction;
  EXPECT_EQ(i.id, "1300000000000000077");
  EXPECT_EQ(i.application_id, "999");
  EXPECT_EQ(i.token, "aW50ZXJhY3Rpb24");
  EXPECT_EQ(i.type, 3);
  EXPECT_EQ(i.guild_id, "111");
  EXPECT_EQ(i.channel_id, "333");
  ASSERT_TRUE(i.member.has_value());
  EXPECT_EQ(i.member->user.id, "777");
  // The member object in the payload has no guild_id of its own; the value comes from the
  // interaction around it.
  EXPECT_EQ(i.member->guild_id, "111");
  EXPECT_EQ(i.member->roles, std::vector<RoleId>{RoleId(666)});
  // Discord sends either member, with the user inside it, or a bare user for a direct message.
  // Code that wants the person has to look in both.
  EXPECT_FALSE(i.user.has_value());
  EXPECT_EQ(i.custom_id, "ticket_sales");
  EXPECT_EQ(i.component_type, 2);
}

// Channels, members and voice states within a guild need the guild's ID to be usable on their own,
// so the decoder copies it into each one. The fixture's argument is the member count.
TEST(DecodeEvent, GuildCreateFillsGuildIds) {
  util::Result<Event> e = DecodeEvent("GUILD_CREATE", GuildCreateJson(842));
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  const GuildCreate& g = std::get<GuildCreate>(*e);
  EXPECT_EQ(g.guild.id, "111");
  EXPECT_EQ(g.guild.name, "Sunucu");
  EXPECT_EQ(g.guild.owner_id, "222");
  EXPECT_EQ(g.guild.member_count, 842);
  EXPECT_FALSE(g.unavailable);
  ASSERT_EQ(g.roles.size(), 3u);
  EXPECT_EQ(g.roles[1].name, "Moderatör");
  ASSERT_EQ(g.channels.size(), 4u);
  // The channel without a parent has an empty parent_id; the next one names its parent, 444.
  EXPECT_EQ(g.channels[0].parent_id, "");
  EXPECT_EQ(g.channels[1].parent_id, "444");
  for (const Channel& c : g.channels) EXPECT_EQ(c.guild_id, "111");
  ASSERT_EQ(g.members.size(), 2u);
  EXPECT_EQ(g.members[1].nick, "Ayşe");
  for (const Member& m : g.members) EXPECT_EQ(m.guild_id, "111");
  ASSERT_EQ(g.voice_states.size(), 1u);
  EXPECT_EQ(g.voice_states[0].guild_id, "111");
  EXPECT_EQ(g.voice_states[0].channel_id, "555");
  // The voice states here come without a member, which is allowed: only user_id is required of
  // them.
  EXPECT_FALSE(g.voice_states[0].member.has_value());

  // The guild's ID may come after the lists that need it.
  e = DecodeEvent("GUILD_CREATE", R"({"channels":[{"id":"5","type":0}],"name":"x","id":"9"})");
  // Here "channels" stands before "id". A decoder that copied the guild's ID while reading each
  // channel would still have nothing to copy, and would leave guild_id empty instead of "9".
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  EXPECT_EQ(std::get<GuildCreate>(*e).channels[0].guild_id, "9");

  // An outage sends only the ID.
  e = DecodeEvent("GUILD_CREATE", R"({"id":"111","unavailable":true})");
  // The name is waived only because unavailable is true: {"id":"111"} alone fails with "name:
  // missing" in the Malformed table.
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  EXPECT_TRUE(std::get<GuildCreate>(*e).unavailable);
}

// Goes through the smaller events one at a time, reusing one result variable, so that every block
// stands on its own payload.
TEST(DecodeEvent, MembersVoiceRolesChannels) {
  util::Result<Event> e = DecodeEvent("GUILD_MEMBER_ADD", MemberJson("777", {"666", "667"}, "", "111"));
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  // Refers into e, which the next DecodeEvent overwrites; all checks of m have to come before
  // that. The same holds for v, c and r further down.
  const Member& m = std::get<GuildMemberAdd>(*e).member;
  EXPECT_EQ(m.guild_id, "111");
  EXPECT_EQ(m.user.id, "777");
  EXPECT_EQ(m.user.avatar, "a_1f2e3d4c5b6a79880f1e2d3c4b5a6978");
  EXPECT_EQ(m.roles, (std::vector<RoleId>{RoleId(666), RoleId(667)}));
  // The fixture was given an empty nickname, and the member must not get the username in its
  // place.
  EXPECT_EQ(m.nick, "");

  e = DecodeEvent("GUILD_MEMBER_UPDATE", MemberJson("777", {}, "Yeni", "111"));
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  EXPECT_EQ(std::get<GuildMemberUpdate>(*e).member.nick, "Yeni");
  // The payload carries only the new state, so the decoder has nothing to put into `before` and
  // leaves it empty.
  EXPECT_FALSE(std::get<GuildMemberUpdate>(*e).before.has_value());

  e = DecodeEvent("GUILD_MEMBER_REMOVE", R"({"guild_id":"111","user":{"id":"777","username":"ayse","avatar":null}})");
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  // A removal names just the guild and the user. It has no member object, and so no roles to read.
  EXPECT_EQ(std::get<GuildMemberRemove>(*e).guild_id, "111");
  EXPECT_EQ(std::get<GuildMemberRemove>(*e).user.id, "777");

  e = DecodeEvent("VOICE_STATE_UPDATE", VoiceJson("777", ""));
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  const VoiceState& v = std::get<VoiceStateUpdate>(*e).state;
  // An empty channel means that the user has left voice, so this is a valid state and not a
  // missing value.
  EXPECT_EQ(v.channel_id, "");
  ASSERT_TRUE(v.member.has_value());
  EXPECT_EQ(v.member->guild_id, "111");
  EXPECT_EQ(v.member->user.id, "777");

  e = DecodeEvent("GUILD_ROLE_UPDATE", R"({"guild_id":"111","role":{"id":"666","name":"Yetkili","permissions":"8"}})");
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  EXPECT_EQ(std::get<GuildRoleUpdate>(*e).role.name, "Yetkili");

  e = DecodeEvent("GUILD_ROLE_DELETE", R"({"guild_id":"111","role_id":"666"})");
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  // Deleting a role sends role_id alone, unlike creating or updating one, which wraps a whole role
  // object.
  EXPECT_EQ(std::get<GuildRoleDelete>(*e).role_id, "666");

  e = DecodeEvent("CHANNEL_DELETE", R"({"id":"333","type":0,"guild_id":"111","name":"genel","parent_id":null})");
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  EXPECT_EQ(std::get<ChannelDelete>(*e).channel.name, "genel");

  // The member is built without a guild ID, so the "111" expected below can only come from the
  // chunk around it. This is chunk 0 of 3; the decoder takes each chunk as it is and does not wait
  // for the others.
  e = DecodeEvent("GUILD_MEMBERS_CHUNK", R"({"guild_id":"111","members":[)" + MemberJson("1", {}) +
                                             R"(],"chunk_index":0,"chunk_count":3,"not_found":[]})");
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  const GuildMembersChunk& c = std::get<GuildMembersChunk>(*e);
  EXPECT_EQ(c.chunk_count, 3);
  ASSERT_EQ(c.members.size(), 1u);
  EXPECT_EQ(c.members[0].guild_id, "111");

  e = DecodeEvent("READY", R"({"v":9,"user":{"id":"999","username":"botum","discriminator":"1234","avatar":null,"bot":true},
    "guilds":[{"id":"111","unavailable":true}],"session_id":"s1","resume_gateway_url":"wss://r.example","shard":[0,1],
    "application":{"id":"999","flags":0}})");
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  const Ready& r = std::get<Ready>(*e);
  EXPECT_EQ(r.user.id, "999");
  EXPECT_TRUE(r.user.bot);
  EXPECT_EQ(r.session_id, "s1");
  EXPECT_EQ(r.resume_gateway_url, "wss://r.example");
  // The guild objects in READY are reduced to their IDs; the guilds themselves are still marked
  // unavailable at this point.
  EXPECT_EQ(r.guild_ids, std::vector<GuildId>{GuildId(111)});
}

// Optional and nullable fields decode to empty values, absent or null alike.
TEST(DecodeEvent, OptionalFieldsAreEmpty) {
  // The shortest message that is accepted: the IDs of message and channel, and an author with ID
  // and username. Taking away any of author, username or message ID is an error in the Malformed
  // table.
  util::Result<Event> e = DecodeEvent(
      "MESSAGE_CREATE", R"({"id":"1","channel_id":"2","author":{"id":"3","username":"u","avatar":null}})");
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  const Message& m = std::get<MessageCreate>(*e).message;
  EXPECT_EQ(m.guild_id, "");  // a direct message
  EXPECT_EQ(m.content, "");
  EXPECT_EQ(m.timestamp, "");
  EXPECT_EQ(m.author.discriminator, "");
  EXPECT_EQ(m.author.avatar, "");
  EXPECT_TRUE(m.mentions.empty());

  // The same kind of fields again, now present but null. Null must not run into the type checks
  // that refuse, for example, a number as content.
  e = DecodeEvent("MESSAGE_CREATE",
                  R"({"id":"1","channel_id":"2","guild_id":null,"content":null,"mentions":null,
                      "author":{"id":"3","username":"u","discriminator":null,"bot":null}})");
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  EXPECT_EQ(std::get<MessageCreate>(*e).message.guild_id, "");

  // This payload has a null channel and no member; the next one has no channel and a null member.
  // Together they cover both forms of each field.
  e = DecodeEvent("VOICE_STATE_UPDATE", R"({"guild_id":"111","channel_id":null,"user_id":"777"})");
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  EXPECT_FALSE(std::get<VoiceStateUpdate>(*e).state.member.has_value());

  e = DecodeEvent("VOICE_STATE_UPDATE", R"({"guild_id":"111","user_id":"777","member":null})");
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  EXPECT_EQ(std::get<VoiceStateUpdate>(*e).state.channel_id, "");

  // A button pressed in a direct message: user instead of member, no data.
  e = DecodeEvent("INTERACTION_CREATE", R"({"id":"5","type":3,"token":"t","user":{"id":"777","username":"u"}})");
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  const Interaction& i = std::get<InteractionCreate>(*e).interaction;
  // With neither member nor guild_id, only the empty guild ID shows that the press came from
  // outside a guild.
  EXPECT_FALSE(i.member.has_value());
  ASSERT_TRUE(i.user.has_value());
  EXPECT_EQ(i.user->id, "777");
  EXPECT_EQ(i.guild_id, "");
  // Without a data object the custom_id is empty, not an error, so a handler must expect a
  // component interaction that names no button.
  EXPECT_EQ(i.custom_id, "");
}

// An edit event may carry the whole message or just the parts that changed, and has_content tells
// the two apart. A deletion carries IDs only.
TEST(DecodeEvent, MessageEditsAndDeletions) {
  // A full update, and a partial one (an embed unfurl: no content, no author).
  util::Result<Event> full = DecodeEvent(
      "MESSAGE_UPDATE",
      R"({"id":"10","channel_id":"333","guild_id":"111","content":"yeni hali","author":{"id":"777","username":"ayse"},"edited_timestamp":"2026-01-05T10:22:00.000000+00:00"})");
  ASSERT_TRUE(full.ok()) << full.status().ToString();
  const auto& u = std::get<MessageUpdate>(*full);
  EXPECT_TRUE(u.has_content);
  EXPECT_EQ(u.message.content, "yeni hali");
  EXPECT_EQ(u.message.author.username, "ayse");
  // The decoder sees the new version alone, so `before` is empty here.
  EXPECT_FALSE(u.before);
  util::Result<Event> partial =
      DecodeEvent("MESSAGE_UPDATE", R"({"id":"10","channel_id":"333","guild_id":"111","embeds":[]})");
  ASSERT_TRUE(partial.ok()) << partial.status().ToString();
  // An absent content also decodes to an empty string, so message.content by itself can't show
  // whether the text was changed or just not sent. A reader must check has_content first, or an
  // unfurled link would look like a wiped message.
  EXPECT_FALSE(std::get<MessageUpdate>(*partial).has_content);
  // The author may be missing from an update, whereas MESSAGE_CREATE without one is refused.
  EXPECT_EQ(std::get<MessageUpdate>(*partial).message.author.id, "");
  // Emptied content counts as content.
  util::Result<Event> emptied = DecodeEvent("MESSAGE_UPDATE", R"({"id":"10","channel_id":"333","content":""})");
  ASSERT_TRUE(emptied.ok());
  EXPECT_TRUE(std::get<MessageUpdate>(*emptied).has_content);

  util::Result<Event> del = DecodeEvent("MESSAGE_DELETE", R"({"id":"10","channel_id":"333","guild_id":"111"})");
  ASSERT_TRUE(del.ok()) << del.status().ToString();
  EXPECT_EQ(std::get<MessageDelete>(*del).id, "10");
  EXPECT_EQ(std::get<MessageDelete>(*del).channel_id, "333");
  EXPECT_EQ(std::get<MessageDelete>(*del).guild_id, "111");
  util::Result<Event> dm = DecodeEvent("MESSAGE_DELETE", R"({"id":"10","channel_id":"333"})");
  ASSERT_TRUE(dm.ok());
  // A deletion in a direct message has no guild, and the empty ID stands for that.
  EXPECT_EQ(std::get<MessageDelete>(*dm).guild_id, "");

  util::Result<Event> bulk =
      DecodeEvent("MESSAGE_DELETE_BULK", R"({"ids":["10","11","12"],"channel_id":"333","guild_id":"111"})");
  ASSERT_TRUE(bulk.ok()) << bulk.status().ToString();
  // The IDs keep the order of the payload.
  EXPECT_EQ(std::get<MessageDeleteBulk>(*bulk).ids, (std::vector<MessageId>{MessageId(10), MessageId(11), MessageId(12)}));
  EXPECT_EQ(std::get<MessageDeleteBulk>(*bulk).channel_id, "333");
  // The payload names the messages but does not include them, so the decoder leaves `cached`
  // empty.
  EXPECT_TRUE(std::get<MessageDeleteBulk>(*bulk).cached.empty());
}

// Checks that the settings of a channel survive decoding, including each permission overwrite, so
// that two versions of a channel can be compared field by field.
TEST(DecodeEvent, ChannelUpdateKeepsWhatALogNames) {
  util::Result<Event> e = DecodeEvent(
      "CHANNEL_UPDATE",
      R"({"id":"5","type":0,"guild_id":"111","name":"sohbet","parent_id":"4","position":3,"topic":"Genel sohbet","rate_limit_per_user":10,"nsfw":true,"permission_overwrites":[{"id":"111","type":0,"allow":"0","deny":"1024"},{"id":"777","type":1,"allow":"2048","deny":0}]})");
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  const Channel& c = std::get<ChannelUpdate>(*e).channel;
  EXPECT_EQ(c.name, "sohbet");
  EXPECT_EQ(c.parent_id, "4");
  EXPECT_EQ(c.position, 3);
  EXPECT_EQ(c.topic, "Genel sohbet");
  EXPECT_EQ(c.rate_limit_per_user, 10);
  EXPECT_TRUE(c.nsfw);
  ASSERT_EQ(c.permission_overwrites.size(), 2u);
  EXPECT_EQ(c.permission_overwrites[0].id, "111");
  // Type 0 is an overwrite for a role and type 1 one for a member. The ID alone would not say
  // which, so type is required, as the Malformed table shows.
  EXPECT_EQ(c.permission_overwrites[0].type, 0);
  // Permission bits stay decimal text here, as sent, unlike Role.permissions, which DecodeRoles
  // turns into a number.
  EXPECT_EQ(c.permission_overwrites[0].deny, "1024");
  EXPECT_EQ(c.permission_overwrites[1].type, 1);
  EXPECT_EQ(c.permission_overwrites[1].allow, "2048");
  EXPECT_EQ(c.permission_overwrites[1].deny, "0");  // an integer is taken too
  // Null topic, absent fields.
  util::Result<Event> bare = DecodeEvent("CHANNEL_UPDATE", R"({"id":"5","type":0,"topic":null})");
  // A null topic and an absent overwrite list both pass, and so does the missing guild_id, which a
  // channel does not require.
  ASSERT_TRUE(bare.ok());
  EXPECT_EQ(std::get<ChannelUpdate>(*bare).channel.topic, "");
  EXPECT_TRUE(std::get<ChannelUpdate>(*bare).channel.permission_overwrites.empty());
}

// The payload is not JSON, so success proves that the decoder looks at the event name first and
// leaves the text of events it has no type for untouched. The caller gets std::monostate and must
// treat it as "nothing to do", not as a failure. The empty name goes the same way.
TEST(DecodeEvent, UnusedEventsAreNotParsed) {
  for (const char* t : {"TYPING_START", "MESSAGE_REACTION_ADD", "RESUMED", "PRESENCE_UPDATE", ""}) {
    util::Result<Event> e = DecodeEvent(t, "not json at all");
    ASSERT_TRUE(e.ok()) << t;
    EXPECT_TRUE(std::holds_alternative<std::monostate>(*e)) << t;
  }
}

// Every entry breaks one rule and expects the exact message: the path to the value, a colon and
// what was wrong. A failure of the payload as a whole has no path, as in "expected an object".
TEST(DecodeEvent, Malformed) {
  struct Case {
    const char* t;
    std::string d;
    std::string error;  // the whole message
  };
  // Paths join keys with dots and count list entries from 0: in the mentions case entry 0 is fine
  // and entry 1 has the ID "4x", which gives "mentions[1].id". The IDs show the limits as well:
  // "01" has a leading zero, 18446744073709551616 is 2^64 and thus one too large, and a bare
  // number is refused before its value matters. Optional fields may be absent, but once present
  // they must have the right type.
  const Case cases[] = {
      {"MESSAGE_CREATE", R"({"channel_id":"2","author":{"id":"3","username":"u"}})", "id: missing"},
      {"MESSAGE_CREATE", R"({"id":"1","channel_id":"2"})", "author: missing"},
      {"MESSAGE_CREATE", R"({"id":"1","channel_id":"2","author":{"id":"3"}})", "author.username: missing"},
      {"MESSAGE_CREATE", R"({"id":1,"channel_id":"2","author":{"id":"3","username":"u"}})",
       "id: expected a snowflake ID string"},
      {"MESSAGE_CREATE", R"({"id":"1","channel_id":"2","content":5,"author":{"id":"3","username":"u"}})",
       "content: expected a string"},
      {"MESSAGE_CREATE", R"({"id":"1","channel_id":"2","author":"3"})", "author: expected an object"},
      {"MESSAGE_CREATE",
       R"({"id":"1","channel_id":"2","author":{"id":"3","username":"u"},"mentions":[{"id":"4","username":"a"},{"id":"4x","username":"b"}]})",
       "mentions[1].id: not a snowflake ID"},
      {"MESSAGE_CREATE", R"({"id":"1","channel_id":"2","author":{"id":"3","username":"u","bot":"yes"}})",
       "author.bot: expected a boolean"},
      {"MESSAGE_CREATE", R"({"id":"01","channel_id":"2","author":{"id":"3","username":"u"}})",
       "id: not a snowflake ID"},
      {"MESSAGE_CREATE", R"({"id":"18446744073709551616","channel_id":"2","author":{"id":"3","username":"u"}})",
       "id: not a snowflake ID"},
      {"MESSAGE_CREATE", R"(["id"])", "expected an object"},
      {"MESSAGE_CREATE", "null", "expected an object"},
      {"GUILD_MEMBER_ADD", MemberJson("777", {}), "guild_id: missing"},
      {"GUILD_MEMBER_ADD", R"({"guild_id":"111","roles":[]})", "user: missing"},
      {"GUILD_MEMBER_UPDATE", R"({"guild_id":"111","user":{"id":"7","username":"u"}})", "roles: missing"},
      {"GUILD_MEMBER_UPDATE", R"({"guild_id":"111","user":{"id":"7","username":"u"},"roles":"666"})",
       "roles: expected an array"},
      {"GUILD_MEMBER_UPDATE", R"({"guild_id":"111","user":{"id":"7","username":"u"},"roles":["666",667]})",
       "roles[1]: expected a snowflake ID string"},
      {"GUILD_MEMBER_REMOVE", R"({"guild_id":"111"})", "user: missing"},
      {"GUILD_MEMBER_REMOVE", R"({"user":{"id":"7","username":"u"}})", "guild_id: missing"},
      {"VOICE_STATE_UPDATE", R"({"channel_id":"555","user_id":"777"})", "guild_id: missing"},
      {"VOICE_STATE_UPDATE", R"({"guild_id":"111","channel_id":555,"user_id":"777"})",
       "channel_id: expected a snowflake ID string"},
      {"VOICE_STATE_UPDATE", R"({"guild_id":"111","user_id":"777","member":{"roles":[]}})", "member.user: missing"},
      {"GUILD_CREATE", R"({"name":"x"})", "id: missing"},
      {"GUILD_CREATE", R"({"id":"111"})", "name: missing"},
      {"GUILD_CREATE", R"({"id":"111","name":"x","member_count":"842"})", "member_count: expected an integer"},
      {"GUILD_CREATE", R"({"id":"111","name":"x","members":[{"user":{"id":"1","username":"a"},"roles":[]},{"roles":[]}]})",
       "members[1].user: missing"},
      {"GUILD_CREATE", R"({"id":"111","name":"x","voice_states":[{"channel_id":"5"}]})",
       "voice_states[0].user_id: missing"},
      {"GUILD_CREATE", R"({"id":"111","name":"x","channels":[{"id":"5","type":"text"}]})",
       "channels[0].type: expected an integer"},
      {"GUILD_CREATE", R"({"id":"111","name":"x","roles":[{"id":"5"}]})", "roles[0].name: missing"},
      {"GUILD_MEMBERS_CHUNK", R"({"guild_id":"111"})", "members: missing"},
      {"GUILD_MEMBERS_CHUNK", R"({"guild_id":"111","members":[],"chunk_index":0.5})",
       "chunk_index: expected an integer"},
      {"GUILD_ROLE_CREATE", R"({"guild_id":"111","role":{"name":"x"}})", "role.id: missing"},
      {"GUILD_ROLE_DELETE", R"({"guild_id":"111"})", "role_id: missing"},
      {"GUILD_DELETE", R"({"unavailable":true})", "id: missing"},
      {"CHANNEL_CREATE", R"({"id":"5","guild_id":"111"})", "type: missing"},
      {"INTERACTION_CREATE", R"({"id":"5","type":3})", "token: missing"},
      {"INTERACTION_CREATE", R"({"id":"5","type":3,"token":"t","data":{"custom_id":7}})",
       "data.custom_id: expected a string"},
      {"INTERACTION_CREATE", R"({"id":"5","type":3,"token":"t","member":{"user":{"username":"u"},"roles":[]}})",
       "member.user.id: missing"},
      {"READY", R"({"user":{"id":"999","username":"b"}})", "session_id: missing"},
      {"READY", R"({"user":{"id":"999","username":"b"},"session_id":"s","guilds":[{"unavailable":true}]})",
       "guilds[0].id: missing"},
      {"USER_UPDATE", R"({"id":"999"})", "username: missing"},
      {"MESSAGE_UPDATE", R"({"id":"1"})", "channel_id: missing"},
      {"MESSAGE_UPDATE", R"({"id":"1","channel_id":"2","content":null,"author":{"id":"x","username":"u"}})",
       "author.id: not a snowflake ID"},
      {"MESSAGE_DELETE", R"({"channel_id":"2"})", "id: missing"},
      {"MESSAGE_DELETE", R"({"id":"1"})", "channel_id: missing"},
      {"MESSAGE_DELETE_BULK", R"({"channel_id":"2"})", "ids: missing"},
      {"MESSAGE_DELETE_BULK", R"({"ids":["1","b"],"channel_id":"2"})", "ids[1]: not a snowflake ID"},
      {"CHANNEL_UPDATE", R"({"id":"5","type":0,"permission_overwrites":[{"id":"6","allow":"0","deny":"0"}]})",
       "permission_overwrites[0].type: missing"},
      {"CHANNEL_UPDATE", R"({"id":"5","type":0,"permission_overwrites":[{"id":"6","type":0,"allow":"-1"}]})",
       "permission_overwrites[0].allow: expected a decimal bit set"},
      {"CHANNEL_UPDATE", R"({"id":"5","type":0,"nsfw":"no"})", "nsfw: expected a boolean"},
  };
  for (const Case& c : cases) {
    util::Result<Event> e = DecodeEvent(c.t, c.d);
    ASSERT_FALSE(e.ok()) << c.t << " " << c.d;
    EXPECT_EQ(e.status().code(), util::Status::Code::kInvalidArgument);
    // Equality, not a search, so any change in the wording of an error has to be made in this
    // table too.
    EXPECT_EQ(e.status().message(), c.error) << c.t << " " << c.d;
  }
}

TEST(DecodeEvent, TruncatedPayloadsFailCleanly) {
  // Every proper prefix of a real payload is incomplete JSON: rejected, with
  // no crash and no partial result.
  const std::string full = GuildCreateJson(842);
  // Steps of 7 sample the prefixes to keep the test quick, starting with the empty one. The loop
  // ends before full.size(), since the complete payload would decode.
  for (size_t n = 0; n < full.size(); n += 7) {
    // The view ends at n, but the rest of the payload still follows it in memory. A parser that
    // read on past the given length would find valid JSON there and wrongly succeed.
    util::Result<Event> e = DecodeEvent("GUILD_CREATE", std::string_view(full).substr(0, n));
    EXPECT_FALSE(e.ok()) << n;
  }
}

TEST(DecodeEvent, ErrorsNeverQuoteValues) {
  // Values may be secrets (interaction tokens) or user text.
  util::Result<Event> e = DecodeEvent("INTERACTION_CREATE", R"({"id":"SECRET-1","type":3,"token":"t"})");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status().message().find("SECRET"), std::string::npos) << e.status().message();
  e = DecodeEvent("INTERACTION_CREATE", R"({"id":"5","type":"SECRET","token":"t"})");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.status().message().find("SECRET"), std::string::npos) << e.status().message();
}

// A slash command uses the same event as a button, but its data holds a name and a list of
// options. The "resolved" object is not checked here and must not disturb the decoding.
TEST(DecodeEvent, ApplicationCommandInteraction) {
  const std::string d = R"({"id":"1300000000000000078","application_id":"999","type":2,"token":"dG9rZW4",
   "guild_id":"111","channel_id":"333",
   "member":{"user":{"id":"777","username":"ayse"},"roles":["666"],"permissions":"8"},
   "data":{"id":"1300000000000000001","name":"sunucubüyüme","type":1,"guild_id":"111",
           "options":[{"name":"üye","type":6,"value":"1300000000000000009"},{"name":"gün","type":4,"value":30},
                      {"name":"iptal","type":5,"value":true},{"name":"sebep","type":3,"value":"spam \"link\""}],
           "resolved":{"users":{"1300000000000000009":{"id":"1300000000000000009","username":"x"}}}}})";
  util::Result<Event> e = DecodeEvent("INTERACTION_CREATE", d);
  ASSERT_TRUE(e.ok()) << e.status().ToString();
  const Interaction& i = std::get<InteractionCreate>(*e).interaction;
  EXPECT_EQ(i.type, 2);
  EXPECT_EQ(i.command_name, "sunucubüyüme");
  ASSERT_EQ(i.options.size(), 4u);
  // All option values become text, whatever their JSON type: the number 30 turns into "30" and
  // true into "true". The type next to each one tells the reader how to convert it back. Escaped
  // quotes in a string are resolved first.
  const std::vector<std::tuple<std::string, int, std::string>> want = {
      {"üye", 6, "1300000000000000009"}, {"gün", 4, "30"}, {"iptal", 5, "true"}, {"sebep", 3, "spam \"link\""}};
  for (size_t k = 0; k < want.size(); ++k) {
    // std::tie compares name, type and value in one go, at the same position in both lists, so the
    // order of the options is checked too.
    EXPECT_EQ(std::tie(i.options[k].name, i.options[k].type, i.options[k].value),
              std::tie(std::get<0>(want[k]), std::get<1>(want[k]), std::get<2>(want[k])));
  }
  // An option value that is no scalar fails with the path, not the value.
  e = DecodeEvent("INTERACTION_CREATE", R"({"id":"5","type":2,"token":"t","data":{"name":"x","options":[{"name":"a","type":3,"value":{"SECRET":1}}]}})");
  ASSERT_FALSE(e.ok());
  // The secret is a key inside the object this time, so the path has to stop at "value" and must
  // not go down into it.
  EXPECT_NE(e.status().message().find("data.options[0].value"), std::string::npos) << e.status().message();
  EXPECT_EQ(e.status().message().find("SECRET"), std::string::npos);
}

// Reads back a registered command list. Besides the fields it has members for, an option reports
// through other_fields whether it carries further settings, so that a comparison can notice what
// it would otherwise miss.
TEST(DecodeHttp, ApplicationCommands) {
  auto list = DecodeApplicationCommands(R"([{"id":"1","application_id":"999","version":"3","type":1,"name":"ban",
    "description":"Yasaklar","default_member_permissions":"4","dm_permission":true,"nsfw":false,"contexts":null,
    "options":[{"type":6,"name":"üye","description":"Üye","required":true},
               {"type":4,"name":"sayı","description":"S","min_value":1,"max_value":100,"autocomplete":false},
               {"type":3,"name":"s","description":"S","max_length":20,"choices":[{"name":"a","value":"a"}]},
               {"type":7,"name":"k","description":"K","channel_types":[]}]},
    {"id":"2","name":"site","description":"Site","default_member_permissions":null}])");
  ASSERT_TRUE(list.ok()) << list.status().message();
  ASSERT_EQ(list->size(), 2u);
  const ApplicationCommand& ban = (*list)[0];
  // Optional, so that a command restricted to certain permissions differs from one with null,
  // which the second command below decodes to nullopt.
  EXPECT_EQ(ban.default_member_permissions, std::optional<std::string>("4"));
  ASSERT_EQ(ban.options.size(), 4u);
  EXPECT_TRUE(ban.options[0].required);
  // "required" is absent on this option and defaults to false.
  EXPECT_FALSE(ban.options[1].required);
  EXPECT_EQ(ban.options[1].min_value, std::optional<int64_t>(1));
  EXPECT_EQ(ban.options[1].max_value, std::optional<int64_t>(100));
  // min_value and max_value have members of their own, and "autocomplete":false says no more than
  // leaving it out, so neither sets the flag.
  EXPECT_FALSE(ban.options[1].other_fields);
  EXPECT_EQ(ban.options[2].max_length, std::optional<int>(20));
  EXPECT_TRUE(ban.options[2].other_fields);   // choices
  EXPECT_FALSE(ban.options[3].other_fields);  // an empty list is none
  EXPECT_EQ((*list)[1].default_member_permissions, std::nullopt);
  // The second command gives no type, and 1, a slash command, is what it then counts as.
  EXPECT_EQ((*list)[1].type, 1);
  // A single bad entry refuses the whole list; there is no partial result. In the next line the
  // body is an object where an array belongs.
  EXPECT_FALSE(DecodeApplicationCommands(R"([{"description":"x"}])").ok());
  EXPECT_FALSE(DecodeApplicationCommands(R"({})").ok());
}

// Covers the payloads that the connection itself needs: the heartbeat interval, whether a session
// can be resumed, and the session data of READY.
TEST(DecodeGateway, HelloInvalidSessionReady) {
  util::Result<Hello> h = DecodeHello(R"({"heartbeat_interval":41250,"_trace":["x"]})");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->heartbeat_interval_ms, 41250);
  // The interval must be a positive integer: a timer set to zero or less would fire without pause.
  // A missing, quoted or null value is refused as well, rather than replaced by a default.
  for (const char* bad : {R"({})", R"({"heartbeat_interval":0})", R"({"heartbeat_interval":-5})",
                          R"({"heartbeat_interval":"41250"})", "null"}) {
    EXPECT_FALSE(DecodeHello(bad).ok()) << bad;
  }

  EXPECT_EQ(DecodeInvalidSession("false").value(), false);
  // The whole payload is a bare boolean. Spaces around it are accepted, but null, a number, a
  // quoted "true", empty text or a second value after the first are not.
  EXPECT_EQ(DecodeInvalidSession(" true ").value(), true);
  for (const char* bad : {"null", "1", "\"true\"", "", "true false"}) {
    EXPECT_FALSE(DecodeInvalidSession(bad).ok()) << bad;
  }

  util::Result<Ready> r = DecodeReady(R"({"user":{"id":"999","username":"b"},"session_id":"s"})");
  ASSERT_TRUE(r.ok());
  // session_id is required, whereas the address to resume at may be absent and is then empty, so a
  // caller needs a fallback for it.
  EXPECT_EQ(r->resume_gateway_url, "");
  EXPECT_EQ(r->application_id, "");
  r = DecodeReady(R"({"user":{"id":"999","username":"b"},"session_id":"s","application":{"id":"998","flags":8953856}})");
  ASSERT_TRUE(r.ok());
  // Taken from the nested application object; the payload before had none, which gave an empty ID.
  EXPECT_EQ(r->application_id, "998");
}

// One short check for each decoder of an HTTP answer, mostly a good body followed by the exact
// error for a bad one.
TEST(DecodeHttp, Answers) {
  util::Result<GatewayBot> gb = DecodeGatewayBot(
      R"({"url":"wss://gateway.discord.gg","shards":1,"session_start_limit":{"total":1000,"remaining":998,"reset_after":13874000,"max_concurrency":1}})");
  ASSERT_TRUE(gb.ok()) << gb.status().ToString();
  EXPECT_EQ(gb->url, "wss://gateway.discord.gg");
  // remaining, reset_after and max_concurrency sit in the nested session_start_limit and are
  // lifted to the top level. The reset time is in milliseconds, as the member's name says.
  EXPECT_EQ(gb->remaining, 998);
  EXPECT_EQ(gb->reset_after_ms, 13874000);
  EXPECT_EQ(gb->max_concurrency, 1);
  EXPECT_EQ(DecodeGatewayBot(R"({"shards":1})").status().message(), "url: missing");

  util::Result<std::vector<Message>> msgs = DecodeMessages(
      "[" + discord::testing::MessageJson("10", "bir") + "," + discord::testing::MessageJson("11", "iki") + "]");
  ASSERT_TRUE(msgs.ok()) << msgs.status().ToString();
  ASSERT_EQ(msgs->size(), 2u);
  EXPECT_EQ((*msgs)[1].content, "iki");
  EXPECT_TRUE(DecodeMessages("[]").value().empty());
  // An empty array is a valid answer with no messages, but an empty object is an error.
  EXPECT_EQ(DecodeMessages("{}").status().message(), "expected an array");

  util::Result<std::vector<Role>> roles = DecodeRoles(R"([{"id":"111","name":"@everyone"},{"id":"666","name":"Mod"}])");
  ASSERT_TRUE(roles.ok());
  EXPECT_EQ((*roles)[1].name, "Mod");
  // The body is an array, so the path starts with the index and has no key before it.
  EXPECT_EQ(DecodeRoles(R"([{"id":"111"}])").status().message(), "[0].name: missing");

  util::Result<Guild> g = DecodeGuild(R"({"id":"111","name":"Sunucu","owner_id":"222","approximate_member_count":840})");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ(g->approximate_member_count, 840);
  // The approximate count has its own member and is not copied into member_count, which stays 0
  // when the answer lacks it.
  EXPECT_EQ(g->member_count, 0);

  // No guild_id is needed here, although GUILD_MEMBER_ADD refuses the same fixture without one.
  util::Result<Member> m = DecodeMember(MemberJson("777", {"666"}));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->roles, std::vector<RoleId>{RoleId(666)});
  EXPECT_TRUE(DecodeUser(R"({"id":"777","username":"ayse"})").ok());
  EXPECT_EQ(DecodeChannel(R"({"id":"900","type":0,"guild_id":"111","name":"satis-ayse"})").value().name,
            "satis-ayse");
  // Position and permission bits (a decimal string) are kept; absent ones are 0.
  roles = DecodeRoles(R"([{"id":"666","name":"Mod","position":3,"permissions":"1099511627776"},{"id":"7","name":"x","permissions":null}])");
  ASSERT_TRUE(roles.ok()) << roles.status().message();
  EXPECT_EQ((*roles)[0].position, 3);
  // 1099511627776 is 2^40, which needs more than 32 bits; a narrower type would lose it.
  EXPECT_EQ((*roles)[0].permissions, 1ull << 40);
  EXPECT_EQ((*roles)[1].position, 0);
  EXPECT_EQ((*roles)[1].permissions, 0u);
  // "8x" begins with a digit, so a conversion that stops at the first bad character would wrongly
  // accept it as 8.
  EXPECT_FALSE(DecodeRoles(R"([{"id":"1","name":"x","permissions":"8x"}])").ok());
}

// Checks the role and channel settings that go beyond ID and name, in the forms the HTTP lists
// use: set, absent and null.
TEST(DecodeHttp, RoleAndChannelDetailsForTheBackup) {
  util::Result<std::vector<Role>> roles = DecodeRoles(
      R"([{"id":"5","name":"Yetkili","color":15105570,"hoist":true,"mentionable":true,"managed":false},)"
      R"({"id":"6","name":"Bot","managed":true,"color":null}])");
  ASSERT_TRUE(roles.ok()) << roles.status().message();
  EXPECT_EQ((*roles)[0].color, 15105570);
  EXPECT_TRUE((*roles)[0].hoist);
  EXPECT_TRUE((*roles)[0].mentionable);
  EXPECT_FALSE((*roles)[0].managed);
  EXPECT_TRUE((*roles)[1].managed);
  // A null colour becomes 0, the same as no colour.
  EXPECT_EQ((*roles)[1].color, 0);

  util::Result<std::vector<Channel>> channels = DecodeChannels(
      R"([{"id":"900","type":0,"name":"genel","position":2,"topic":"Sohbet","rate_limit_per_user":30,"nsfw":true,)"
      R"("permission_overwrites":[{"id":"111","type":0,"allow":"0","deny":"1024"},{"id":"7","type":1,"allow":"2048","deny":"0"}]},)"
      R"({"id":"901","type":2,"name":"Ses","topic":null,"bitrate":64000,"user_limit":5,"permission_overwrites":[]}])");
  // These channels carry no guild_id, and DecodeChannels accepts them that way; a caller that
  // needs the guild has to know it already.
  ASSERT_TRUE(channels.ok()) << channels.status().message();
  ASSERT_EQ(channels->size(), 2u);
  const Channel& text = (*channels)[0];
  EXPECT_EQ(text.position, 2);
  EXPECT_EQ(text.topic, "Sohbet");
  EXPECT_EQ(text.rate_limit_per_user, 30);
  EXPECT_TRUE(text.nsfw);
  ASSERT_EQ(text.permission_overwrites.size(), 2u);
  EXPECT_EQ(text.permission_overwrites[0].id, "111");
  EXPECT_EQ(text.permission_overwrites[0].deny, "1024");
  EXPECT_EQ(text.permission_overwrites[1].type, 1);
  EXPECT_EQ(text.permission_overwrites[1].allow, "2048");
  EXPECT_EQ((*channels)[1].topic, "");
  // bitrate and user_limit appear only on the second channel, of type 2, a voice channel.
  EXPECT_EQ((*channels)[1].bitrate, 64000);
  EXPECT_EQ((*channels)[1].user_limit, 5);
  // An overwrite without an ID is refused, naming the path only.
  EXPECT_EQ(DecodeChannels(R"([{"id":"1","type":0,"permission_overwrites":[{"allow":"8"}]}])").status().message(),
            "[0].permission_overwrites[0].id: missing");
  EXPECT_EQ(DecodeChannels("{}").status().message(), "expected an array");
}

// Both decoders return an optional and not a Result: an error body often comes from a proxy and
// may be anything, so "not understood" is an ordinary outcome that the caller handles.
TEST(DecodeHttp, ErrorBodies) {
  std::optional<ApiError> err =
      DecodeApiError(R"({"message":"Invalid Form Body","code":50035,"errors":{"content":{"_errors":[]}}})");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->code, 50035);
  EXPECT_EQ(err->message, "Invalid Form Body");
  EXPECT_EQ(DecodeApiError(R"({"message": "401: Unauthorized", "code": 0})")->message, "401: Unauthorized");
  // None of these has a usable code: an empty body, an HTML page, an array, an empty object and a
  // code of the wrong type.
  for (const char* bad : {"", "<html>502 Bad Gateway</html>", "[]", "{}", R"({"code":"x"})"}) {
    EXPECT_FALSE(DecodeApiError(bad).has_value()) << bad;
  }

  struct Case {
    const char* body;
    std::optional<double> retry_after;
    bool global;
  };
  // retry_after decides whether there is a result: it must be a number and not negative, and an
  // integer such as 2 is taken as 2.0. "global" is optional and false by default, and by itself it
  // is not enough.
  const Case cases[] = {
      {R"({"message":"You are being rate limited.","retry_after":1.5,"global":false})", 1.5, false},
      {R"({"retry_after":2,"global":true})", 2.0, true},
      {R"({"retry_after":0.001})", 0.001, false},
      {R"({"retry_after":-1})", std::nullopt, false},
      {R"({"retry_after":"1.5"})", std::nullopt, false},
      {R"({"global":true})", std::nullopt, false},
      {"nonsense", std::nullopt, false},
  };
  for (const Case& c : cases) {
    std::optional<RateLimited> rl = DecodeRateLimited(c.body);
    // Both must agree on whether there is a value, which also makes the dereference of
    // c.retry_after further down valid.
    ASSERT_EQ(rl.has_value(), c.retry_after.has_value()) << c.body;
    if (!rl) continue;
    EXPECT_DOUBLE_EQ(rl->retry_after_s, *c.retry_after) << c.body;
    EXPECT_EQ(rl->global, c.global) << c.body;
  }
}

TEST(IsSnowflake, Pattern) {
  // The range is that of an unsigned 64-bit integer, whose largest value, 2^64 - 1, is the last
  // entry here. Zero is accepted, though no other number may begin with 0.
  for (const char* ok : {"0", "1", "111", "1300000000000000001", "18446744073709551615"}) {
    EXPECT_TRUE(IsSnowflake(ok)) << ok;
  }
  // 18446744073709551616 is just one too large. The two longer cases would wrap round in a plain
  // 64-bit sum and could pass for a smaller number, so the overflow has to be noticed while the
  // digits are read.
  for (const char* bad : {"", "01", "-1", "1.0", " 1", "1a", "18446744073709551616", "99999999999999999999",
                          "123456789012345678901"}) {
    EXPECT_FALSE(IsSnowflake(bad)) << bad;
  }
}

// Each thread has its own parser and buffer: decoding on many threads at
// once gives every thread its own correct results.
TEST(DecodeEvent, ParallelThreads) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &failures] {
      // Each thread decodes its own ID and text, so a buffer shared between threads would show up
      // as another thread's values.
      const std::string id = std::to_string(1000 + t);
      const std::string d = discord::testing::MessageJson(id, "içerik " + id);
      for (int i = 0; i < 2000; ++i) {
        util::Result<Event> e = DecodeEvent("MESSAGE_CREATE", d);
        // The ok check comes first: the other two conditions read the event, which exists only on
        // success.
        if (!e.ok() || std::get<MessageCreate>(*e).message.id != id ||
            std::get<MessageCreate>(*e).message.content != "içerik " + id) {
          ++failures;
        }
      }
    });
  }
  // The threads hold a reference to failures, so they must all be joined before it is read or goes
  // out of scope.
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace discord::json
