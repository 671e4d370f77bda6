// Moderation commands: ban, unban, kick, mute, unmute and the warnings.
#include "bot/commands_mod.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "bot/bot.h"
#include "bot/command_args.h"
#include "bot/message_rules.h"
#include "util/log.h"
#include "util/time.h"

namespace bot::modcmd {

namespace {

constexpr int kRed = 0xFF0000;
constexpr int kOrange = 0xFF9900;
constexpr int kGreen = 0x00FF00;
constexpr int kYellow = 0xFFFF00;
constexpr std::chrono::hours kLongestTimeout{28 * 24};

std::string mentionOf(const MemberRank& m) { return userMention(m.member.user.id); }

// A log channel setting: "" when it holds no channel ID.
std::string logChannel(const std::string& setting) { return isSnowflakeText(setting) ? setting : std::string(); }

std::string reasonOrNone(const std::string& reason) { return reason.empty() ? "Sebep belirtilmedi" : reason; }

}  // namespace

void logRoleChange(CommandContext& c, const discord::User& user, const std::string& roleID, bool added) {
  std::string roleName = roleID;
  if (std::optional<discord::Role> role = c.s.state().GetRole(c.guildID(), roleID)) roleName = role->name;
  c.bot.queueKeyedWrite("Rol logu kaydedilirken hata: ",
                        WriteBacklog::Cost({c.guildID().size(), user.id.size(), user.username.size(), roleID.size(),
                                            roleName.size(), c.invoker.id.size(), c.invoker.name.size()}),
                        [guildID = c.guildID(), userID = user.id, username = user.username, roleID, roleName, added,
                         modID = c.invoker.id, modName = c.invoker.name](Database& db, const std::string& key) {
                          return db.LogRole(guildID, userID, username, roleID, roleName, added ? "add" : "remove",
                                            modID, modName, key);
                        });
}

namespace {

// The warning ladder: the roles for totals 1, 2 and 3 or more; unset roles
// are skipped.
struct Ladder {
  std::string roles[3];
};

Ladder ladderOf(const Config& config) {
  Ladder l;
  const std::string* settings[3] = {&config.Warn1RoleID, &config.Warn2RoleID, &config.Warn3RoleID};
  for (int i = 0; i < 3; ++i) {
    if (isSnowflakeText(*settings[i])) l.roles[i] = *settings[i];
  }
  return l;
}

// Brings the member's ladder roles in line with `total`: the role of the
// total (1, 2, 3 or more) held, the other two not. Returns false when a
// change failed (logged).
bool applyLadder(CommandContext& c, const discord::Member& member, int64_t total, const std::string& reason) {
  const Ladder ladder = ladderOf(c.bot.config);
  const int keep = total <= 0 ? -1 : static_cast<int>(std::min<int64_t>(total, 3)) - 1;
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    const std::string& role = ladder.roles[i];
    if (role.empty()) continue;
    const bool holds = std::find(member.roles.begin(), member.roles.end(), role) != member.roles.end();
    const bool want = i == keep;
    if (holds == want) continue;
    c.bot.noteOwnRoleChange(member.user.id, role, want);
    util::Status st = want ? c.s.rest().AddGuildMemberRole(c.guildID(), member.user.id, role, c.auditReason(reason))
                           : c.s.rest().RemoveGuildMemberRole(c.guildID(), member.user.id, role, c.auditReason(reason));
    if (!st.ok()) {
      util::LogLine("Uyarı rolü " + std::string(want ? "verilemedi" : "alınamadı") + " (kullanıcı " +
                    member.user.id + ", rol " + role + "): " + st.message());
      ok = false;
      continue;
    }
    logRoleChange(c, member.user, role, want);
  }
  return ok;
}

}  // namespace

void ban(CommandContext& c) {
  std::optional<MemberRank> target = c.targetMember(0);
  if (!target) return;
  const std::string reason = joinArgs(c.args, 1);
  util::Status st = c.s.rest().CreateGuildBan(c.guildID(), target->member.user.id, c.auditReason(reason));
  if (!st.ok()) return c.discordFailed("ban", st);
  c.confirm("🔨 Üye Yasaklandı", mentionOf(*target) + " sunucudan yasaklandı.\n**Sebep:** " + reasonOrNone(reason), kRed);
  c.logModeration(logChannel(c.bot.config.BanLogChannel),
                  {"🔨 Üye Yasaklandı", kRed, c.invoker.id, target->member.user.id, target->member.user.username, reason, {}});
}

