#include "bot/config_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bot {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A file with every setting given sensibly: no problem at all.
constexpr const char* kGood = R"({
  "token": "MTA5ODc2NTQzMjEwOTg3NjU0.GzYxWv.Gizli-Jeton-83",
  "ownerId": "100000000000000001",
  "generalLogChannelId": "200000000000000001",
  "autoRoleId": "300000000000000001",
  "welcomeChannelId": "200000000000000002",
  "goodbyeChannelId": "200000000000000003",
  "ticketCategoryId": "200000000000000004",
  "ticketLogChannelId": "200000000000000005",
  "authorizedRoleIds": ["300000000000000002", "300000000000000003"],
  "exemptUserIds": ["100000000000000002"],
  "databaseDSN": "mysql://muhafiz:Gizli%40Parola@127.0.0.1:3306/muhafiz"
})";

class ConfigCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/muhafiz-check-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<ConfigProblem> Check(const std::string& text) {
    std::ofstream(path(), std::ios::binary | std::ios::trunc) << text;
    return checkConfig(path());
  }
  std::string path() const { return dir_ + "/config.json"; }

  std::string dir_;
};

// The good file with `edit` applied to its JSON text (a key replaced or
// added before the closing brace).
std::string Good(const std::string& key, const std::string& json_value) {
  std::string s = kGood;
  std::string needle = "\"" + key + "\": ";
  size_t at = s.find(needle);
  if (at == std::string::npos) {
    s.insert(s.rfind('}'), ", " + needle + json_value + "\n");
  } else {
    size_t end = s.find_first_of(",\n", at + needle.size());
    if (s[at + needle.size()] == '[') end = s.find(']', at) + 1;
    s.replace(at, end - at, needle + json_value);
  }
  return s;
}

std::vector<std::string> Texts(const std::vector<ConfigProblem>& problems, bool errors) {
  std::vector<std::string> out;
  for (const ConfigProblem& p : problems) {
    if (p.error == errors) out.push_back(p.text);
  }
  return out;
}

TEST_F(ConfigCheckTest, GoodFileHasNoProblem) {
  EXPECT_TRUE(Check(kGood).empty());
  EXPECT_TRUE(Check(Good("metricsAddress", "\"[::1]:9464\"")).empty());
  // A key in other letter case counts as the key.
  EXPECT_TRUE(Check(Good("ownerId", "\"100000000000000001\", \"TOKEN\": \"abc\"")).empty());
}

// Each bad file: the errors it must show (a substring each, in order), and
// whether any warning may appear.
TEST_F(ConfigCheckTest, ErrorsTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {"empty file", "", {"json: syntax error"}},
      {"broken JSON", "{\"token\": \"x\",", {"json: syntax error"}},
      {"byte-order mark", std::string("\xEF\xBB\xBF") + kGood, {"byte-order mark"}},
      {"top-level array", "[]", {"cannot unmarshal array into the config object"}},
      {"token empty", Good("token", "\"\""), {"\"token\" boş"}},
      {"token placeholder", Good("token", "\"BOT_TOKEN_BURAYA\""), {"\"token\" boş"}},
      {"token missing", "{}", {"\"token\" boş"}},
      {"three staff roles", Good("authorizedRoleIds", "[\"1\", \"2\", \"3\"]"),
       {"\"authorizedRoleIds\" must hold exactly two role IDs, not 3"}},
      {"staff role not an ID", Good("authorizedRoleIds", "[\"300000000000000002\", \"Yetkili\"]"),
       {"\"authorizedRoleIds\" listesinin 2. öğesi bir Discord rol ID'si değil"}},
      {"DSN without scheme", Good("databaseDSN", "\"root:Gizli@127.0.0.1/muhafiz\""), {"\"databaseDSN\" çözümlenemedi"}},
      {"DSN bad port", Good("databaseDSN", "\"mysql://root@127.0.0.1:99999/muhafiz\""),
       {"\"databaseDSN\" çözümlenemedi"}},
      // Every key of the wrong type is named, and the other checks still run
      // (those of the failed keys left out).
      {"several wrong types",
       "{\"token\": 5, \"maxMentions\": \"5\", \"antiSpamEnabled\": \"true\", \"raidTimeWindow\": 10.5,"
       " \"exemptUserIds\": \"1\", \"authorizedRoleIds\": [\"1\"], \"databaseDSN\": \"x\"}",
       {"config key \"token\" of type string", "config key \"maxMentions\" of type int64",
        "config key \"antiSpamEnabled\" of type bool", "config key \"raidTimeWindow\" of type int64",
        "config key \"exemptUserIds\" of type []string", "\"authorizedRoleIds\" must hold exactly two",
        "\"databaseDSN\" çözümlenemedi"}},
      {"metrics address without a port", Good("metricsAddress", "\"127.0.0.1\""), {"\"metricsAddress\" çözümlenemedi"}},
      {"metrics address as a name", Good("metricsAddress", "\"localhost:9464\""), {"\"metricsAddress\" çözümlenemedi"}},
      // A key given twice: loadConfig fails on the earlier value too.
      {"repeated key, the first of the wrong type", Good("ownerId", "5, \"ownerId\": \"100000000000000001\""),
       {"config key \"ownerId\" of type string"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> errors = Texts(Check(c.text), true);
    ASSERT_EQ(errors.size(), c.errors.size()) << ::testing::PrintToString(errors);
    for (size_t i = 0; i < errors.size(); ++i) EXPECT_THAT(errors[i], HasSubstr(c.errors[i]));
  }
}

TEST_F(ConfigCheckTest, WarningsTable) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"log channel placeholder", Good("generalLogChannelId", "\"GENEL_LOG_KANAL_ID\""),
       {"\"generalLogChannelId\" boş ya da yer tutucusu duruyor: log embed'leri gönderilmez"}},
      {"auto role empty", Good("autoRoleId", "\"\""), {"\"autoRoleId\" boş"}},
      {"welcome placeholder", Good("welcomeChannelId", "\"HOSGELDIN_KANAL_ID\""), {"\"welcomeChannelId\" boş"}},
      {"goodbye missing key", Good("goodbyeChannelId", "null"), {"\"goodbyeChannelId\" boş"}},
      {"no staff roles", Good("authorizedRoleIds", "[\"\", \"\"]"), {"\"authorizedRoleIds\" boş: ticket sistemi"}},
      {"one staff role", Good("authorizedRoleIds", "[\"300000000000000002\", \"\"]"), {"yalnızca bir yetkili rolü"}},
      {"no transcript channel", Good("ticketLogChannelId", "\"\""), {"transcript kanalı ayarlanmamış"}},
      {"fallback transcript channel", Good("ticketLogChannelId", "\"\", \"transcriptLogChannel\": \"200000000000000009\""), {}},
      {"no ticket category", Good("ticketCategoryId", "\"\""), {"kategori altında açılmaz"}},
      {"channel not an ID", Good("welcomeChannelId", "\"#genel\""), {"\"welcomeChannelId\" bir Discord kanal ID'si değil"}},
      {"owner not an ID", Good("ownerId", "\"@patron\""), {"\"ownerId\" bir Discord kullanıcı ID'si değil"}},
      {"exempt user not an ID", Good("exemptUserIds", "[\"100000000000000002\", \"x\"]"),
       {"\"exemptUserIds\" listesinin 2. öğesi"}},
      {"rate limits lifted", Good("discordRateLimits", "false"), {"\"discordRateLimits\" kapalı"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ConfigProblem> problems = Check(c.text);
    EXPECT_TRUE(Texts(problems, true).empty()) << ::testing::PrintToString(Texts(problems, true));
    std::vector<std::string> warnings = Texts(problems, false);
    ASSERT_EQ(warnings.size(), c.warnings.size()) << ::testing::PrintToString(warnings);
    for (size_t i = 0; i < warnings.size(); ++i) EXPECT_THAT(warnings[i], HasSubstr(c.warnings[i]));
  }
}

