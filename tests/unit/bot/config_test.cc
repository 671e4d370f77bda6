#include "bot/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

namespace bot {
namespace {

namespace fs = std::filesystem;

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/muhafiz-config-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes `text` as a config file and loads it.
  util::Result<Config> Load(const std::string& text) {
    std::string path = dir_ + "/config.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return loadConfig(path);
  }

  std::string dir_;
};

TEST_F(ConfigTest, MissingFileCannotBeOpened) {
  auto c = loadConfig(dir_ + "/config.json");
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(),
            "config dosyası açılamadı: open " + dir_ + "/config.json: No such file or directory");
}

TEST_F(ConfigTest, ADirectoryOpensButCannotBeRead) {
  auto c = loadConfig(dir_);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message().rfind("config dosyası okunamadı: ", 0), 0u) << c.status().message();
}

TEST_F(ConfigTest, UndecodableFilesFailWithTheReadError) {
  const char* cases[] = {
      "",                       // empty file
      "\xEF\xBB\xBF{}",         // UTF-8 byte-order mark
      "   \n",                  // white space only
      "[]",                     // not an object
      "\"token\"",
      "42",
      "null",
      "true",
      "{\"token\": \"x\"",      // cut short
      "{\"token\": \"x\",}",    // trailing comma
      "{token: \"x\"}",         // unquoted key
      "{\"token\": 'x'}",
      "{\"a\": [1, 2}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto c = Load(text);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.status().message().rfind("config dosyası okunamadı: ", 0), 0u) << c.status().message();
  }
}

TEST_F(ConfigTest, WrongTypesFailTheWholeRead) {
  const char* cases[] = {
      R"({"maxMentions": "5"})",
      R"({"maxMentions": 5.0})",
      R"({"maxMentions": 5.5})",
      R"({"maxMentions": 1e2})",
      R"({"maxMentions": 9223372036854775808})",
      R"({"maxMentions": -9223372036854775809})",
      R"({"maxMentions": 123456789012345678901234567890})",
      R"({"maxMentions": true})",
      R"({"token": 5})",
      R"({"token": true})",
      R"({"token": ["x"]})",
      R"({"token": {"x": 1}})",
      R"({"antiSpamEnabled": "true"})",
      R"({"antiSpamEnabled": 1})",
      R"({"exemptUserIds": "1"})",
      R"({"exemptUserIds": [1]})",
      R"({"exemptUserIds": [["1"]]})",
      R"({"exemptUserIds": [{}]})",
      R"({"authorizedRoleIds": ["1"]})",
      R"({"authorizedRoleIds": ["1", "2", "3"]})",
      R"({"authorizedRoleIds": []})",
      R"({"databaseDSN": 3306})",
      // A bad value fails the read even when good keys come after it.
      R"({"maxMentions": "5", "token": "x"})",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto c = Load(text);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.status().message().rfind("config dosyası okunamadı: json: ", 0), 0u) << c.status().message();
  }
}

// A token pasted with a line break, a stray byte or a number where text
// belongs: the error says what is wrong and where, but quotes nothing of
// the file.
TEST_F(ConfigTest, DecodingErrorsNeverQuoteTheFile) {
  const char* cases[] = {
      "{\"token\": \"GizliTok\nen-99\"}",
      "{\"token\": \"GizliToken-99\tx\"}",
      "{\"token\": \"GizliToken-99\\q\"}",
      "{\"token\": \"GizliToken-99\x01\"}",
      "{\"token\": \"GizliToken-99\xff\"}",
      "{\"token\": \"GizliToken-99\"",
      "{\"token\": GizliToken-99}",
      "{\"token\": \"x\", \"GizliToken-99\" 1}",
      "{\"TOKEN\": 99}",
      "{\"maxMentions\": 1.5e99}",
      "{\"maxMentions\": 18446744073709551615}",
      "{\"MaXmEnTiOnS\": 99.25}",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    auto c = Load(text);
    ASSERT_FALSE(c.ok());
    const std::string& message = c.status().message();
    EXPECT_EQ(message.rfind("config dosyası okunamadı: json: ", 0), 0u) << message;
    for (const char* piece : {"Gizli", "Token-99", "99", "MaXm", "TOKEN"}) {
      EXPECT_EQ(message.find(piece), std::string::npos) << message;
    }
  }
}

