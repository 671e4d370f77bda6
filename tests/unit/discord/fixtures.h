// Payload builders shared by the cache and dispatcher tests. IDs follow one
// small fixture: guild 111 (owner 222), text channel 333 under category 444,
// voice channels 555 and 556, roles 666 and 667, the bot 999, members 777
// and 778.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace discord::testing {

// Assembles Discord-style JSON by joining strings, without escaping anything, so arguments must
// already be valid inside JSON quotes. The larger payloads are built from the smaller ones: a
// member embeds a user and a role list, while the guild, chunk and voice payloads embed members.
// No state is kept; each call returns a fresh string that the test hands to the code it is
// checking.
inline std::string UserJson(std::string_view id, std::string_view name = "ayse", bool bot = false) {
  std::string s = R"({"id":")" + std::string(id) + R"(","username":")" + std::string(name) +
                  R"(","discriminator":"0","global_name":null,"avatar":"a_1f2e3d4c5b6a79880f1e2d3c4b5a6978")";
  // The key is left out rather than written as false, so the default reading of a missing "bot"
  // gets exercised too.
  if (bot) s += R"(,"bot":true)";
  return s + "}";
}

inline std::string RolesJson(std::initializer_list<std::string_view> roles) {
  std::string s = "[";
  for (std::string_view r : roles) {
    // A size above 1 means something already follows the bracket: {"666","667"} gives
    // ["666","667"], and an empty list gives [].
    if (s.size() > 1) s += ",";
    s += "\"" + std::string(r) + "\"";
  }
  return s + "]";
}

// A member object with its user; `guild_id` is added when not empty.
inline std::string MemberJson(std::string_view user_id, std::initializer_list<std::string_view> roles,
                              std::string_view nick = "", std::string_view guild_id = "", bool bot = false) {
  std::string s = "{";
  // Carries its own trailing comma, so the object stays valid whether or not the field is there.
  if (!guild_id.empty()) s += R"("guild_id":")" + std::string(guild_id) + R"(",)";
  // An empty nick becomes JSON null, so a member whose nick is an empty string cannot be built
  // here.
  s += R"("user":)" + UserJson(user_id, "ayse", bot) + R"(,"roles":)" + RolesJson(roles) + R"(,"nick":)" +
       (nick.empty() ? std::string("null") : "\"" + std::string(nick) + "\"") +
       R"(,"joined_at":"2024-03-01T09:00:00.000000+00:00","deaf":false,"mute":false,"communication_disabled_until":null})";
  return s;
}

// GUILD_CREATE of guild 111 as the gateway sends it without the presences
// intent: roles, channels, the bot member and one member in voice.
inline std::string GuildCreateJson(int member_count) {
  // member_count is written as given and is independent of the two members listed, so a test can
  // announce a guild larger than the payload delivers.
  return R"({"id":"111","name":"Sunucu","owner_id":"222","joined_at":"2025-11-02T18:00:00.000000+00:00",
    "large":false,"member_count":)" +
         std::to_string(member_count) + R"(,
    "roles":[{"id":"111","name":"@everyone","permissions":"1071698660929","position":0,"managed":false},
             {"id":"666","name":"Moderatör","color":3447003,"position":2},
             {"id":"667","name":"Üye","position":1}],
    "channels":[{"id":"444","type":4,"name":"Genel","position":0,"parent_id":null},
                {"id":"333","type":0,"name":"genel","position":0,"parent_id":"444","permission_overwrites":[]},
                {"id":"555","type":2,"name":"Sesli 1","parent_id":"444"},
                {"id":"556","type":2,"name":"Sesli 2","parent_id":"444"}],
    "members":[)" + MemberJson("999", {}, "", "", true) +
         "," + MemberJson("777", {"666"}, "Ayşe") + R"(],
    "voice_states":[{"channel_id":"555","user_id":"777","session_id":"x","self_mute":true,"deaf":false,"mute":false}],
    "threads":[],"presences":[]})";
}

inline std::string ChunkJson(std::string_view guild_id, std::initializer_list<std::string_view> user_ids,
                             int index, int count) {
  std::string s = R"({"guild_id":")" + std::string(guild_id) + R"(","members":[)";
  // A flag is needed because s already holds the opening text, so the size test of RolesJson()
  // would not work here.
  bool first = true;
  for (std::string_view id : user_ids) {
    if (!first) s += ",";
    first = false;
    s += MemberJson(id, {"667"});
  }
  return s + R"(],"chunk_index":)" + std::to_string(index) + R"(,"chunk_count":)" +
         std::to_string(count) + R"(,"not_found":[]})";
}

inline std::string VoiceJson(std::string_view user_id, std::string_view channel_id) {
  // An empty channel_id becomes null, which is how a voice state says that the user has left
  // voice.
  std::string channel = channel_id.empty() ? "null" : "\"" + std::string(channel_id) + "\"";
  return R"({"guild_id":"111","channel_id":)" + channel + R"(,"user_id":")" + std::string(user_id) +
         R"(","member":)" + MemberJson(user_id, {"666"}) +
         R"(,"session_id":"abc","deaf":false,"mute":false,"self_deaf":false,"self_mute":false,"self_video":false,"suppress":false,"request_to_speak_timestamp":null})";
}

inline std::string MessageJson(std::string_view id, std::string_view content) {
  // The member part has no user of its own, since the author is given beside it. Content goes in
  // raw, so a quote in it must arrive already escaped.
  return R"({"id":")" + std::string(id) + R"(","channel_id":"333","guild_id":"111","type":0,"author":)" +
         UserJson("777") + R"(,"member":{"roles":["666"],"nick":null},"content":")" + std::string(content) +
         R"(","timestamp":"2026-01-05T10:21:33.512000+00:00","edited_timestamp":null,"mentions":[],"mention_roles":[],"attachments":[],"embeds":[],"pinned":false,"tts":false})";
}

}  // namespace discord::testing
