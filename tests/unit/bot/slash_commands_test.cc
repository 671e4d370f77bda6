/*
 * Checks the list of slash commands against naming, size and permission rules, then compares it
 * with a listing as Discord would return it, and last turns received interactions into the "!"
 * text a user would have typed. The comparison test encodes the list to JSON, reorders and extends
 * it, and decodes it again, so it depends on the encoder and decoder agreeing. Edits are made to
 * copies of the decoded list, never to the shared one, so the tests do not depend on their order.
 */
#include "bot/slash_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bot/commands.h"
#include "discord/json.h"
#include "discord/rest_encode.h"

namespace bot {
namespace {

using discord::ApplicationCommand;

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which equals the number of
// characters in well-formed text. "ş" is the two bytes C5 9F and counts as 1, so a Turkish
// description is not charged double against the limit of 100.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Length runs from 1 to 32, and letters of any script pass as long as they have no upper case form
// of their own in the name: "İyi" and "ŞAKA" fail just as "Ban" does. Combining vowels must be let
// through too, or the Thai word would fail.
TEST(SlashCommandName, DiscordsRule) {
  // [name, valid]
  const std::vector<std::pair<std::string, bool>> cases = {
      {"ban", true},
      {"sunucubüyüme", true},
      {"warnsıfırla", true},
      {"ençokmesaj", true},
      {"kullanıcı", true},
      {"a-b_c9", true},
      {"१२३", true},                                // Devanagari digits
      {"สวัสดี", true},                              // Thai, with its combining vowels
      {std::string(32, 'a'), true},
      {"", false},
      {std::string(33, 'a'), false},
      {"Ban", false},                               // upper case
      {"İyi", false},
      {"ŞAKA", false},
      {"iki kelime", false},
      {"!ban", false},
      {"emoji😀", false},
      {"nokta.lı", false},
      {std::string("\xff", 1), false},              // not UTF-8
  };
  for (const auto& [name, valid] : cases) EXPECT_EQ(validCommandName(name), valid) << name;
}

TEST(SlashCommandList, EveryWordOnceWithValidNamesAndLimits) {
  const std::vector<ApplicationCommand>& list = slashCommands();
  std::set<std::string> names;
  for (const ApplicationCommand& c : list) {
    EXPECT_TRUE(validCommandName(c.name)) << c.name;
    // insert() reports false for a name already in the set, which is how a duplicate shows up.
    EXPECT_TRUE(names.insert(c.name).second) << "twice: " << c.name;
    EXPECT_GE(codePoints(c.description), 1u) << c.name;
    EXPECT_LE(codePoints(c.description), 100u) << c.name;
    EXPECT_LE(c.options.size(), 25u) << c.name;
    bool optionalSeen = false;
    std::set<std::string> optionNames;
    for (const auto& o : c.options) {
      EXPECT_TRUE(validCommandName(o.name)) << c.name << " " << o.name;
      EXPECT_TRUE(optionNames.insert(o.name).second) << c.name << " " << o.name;
      EXPECT_GE(codePoints(o.description), 1u) << c.name << " " << o.name;
      EXPECT_LE(codePoints(o.description), 100u) << c.name << " " << o.name;
      // The flag is set before the check, yet an optional option cannot trip it, because the check
      // also needs o.required. It fires for a required option that follows an optional one, an
      // order Discord refuses.
      if (!o.required) optionalSeen = true;
      EXPECT_FALSE(o.required && optionalSeen) << c.name << ": a required option after an optional one";
    }
  }
  // Together with the two ticket commands and the size check below, this makes the set exactly the
  // registry's words plus two. A new command outside the registry therefore has to be added here
  // as well.
  for (const CommandSpec& spec : allCommands()) EXPECT_TRUE(names.count(std::string(spec.word))) << spec.word;
  EXPECT_TRUE(names.count("ticketpanel"));
  EXPECT_TRUE(names.count("ticketkapat"));
  EXPECT_EQ(names.size(), allCommands().size() + 2);
}

// The strings are decimal permission bit sets: "4" is 1 << 2 (ban members) and "1099511627776" is
// 1 << 40 (time out members). "0" and no value are opposites: "0" hides the command from members
// without Administrator, while no value leaves it open to everyone.
TEST(SlashCommandList, PermissionsFromTheRegistry) {
  auto find = [](const std::string& name) {
    for (const ApplicationCommand& c : slashCommands()) {
      if (c.name == name) return c;
    }
    // Not fatal, so a missing word is reported by name and the remaining words are still checked.
    ADD_FAILURE() << name;
    return ApplicationCommand{};
  };
  // [word, default_member_permissions]
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"ban", "4"},
      {"kick", "2"},
      {"mute", "1099511627776"},
      {"temizle", "8192"},
      {"sunucukilit", "8"},
      {"kufurekle", "0"},      // staff only: no Discord permission grants it
      {"sunucuyedekle", "0"},
      {"ticketpanel", "0"},
      {"site", std::nullopt},  // anyone
      {"sunucubüyüme", std::nullopt},
      {"ticketkapat", std::nullopt},
  };
  for (const auto& [word, perms] : cases) EXPECT_EQ(find(word).default_member_permissions, perms) << word;
}