TEST_F(ConfigTest, EmptyObjectGivesZeroValuesAndDeploymentDefaults) {
  auto c = Load("{}");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->Token, "");
  EXPECT_EQ(c->OwnerID, "");
  EXPECT_EQ(c->GeneralLogChannel, "");
  EXPECT_FALSE(c->AntiSpamEnabled);
  EXPECT_FALSE(c->AntiRaidEnabled);
  EXPECT_EQ(c->MaxMentions, 0);
  EXPECT_EQ(c->RaidMemberThreshold, 0);
  EXPECT_EQ(c->TicketLogChannelID, "");
  EXPECT_EQ(c->DatabaseDSN, kDefaultDatabaseDSN);
  EXPECT_EQ(c->SiteAddress, kDefaultSiteAddress);
  EXPECT_EQ(c->DiscordAPIURL, "https://discord.com/api/v9");
  EXPECT_EQ(c->DiscordCDNURL, "https://cdn.discordapp.com");
  EXPECT_TRUE(c->ExemptUserIDs.empty());
  EXPECT_EQ(c->AuthorizedRoleIDs, (std::vector<std::string>{"", ""}));
  EXPECT_EQ(c->TicketCategory, "");
  EXPECT_EQ(c->TranscriptLogChannel, "");
  EXPECT_TRUE(c->DiscordRateLimits);
  EXPECT_EQ(c->TranscriptMessageLimit, 10000);
  EXPECT_EQ(c->TranscriptImageBytes, 8 << 20);
}

TEST_F(ConfigTest, EveryKeyFillsItsField) {
  auto c = Load(R"({
    "token": "tok", "ownerId": "1", "warnLogChannelId": "2", "banLogChannelId": "3",
    "generalLogChannelId": "4", "autoRoleId": "5", "welcomeChannelId": "6", "goodbyeChannelId": "7",
    "antiSpamEnabled": true, "antiRaidEnabled": true, "maxMentions": 8, "spamThreshold": 9,
    "spamTimeWindow": 10, "raidMemberThreshold": 11, "raidTimeWindow": 12, "commandCooldown": 13,
    "warn1RoleId": "14", "warn2RoleId": "15", "warn3RoleId": "16", "ticketChannelId": "17",
    "ticketCategoryId": "18", "ticketLogChannelId": "19",
    "databaseDSN": "mysql://u:p@h:1/d", "siteAddress": "ornek.com.tr",
    "discordApiUrl": "http://127.0.0.1:9/api/v9", "discordCdnUrl": "http://127.0.0.1:9/cdn",
    "exemptUserIds": ["20", "21"], "authorizedRoleIds": ["22", "23"],
    "ticketCategory": "24", "transcriptLogChannel": "25", "discordRateLimits": false,
    "transcriptMessageLimit": 26, "transcriptImageBytes": 27
  })");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->Token, "tok");
  EXPECT_EQ(c->OwnerID, "1");
  EXPECT_EQ(c->WarnLogChannel, "2");
  EXPECT_EQ(c->BanLogChannel, "3");
  EXPECT_EQ(c->GeneralLogChannel, "4");
  EXPECT_EQ(c->AutoRoleID, "5");
  EXPECT_EQ(c->WelcomeChannelID, "6");
  EXPECT_EQ(c->GoodbyeChannelID, "7");
  EXPECT_TRUE(c->AntiSpamEnabled);
  EXPECT_TRUE(c->AntiRaidEnabled);
  EXPECT_EQ(c->MaxMentions, 8);
  EXPECT_EQ(c->SpamThreshold, 9);
  EXPECT_EQ(c->SpamTimeWindow, 10);
  EXPECT_EQ(c->RaidMemberThreshold, 11);
  EXPECT_EQ(c->RaidTimeWindow, 12);
  EXPECT_EQ(c->CommandCooldown, 13);
  EXPECT_EQ(c->Warn1RoleID, "14");
  EXPECT_EQ(c->Warn2RoleID, "15");
  EXPECT_EQ(c->Warn3RoleID, "16");
  EXPECT_EQ(c->TicketChannelID, "17");
  EXPECT_EQ(c->TicketCategoryID, "18");
  EXPECT_EQ(c->TicketLogChannelID, "19");
  EXPECT_EQ(c->DatabaseDSN, "mysql://u:p@h:1/d");
  EXPECT_EQ(c->SiteAddress, "ornek.com.tr");
  EXPECT_EQ(c->DiscordAPIURL, "http://127.0.0.1:9/api/v9");
  EXPECT_EQ(c->DiscordCDNURL, "http://127.0.0.1:9/cdn");
  EXPECT_EQ(c->ExemptUserIDs, (std::vector<std::string>{"20", "21"}));
  EXPECT_EQ(c->AuthorizedRoleIDs, (std::vector<std::string>{"22", "23"}));
  EXPECT_EQ(c->TicketCategory, "24");
  EXPECT_EQ(c->TranscriptLogChannel, "25");
  EXPECT_FALSE(c->DiscordRateLimits);
  EXPECT_EQ(c->TranscriptMessageLimit, 26);
  EXPECT_EQ(c->TranscriptImageBytes, 27);
}

