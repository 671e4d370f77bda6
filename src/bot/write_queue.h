// The handlers' background database writes (message counts, ticket message
// capture, command counts, role, voice and message logs, growth rows): nobody waits
// for them, so they queue here and a few writer threads of their own work
// them off. Handler threads never block on the database for them.
//
// The queue is bounded by memory. Message-count increments are merged per
// user while they wait (one pending +N per user, so their memory follows
// the active users, not the messages; they are never refused). The counts
// are flushed once the oldest pending one is `countDelay` old (Options):
// every pending count goes then, up to `countBatch` users in one write
// (Options), so that a user's messages between two flushes go out as one
// row and many users' as one write; a drain writes them at once. Any other
// write that does not fit the budget is dropped and counted; the count is
// logged at most once a minute (one line, never one per write).
//
// A write that fails without having reached the server (`notSent`, e.g. the
// server could not be reached), or a repeatable one whose connection was
// lost, stays queued and is tried again after a
// pause that grows while the server stays away; any other failure is logged
// once with the write's label and the write is gone (a statement that timed
// out may still run on the server and is never sent again).
//
// Message counts take effect exactly once. Each count write (a batch of
// users' counts) carries a key of its own (WriteKeys) that the database
// records in the same transaction, and skips when it finds it recorded
// (Database::AddUserMessages). A batch whose connection was lost after it
// was sent is "in doubt": it is tried again with the same key and the same
// users and numbers, never merged with newer messages (those wait as the
// users' pending counts, written once the doubt is settled). A batch that
// never reached the server merges back, user by user, and its counts get a
// new key with their next write. The bot's other writes are repeatable:
// keyed the same way when they are queued (Bot::queueKeyedWrite), or
// harmless to run twice by themselves (ticket messages).
//
// WriteBacklog is the bookkeeping alone (no threads, no clock of its own:
// callers pass the time), WriteQueue the threads around it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "discord/snowflake.h"
#include "util/status.h"

namespace bot {

// One queued write other than a message count.
struct Write {
  std::string failureLabel;            // log prefix when it fails for good, e.g. "Rol logu kaydedilirken hata: "
  size_t bytes = 0;                    // its memory while queued (caller's estimate, see WriteBacklog::Cost)
  std::function<util::Status()> run;  // runs it; called at most once per attempt
  // Running it twice does no harm (its effect is keyed, e.g. INSERT IGNORE
  // on a unique key), so it is also tried again when the connection was lost
  // after it had been sent (Options::lostConnection).
  bool repeatable = false;
};

// Unique keys for writes that must take effect once: a random prefix per
// process run and a sequence number, e.g. "3f9a0c1d2b4e5f60-17".
// Thread-safe.
class WriteKeys {
 public:
  // `prefix` "" takes a random one.
  explicit WriteKeys(std::string prefix = "");
  std::string Next();

 private:
  const std::string prefix_;
  std::atomic<uint64_t> next_{1};
};

// Not thread-safe; WriteQueue guards it with its mutex.
class WriteBacklog {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kDropReportPeriod{60};
  // Memory of one pending message count (its map entry, its place in the
  // order of users, its user in a write under way).
  static constexpr size_t kCountBytes = 96;
  // Memory of a write beyond the texts it carries.
  static constexpr size_t kWriteOverhead = 256;

  // A batch of message counts: (user, messages), users distinct.
  using Counts = std::vector<std::pair<discord::UserId, int64_t>>;

  // `countDelay`: how old the oldest pending count must be before Take
  // hands out the pending counts (see Take); `countBatch`: the most users
  // in one count write.
  explicit WriteBacklog(size_t budgetBytes, Clock::duration countDelay = Clock::duration::zero(),
                        size_t countBatch = 1)
      : budget_(budgetBytes), countDelay_(countDelay), countBatch_(countBatch == 0 ? 1 : countBatch) {}

  // A write's memory estimate: the overhead plus the lengths of its texts.
  static size_t Cost(std::initializer_list<size_t> textLengths);