void unban(CommandContext& c) {
  if (c.args.empty() || !isSnowflakeText(c.args[0])) return c.usage();
  const std::string userID = c.args[0];
  const std::string reason = joinArgs(c.args, 1);
  util::Status st = c.s.rest().RemoveGuildBan(c.guildID(), userID, c.auditReason(reason));
  if (!st.ok()) {
    if (st.http_status() == 404) {
      util::IgnoreError(c.reply("❌ Bu kullanıcı yasaklı değil!"), "reply logs a failed send itself");
      return;
    }
    return c.discordFailed("unban", st);
  }
  c.confirm("✅ Yasak Kaldırıldı", userMention(userID) + " kullanıcısının yasağı kaldırıldı.", kGreen);
  c.logModeration(logChannel(c.bot.config.BanLogChannel),
                  {"✅ Yasak Kaldırıldı", kGreen, c.invoker.id, userID, "", reason, {}});
}

void kick(CommandContext& c) {
  std::optional<MemberRank> target = c.targetMember(0);
  if (!target) return;
  const std::string reason = joinArgs(c.args, 1);
  util::Status st = c.s.rest().RemoveGuildMember(c.guildID(), target->member.user.id, c.auditReason(reason));
  if (!st.ok()) return c.discordFailed("kick", st);
  c.confirm("👢 Üye Atıldı", mentionOf(*target) + " sunucudan atıldı.\n**Sebep:** " + reasonOrNone(reason), kOrange);
  c.logModeration(logChannel(c.bot.config.BanLogChannel),
                  {"👢 Üye Atıldı", kOrange, c.invoker.id, target->member.user.id, target->member.user.username, reason, {}});
}

void mute(CommandContext& c) {
  if (c.args.size() < 2 || !parseUserArg(c.args[0])) return c.usage();
  std::optional<std::chrono::seconds> duration = parseDuration(c.args[1]);
  if (!duration) return c.usage();
  if (*duration > kLongestTimeout) {
    util::IgnoreError(c.reply("❌ Susturma süresi en çok 28 gün olabilir!"), "reply logs a failed send itself");
    return;
  }
  std::optional<MemberRank> target = c.targetMember(0);
  if (!target) return;
  const std::string reason = joinArgs(c.args, 2);
  const std::string until = util::Rfc3339Local(std::chrono::system_clock::now() + *duration);
  util::Status st = c.s.rest().TimeoutGuildMember(c.guildID(), target->member.user.id, until, c.auditReason(reason));
  if (!st.ok()) return c.discordFailed("mute", st);
  const std::string length = formatDuration(*duration);
  c.confirm("🔇 Üye Susturuldu",
            mentionOf(*target) + " " + length + " susturuldu.\n**Sebep:** " + reasonOrNone(reason), kOrange);
  c.logModeration(logChannel(c.bot.config.WarnLogChannel),
                  {"🔇 Üye Susturuldu", kOrange, c.invoker.id, target->member.user.id, target->member.user.username,
                   reason, {{"Süre", length, true}}});
}

void unmute(CommandContext& c) {
  if (c.args.size() != 1) return c.usage();
  std::optional<MemberRank> target = c.targetMember(0);
  if (!target) return;
  util::Status st = c.s.rest().TimeoutGuildMember(c.guildID(), target->member.user.id, "", c.auditReason(""));
  if (!st.ok()) return c.discordFailed("unmute", st);
  c.confirm("🔊 Susturma Kaldırıldı", mentionOf(*target) + " artık konuşabilir.", kGreen);
  c.logModeration(logChannel(c.bot.config.WarnLogChannel),
                  {"🔊 Susturma Kaldırıldı", kGreen, c.invoker.id, target->member.user.id, target->member.user.username,
                   "", {}});
}

void warn(CommandContext& c) {
  if (c.args.size() < 2 || !parseUserArg(c.args[0])) return c.usage();
  std::optional<MemberRank> target = c.targetMember(0);
  if (!target) return;
  const std::string reason = joinArgs(c.args, 1);
  util::Result<int64_t> total = c.bot.db->AddWarn(target->member.user.id, c.invoker.id, reason);
  if (!total.ok()) {
    util::LogLine("Uyarı kaydedilemedi: " + total.status().message());
    util::IgnoreError(c.reply("❌ Uyarı veritabanına kaydedilemedi, lütfen biraz sonra tekrar deneyin."),
                      "reply logs a failed send itself");
    return;
  }
  const bool rolesOk = applyLadder(c, target->member, *total, reason);
  c.confirm("⚠️ Üye Uyarıldı",
            mentionOf(*target) + " uyarıldı. Toplam uyarı: **" + std::to_string(*total) + "**\n**Sebep:** " + reason +
                (rolesOk ? "" : "\n(Uyarı rolü ayarlanamadı.)"),
            kYellow);
  c.logModeration(logChannel(c.bot.config.WarnLogChannel),
                  {"⚠️ Üye Uyarıldı", kYellow, c.invoker.id, target->member.user.id, target->member.user.username, reason,
                   {{"Toplam Uyarı", std::to_string(*total), true}}});
}

