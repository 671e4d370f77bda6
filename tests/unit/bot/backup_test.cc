/*
 * Builds a guild, its roles and channels and a Config in memory, passes them to buildBackupJson,
 * and parses the returned text again to compare it value by value. No database is involved. The
 * time zone is fixed before the calls whose time text is checked, since both the document's
 * creation time and the file name are written in local time. The remaining cases cover an empty
 * guild, text that is not valid UTF-8, and a date that changes between UTC and local time.
 */
#include "bot/backup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "unit/mysql/test_server.h"
#include "unit/id_text.h"

namespace bot {
namespace {

using nlohmann::json;

TEST(Backup, HoldsTheStructureInOrderAndNoSecrets) {
  discord::Guild guild{discord::GuildId(100), "Sunucu Ş", discord::UserId(7), 0, 0};
  std::vector<discord::Role> roles(3);
  // The same ID as the guild, which is how Discord marks @everyone; the document flags this role
  // with "everyone": true. The roles are listed out of hierarchy order, so the expected order can
  // only come from sorting.
  roles[0].id = discord::RoleId(100);
  roles[0].name = "@everyone";
  roles[0].permissions = 1024;
  roles[1].id = discord::RoleId(102);
  roles[1].name = "Yetkili";
  roles[1].position = 2;
  roles[1].color = 0xE67E22;
  roles[1].hoist = true;
  roles[1].permissions = 8;
  roles[2].id = discord::RoleId(101);
  roles[2].name = "Üye";
  roles[2].position = 1;
  roles[2].mentionable = true;

  std::vector<discord::Channel> channels(3);
  channels[0].id = discord::ChannelId(201);
  channels[0].name = "genel";
  channels[0].type = 0;
  channels[0].parent_id = discord::ChannelId(200);
  channels[0].position = 1;
  channels[0].topic = "Sohbet";
  channels[0].rate_limit_per_user = 30;
  // Type 0 is expected back as "role" and type 1 as "member"; the empty deny text of the second
  // entry must come out as "0".
  channels[0].permission_overwrites = {{discord::AnyId(100), 0, "0", "1024"}, {discord::AnyId(7), 1, "2048", ""}};
  channels[1].id = discord::ChannelId(200);
  channels[1].name = "Genel";
  channels[1].type = 4;
  channels[1].position = 0;
  channels[2].id = discord::ChannelId(202);
  channels[2].name = "Ses";
  channels[2].type = 2;
  channels[2].parent_id = discord::ChannelId(200);
  channels[2].position = 1;  // same position as "genel": by ID
  channels[2].bitrate = 64000;

  Config config;
  config.Token = "gizli-token-123";
  config.DatabaseDSN = "mysql://bot:Parola-99@db:3306/muhafiz";
  config.OwnerID = "7";
  config.AntiSpamEnabled = true;
  config.SpamThreshold = 5;
  config.ExemptUserIDs = {"8", "9"};
  config.AuthorizedRoleIDs = {"102", ""};
  config.SiteAddress = "muhafiz.example";

  testing_db::ScopedTz tz("Europe/Istanbul");
  // 09:00 UTC, which is 12:00 in Istanbul, hence the +03:00 expected in createdAt.
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 12 / 14} + std::chrono::hours(9);
  const std::string text = buildBackupJson(guild, roles, channels, config, at);
  // Searches the raw text rather than known keys, so a secret copied under any name, or inside a
  // longer value, fails too.
  EXPECT_EQ(text.find("gizli-token"), std::string::npos);
  EXPECT_EQ(text.find("Parola"), std::string::npos);
  EXPECT_EQ(text.find("mysql://"), std::string::npos);

  const json doc = json::parse(text);
  EXPECT_EQ(doc["format"], "muhafiz-sunucu-yedegi");
  EXPECT_EQ(doc["version"], 1);
  EXPECT_EQ(doc["createdAt"], "2026-12-14T12:00:00+03:00");
  // nlohmann makes an object of a list of pairs that start with a string; the flat lists such as
  // {"8", "9"} below become arrays.
  EXPECT_EQ(doc["guild"], json({{"id", "100"}, {"name", "Sunucu Ş"}, {"ownerId", "7"}}));

