// The registry of command words: one entry per word (see commands.h).
#include <algorithm>

#include "bot/commands.h"
#include "bot/commands_mod.h"
#include "bot/commands_staff.h"

namespace bot {

// Holds the one table that turns a command word into its permission, help texts and handler, and
// looks words up in it. allCommands builds the table on its first call and hands out the same one
// from then on; findCommand scans that table and returns a pointer into it. Nothing changes the
// table afterwards, which is what keeps those pointers and the references made from them good for
// the rest of the program. Each entry follows the field order of CommandSpec, since the values are
// matched to the fields by position.
const std::vector<CommandSpec>& allCommands() {
  // A static local is built once even when several threads make the first call together, so no
  // lock is needed. The string_view fields point at string literals, which live as long as the
  // program; a word or usage text built at run time would need storage that lasts as long.
  static const std::vector<CommandSpec> table = {
      // word, permission, usage line, what it does, handler
      {"ban", perm::kBanMembers, "!ban <@üye|ID> [sebep]", "Üyeyi sunucudan yasaklar", &modcmd::ban},
      {"unban", perm::kBanMembers, "!unban <kullanıcı ID> [sebep]", "Yasağı kaldırır", &modcmd::unban},
      {"kick", perm::kKickMembers, "!kick <@üye|ID> [sebep]", "Üyeyi sunucudan atar", &modcmd::kick},
      {"mute", perm::kModerateMembers, "!mute <@üye|ID> <süre: 30s, 10m, 2h, 1d> [sebep]",
       "Üyeyi süreli susturur (en çok 28 gün)", &modcmd::mute},
      {"unmute", perm::kModerateMembers, "!unmute <@üye|ID>", "Susturmayı kaldırır", &modcmd::unmute},
      {"warn", perm::kModerateMembers, "!warn <@üye|ID> <sebep>", "Üyeyi uyarır (uyarı rolleri kademeli)",
       &modcmd::warn},
      {"warnsil", perm::kModerateMembers, "!warnsil <@üye|ID>", "Üyenin son uyarısını siler", &modcmd::warnsil},
      {"warnlist", perm::kModerateMembers, "!warnlist <@üye|ID>", "Üyenin uyarılarını listeler", &modcmd::warnlist},
      {"warnsıfırla", perm::kModerateMembers, "!warnsıfırla <@üye|ID>", "Üyenin bütün uyarılarını siler",
       &modcmd::warnsifirla},
      {"temizle", perm::kManageMessages, "!temizle <1-100>", "Kanaldaki son mesajları siler", &modcmd::temizle},
      {"temizlebot", perm::kManageMessages, "!temizlebot [1-100]", "Son mesajlardan botlarınkini siler",
       &modcmd::temizlebot},
      {"slowmode", perm::kManageChannels, "!slowmode <0-21600 saniye>", "Kanalın yavaş modunu ayarlar",
       &modcmd::slowmode},
      {"slowmodeac", perm::kManageChannels, "!slowmodeac", "Kanalın yavaş modunu kaldırır", &modcmd::slowmodeac},
      {"sunucukilit", perm::kAdministrator, "!sunucukilit [sebep]", "Sunucuyu kilitler (yalnızca muaflar yazar)",
       &modcmd::sunucukilit},
      {"sunucukilitac", perm::kAdministrator, "!sunucukilitac", "Sunucunun kilidini açar", &modcmd::sunucukilitac},
      {"rolver", perm::kManageRoles, "!rolver <@üye|ID> <@rol|ID>", "Üyeye rol verir", &modcmd::rolver},
      {"rolal", perm::kManageRoles, "!rolal <@üye|ID> <@rol|ID>", "Üyeden rol alır", &modcmd::rolal},
      {"toplurol", perm::kAdministrator, "!toplurol <@rol|ID> | !toplurol iptal",
       "Rolü, sahip olmayan bütün üyelere arka planda verir", &modcmd::toplurol},
      {"toplurolal", perm::kAdministrator, "!toplurolal <@rol|ID> | !toplurol iptal",
       "Rolü, sahip olan bütün üyelerden arka planda alır", &modcmd::toplurolal},
      // Staff lists and information (commands_staff.h); perm::kAll: staff only.
      {"kufurekle", perm::kAll, "!kufurekle <kelime veya söz>", "Küfür listesine ekler", &staffcmd::kufurekle},
      {"sovus", perm::kAll, "!sovus <yanıt>", "Sovus yanıtlarına bir satır ekler", &staffcmd::sovus},
      {"yetki", perm::kAll, "!yetki <@üye|ID>", "Üyeyi yetkili listesine ekler (sahip)", &staffcmd::yetki},
      {"yetkisil", perm::kAll, "!yetkisil <@üye|ID>", "Üyeyi yetkili listesinden çıkarır (sahip)",
       &staffcmd::yetkisil},
      {"yetkilistesi", perm::kAll, "!yetkilistesi", "Yetkili listesini gösterir", &staffcmd::yetkilistesi},
      {"site", 0, "!site", "Web sitesinin adresi", &staffcmd::site},
      {"destek", 0, "!destek", "Destek almanın yolu", &staffcmd::destek},
      {"duyuru", perm::kAll, "!duyuru [#kanal] <metin>", "Duyuru gönderir", &staffcmd::duyuru},
      {"kanalbilgi", 0, "!kanalbilgi [#kanal|ID]", "Kanalın bilgileri", &staffcmd::kanalbilgi},
      {"ençokmesaj", 0, "!ençokmesaj [1-25]", "En çok mesaj yazanlar", &staffcmd::encokmesaj},
      {"enaktif", 0, "!enaktif [1-25]", "En son aktif olanlar", &staffcmd::enaktif},
      {"komutistatistik", perm::kAll, "!komutistatistik", "En çok kullanılan komutlar", &staffcmd::komutistatistik},
      {"sunucubüyüme", 0, "!sunucubüyüme [gün 1-365]", "Üye sayısının grafiği", &staffcmd::sunucubuyume},
      {"sunucuyedekle", perm::kAll, "!sunucuyedekle", "Sunucunun yapısını yedekler (sahip)", &staffcmd::sunucuyedekle},
  };
  return table;
}

// Compares bytes exactly, so the word must already be lower-case: "ban" is found, "Ban" is not.
// Turkish letters count too: "warnsifirla" with a dotted i does not find "warnsıfırla". If two
// entries shared a word, the first would win and the second would never run.
const CommandSpec* findCommand(std::string_view word) {
  const std::vector<CommandSpec>& table = allCommands();
  auto it = std::find_if(table.begin(), table.end(), [&](const CommandSpec& c) { return c.word == word; });
  // The end test must come first, because dereferencing the end iterator is undefined. The pointer
  // refers to the table's own entry, so callers do not free it.
  return it == table.end() ? nullptr : &*it;
}

}  // namespace bot
