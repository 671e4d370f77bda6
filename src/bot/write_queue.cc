#include "bot/write_queue.h"

#include <algorithm>
#include <cstdio>
#include <random>
#include <utility>

namespace bot {

// ---- WriteKeys ---------------------------------------------------------------

namespace {

std::string RandomPrefix() {
  std::random_device rd;
  const uint64_t bits = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(bits));
  return text;
}

}  // namespace

WriteKeys::WriteKeys(std::string prefix) : prefix_(prefix.empty() ? RandomPrefix() : std::move(prefix)) {}

std::string WriteKeys::Next() { return prefix_ + "-" + std::to_string(next_.fetch_add(1)); }

// ---- WriteBacklog ------------------------------------------------------------

size_t WriteBacklog::Cost(std::initializer_list<size_t> textLengths) {
  size_t total = kWriteOverhead;
  for (size_t n : textLengths) total += n;
  return total;
}

bool WriteBacklog::AddMessage(discord::UserId userID, Clock::time_point now) {
  auto [it, added] = counts_.try_emplace(userID, 0);
  ++it->second;
  if (!added) return false;
  countOrder_.push_back(PendingUser{userID, now});
  bytes_ += kCountBytes;
  return countOrder_.size() == 1 || countDelay_ == Clock::duration::zero();
}

bool WriteBacklog::Push(Write write) {
  if (bytes_ + write.bytes > budget_) {
    CountDrop();
    return false;
  }
  bytes_ += write.bytes;
  writes_.push_back(std::move(write));
  return true;
}

void WriteBacklog::CountDrop() {
  ++dropped_;
  ++droppedTotal_;
}

std::optional<WriteBacklog::Clock::time_point> WriteBacklog::NextCountDue() const {
  if (countOrder_.empty()) return std::nullopt;
  return countOrder_.front().since + countDelay_;
}

WriteBacklog::Work WriteBacklog::Take(Clock::time_point now) {
  Work work;
  const bool takeCount = (!inDoubt_.empty() || CountsDueAt(now)) && (writes_.empty() || countNext_);
  countNext_ = !countNext_;
  if (takeCount) {
    if (!inDoubt_.empty()) {
      // Its user stays in writing_, its memory in bytes_, until Done.
      work = std::move(inDoubt_.front());
      inDoubt_.pop_front();
      return work;
    }
    // A flush: once the oldest is due, the pending counts go with it,
    // younger ones too, oldest first, up to a batch (users being written
    // are skipped: at most a batch per writer; they go to the back). So a
    // steady stream of authors costs one write per delay, not one each.
    for (size_t left = countOrder_.size(); left > 0 && work.counts.size() < countBatch_; --left) {
      const discord::UserId user = countOrder_.front().userID;
      const Clock::time_point since = countOrder_.front().since;
      countOrder_.pop_front();
      if (writing_.count(user) != 0) {
        countOrder_.push_back(PendingUser{user, since});
        continue;
      }
      writing_.insert(user);
      auto it = counts_.find(user);
      work.bytes += kCountBytes;
      work.counts.emplace_back(user, it->second);
      counts_.erase(it);
    }
    if (!work.counts.empty()) {
      work.kind = Work::Kind::kCount;
      return work;
    }
  }
  if (!writes_.empty()) {
    work.kind = Work::Kind::kWrite;
    work.write = std::move(writes_.front());
    writes_.pop_front();
    work.bytes = work.write.bytes;
  }
  return work;
}

bool WriteBacklog::CountsDueAt(Clock::time_point now) const {
  // The oldest pending count stands for all: those behind it are younger
  // (or wait for a count of their user under way).
  return !countOrder_.empty() && countOrder_.front().since <= now - countDelay_;
}

bool WriteBacklog::HasWorkAt(Clock::time_point now) const {
  return !writes_.empty() || !inDoubt_.empty() || CountsDueAt(now);
}

void WriteBacklog::Done(const Work& work) {
  bytes_ -= std::min(bytes_, work.bytes);
  if (work.kind == Work::Kind::kCount) {
    for (const auto& [user, n] : work.counts) writing_.erase(user);
  }
}

void WriteBacklog::RequeueInDoubt(Work work) {
  if (work.kind != Work::Kind::kCount) return Requeue(std::move(work));
  work.inDoubt = true;
  inDoubt_.push_front(std::move(work));
}