TEST_F(ConfigTest, TranscriptLimitsOutOfRange) {
  auto c = Load(R"({"transcriptMessageLimit": 0, "transcriptImageBytes": -5})");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->TranscriptMessageLimit, kDefaultTranscriptMessageLimit);
  EXPECT_EQ(c->TranscriptImageBytes, 0);
  c = Load(R"({"transcriptMessageLimit": null, "transcriptImageBytes": 0})");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->TranscriptMessageLimit, kDefaultTranscriptMessageLimit);
  EXPECT_EQ(c->TranscriptImageBytes, 0);
}

struct DecodeCase {
  const char* name;
  const char* text;
  std::function<void(const Config&)> check;
};

TEST_F(ConfigTest, DecodingRules) {
  const DecodeCase cases[] = {
      {"key in capitals", R"({"TOKEN": "t"})", [](const Config& c) { EXPECT_EQ(c.Token, "t"); }},
      {"key in mixed case", R"({"MaxMENTIONS": 3})", [](const Config& c) { EXPECT_EQ(c.MaxMentions, 3); }},
      {"Kelvin sign folds to k", "{\"tic\xE2\x84\xAA" "etCategoryId\": \"k\"}",
       [](const Config& c) { EXPECT_EQ(c.TicketCategoryID, "k"); }},
      {"dotless i does not fold to I", "{\"ownerId\": \"a\", \"owner\xC4\xB1" "d\": \"b\"}",
       [](const Config& c) { EXPECT_EQ(c.OwnerID, "a"); }},
      {"last duplicate wins", R"({"maxMentions": 1, "maxMentions": 2})",
       [](const Config& c) { EXPECT_EQ(c.MaxMentions, 2); }},
      {"last duplicate wins across spellings", R"({"token": "a", "Token": "b"})",
       [](const Config& c) { EXPECT_EQ(c.Token, "b"); }},
      {"null leaves the zero value", R"({"token": null, "maxMentions": null, "antiSpamEnabled": null})",
       [](const Config& c) {
         EXPECT_EQ(c.Token, "");
         EXPECT_EQ(c.MaxMentions, 0);
         EXPECT_FALSE(c.AntiSpamEnabled);
       }},
      {"null after a value leaves the value", R"({"token": "a", "token": null})",
       [](const Config& c) { EXPECT_EQ(c.Token, "a"); }},
      {"null keeps deployment defaults",
       R"({"databaseDSN": null, "discordApiUrl": null, "authorizedRoleIds": null})",
       [](const Config& c) {
         EXPECT_EQ(c.DatabaseDSN, kDefaultDatabaseDSN);
         EXPECT_EQ(c.DiscordAPIURL, kDefaultDiscordAPIURL);
         EXPECT_EQ(c.AuthorizedRoleIDs.size(), 2u);
       }},
      {"empty databaseDSN means the default", R"({"databaseDSN": ""})",
       [](const Config& c) { EXPECT_EQ(c.DatabaseDSN, kDefaultDatabaseDSN); }},
      {"unknown keys of any shape are ignored",
       R"({"x": {"token": 5, "y": [1, {"z": null}], "w": "s"}, "v": [true, "a"], "u": 1.5, "token": "t"})",
       [](const Config& c) { EXPECT_EQ(c.Token, "t"); }},
      {"only the first value is read", R"({"token": "a"} {"token": "b"})",
       [](const Config& c) { EXPECT_EQ(c.Token, "a"); }},
      {"text after the value is not examined", "{\"token\": \"a\"}\n}}} not json \xFF",
       [](const Config& c) { EXPECT_EQ(c.Token, "a"); }},
      {"int64 limits", R"({"maxMentions": 9223372036854775807, "spamThreshold": -9223372036854775808})",
       [](const Config& c) {
         EXPECT_EQ(c.MaxMentions, INT64_MAX);
         EXPECT_EQ(c.SpamThreshold, INT64_MIN);
       }},
      {"negative zero", R"({"maxMentions": -0})", [](const Config& c) { EXPECT_EQ(c.MaxMentions, 0); }},
      {"escapes and UTF-8 in text", R"({"siteAddress": "\u00e7ay.com \ud83d\ude00 ✓"})",
       [](const Config& c) { EXPECT_EQ(c.SiteAddress, "çay.com 😀 ✓"); }},
      {"placeholders are kept as text", R"({"token": "BOT_TOKEN_BURAYA", "autoRoleId": "OTOMATIK_ROL_ID "})",
       [](const Config& c) {
         EXPECT_EQ(c.Token, "BOT_TOKEN_BURAYA");
         EXPECT_EQ(c.AutoRoleID, "OTOMATIK_ROL_ID ");
       }},
      {"null list elements are empty text", R"({"authorizedRoleIds": ["1", null], "exemptUserIds": []})",
       [](const Config& c) {
         EXPECT_EQ(c.AuthorizedRoleIDs, (std::vector<std::string>{"1", ""}));
         EXPECT_TRUE(c.ExemptUserIDs.empty());
       }},
      {"a repeated list replaces the earlier one", R"({"exemptUserIds": ["1", "2"], "exemptUserIds": ["3"]})",
       [](const Config& c) { EXPECT_EQ(c.ExemptUserIDs, (std::vector<std::string>{"3"})); }},
  };
  for (const DecodeCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto c = Load(tc.text);
    ASSERT_TRUE(c.ok()) << c.status().message();
    tc.check(*c);
  }
}

