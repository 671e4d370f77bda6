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
// 28 * 24 = 672 hours, the longest timeout Discord accepts.
constexpr std::chrono::hours kLongestTimeout{28 * 24};

std::string mentionOf(const MemberRank& m) { return userMention(m.member.user.id); }

// For the visible answer only: the audit log and the ModLogEntry get the reason as typed, even
// when it is empty.
std::string reasonOrNone(const std::string& reason) { return reason.empty() ? "Sebep belirtilmedi" : reason; }

}  // namespace

// Just sends the request and hands back Discord's status. The callers changeRole and applyLadder
// do the rest around it: noteOwnRoleChange before, logRoleChange after a success.
util::Task<util::Status> setMemberRole(discord::Session& s, discord::GuildId guildID, discord::UserId userID,
                                       discord::RoleId roleID, bool add, const std::string& reason) {
  // Two plain calls: g++ 12 mishandles a co_await on a conditional
  // expression that picks one of two tasks.
  if (add) co_return co_await s.rest().AddGuildMemberRole(guildID, userID, roleID, reason);
  co_return co_await s.rest().RemoveGuildMemberRole(guildID, userID, roleID, reason);
}

util::Task<void> logRoleChange(CommandContext& c, const discord::User& user, discord::RoleId roleID, bool added) {
  // The ID as text stands in for the name when the role is not in the cached state, for example
  // because it was deleted meanwhile.
  std::string roleName = roleID.str();
  if (std::optional<discord::Role> role = c.s.state().GetRole(c.guildID(), roleID)) roleName = role->name;
  // The write runs later from the queue, when `c` and `user` may be gone, so the lambda captures
  // copies of all it needs and no references. Keep it that way when adding a column. The cost is
  // given from the lengths of the three texts, whose size varies.
  c.bot.queueKeyedWrite("Rol logu kaydedilirken hata: ",
                        WriteBacklog::Cost({user.username.size(), roleName.size(), c.invoker.name.size()}),
                        [guildID = c.guildID(), userID = user.id, username = user.username, roleID, roleName, added,
                         modID = c.invoker.id, modName = c.invoker.name](Database& db, const std::string& key) {
                          return db.LogRole(guildID, userID, username, roleID, roleName, added ? "add" : "remove",
                                            modID, modName, key);
                        });
  co_return;  // the row goes through the write queue: nothing to wait for
}

namespace {

// Brings the member's warning-ladder roles (ConfigIds::warnRoles; unset
// ones are skipped) in line with `total`: the role of the total (1, 2, 3 or
// more) held, the other two not. Returns false when a
// change failed (logged).
util::Task<bool> applyLadder(CommandContext& c, const discord::Member& member, int64_t total, const std::string& reason) {
  const ConfigIds& ids = c.bot.ids;
  // Index of the role to hold, or -1 for none: total 0 gives -1, 1 gives 0, 2 gives 1, and 3 or 7
  // both give 2. The minimum is taken in 64 bits before the cast, so a huge total can't wrap.
  const int keep = total <= 0 ? -1 : static_cast<int>(std::min<int64_t>(total, 3)) - 1;
  bool ok = true;
  for (int i = 0; i < 3; ++i) {
    const discord::RoleId role = ids.warnRoles[i];
    if (role.empty()) continue;
    const bool holds = std::find(member.roles.begin(), member.roles.end(), role) != member.roles.end();
    const bool want = i == keep;
    // Only differences cost a request. When the total goes from 1 to 2 for a member holding the
    // first role, i = 0 is taken, i = 1 is given and i = 2 is left alone. The comparison uses the
    // roles in `member` as they were when it was looked up.
    if (holds == want) continue;
    c.bot.noteOwnRoleChange(member.user.id, role, want);
    const std::string audit = c.auditReason(reason);
    util::Status st = co_await setMemberRole(c.s, c.guildID(), member.user.id, role, want, audit);
    if (!st.ok()) {
      util::LogLine("Uyarı rolü " + std::string(want ? "verilemedi" : "alınamadı") + " (kullanıcı " +
                    member.user.id.str() + ", rol " + role.str() + "): " + st.message());
      // One failed role does not stop the others; the false result lets warn mention it in its
      // answer.
      ok = false;
      continue;
    }
    co_await logRoleChange(c, member.user, role, want);
  }
  co_return ok;
}

// The answer to a failed database step: a log line and a short reply.
util::Task<void> databaseFailed(CommandContext& c, const std::string& logText, const util::Status& st,
                                const std::string& answer) {
  // The status text goes to the log alone; the user sees the fixed `answer`.
  util::LogLine(logText + st.message());
  util::IgnoreError(co_await c.reply(answer), "reply logs a failed send itself");
}

}  // namespace

