// toplurol / toplurolal: a role given to or taken from every member as a
// background job. One job at a time, as a coroutine of its own (it may run
// for hours at Discord's pace); the command that starts it ends at once.
//
// The job walks a snapshot of the member cache and makes one role call at a
// time; the client's rate limiter sets the pace, and a short gap between
// calls keeps the job well under Discord's global limit, so that moderation
// calls always find room. Members who left meanwhile are skipped; a failure
// on one member is counted and the job goes on. A progress message is
// edited at most every 10 seconds. `!toplurol iptal` cancels it; the orderly
// stop ends it with a log line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bot/bot.h"
#include "bot/command_args.h"
#include "bot/commands_mod.h"
#include "bot/message_rules.h"
#include "util/log.h"
#include "util/time.h"

namespace bot {

namespace {

constexpr std::chrono::seconds kProgressEvery{10};
// At most 20 job calls a second: less than half of Discord's global 50.
constexpr std::chrono::milliseconds kCallGap{50};

}  // namespace

struct RoleJob {
  bool add = true;
  discord::GuildId guildID;
  discord::ChannelId channelID;
  discord::RoleId roleID;
  std::string roleName;
  discord::UserId moderatorID;
  std::string moderatorName;
  std::string auditReason;
  std::vector<discord::UserId> userIDs;  // members to change
  discord::MessageId progressMessageID;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> stopping{false};
  std::atomic<size_t> done{0};  // changed, skipped or failed
  size_t changed = 0, skipped = 0, failed = 0;
  std::chrono::steady_clock::time_point started;
};

namespace {

std::string progressText(const RoleJob& job, size_t done, std::chrono::steady_clock::time_point now) {
  const size_t total = job.userIDs.size();
  std::string text = "⏳ **" + job.roleName + "** rolü " + (job.add ? "veriliyor" : "alınıyor") + ": " +
                     std::to_string(done) + "/" + std::to_string(total);
  if (done > 0 && done < total) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(now - job.started);
    const auto left = std::chrono::seconds(elapsed.count() * static_cast<int64_t>(total - done) /
                                           static_cast<int64_t>(done));
    text += " (kalan süre yaklaşık " + formatDuration(std::max(left, std::chrono::seconds(1))) + ")";
  }
  return text + "\nİptal için: `!toplurol iptal`";
}

std::string summaryText(const RoleJob& job, bool cancelled) {
  return std::string(cancelled ? "⛔ Toplu rol işi iptal edildi. " : "✅ Toplu rol işi tamamlandı. ") + "**" +
 job.roleName + "** rolü " + std::to_string(job.changed) + (job.add ? " üyeye verildi" : " üyeden alındı") +
         "; atlanan: " + std::to_string(job.skipped) +
         ", başarısız: " + std::to_string(job.failed) + " (toplam " + std::to_string(job.userIDs.size()) + ").";
}

util::Task<void> editProgress(discord::Session& s, const RoleJob& job, const std::string& text) {
  if (job.progressMessageID.empty()) co_return;
  discord::CreateMessageParams edit;
  edit.content = text;
  util::Result<discord::Message> r = co_await s.rest().EditMessage(job.channelID, job.progressMessageID, edit);
  if (!r.ok()) util::LogLine("Toplu rol ilerleme mesajı güncellenemedi: " + r.status().message());
}

}  // namespace

util::Task<void> Bot::runRoleJob(std::shared_ptr<RoleJob> job) {
  discord::Session& s = *session;
  auto lastProgress = std::chrono::steady_clock::now();
  auto nextCall = lastProgress;
  for (discord::UserId userID : job->userIDs) {
    if (job->cancelled.load() || job->stopping.load()) break;
    // The pause waits on a timer, holding no thread.
    if (const auto gap = nextCall - std::chrono::steady_clock::now(); gap.count() > 0) co_await util::SleepFor(gap);
    // A member who left, or who changed meanwhile, is skipped. One the cache
    // does not know (it refills after a new gateway session) is asked of
    // Discord.
    std::optional<discord::Member> member = s.state().GetMember(job->guildID, userID);
    if (!member) {
      nextCall = std::chrono::steady_clock::now() + kCallGap;
      util::Result<discord::Member> fetched = co_await s.rest().GetGuildMember(job->guildID, userID);
      if (fetched.ok()) {
        member = std::move(fetched).value();
      } else if (fetched.status().remote_code() != 10007) {
        if (++job->failed <= 3) {
          util::LogLine("Toplu rol: üye " + userID.str() + " okunamadı: " + fetched.status().message());
        }
        ++job->done;
        continue;
      }
    }
    const bool holds =
        member && std::find(member->roles.begin(), member->roles.end(), job->roleID) != member->roles.end();
    if (!member || holds == job->add) {
      ++job->skipped;
    } else {
      noteOwnRoleChange(userID, job->roleID, job->add);
      nextCall = std::chrono::steady_clock::now() + kCallGap;
      util::Status st = co_await modcmd::setMemberRole(s, job->guildID, userID, job->roleID, job->add, job->auditReason);
      if (st.ok()) {
        ++job->changed;
        queueKeyedWrite("Rol logu kaydedilirken hata: ",
                        WriteBacklog::Cost({member->user.username.size(), job->roleName.size(),
                                            job->moderatorName.size()}),
                        [job, userID, username = member->user.username](Database& db, const std::string& key) {
                          return db.LogRole(job->guildID, userID, username, job->roleID, job->roleName,
                                            job->add ? "add" : "remove", job->moderatorID, job->moderatorName, key);
                        });
      } else if (st.remote_code() == 10007) {
        (void)takeOwnRoleChange(userID, job->roleID, job->add);
        ++job->skipped;  // left just now
      } else {
        (void)takeOwnRoleChange(userID, job->roleID, job->add);
        ++job->failed;
        if (job->failed <= 3) util::LogLine("Toplu rol: üye " + userID.str() + " için başarısız: " + st.message());
      }
    }
    const size_t done = ++job->done;
    const auto now = std::chrono::steady_clock::now();
    if (now - lastProgress >= kProgressEvery && done < job->userIDs.size()) {
      lastProgress = now;
      co_await editProgress(s, *job, progressText(*job, done, now));
    }
  }
  const bool cancelled = job->cancelled.load() || job->stopping.load();
  if (job->stopping.load()) {
    util::LogLine("Toplu rol işi kapanışta yarıda kaldı: " + std::to_string(job->done.load()) + "/" +
                  std::to_string(job->userIDs.size()) + " üye işlendi");
  } else {
    co_await editProgress(s, *job, summaryText(*job, cancelled));
  }
  util::LogLine("Toplu rol işi bitti (rol " + job->roleID.str() + "): " + std::to_string(job->changed) + " değişti, " +
                std::to_string(job->skipped) + " atlandı, " + std::to_string(job->failed) + " başarısız" +
                (cancelled ? ", iptal edildi" : ""));
  {
    std::lock_guard<std::mutex> lock(roleJobMu);
    if (roleJob == job) roleJob.reset();
  }
}