TEST_F(ConfigTest, DatabaseTimeOutsQueueBudgetAndStopDeadline) {
  struct Case {
    const char* json;
    int64_t connect, read, write, queueMiB, stop;
  };
  const Case cases[] = {
      {"{}", 5, 10, 10, 32, 10},  // defaults
      {R"({"databaseConnectTimeout": null, "stopTimeout": null})", 5, 10, 10, 32, 10},
      {R"({"databaseConnectTimeout": 2, "databaseReadTimeout": 30, "databaseWriteTimeout": 7,
           "databaseWriteQueueMiB": 64, "stopTimeout": 0})",
       2, 30, 7, 64, 0},
      // Below the floor: 1 s time-outs (0 would mean none), 1 MiB, no waiting at the stop.
      {R"({"databaseConnectTimeout": 0, "databaseReadTimeout": -5, "databaseWriteTimeout": 0,
           "databaseWriteQueueMiB": 0, "stopTimeout": -1})",
       1, 1, 1, 1, 0},
      {R"({"DATABASEREADTIMEOUT": 3})", 5, 3, 10, 32, 10},  // keys ignore case like the others
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = Load(c.json);
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    EXPECT_EQ(cfg->DatabaseConnectTimeout, c.connect);
    EXPECT_EQ(cfg->DatabaseReadTimeout, c.read);
    EXPECT_EQ(cfg->DatabaseWriteTimeout, c.write);
    EXPECT_EQ(cfg->DatabaseWriteQueueMiB, c.queueMiB);
    EXPECT_EQ(cfg->StopTimeout, c.stop);
  }
  EXPECT_FALSE(Load(R"({"stopTimeout": "10"})").ok());  // whole numbers only
}