TEST_F(ConfigCheckTest, NoProblemQuotesAValue) {
  const std::string token = "MTA5ODc2NTQzMjEwOTg3NjU0.GzYxWv.Gizli-Jeton-83";
  const std::string password = "Parola-Sizmasin";
  const std::string files[] = {
      "{\"token\": \"" + token + "\", \"maxMentions\": \"" + token + "\", \"databaseDSN\": \"" + password + "\"}",
      "{\"token\": \"" + token + "\", \"databaseDSN\": \"mysql://root:" + password + "@h:x/db\"}",
      "{\"token\": \"" + token + "\", \"databaseDSN\": \"" + password + "@127.0.0.1/db\"}",
      "{\"token\": \"" + token.substr(0, 20) + "\n" + token.substr(20) + "\"}",
      "{\"ownerId\": \"" + password + "\", \"authorizedRoleIds\": [\"" + password + "\", \"\"]}",
  };
  for (const std::string& text : files) {
    std::vector<ConfigProblem> problems = Check(text);
    EXPECT_FALSE(problems.empty());
    for (const ConfigProblem& p : problems) {
      EXPECT_THAT(p.text, ::testing::Not(HasSubstr(token.substr(0, 20)))) << p.text;
      EXPECT_THAT(p.text, ::testing::Not(HasSubstr("Gizli-Jeton"))) << p.text;
      EXPECT_THAT(p.text, ::testing::Not(HasSubstr(password))) << p.text;
    }
  }
}

TEST_F(ConfigCheckTest, PrintsEveryProblemAndExitsOneOnError) {
  std::ofstream(path()) << "{\"token\": \"\", \"authorizedRoleIds\": [\"1\", \"2\"], \"ticketCategory\": \"3\", "
                            "\"transcriptLogChannel\": \"4\"}";
  std::string out_path = dir_ + "/out.txt";
  std::FILE* out = std::fopen(out_path.c_str(), "w");
  ASSERT_NE(out, nullptr);
  int status = runConfigCheck(path(), out);
  std::fclose(out);
  std::ifstream in(out_path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(status, 1);
  EXPECT_THAT(text, HasSubstr("HATA: \"token\" boş"));
  EXPECT_THAT(text, ::testing::ContainsRegex("\nUYARI: \"autoRoleId\" bo"));
  EXPECT_THAT(text, HasSubstr("\nUYARI: \"goodbyeChannelId\" bo"));
  EXPECT_THAT(text, HasSubstr(path() + ": 1 hata, 4 uyarı\n"));

  std::ofstream(path(), std::ios::trunc) << kGood;
  out = std::fopen(out_path.c_str(), "w");
  EXPECT_EQ(runConfigCheck(path(), out), 0);
  std::fclose(out);
  std::ifstream again(out_path);
  std::string ok((std::istreambuf_iterator<char>(again)), std::istreambuf_iterator<char>());
  EXPECT_EQ(ok, path() + ": sorun yok\n");
}

TEST_F(ConfigCheckTest, MissingFileIsOneError) {
  std::vector<ConfigProblem> problems = checkConfig(dir_ + "/yok.json");
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_TRUE(problems[0].error);
  EXPECT_THAT(problems[0].text, HasSubstr("config dosyası açılamadı"));
}

}  // namespace
}  // namespace bot