  // One more message of `userID` at `now`. Never refused; merging into the
  // user's pending count allocates nothing. True when a writer waiting for
  // counts should look again: this message started the only pending count,
  // or started one while counts are due at once (no countDelay). A count
  // started behind others is due after them, when a writer looks anyway.
  bool AddMessage(discord::UserId userID, Clock::time_point now = Clock::time_point::min());
  // Queues `write`; false when it does not fit the budget (it is then
  // dropped and counted for the next report).
  bool Push(Write write);
  // Counts a write dropped elsewhere (after the stop) for the next report.
  void CountDrop();

  // The next piece of work, oldest write first, alternating with the
  // counts so neither waits behind the other; counts in doubt come before
  // pending ones, and a user's pending count waits while a count of the
  // user is under way or in doubt. The pending counts wait until the
  // oldest of them is `countDelay` old at `now`, then go together (the
  // default `now` takes them at once, as a drain does): a count work holds
  // them oldest first, up to countBatch users.
  // Its memory stays counted until Done, Requeue or RequeueInDoubt. kNone
  // when nothing can be taken now.
  struct Work {
    enum class Kind { kNone, kCount, kWrite } kind = Kind::kNone;
    Counts counts;       // kCount
    std::string key;     // kCount: "" until the caller gives it its key; kept while in doubt
    bool inDoubt = false;  // kCount: sent before with `key`, may have taken effect
    Write write;         // kWrite
    size_t bytes = 0;
  };
  Work Take(Clock::time_point now = Clock::time_point::max());
  // When the oldest pending count becomes due for Take; nullopt when none
  // is pending. (It may be due already and still wait for a count of its
  // user under way.)
  std::optional<Clock::time_point> NextCountDue() const;
  // Whether Take(now) may find work: a write, a count in doubt or a count
  // due (which may still wait for a count of its user under way).
  bool HasWorkAt(Clock::time_point now) const;
  // The work is finished (succeeded or given up).
  void Done(const Work& work);
  // The work did not reach the server: back to the front of the queue (a
  // count merges with the user's newer pending count, unless it is in
  // doubt: then it stays as it is). Never refused.
  void Requeue(Work work);
  // A count that was sent, with its key, and whose outcome is unknown: it
  // is tried again first, as it is. Never refused.
  void RequeueInDoubt(Work work);

  // Drops counted since the last report, when one is due at `now` (the first
  // drop is reported at once, later ones at most once per period).
  std::optional<uint64_t> TakeDropReport(Clock::time_point now);
  // Forgets everything queued; returns how many writes and counted
  // messages that were (for the report at stop).
  struct Abandoned {
    size_t writes = 0;
    int64_t messages = 0;
  };
  Abandoned Clear();

  bool empty() const { return writes_.empty() && counts_.empty() && inDoubt_.empty(); }
  size_t bytes() const { return bytes_; }
  size_t pendingWrites() const { return writes_.size(); }
  // Counts waiting: a user's merged count as one, each count in doubt as one.
  size_t pendingCounts() const { return counts_.size() + inDoubt_.size(); }
  // Messages of the user waiting, in doubt or not.
  int64_t pendingCount(discord::UserId userID) const;
  uint64_t droppedTotal() const { return droppedTotal_; }

 private:
  // Whether the oldest pending count is countDelay old at `now`.
  bool CountsDueAt(Clock::time_point now) const;

  // A user with a pending count, and when the count began.
  struct PendingUser {
    discord::UserId userID;
    Clock::time_point since;
  };

