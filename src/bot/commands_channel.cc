// Channel, server and role commands: temizle, temizlebot, slowmode,
// slowmodeac, sunucukilit, sunucukilitac, rolver, rolal.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <string>
#include <vector>

#include "bot/bot.h"
#include "bot/command_args.h"
#include "bot/commands_mod.h"
#include "bot/message_rules.h"
#include "discord/snowflake.h"
#include "util/log.h"

namespace bot::modcmd {

namespace {

// Embed colours as 0xRRGGBB: red for a lock or a taken role, green for deletions, unlocking, ended
// slow mode or a given role, blue for slow mode switched on.
constexpr int kRed = 0xFF0000;
constexpr int kGreen = 0x00FF00;
constexpr int kBlue = 0x0099FF;

// Messages this much younger than Discord's 14 days go into a bulk delete;
// older ones are deleted one by one.
constexpr std::chrono::hours kBulkDeleteAge{14 * 24 - 1};

// Whether a message ID was created within kBulkDeleteAge (its snowflake
// carries the time).
bool bulkDeletable(discord::MessageId id, std::chrono::system_clock::time_point now) {
  // The limit is 14 * 24 - 1 = 335 hours, so a message 334 hours old still goes in bulk and one of
  // exactly 335 hours does not. Discord refuses a bulk delete with a message older than 14 days;
  // the spare hour covers the time between this check and the request.
  return now - discord::SnowflakeTime(id) < kBulkDeleteAge;
}

// Deletes `ids` of the command's channel: the young ones in bulk (one
// message alone with Delete Message), the older ones one by one. Returns
// how many went, and the first failure in `failure`.
util::Task<size_t> deleteMessages(CommandContext& c, const std::vector<discord::MessageId>& ids,
                                  util::Status* failure) {
  // What the bot clears is not the message log's business.
  c.bot.noteOwnDeletions(ids);
  // One clock reading serves all IDs, so each lands in exactly one of the two lists.
  const auto now = std::chrono::system_clock::now();
  std::vector<discord::MessageId> young, old;
  for (discord::MessageId id : ids) (bulkDeletable(id, now) ? young : old).push_back(id);
  const std::string reason = c.auditReason("!" + std::string(c.spec.word));
  size_t done = 0;
  // Adds the messages of a successful request to `done` and keeps the first error; later errors
  // are dropped. The loops go on after a failure, so `done` can be above zero while `failure` is
  // set.
  auto note = [&](const util::Status& st, size_t n) {
    if (st.ok()) {
      done += n;
    } else if (failure->ok()) {
      *failure = st;
    }
  };
  // A bulk request takes 2 to 100 messages. 250 young ones would go as 100, 100 and 50; 101 would
  // go as 100 and then 1, which is why a remainder of one uses the single delete.
  for (size_t i = 0; i < young.size(); i += 100) {
    const size_t n = std::min<size_t>(100, young.size() - i);
    if (n == 1) {
      note(co_await c.s.rest().DeleteMessage(c.channelID(), young[i], reason), 1);
    } else {
      discord::BulkDeleteParams bulk;
      bulk.messages.assign(young.begin() + static_cast<std::ptrdiff_t>(i),
                           young.begin() + static_cast<std::ptrdiff_t>(i + n));
      // A batch succeeds or fails as a whole, so it counts as n messages or none.
      note(co_await c.s.rest().BulkDeleteMessages(c.channelID(), bulk, reason), n);
    }
  }
  for (discord::MessageId id : old) note(co_await c.s.rest().DeleteMessage(c.channelID(), id, reason), 1);
  co_return done;
}

// The shared part of temizle and temizlebot: the `count` newest messages
// before the command, those `keep` selects deleted with the command itself.
util::Task<void> purge(CommandContext& c, int count, bool (*keep)(const discord::Message&), std::string what) {
  // `count` limits the messages read, not those deleted, since `keep` filters afterwards:
  // temizlebot with 50 deletes 12 messages when 12 of the 50 come from bots.
  util::Result<std::vector<discord::Message>> recent =
      co_await c.s.rest().GetChannelMessages(c.channelID(), count, c.message.id);
  if (!recent.ok()) {
    co_await c.discordFailed("mesajlar okunamadı", recent.status());
    co_return;
  }
  std::vector<discord::MessageId> ids;
  for (const discord::Message& m : *recent) {
    if (m.id != c.message.id && keep(m)) ids.push_back(m.id);
  }
  util::Status failure;
  const size_t done = co_await deleteMessages(c, ids, &failure);
  if (!c.message.id.empty()) {  // a slash command has no message
    // The command message is deleted apart from `ids`, so it is missing from the number reported
    // below. It is noted before the request, as deleteMessages does with its own.
    c.bot.noteOwnDeletions({c.message.id});
    util::IgnoreError(
        co_await c.s.rest().DeleteMessage(c.channelID(), c.message.id, c.auditReason("!" + std::string(c.spec.word))),
        "the command message may be gone already");
  }
  // After a partial failure both answers go out: the error, then the number that did go. With
  // nothing deleted the error stands alone; without an error a count of 0 is still confirmed.
  if (!failure.ok()) {
    co_await c.discordFailed("mesajlar silinemedi", failure);
    if (done == 0) co_return;
  }
  co_await c.confirmBriefly("🧹 Mesajlar Silindi", std::to_string(done) + " " + what + " silindi.", kGreen);
}

bool anyMessage(const discord::Message&) { return true; }
bool botMessage(const discord::Message& m) { return m.author.bot; }

}  // namespace

util::Task<void> temizle(CommandContext& c) {
  // A missing or extra argument skips the parse and ends in the usage line, like a number
  // parseCount turns down.
  std::optional<int64_t> count = c.args.size() == 1 ? parseCount(c.args[0], 1, 100) : std::nullopt;
  if (!count) {
    co_await c.usage();
    co_return;
  }
  co_await purge(c, static_cast<int>(*count), &anyMessage, "mesaj");
}

util::Task<void> temizlebot(CommandContext& c) {
  // No argument means the newest 100 messages, unlike temizle, which insists on a number.
  std::optional<int64_t> count = c.args.empty() ? std::optional<int64_t>(100)
                                 : c.args.size() == 1 ? parseCount(c.args[0], 1, 100)
                                                      : std::nullopt;
  if (!count) {
    co_await c.usage();
    co_return;
  }
  co_await purge(c, static_cast<int>(*count), &botMessage, "bot mesajı");
}

namespace {

// Shared by slowmode and slowmodeac; 0 seconds switches slow mode off and picks the other
// confirmation.
util::Task<void> setSlowMode(CommandContext& c, int seconds) {
  util::Status st = co_await c.s.rest().SetChannelRateLimit(c.channelID(), seconds, c.auditReason(""));
  if (!st.ok()) {
    co_await c.discordFailed("yavaş mod", st);
    co_return;
  }
  if (seconds == 0) {
    co_await c.confirm("🐇 Yavaş Mod Kapatıldı", "Bu kanalda yavaş mod kaldırıldı.", kGreen);
  } else {
    co_await c.confirm("🐢 Yavaş Mod Açıldı",
                       "Bu kanalda yavaş mod: " + formatDuration(std::chrono::seconds(seconds)) + ".", kBlue);
  }
}

}  // namespace

util::Task<void> slowmode(CommandContext& c) {
  // 21600 seconds are 6 hours, the longest slow mode Discord allows. 0 is accepted and does the
  // same as slowmodeac.
  std::optional<int64_t> seconds = c.args.size() == 1 ? parseCount(c.args[0], 0, 21600) : std::nullopt;
  if (!seconds) {
    co_await c.usage();
    co_return;
  }
  co_await setSlowMode(c, static_cast<int>(*seconds));
}

util::Task<void> slowmodeac(CommandContext& c) {
  if (!c.args.empty()) {
    co_await c.usage();
    co_return;
  }
  co_await setSlowMode(c, 0);
}

util::Task<void> sunucukilit(CommandContext& c) {
  // All arguments together form the reason; none are required, so it may be empty.
  const std::string reason = joinArgs(c.args, 0);
  // The log embed goes out in the raid log's order (see setServerLocked).
  const ModLogEntry entry{"🔒 Sunucu Kilitlendi", kRed, c.invoker.id, {}, "", reason, {}};
  // The log entry is handed to setServerLocked as a job instead of being sent here, and the
  // confirmation waits until that call has finished.
  co_await c.bot.setServerLocked(true, c.moderationLogJob(discord::ChannelId(), entry));
  co_await c.confirm("🔒 Sunucu Kilitlendi",
                     "Sunucu kilitlendi; kilit açılana kadar yalnızca muaf kullanıcılar yazabilir.", kRed);
}

util::Task<void> sunucukilitac(CommandContext& c) {
  if (!c.args.empty()) {
    co_await c.usage();
    co_return;
  }
  const ModLogEntry entry{"🔓 Sunucu Kilidi Açıldı", kGreen, c.invoker.id, {}, "", "", {}};
  co_await c.bot.setServerLocked(false, c.moderationLogJob(discord::ChannelId(), entry));
  co_await c.confirm("🔓 Sunucu Kilidi Açıldı", "Sunucunun kilidi açıldı; herkes yeniden yazabilir.", kGreen);
}

namespace {

util::Task<void> changeRole(CommandContext& c, bool add) {
  // Malformed arguments get the usage line before any lookup. targetMember and assignableRole
  // below do their own answering, so an empty result just ends the command.
  if (c.args.size() != 2 || !parseUserArg(c.args[0]) || !parseRoleArg(c.args[1])) {
    co_await c.usage();
    co_return;
  }
  std::optional<MemberRank> target = co_await c.targetMember(0);
  if (!target) co_return;
  std::optional<discord::Role> role = co_await c.assignableRole(1);
  if (!role) co_return;
  const discord::Member& member = target->member;
  const bool holds = std::find(member.roles.begin(), member.roles.end(), role->id) != member.roles.end();
  // Equal flags mean there is nothing to do: giving a role already held, or taking one not held.
  // Discord is not asked and no log entry is made.
  if (holds == add) {
    util::IgnoreError(co_await c.reply(add ? "ℹ️ Bu kullanıcı zaten bu role sahip." : "ℹ️ Bu kullanıcıda bu rol yok."),
                      "reply logs a failed send itself");
    co_return;
  }
  // Noted before the request because Discord's event for the change can arrive ahead of the REST
  // answer. If the request fails, the note is taken back so that it can't match a later change
  // made by someone else.
  c.bot.noteOwnRoleChange(member.user.id, role->id, add);
  const std::string reason = c.auditReason("");
  util::Status st = co_await setMemberRole(c.s, c.guildID(), member.user.id, role->id, add, reason);
  if (!st.ok()) {
    (void)c.bot.takeOwnRoleChange(member.user.id, role->id, add);
    co_await c.discordFailed(add ? "rol verilemedi" : "rol alınamadı", st);
    co_return;
  }
  // Reached only after Discord accepted the change, so the role log holds no failed attempts from
  // here.
  co_await logRoleChange(c, member.user, role->id, add);
  const std::string title = add ? "➕ Rol Verildi" : "➖ Rol Alındı";
  co_await c.confirm(title,
                     userMention(member.user.id) + (add ? " kullanıcısına **" : " kullanıcısından **") + role->name +
                         (add ? "** rolü verildi." : "** rolü alındı."),
                     add ? kGreen : kRed);
  const ModLogEntry entry{title, add ? kGreen : kRed, c.invoker.id, member.user.id, member.user.username, "",
                          {{"Rol", role->name, true}}};
  co_await c.logModeration(discord::ChannelId(), entry);
}

}  // namespace

util::Task<void> rolver(CommandContext& c) { co_await changeRole(c, true); }

util::Task<void> rolal(CommandContext& c) { co_await changeRole(c, false); }

}  // namespace bot::modcmd