// What Discord lists after a Bulk Overwrite of `list`: the same commands in
// another order, with the fields Discord adds.
std::string asDiscordListsThem(const std::vector<ApplicationCommand>& list) {
  nlohmann::json j = nlohmann::json::parse(discord::rest::ApplicationCommandsJson(list));
  // Order in the listing carries no meaning, so the comparison must not depend on it.
  std::reverse(j.begin(), j.end());
  int n = 1;
  for (auto& c : j) {
    c["id"] = std::to_string(1000 + n);
    c["version"] = std::to_string(2000 + n++);
    c["application_id"] = "42";
    c["guild_id"] = "43";
    c["dm_permission"] = true;
    c["nsfw"] = false;
    c["contexts"] = nullptr;
    c["integration_types"] = {0};
    // operator[] creates a null entry when the key is missing, and empty() is true for null as
    // well as for [], so both cases end without the key.
    if (c["options"].empty()) c.erase("options");
    for (auto& o : c.contains("options") ? c["options"] : nlohmann::json::array()) {
      if (o["required"] == false) o.erase("required");  // Discord leaves out false
    }
  }
  return j.dump();
}

TEST(SlashCommandList, CanonicalComparison) {
  const std::vector<ApplicationCommand>& want = slashCommands();
  auto have = discord::json::DecodeApplicationCommands(asDiscordListsThem(want));
  ASSERT_TRUE(have.ok()) << have.status().message();
  EXPECT_TRUE(sameCommands(want, *have));
  EXPECT_FALSE(sameCommands(want, {}));

  // Each change alone makes the lists differ.
  auto cmd = [](std::vector<ApplicationCommand>& l, const std::string& name) -> ApplicationCommand& {
    // The result is dereferenced without a check for end(), so the name must exist in the list
    // passed in.
    return *std::find_if(l.begin(), l.end(), [&](const ApplicationCommand& c) { return c.name == name; });
  };
  // Permissions are changed in both directions between a value and none, since treating "0" and no
  // value as equal would hide a real difference. Swapping two options counts as a change, unlike
  // reordering whole commands, because option order is what users see.
  const std::vector<std::function<void(std::vector<ApplicationCommand>&)>> changes = {
      [&](auto& l) { cmd(l, "ban").description += "."; },
      [&](auto& l) { cmd(l, "ban").name = "yasakla"; },
      [&](auto& l) { cmd(l, "ban").default_member_permissions = std::nullopt; },
      [&](auto& l) { cmd(l, "site").default_member_permissions = "0"; },
      [&](auto& l) { cmd(l, "kufurekle").default_member_permissions = "8"; },
      [&](auto& l) { cmd(l, "ban").options[0].required = false; },
      [&](auto& l) { cmd(l, "ban").options.pop_back(); },
      [&](auto& l) { std::swap(cmd(l, "rolver").options[0], cmd(l, "rolver").options[1]); },
      [&](auto& l) { cmd(l, "ban").options[0].other_fields = true; },  // e.g. choices set by someone else
      [&](auto& l) { cmd(l, "temizle").options[0].max_value = 50; },
      [&](auto& l) { cmd(l, "temizle").options[0].type = 3; },
      [&](auto& l) { cmd(l, "kufurekle").options[0].max_length = std::nullopt; },
      [&](auto& l) { cmd(l, "kufurekle").options[0].description = "Kelime"; },
      [&](auto& l) { l.push_back(l[0]); l.back().name = "eskikomut"; },
      [&](auto& l) { l.pop_back(); },
  };
  for (size_t i = 0; i < changes.size(); ++i) {
    // A fresh copy each time, so one edit cannot mask another. The number printed on failure is
    // the position in the table above, counted from 0.
    std::vector<ApplicationCommand> changed = *have;
    changes[i](changed);
    EXPECT_FALSE(sameCommands(want, changed)) << "change " << i;
  }
}

// Arguments come out in the command's own order, not in the order received: "sebep" arrives before
// "üye" but is written after it. The numbers are Discord's option types: 3 text, 4 integer, 5
// boolean, 6 user, 7 channel, 8 role. A true boolean becomes its option's name and a false one
// disappears.
TEST(SlashCommandText, OptionsBecomeTheTypedArguments) {
  auto in = [](std::string name, std::vector<discord::InteractionOption> options) {
    discord::Interaction i;
    i.type = 2;
    i.command_name = std::move(name);
    i.options = std::move(options);
    return i;
  };
  // [interaction, typed form]
  const std::vector<std::pair<discord::Interaction, std::optional<std::string>>> cases = {
      {in("ban", {{"sebep", 3, "reklam yapıyor"}, {"üye", 6, "11"}}), "!ban <@11> reklam yapıyor"},
      {in("ban", {{"üye", 6, "11"}}), "!ban <@11>"},
      {in("rolver", {{"üye", 6, "11"}, {"rol", 8, "22"}}), "!rolver <@11> <@&22>"},
      {in("temizle", {{"sayı", 4, "5"}}), "!temizle 5"},
      {in("kanalbilgi", {{"kanal", 7, "33"}}), "!kanalbilgi <#33>"},
      {in("duyuru", {{"metin", 3, "yarın bakım var"}, {"kanal", 7, "33"}}), "!duyuru <#33> yarın bakım var"},
      {in("toplurol", {{"iptal", 5, "true"}}), "!toplurol iptal"},
      {in("toplurol", {{"iptal", 5, "false"}}), "!toplurol"},
      {in("sunucubüyüme", {}), "!sunucubüyüme"},
      {in("ticketkapat", {}), "!ticketkapat"},
      {in("bilinmeyen", {}), std::nullopt},
      {in("", {}), std::nullopt},
  };
  for (const auto& [interaction, typed] : cases) {
    // An unknown command gives no value at all, which differs from a known one without options,
    // whose text is just its word.
    EXPECT_EQ(slashCommandText(interaction), typed) << interaction.command_name;
  }
}

}  // namespace
}  // namespace bot
