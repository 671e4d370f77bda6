#include "bot/commands_staff.h"

#include "bot/commands.h"

#include <gtest/gtest.h>


#include "bot/message_rules.h"

namespace bot {
namespace {

std::string textOf(const std::string& content, size_t skip) {
  std::optional<ParsedCommand> cmd = parseCommand(content);
  EXPECT_TRUE(cmd.has_value()) << content;
  return cmd ? commandText(content, cmd->args, skip) : "";
}

TEST(CommandText, KeepsInnerBlanksAndLinesAndSkipsWords) {
  const struct {
    const char* content;
    size_t skip;
    const char* want;
  } cases[] = {
      {"!duyuru Yarın  toplantı var!\nSaat 20:00", 0, "Yarın  toplantı var!\nSaat 20:00"},
      {"!DUYURU <#123> Merhaba   dünya ", 1, "Merhaba   dünya"},
      {"!duyuru 123 bir sayı ile başlar", 0, "123 bir sayı ile başlar"},
      {"!kufurekle   Kötü Söz  ", 0, "Kötü Söz"},
      {"!duyuru duyuru duyuru", 0, "duyuru duyuru"},  // the word again as text
      {"!duyuru", 0, ""},
      {"!duyuru <#123>", 1, ""},
      {"!sovus\u00a0ne var", 0, "ne var"},  // a Unicode blank after the word
      {"!duyuru\u3000metin\u2003\u00a0", 0, "metin"},
      {"!sovus a\u00a0\u00a0b", 0, "a\u00a0\u00a0b"},  // inner blanks of any kind are kept
      {"!sovus çğüşöı İ", 0, "çğüşöı İ"},
  };
  for (const auto& c : cases) EXPECT_EQ(textOf(c.content, c.skip), c.want) << c.content;
}

TEST(Leaderboard, EqualValuesShareARankAndTheNextTakesItsPlace) {
  EXPECT_EQ(competitionRanks({}), std::vector<int>{});
  EXPECT_EQ(competitionRanks({9}), std::vector<int>({1}));
  EXPECT_EQ(competitionRanks({9, 5, 5, 3, 3, 3, 1}), std::vector<int>({1, 2, 2, 4, 4, 4, 7}));
  EXPECT_EQ(competitionRanks({4, 4, 4}), std::vector<int>({1, 1, 1}));
}

TEST(Formatting, CountsChangesTypesAndSnowflakeTimes) {
  EXPECT_EQ(groupedCount(0), "0");
  EXPECT_EQ(groupedCount(999), "999");
  EXPECT_EQ(groupedCount(1000), "1.000");
  EXPECT_EQ(groupedCount(1234567), "1.234.567");
  EXPECT_EQ(signedChange(12), "+12");
  EXPECT_EQ(signedChange(-3004), "-3.004");
  EXPECT_EQ(signedChange(0), "0");
  EXPECT_EQ(channelTypeName(0), "Metin kanalı");
  EXPECT_EQ(channelTypeName(2), "Ses kanalı");
  EXPECT_EQ(channelTypeName(4), "Kategori");
  EXPECT_EQ(channelTypeName(99), "Diğer (99)");
}

TEST(StaffCommands, TheFourteenWordsAreRegisteredWithAUsageLineEach) {
  const struct {
    const char* word;
    uint64_t permission;
  } words[] = {{"kufurekle", perm::kAll},   {"sovus", perm::kAll},       {"yetki", perm::kAll},
               {"yetkisil", perm::kAll},    {"yetkilistesi", perm::kAll}, {"site", 0},
               {"destek", 0},               {"duyuru", perm::kAll},      {"kanalbilgi", 0},
               {"ençokmesaj", 0},           {"enaktif", 0},              {"komutistatistik", perm::kAll},
               {"sunucubüyüme", 0},         {"sunucuyedekle", perm::kAll}};
  for (const auto& w : words) {
    const CommandSpec* spec = findCommand(w.word);
    ASSERT_NE(spec, nullptr) << w.word;
    EXPECT_EQ(spec->permission, w.permission) << w.word;
    EXPECT_EQ(spec->usage.substr(0, 1 + spec->word.size()), "!" + std::string(w.word)) << w.word;
    EXPECT_NE(spec->handler, nullptr);
  }
}

}  // namespace
}  // namespace bot