void WriteBacklog::Requeue(Work work) {
  switch (work.kind) {
    case Work::Kind::kNone:
      return;
    case Work::Kind::kCount: {
      if (work.inDoubt) {
        // It may have taken effect: only its own key may apply it.
        inDoubt_.push_front(std::move(work));
        return;
      }
      // Back in front, in their order, each merged with the user's newer
      // pending count if there is one.
      for (auto row = work.counts.rbegin(); row != work.counts.rend(); ++row) {
        writing_.erase(row->first);
        auto [it, added] = counts_.try_emplace(row->first, 0);
        it->second += row->second;
        if (added) {
          countOrder_.push_front(PendingUser{row->first, Clock::time_point::min()});  // due at once
        } else {
          bytes_ -= std::min(bytes_, kCountBytes);  // merged into the newer entry
        }
      }
      return;
    }
    case Work::Kind::kWrite:
      writes_.push_front(std::move(work.write));
      return;
  }
}

std::optional<uint64_t> WriteBacklog::TakeDropReport(Clock::time_point now) {
  if (dropped_ == 0) return std::nullopt;
  if (lastReport_ && now - *lastReport_ < kDropReportPeriod) return std::nullopt;
  lastReport_ = now;
  return std::exchange(dropped_, 0);
}

WriteBacklog::Abandoned WriteBacklog::Clear() {
  Abandoned a;
  a.writes = writes_.size();
  for (const auto& [user, n] : counts_) a.messages += n;
  for (const Work& w : inDoubt_) {
    for (const auto& [user, n] : w.counts) a.messages += n;
  }
  writes_.clear();
  counts_.clear();
  countOrder_.clear();
  inDoubt_.clear();
  writing_.clear();
  bytes_ = 0;
  return a;
}

int64_t WriteBacklog::pendingCount(discord::UserId userID) const {
  auto it = counts_.find(userID);
  int64_t n = it == counts_.end() ? 0 : it->second;
  for (const Work& w : inDoubt_) {
    for (const auto& [user, count] : w.counts) {
      if (user == userID) n += count;
    }
  }
  return n;
}

// ---- WriteQueue --------------------------------------------------------------

namespace {

std::string DropLine(uint64_t n) {
  return "Veritabanı yazma kuyruğu dolu: " + std::to_string(n) + " yazma kaydedilemeden atıldı";
}

}  // namespace

WriteQueue::WriteQueue(Options options, CountWriter countWriter, NotSent notSent, Logger log)
    : options_(options),
      countWriter_(std::move(countWriter)),
      notSent_(std::move(notSent)),
      log_(std::move(log)),
      keys_(options.keyPrefix),
      backlog_(options.budgetBytes, options.countDelay, options.countBatch) {
  for (size_t i = 0; i < std::max<size_t>(1, options_.writers); ++i) {
    writers_.emplace_back([this] { WriterLoop(); });
  }
}

WriteQueue::~WriteQueue() { Stop(); }

void WriteQueue::AddMessage(discord::UserId userID) {
  const std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now();
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) {
    backlog_.CountDrop();
    Report(lock);
    return;
  }
  // Most messages change no writer's plan (see WriteBacklog::AddMessage):
  // no wake-up for them.
  const bool wake = backlog_.AddMessage(userID, now);
  lock.unlock();
  if (wake) changed_.notify_one();
}

void WriteQueue::Push(Write write) {
  std::unique_lock<std::mutex> lock(mu_);
  if (stopping_) {
    backlog_.CountDrop();
    Report(lock);
    return;
  }
  if (!backlog_.Push(std::move(write))) {
    Report(lock);
    return;
  }
  ++queuedTotal_;
  lock.unlock();
  changed_.notify_one();
}

void WriteQueue::Report(std::unique_lock<std::mutex>& lock) {
  std::optional<uint64_t> dropped = backlog_.TakeDropReport(std::chrono::steady_clock::now());
  if (!dropped) return;
  lock.unlock();
  log_(DropLine(*dropped));
  lock.lock();
}

std::chrono::steady_clock::time_point WriteQueue::TakeTime(std::chrono::steady_clock::time_point now) const {
  return draining_ > 0 ? std::chrono::steady_clock::time_point::max() : now;
}