util::Task<void> ban(CommandContext& c) {
  // targetMember looks at argument 0 and answers by itself when it yields nothing, so ban needs no
  // argument check of its own and simply returns.
  std::optional<MemberRank> target = co_await c.targetMember(0);
  if (!target) co_return;
  const std::string reason = joinArgs(c.args, 1);
  util::Status st = co_await c.s.rest().CreateGuildBan(c.guildID(), target->member.user.id, c.auditReason(reason));
  if (!st.ok()) {
    co_await c.discordFailed("ban", st);
    co_return;
  }
  // Confirmation and log entry come after Discord accepted the ban, so neither reports one that
  // failed.
  co_await c.confirm("🔨 Üye Yasaklandı", mentionOf(*target) + " sunucudan yasaklandı.\n**Sebep:** " + reasonOrNone(reason),
                     kRed);
  const ModLogEntry entry{"🔨 Üye Yasaklandı", kRed, c.invoker.id, target->member.user.id,
                          target->member.user.username, reason, {}};
  co_await c.logModeration(c.bot.ids.banLog, entry);
}

util::Task<void> unban(CommandContext& c) {
  // Takes a plain ID only, and no targetMember: a banned user is not a member who could be looked
  // up. This check must stay ahead of the parse below, whose result is dereferenced without
  // another test.
  if (c.args.empty() || !isSnowflakeText(c.args[0])) {
    co_await c.usage();
    co_return;
  }
  const discord::UserId userID = *parseIdText<discord::UserId>(c.args[0]);
  const std::string reason = joinArgs(c.args, 1);
  util::Status st = co_await c.s.rest().RemoveGuildBan(c.guildID(), userID, c.auditReason(reason));
  if (!st.ok()) {
    // Discord answers 404 when there is no ban for this user, which is an ordinary reply here and
    // not an error to report.
    if (st.http_status() == 404) {
      util::IgnoreError(co_await c.reply("❌ Bu kullanıcı yasaklı değil!"), "reply logs a failed send itself");
      co_return;
    }
    co_await c.discordFailed("unban", st);
    co_return;
  }
  co_await c.confirm("✅ Yasak Kaldırıldı", userMention(userID) + " kullanıcısının yasağı kaldırıldı.", kGreen);
  // No member was looked up, so the entry has the ID but no username.
  const ModLogEntry entry{"✅ Yasak Kaldırıldı", kGreen, c.invoker.id, userID, "", reason, {}};
  co_await c.logModeration(c.bot.ids.banLog, entry);
}

util::Task<void> kick(CommandContext& c) {
  std::optional<MemberRank> target = co_await c.targetMember(0);
  if (!target) co_return;
  const std::string reason = joinArgs(c.args, 1);
  // Same order as ban: Discord first, then the confirmation, then the entry in the same log
  // channel.
  util::Status st = co_await c.s.rest().RemoveGuildMember(c.guildID(), target->member.user.id, c.auditReason(reason));
  if (!st.ok()) {
    co_await c.discordFailed("kick", st);
    co_return;
  }
  co_await c.confirm("👢 Üye Atıldı", mentionOf(*target) + " sunucudan atıldı.\n**Sebep:** " + reasonOrNone(reason),
                     kOrange);
  const ModLogEntry entry{"👢 Üye Atıldı", kOrange, c.invoker.id, target->member.user.id,
                          target->member.user.username, reason, {}};
  co_await c.logModeration(c.bot.ids.banLog, entry);
}

util::Task<void> mute(CommandContext& c) {
  // Target and duration are both required and are checked, together with the upper limit, before
  // the member is looked up; the reason from argument 2 on is optional.
  if (c.args.size() < 2 || !parseUserArg(c.args[0])) {
    co_await c.usage();
    co_return;
  }
  std::optional<std::chrono::seconds> duration = parseDuration(c.args[1]);
  if (!duration) {
    co_await c.usage();
    co_return;
  }
  // Exactly 28 days still pass; one second more is refused here with a clear answer instead of a
  // Discord error.
  if (*duration > kLongestTimeout) {
    util::IgnoreError(co_await c.reply("❌ Susturma süresi en çok 28 gün olabilir!"), "reply logs a failed send itself");
    co_return;
  }
  std::optional<MemberRank> target = co_await c.targetMember(0);
  if (!target) co_return;
  const std::string reason = joinArgs(c.args, 2);
  // Discord wants the moment the timeout ends, not its length: 600 seconds given at 12:00 become
  // 12:10. It is worked out after the member lookup, so a slow lookup does not shorten the mute.
  const std::string until = util::Rfc3339Local(std::chrono::system_clock::now() + *duration);
  util::Status st =
      co_await c.s.rest().TimeoutGuildMember(c.guildID(), target->member.user.id, until, c.auditReason(reason));
  if (!st.ok()) {
    co_await c.discordFailed("mute", st);
    co_return;
  }
  const std::string length = formatDuration(*duration);
  co_await c.confirm("🔇 Üye Susturuldu",
                     mentionOf(*target) + " " + length + " susturuldu.\n**Sebep:** " + reasonOrNone(reason), kOrange);
  // The length is logged as its own field, in the same wording as in the confirmation.
  const ModLogEntry entry{"🔇 Üye Susturuldu", kOrange, c.invoker.id, target->member.user.id,
                          target->member.user.username, reason, {{"Süre", length, true}}};
  co_await c.logModeration(c.bot.ids.warnLog, entry);
}