void Bot::stopRoleJob() {
  std::lock_guard<std::mutex> lock(roleJobMu);
  if (roleJob) roleJob->stopping.store(true);
}

namespace modcmd {

namespace {

util::Task<void> bulkRole(CommandContext& c, bool add) {
  Bot& b = c.bot;
  if (c.args.size() == 1 && c.args[0] == "iptal") {
    std::shared_ptr<RoleJob> running;
    {
      std::lock_guard<std::mutex> lock(b.roleJobMu);
      running = b.roleJob;
    }
    if (!running) {
      util::IgnoreError(co_await c.reply("ℹ️ Süren bir toplu rol işi yok."), "reply logs a failed send itself");
      co_return;
    }
    running->cancelled.store(true);
    co_await c.confirm("⛔ Toplu Rol İşi İptal Ediliyor",
              std::to_string(running->done.load()) + "/" + std::to_string(running->userIDs.size()) +
                  " üye işlendi; iş durduruluyor.",
              0xFF9900);
    co_return;
  }
  if (c.args.size() != 1 || !parseRoleArg(c.args[0])) {
    co_await c.usage();
    co_return;
  }
  std::optional<discord::Role> role = co_await c.assignableRole(0);
  if (!role) co_return;

  auto job = std::make_shared<RoleJob>();
  job->add = add;
  job->guildID = c.guildID();
  job->channelID = c.channelID();
  job->roleID = role->id;
  job->roleName = role->name;
  job->moderatorID = c.invoker.id;
  job->moderatorName = c.invoker.name;
  job->auditReason = c.auditReason("!" + std::string(c.spec.word));
  // The job is built in full before it is published: others read its list.
  for (const discord::Member& m : c.s.state().GetMembers(c.guildID())) {
    const bool holds = std::find(m.roles.begin(), m.roles.end(), role->id) != m.roles.end();
    if (holds != add && !m.user.bot) job->userIDs.push_back(m.user.id);
  }
  // In ID order, so a job's course is predictable.
  std::sort(job->userIDs.begin(), job->userIDs.end());
  std::shared_ptr<RoleJob> other;
  {
    std::lock_guard<std::mutex> lock(b.roleJobMu);
    if (b.roleJob) {
      other = b.roleJob;
    } else {
      b.roleJob = job;
    }
  }
  if (other) {
    util::IgnoreError(co_await c.reply("❌ Zaten süren bir toplu rol işi var (" + std::to_string(other->done.load()) +
                              "/" + std::to_string(other->userIDs.size()) +
                              "). İptal etmek için: `!toplurol iptal`"),
                      "reply logs a failed send itself");
    co_return;
  }
  job->started = std::chrono::steady_clock::now();
  util::Result<discord::Message> progress = co_await c.postInChannel(progressText(*job, 0, job->started));
  if (progress.ok()) job->progressMessageID = progress->id;
  const ModLogEntry entry{add ? "➕ Toplu Rol Verme Başladı" : "➖ Toplu Rol Alma Başladı",
                          0x0099FF,
                          c.invoker.id,
                          {},
                          "",
                          "",
                          {{"Rol", role->name, true}, {"Üye", std::to_string(job->userIDs.size()), true}}};
  co_await c.logModeration(discord::ChannelId(), entry);
  b.startRoleJob(job);
}

}  // namespace

util::Task<void> toplurol(CommandContext& c) { co_await bulkRole(c, true); }

util::Task<void> toplurolal(CommandContext& c) { co_await bulkRole(c, false); }

}  // namespace modcmd

}  // namespace bot
