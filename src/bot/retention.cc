// Retention: the log rows (message_logs, voice_logs, role_logs) older than
// "logRetentionDays" and the stored messages of tickets closed more than
// "ticketRetentionDays" ago are deleted once a day (and once at start-up),
// and so are the keys of counter writes applied more than a day ago
// (applied_writes; a write is sent again with its key within moments, not
// days).
// Each batch is one short statement of at most kBatch rows, and batches are
// separate tasks a little apart (the pause on a timer, counted as no work),
// so that neither the tables nor the bot's stop wait for a whole run.
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "bot/bot.h"
#include "util/log.h"

namespace bot {

namespace {

constexpr int64_t kBatch = 1000;
constexpr std::chrono::milliseconds kPause{50};
constexpr std::chrono::hours kPeriod{24};
constexpr std::chrono::hours kAppliedWriteKeys{24};

}  // namespace

struct Bot::RetentionJob {
  std::vector<std::pair<Database::Retained, std::chrono::system_clock::time_point>> todo;  // front first
  int64_t deleted = 0;
};

void Bot::startRetention() {
  spawn("retention", [this] { return runRetention(); });
}

util::Task<void> Bot::runRetention() {
  spawnAfter(kPeriod, "retention", [this] { return runRetention(); });
  const auto now = std::chrono::system_clock::now();
  auto job = std::make_shared<RetentionJob>();
  if (config.LogRetentionDays > 0) {
    const auto cutoff = now - std::chrono::hours(24) * config.LogRetentionDays;
    for (Database::Retained t :
         {Database::Retained::kMessageLogs, Database::Retained::kVoiceLogs, Database::Retained::kRoleLogs}) {
      job->todo.emplace_back(t, cutoff);
    }
  }
  if (config.TicketRetentionDays > 0) {
    job->todo.emplace_back(Database::Retained::kTicketMessages,
                           now - std::chrono::hours(24) * config.TicketRetentionDays);
  }
  job->todo.emplace_back(Database::Retained::kAppliedWrites, now - kAppliedWriteKeys);
  co_await retentionBatch(std::move(job));
}

util::Task<void> Bot::retentionBatch(std::shared_ptr<RetentionJob> job) {
  if (job->todo.empty()) {
    if (job->deleted > 0) util::LogLine("Saklama süresi dolan kayıtlar silindi: " + std::to_string(job->deleted));
    co_return;
  }
  const auto [table, cutoff] = job->todo.front();
  auto deleteBatch = [this, table = table, cutoff = cutoff] { return db->DeleteOldRows(table, cutoff, kBatch); };
  util::Result<int64_t> n = co_await dbCall(deleteBatch);
  if (!n.ok()) {
    // Tried again with the next day's run.
    util::LogLine("Saklama süresi dolan kayıtlar silinirken hata: " + n.status().message());
    job->todo.erase(job->todo.begin());
  } else {
    // The keys are bookkeeping, not the kept records the line is about.
    if (table != Database::Retained::kAppliedWrites) job->deleted += *n;
    if (*n < kBatch) job->todo.erase(job->todo.begin());
  }
  spawnAfter(kPause, "retention", [this, job] { return retentionBatch(job); });
}

}  // namespace bot