TEST_F(ConfigTest, BadWordModeAndBoundaries) {
  struct Case {
    const char* json;
    std::string mode;
    bool boundaries;
  };
  const Case cases[] = {
      {"{}", "exact", false},
      {R"({"badWordMode": "", "badWordBoundaries": null})", "exact", false},
      {R"({"badWordMode": "normalized", "badWordBoundaries": true})", "normalized", true},
      {R"({"badWordMode": "exact", "badWordBoundaries": true})", "exact", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = Load(c.json);
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    EXPECT_EQ(cfg->BadWordMode, c.mode);
    EXPECT_EQ(cfg->BadWordBoundaries, c.boundaries);
  }
  // Any other mode fails the file, without quoting it.
  for (const char* json : {R"({"badWordMode": "normalised"})", R"({"badWordMode": "Exact"})"}) {
    auto cfg = Load(json);
    ASSERT_FALSE(cfg.ok()) << json;
    EXPECT_NE(cfg.status().message().find("badWordMode"), std::string::npos);
    EXPECT_EQ(cfg.status().message().find("normalised"), std::string::npos);
  }
}

TEST_F(ConfigTest, MessageCacheBudgetAndRetention) {
  struct Case {
    const char* json;
    int64_t cacheMiB, logDays, ticketDays;
  };
  const Case cases[] = {
      {"{}", 32, 0, 0},  // defaults: 32 MiB, keep everything
      {R"({"messageCacheMiB": null, "logRetentionDays": null})", 32, 0, 0},
      {R"({"messageCacheMiB": 0, "logRetentionDays": 30, "ticketRetentionDays": 365})", 0, 30, 365},
      {R"({"messageCacheMiB": -4, "logRetentionDays": -1, "ticketRetentionDays": -7})", 0, 0, 0},
      {R"({"MESSAGECACHEMIB": 8})", 8, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto cfg = Load(c.json);
    ASSERT_TRUE(cfg.ok()) << cfg.status().message();
    EXPECT_EQ(cfg->MessageCacheMiB, c.cacheMiB);
    EXPECT_EQ(cfg->LogRetentionDays, c.logDays);
    EXPECT_EQ(cfg->TicketRetentionDays, c.ticketDays);
  }
  EXPECT_FALSE(Load(R"({"logRetentionDays": 1.5})").ok());
}

TEST(ConfigPlaceholders, OnlyTheExactPlaceholderOrEmptyCountsAsUnset) {
  EXPECT_TRUE(isUnset("", kTokenPlaceholder));
  EXPECT_TRUE(isUnset("BOT_TOKEN_BURAYA", kTokenPlaceholder));
  EXPECT_FALSE(isUnset("bot_token_buraya", kTokenPlaceholder));
  EXPECT_FALSE(isUnset("BOT_TOKEN_BURAYA ", kTokenPlaceholder));
  EXPECT_TRUE(isUnset("GENEL_LOG_KANAL_ID", kGeneralLogPlaceholder));
  EXPECT_FALSE(isUnset("genel_log_kanal_id", kGeneralLogPlaceholder));
  EXPECT_FALSE(isUnset("OTOMATIK_ROL_ID ", kAutoRolePlaceholder));
  EXPECT_TRUE(isUnset("HOSGELDIN_KANAL_ID", kWelcomePlaceholder));
  EXPECT_TRUE(isUnset("GULE_GULE_KANAL_ID", kGoodbyePlaceholder));
}

}  // namespace
}  // namespace bot