void WriteQueue::WriterLoop() {
  using Clock = std::chrono::steady_clock;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    Report(lock);
    if (stopping_) return;
    const Clock::time_point now = Clock::now();
    if (backlog_.empty() || now < pausedUntil_) {
      // Wakes at least once a second for the drop report.
      Clock::time_point until = now + std::chrono::seconds(1);
      if (!backlog_.empty()) until = std::min(until, pausedUntil_);
      changed_.wait_until(lock, until);
      continue;
    }
    WriteBacklog::Work work = backlog_.Take(TakeTime(now));
    if (work.kind == WriteBacklog::Work::Kind::kNone) {
      // Counts not due yet: we wake when the oldest is. Counts due but
      // waiting for a count of their user under way: its end wakes us.
      Clock::time_point until = now + std::chrono::seconds(1);
      if (std::optional<Clock::time_point> due = backlog_.NextCountDue(); due && *due > now) {
        until = std::min(until, *due);
      }
      changed_.wait_until(lock, until);
      continue;
    }
    const bool isCount = work.kind == WriteBacklog::Work::Kind::kCount;
    if (isCount && work.key.empty()) work.key = keys_.Next();
    ++busy_;
    lock.unlock();

    util::Status st = isCount ? countWriter_(work.counts, work.key) : work.write.run();
    std::string line;
    lock.lock();
    // Counts are keyed: sending one again changes nothing once it took effect.
    const bool sent = !st.ok() && !notSent_(st);
    const bool repeatable = isCount || work.write.repeatable;
    const bool again = !st.ok() && (!sent || (repeatable && options_.lostConnection && options_.lostConnection(st)));
    if (again) {
      // Nothing reached the server, or it may safely run again: keep it
      // and pause before the next try.
      if (pause_.count() == 0) {
        line = "Veritabanına ulaşılamıyor, yazmalar bekletiliyor: " + st.message();
        pause_ = options_.retryFirst;
      } else {
        pause_ = std::min(pause_ * 2, options_.retryMax);
      }
      pausedUntil_ = Clock::now() + pause_;
      if (isCount && sent) {
        backlog_.RequeueInDoubt(std::move(work));
      } else {
        backlog_.Requeue(std::move(work));
      }
    } else {
      if (!st.ok()) {
        line = (isCount ? std::string("Mesaj sayısı güncellenirken hata: ") : work.write.failureLabel) + st.message();
      } else if (pause_.count() != 0) {
        line = "Veritabanına yeniden ulaşıldı, bekleyen yazmalar yazılıyor";
        pause_ = std::chrono::milliseconds(0);
        pausedUntil_ = Clock::time_point();
      }
      backlog_.Done(work);
    }
    if (!line.empty()) {
      lock.unlock();
      log_(line);
      lock.lock();
    }
    // Counted busy until its line is out, so a drain sees the line too.
    --busy_;
    // This writer takes the next work itself; another one is woken only
    // when there is work it could share, so that the writers do not all
    // wake (and all but one sleep again) after every write.
    if (backlog_.empty()) {
      if (busy_ == 0) drained_.notify_all();
    } else if (backlog_.HasWorkAt(TakeTime(Clock::now()))) {
      changed_.notify_one();
    }
  }
}

bool WriteQueue::Drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  ++draining_;  // the pending counts are due now
  changed_.notify_all();
  const bool done = drained_.wait_until(lock, deadline, [&] { return backlog_.empty() && busy_ == 0; });
  --draining_;
  return done;
}

void WriteQueue::Stop() {
  std::lock_guard<std::mutex> stopLock(stopMu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ && writers_.empty()) return;
    stopping_ = true;
  }
  changed_.notify_all();
  for (std::thread& t : writers_) t.join();
  writers_.clear();
  WriteBacklog::Abandoned left;
  std::optional<uint64_t> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    left = backlog_.Clear();
    drained_.notify_all();  // a drain waiting now finds the queue empty
    // The last report is due now, however recent the previous one was.
    dropped = backlog_.TakeDropReport(std::chrono::steady_clock::now() + WriteBacklog::kDropReportPeriod * 2);
  }
  if (dropped) log_(DropLine(*dropped));
  if (left.writes > 0 || left.messages > 0) {
    log_("Kapanışta yazılamayan veritabanı işleri bırakıldı: " + std::to_string(left.writes) + " yazma, " +
         std::to_string(left.messages) + " mesaj sayımı");
  }
}

size_t WriteQueue::queuedBytes() const {
  std::lock_guard<std::mutex> lock(mu_);
  return backlog_.bytes();
}

size_t WriteQueue::queuedWrites() const {
  std::lock_guard<std::mutex> lock(mu_);
  return backlog_.pendingWrites() + backlog_.pendingCounts();
}

uint64_t WriteQueue::droppedTotal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return backlog_.droppedTotal();
}

uint64_t WriteQueue::queuedTotal() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queuedTotal_;
}

bool WriteQueue::idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return backlog_.empty() && busy_ == 0;
}

}  // namespace bot