void warnsil(CommandContext& c) {
  if (c.args.size() != 1) return c.usage();
  std::optional<MemberRank> target = c.targetMember(0);
  if (!target) return;
  util::Result<int64_t> total = c.bot.db->RemoveNewestWarn(target->member.user.id);
  if (!total.ok()) {
    if (total.status().IsNotFound()) {
      util::IgnoreError(c.reply("ℹ️ Bu kullanıcının uyarısı yok."), "reply logs a failed send itself");
      return;
    }
    util::LogLine("Uyarı silinemedi: " + total.status().message());
    util::IgnoreError(c.reply("❌ Uyarı veritabanından silinemedi, lütfen biraz sonra tekrar deneyin."),
                      "reply logs a failed send itself");
    return;
  }
  applyLadder(c, target->member, *total, "Son uyarı silindi");
  c.confirm("🗑️ Uyarı Silindi",
            mentionOf(*target) + " kullanıcısının son uyarısı silindi. Kalan uyarı: **" + std::to_string(*total) + "**",
            kGreen);
  c.logModeration(logChannel(c.bot.config.WarnLogChannel),
                  {"🗑️ Uyarı Silindi", kGreen, c.invoker.id, target->member.user.id, target->member.user.username, "",
                   {{"Kalan Uyarı", std::to_string(*total), true}}});
}

void warnlist(CommandContext& c) {
  if (c.args.size() != 1) return c.usage();
  std::optional<std::string> userID = parseUserArg(c.args[0]);
  if (!userID) return c.usage();
  int64_t total = 0;
  std::vector<WarnRecord> newest;
  util::Status st = c.bot.db->ListWarns(*userID, 10, &total, &newest);
  if (!st.ok()) {
    util::LogLine("Uyarılar okunamadı: " + st.message());
    util::IgnoreError(c.reply("❌ Uyarılar veritabanından okunamadı, lütfen biraz sonra tekrar deneyin."),
                      "reply logs a failed send itself");
    return;
  }
  discord::Embed embed;
  embed.title = "📋 Uyarı Listesi";
  embed.description = userMention(*userID) + " toplam **" + std::to_string(total) + "** uyarı";
  embed.color = kYellow;
  embed.timestamp = util::Rfc3339LocalNow();
  if (newest.empty()) embed.description += "\nKayıtlı uyarı yok.";
  for (const WarnRecord& w : newest) {
    std::string when = w.CreatedAt;
    if (auto t = util::ParseRfc3339(w.CreatedAt)) when = util::FormatLocal(*t, "%d.%m.%Y %H:%M");
    std::string reason = w.Reason;
    if (reason.size() > 900) reason = reason.substr(0, 900) + "…";
    embed.fields.push_back({when, "**Moderatör:** " + userMention(w.ModeratorID) + "\n**Sebep:** " + reason, false});
  }
  util::IgnoreError(c.replyEmbed(std::move(embed)), "reply logs a failed send itself");
}

void warnsifirla(CommandContext& c) {
  if (c.args.size() != 1) return c.usage();
  std::optional<MemberRank> target = c.targetMember(0);
  if (!target) return;
  util::Result<int64_t> deleted = c.bot.db->ResetWarns(target->member.user.id);
  if (!deleted.ok()) {
    util::LogLine("Uyarılar sıfırlanamadı: " + deleted.status().message());
    util::IgnoreError(c.reply("❌ Uyarılar veritabanından silinemedi, lütfen biraz sonra tekrar deneyin."),
                      "reply logs a failed send itself");
    return;
  }
  applyLadder(c, target->member, 0, "Uyarılar sıfırlandı");
  c.confirm("♻️ Uyarılar Sıfırlandı",
            mentionOf(*target) + " kullanıcısının " + std::to_string(*deleted) + " uyarısı silindi.", kGreen);
  c.logModeration(logChannel(c.bot.config.WarnLogChannel),
                  {"♻️ Uyarılar Sıfırlandı", kGreen, c.invoker.id, target->member.user.id, target->member.user.username,
                   "", {{"Silinen Uyarı", std::to_string(*deleted), true}}});
}

}  // namespace bot::modcmd