util::Task<void> unmute(CommandContext& c) {
  if (c.args.size() != 1) {
    co_await c.usage();
    co_return;
  }
  std::optional<MemberRank> target = co_await c.targetMember(0);
  if (!target) co_return;
  // Uses the same Discord call as mute. The bot consults no mute record of its own, so whether the
  // member is muted is Discord's state alone.
  util::Status st = co_await c.s.rest().TimeoutGuildMember(c.guildID(), target->member.user.id, "", c.auditReason(""));
  if (!st.ok()) {
    co_await c.discordFailed("unmute", st);
    co_return;
  }
  co_await c.confirm("🔊 Susturma Kaldırıldı", mentionOf(*target) + " artık konuşabilir.", kGreen);
  const ModLogEntry entry{"🔊 Susturma Kaldırıldı", kGreen, c.invoker.id, target->member.user.id,
                          target->member.user.username, "", {}};
  co_await c.logModeration(c.bot.ids.warnLog, entry);
}

util::Task<void> warn(CommandContext& c) {
  // A reason is required here, unlike for ban, kick and mute, which is why the answer below shows
  // `reason` directly and not through reasonOrNone.
  if (c.args.size() < 2 || !parseUserArg(c.args[0])) {
    co_await c.usage();
    co_return;
  }
  std::optional<MemberRank> target = co_await c.targetMember(0);
  if (!target) co_return;
  const std::string reason = joinArgs(c.args, 1);
  const discord::UserId userID = target->member.user.id;
  // The lambda captures by reference, which holds because this coroutine stays suspended, with its
  // locals alive, until dbCall has finished. The result is the total the ladder and the answer
  // work with.
  util::Result<int64_t> total =
      co_await c.bot.dbCall([&] { return c.bot.db->AddWarn(userID, c.invoker.id, reason); });
  // Without a stored warning the command ends here, before the ladder, so the roles never run
  // ahead of the database.
  if (!total.ok()) {
    co_await databaseFailed(c, "Uyarı kaydedilemedi: ", total.status(),
                            "❌ Uyarı veritabanına kaydedilemedi, lütfen biraz sonra tekrar deneyin.");
    co_return;
  }
  // A role that can't be set does not undo the warning: the row stays, and the answer gets an
  // extra line about the role.
  const bool rolesOk = co_await applyLadder(c, target->member, *total, reason);
  co_await c.confirm("⚠️ Üye Uyarıldı",
                     mentionOf(*target) + " uyarıldı. Toplam uyarı: **" + std::to_string(*total) +
                         "**\n**Sebep:** " + reason + (rolesOk ? "" : "\n(Uyarı rolü ayarlanamadı.)"),
                     kYellow);
  const ModLogEntry entry{"⚠️ Üye Uyarıldı", kYellow, c.invoker.id, target->member.user.id,
                          target->member.user.username, reason, {{"Toplam Uyarı", std::to_string(*total), true}}};
  co_await c.logModeration(c.bot.ids.warnLog, entry);
}