  const size_t budget_;
  const Clock::duration countDelay_;
  const size_t countBatch_;
  size_t bytes_ = 0;
  std::deque<Write> writes_;
  std::unordered_map<discord::UserId, int64_t> counts_;
  std::deque<PendingUser> countOrder_;  // users of counts_, oldest first
  std::deque<Work> inDoubt_;            // counts in doubt, waiting to be tried again
  // Users with a count under way or in doubt: their pending count is not
  // taken meanwhile, so a user has at most one count in doubt and two
  // writers never update the same user's row at once.
  std::unordered_set<discord::UserId> writing_;
  bool countNext_ = false;              // Take alternates
  uint64_t dropped_ = 0;                // since the last report
  uint64_t droppedTotal_ = 0;
  std::optional<Clock::time_point> lastReport_;
};

class WriteQueue {
 public:
  struct Options {
    size_t budgetBytes = 32u << 20;
    size_t writers = 4;
    std::chrono::milliseconds retryFirst{200};  // pause after the first failed attempt
    std::chrono::milliseconds retryMax{5000};   // it doubles up to this
    // True for a failure that broke the connection, whether or not the
    // statement had reached the server; repeatable writes and counts that
    // fail so wait and are tried again like those never sent. Empty: none.
    std::function<bool(const util::Status&)> lostConnection;
    // The prefix of the counts' keys; "" takes a random one (WriteKeys).
    std::string keyPrefix;
    // How long a user's messages are merged before their count is written
    // (WriteBacklog's countDelay); Drain writes them at once.
    std::chrono::milliseconds countDelay{0};
    // The most users whose counts go out in one write (WriteBacklog).
    size_t countBatch = 1;
  };
  // Writes each user's count of more messages, all or none, once: a second
  // call with the same `key` changes nothing (see Database::AddUserMessages).
  using Counts = std::span<const std::pair<discord::UserId, int64_t>>;
  using CountWriter = std::function<util::Status(Counts counts, const std::string& key)>;
  using NotSent = std::function<bool(const util::Status&)>;
  using Logger = std::function<void(const std::string& line)>;

  // Starts the writer threads.
  WriteQueue(Options options, CountWriter countWriter, NotSent notSent, Logger log);
  ~WriteQueue();  // Stop()
  WriteQueue(const WriteQueue&) = delete;
  WriteQueue& operator=(const WriteQueue&) = delete;

  // Both never block on the database. After Stop they drop (counted).
  void AddMessage(discord::UserId userID);
  void Push(Write write);

  // Waits until nothing is queued or being written, or until `deadline`;
  // true when everything was written (or given up).
  bool Drain(std::chrono::steady_clock::time_point deadline);
  // Stops taking work, waits for the writes under way (each bounded by the
  // database time-outs) and joins the threads; what is still queued is
  // abandoned with one log line. Idempotent.
  void Stop();

  // A fresh key of this queue's series, for a write that records it to take
  // effect once (marked repeatable). Thread-safe.
  std::string NewKey() { return keys_.Next(); }

  // For tests and metrics.
  size_t queuedBytes() const;
  size_t queuedWrites() const;  // waiting writes, a user's merged count as one
  uint64_t droppedTotal() const;
  // Writes (message counts aside) taken into the queue so far.
  uint64_t queuedTotal() const;
  // Nothing queued (a write waiting out a retry pause counts as queued) and
  // no write or its log line under way: what Drain waits for.
  bool idle() const;

 private:
  void WriterLoop();
  // The time the writers' Take looks at: `now`, or during a drain the end
  // of time (every pending count is due then). Called with mu_ held.
  std::chrono::steady_clock::time_point TakeTime(std::chrono::steady_clock::time_point now) const;
  void Report(std::unique_lock<std::mutex>& lock);  // logs a due drop report, unlocking for the write

  const Options options_;
  const CountWriter countWriter_;
  const NotSent notSent_;
  const Logger log_;
  WriteKeys keys_;

  mutable std::mutex mu_;
  // Writers wait on `changed_` for work, Drain on `drained_` for the queue
  // to empty: a wake-up meant for one never lands on the other.
  std::condition_variable changed_;
  std::condition_variable drained_;
  WriteBacklog backlog_;                                     // guarded by mu_
  size_t busy_ = 0;                                          // writers at work; guarded by mu_
  bool stopping_ = false;                                    // guarded by mu_
  std::chrono::steady_clock::time_point pausedUntil_{};      // guarded by mu_
  std::chrono::milliseconds pause_{0};                       // guarded by mu_; 0: the server answers
  uint64_t queuedTotal_ = 0;  // guarded by mu_
  size_t draining_ = 0;  // Drain calls waiting: counts are written at once; guarded by mu_
  std::vector<std::thread> writers_;
  std::mutex stopMu_;                                        // serialises Stop
};

}  // namespace bot