  // Must be an ASSERT: indexing a const json array past its end is undefined, so a short list has
  // to end the test here.
  ASSERT_EQ(doc["roles"].size(), 3u);
  EXPECT_EQ(doc["roles"][0]["name"], "Yetkili");  // top of the hierarchy first
  EXPECT_EQ(doc["roles"][0]["color"], 0xE67E22);
  EXPECT_EQ(doc["roles"][0]["hoist"], true);
  EXPECT_EQ(doc["roles"][0]["permissions"], "8");
  EXPECT_EQ(doc["roles"][1]["name"], "Üye");
  EXPECT_EQ(doc["roles"][1]["mentionable"], true);
  EXPECT_EQ(doc["roles"][2]["everyone"], true);
  EXPECT_EQ(doc["roles"][2]["permissions"], "1024");

  // The type 4 channel goes to "categories" and is not repeated in "channels", so three channels
  // give one and two.
  ASSERT_EQ(doc["categories"].size(), 1u);
  EXPECT_EQ(doc["categories"][0]["name"], "Genel");
  ASSERT_EQ(doc["channels"].size(), 2u);
  const json& genel = doc["channels"][0];
  EXPECT_EQ(genel["id"], "201");
  EXPECT_EQ(genel["parentId"], "200");
  EXPECT_EQ(genel["topic"], "Sohbet");
  EXPECT_EQ(genel["rateLimitPerUser"], 30);
  EXPECT_EQ(genel["permissionOverwrites"],
            json::parse(R"([{"id":"100","type":"role","allow":"0","deny":"1024"},
                            {"id":"7","type":"member","allow":"2048","deny":"0"}])"));
  EXPECT_EQ(doc["channels"][1]["topic"], nullptr);
  EXPECT_EQ(doc["channels"][1]["bitrate"], 64000);

  const json& settings = doc["settings"];
  EXPECT_FALSE(settings.contains("token"));
  EXPECT_FALSE(settings.contains("databaseDSN"));
  EXPECT_EQ(settings["ownerId"], "7");
  EXPECT_EQ(settings["antiSpamEnabled"], true);
  EXPECT_EQ(settings["spamThreshold"], 5);
  EXPECT_EQ(settings["exemptUserIds"], json({"8", "9"}));
  EXPECT_EQ(settings["authorizedRoleIds"], json({"102", ""}));
  EXPECT_EQ(settings["siteAddress"], "muhafiz.example");
}

TEST(Backup, AnEmptyGuildIsStillADocumentAndBrokenTextIsReplaced) {
  // \xff can't occur in UTF-8, and nlohmann's dump throws on such bytes by default. The name must
  // come back with U+FFFD (EF BF BD) in its place, and the unset owner as null.
  discord::Guild guild{discord::GuildId(1), std::string("bozuk \xff ad"), discord::UserId(), 0, 0};
  const json doc = json::parse(buildBackupJson(guild, {}, {}, Config(), std::chrono::system_clock::now()));
  EXPECT_TRUE(doc["roles"].empty());
  EXPECT_TRUE(doc["categories"].empty());
  EXPECT_TRUE(doc["channels"].empty());
  EXPECT_EQ(doc["guild"]["ownerId"], nullptr);
  EXPECT_EQ(doc["guild"]["name"], "bozuk \xEF\xBF\xBD ad");
}

TEST(Backup, FileNamesCarryTheLocalTime) {
  testing_db::ScopedTz tz("Europe/Istanbul");
  // 21:04:05 UTC on 2 January is 00:04:05 on 3 January in Istanbul, so the day in the name must
  // move along with the hour.
  const auto at = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours(21) +
                  std::chrono::minutes(4) + std::chrono::seconds(5);
  EXPECT_EQ(backupFileName(at), "sunucu-yedek-20260103-000405.json");
}

}  // namespace
}  // namespace bot