util::Task<void> warnsil(CommandContext& c) {
  if (c.args.size() != 1) {
    co_await c.usage();
    co_return;
  }
  std::optional<MemberRank> target = co_await c.targetMember(0);
  if (!target) co_return;
  const discord::UserId userID = target->member.user.id;
  // Gives the number of warnings left. After going from 3 to 2, applyLadder takes the third role
  // and gives the second.
  util::Result<int64_t> total = co_await c.bot.dbCall([&] { return c.bot.db->RemoveNewestWarn(userID); });
  if (!total.ok()) {
    // "Not found" means the member had no warning to remove; the ladder roles are left untouched
    // and nothing is logged.
    if (total.status().IsNotFound()) {
      util::IgnoreError(co_await c.reply("ℹ️ Bu kullanıcının uyarısı yok."), "reply logs a failed send itself");
      co_return;
    }
    co_await databaseFailed(c, "Uyarı silinemedi: ", total.status(),
                            "❌ Uyarı veritabanından silinemedi, lütfen biraz sonra tekrar deneyin.");
    co_return;
  }
  // A ladder role that could not be set is logged; the answer stays the same.
  (void)co_await applyLadder(c, target->member, *total, "Son uyarı silindi");
  co_await c.confirm("🗑️ Uyarı Silindi",
                     mentionOf(*target) + " kullanıcısının son uyarısı silindi. Kalan uyarı: **" +
                         std::to_string(*total) + "**",
                     kGreen);
  // Records the remaining total, where warn records the new one, so the log can be followed from
  // entry to entry.
  const ModLogEntry entry{"🗑️ Uyarı Silindi", kGreen, c.invoker.id, target->member.user.id,
                          target->member.user.username, "", {{"Kalan Uyarı", std::to_string(*total), true}}};
  co_await c.logModeration(c.bot.ids.warnLog, entry);
}

util::Task<void> warnlist(CommandContext& c) {
  if (c.args.size() != 1) {
    co_await c.usage();
    co_return;
  }
  // Parses the ID alone instead of calling targetMember: the list only reads, so it also works for
  // someone who has left the server.
  std::optional<discord::UserId> userID = parseUserArg(c.args[0]);
  if (!userID) {
    co_await c.usage();
    co_return;
  }
  int64_t total = 0;
  std::vector<WarnRecord> newest;
  // Fills `total` with the full count and `newest` with at most 10 rows. With 23 warnings the
  // description says 23 and ten fields follow.
  util::Status st = co_await c.bot.dbCall([&] { return c.bot.db->ListWarns(*userID, 10, &total, &newest); });
  if (!st.ok()) {
    co_await databaseFailed(c, "Uyarılar okunamadı: ", st,
                            "❌ Uyarılar veritabanından okunamadı, lütfen biraz sonra tekrar deneyin.");
    co_return;
  }
  discord::Embed embed;
  embed.title = "📋 Uyarı Listesi";
  embed.description = userMention(*userID) + " toplam **" + std::to_string(total) + "** uyarı";
  embed.color = kYellow;
  embed.timestamp = util::Rfc3339LocalNow();
  if (newest.empty()) embed.description += "\nKayıtlı uyarı yok.";
  for (const WarnRecord& w : newest) {
    // The stored text is shown as it is when it can't be parsed as a time, so the field keeps a
    // heading.
    std::string when = w.CreatedAt;
    if (auto t = util::ParseRfc3339(w.CreatedAt)) when = util::FormatLocal(*t, "%d.%m.%Y %H:%M");
    std::string reason = w.Reason;
    if (reason.size() > 900) reason = reason.substr(0, 900) + "…";
    embed.fields.push_back({when, "**Moderatör:** " + userMention(w.ModeratorID) + "\n**Sebep:** " + reason, false});
  }
  util::IgnoreError(co_await c.replyEmbed(std::move(embed)), "reply logs a failed send itself");
}

util::Task<void> warnsifirla(CommandContext& c) {
  if (c.args.size() != 1) {
    co_await c.usage();
    co_return;
  }
  std::optional<MemberRank> target = co_await c.targetMember(0);
  if (!target) co_return;
  const discord::UserId userID = target->member.user.id;
  // Returns how many rows went. Having none is not treated apart as in warnsil: the command goes
  // on and reports 0.
  util::Result<int64_t> deleted = co_await c.bot.dbCall([&] { return c.bot.db->ResetWarns(userID); });
  if (!deleted.ok()) {
    co_await databaseFailed(c, "Uyarılar sıfırlanamadı: ", deleted.status(),
                            "❌ Uyarılar veritabanından silinemedi, lütfen biraz sonra tekrar deneyin.");
    co_return;
  }
  // A ladder role that could not be set is logged; the answer stays the same.
  (void)co_await applyLadder(c, target->member, 0, "Uyarılar sıfırlandı");
  // With a total of 0, applyLadder has just been asked to hold none of the ladder roles, so it
  // takes whichever the member still had.
  co_await c.confirm("♻️ Uyarılar Sıfırlandı",
                     mentionOf(*target) + " kullanıcısının " + std::to_string(*deleted) + " uyarısı silindi.", kGreen);
  const ModLogEntry entry{"♻️ Uyarılar Sıfırlandı", kGreen, c.invoker.id, target->member.user.id,
                          target->member.user.username, "", {{"Silinen Uyarı", std::to_string(*deleted), true}}};
  co_await c.logModeration(c.bot.ids.warnLog, entry);
}

}  // namespace bot::modcmd
