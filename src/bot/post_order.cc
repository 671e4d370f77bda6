/*
 * Releases numbered jobs in sequence although they may arrive in any order. Submit and run report
 * their change to the PostOrder under mu_, while wake only marks that time has passed; each then
 * lets decideLocked collect the entries that may start and dispatches them after unlocking. A
 * finishing job thereby starts its successor, and the timer covers a gap that no event closes.
 */
#include "bot/post_order.h"

#include <optional>
#include <utility>

#include "util/log.h"

namespace bot {

// ---- PostOrder ----------------------------------------------------------------

void PostOrder::Ready(uint64_t seq, TimePoint now) {
  if (seq < head_) {
    late_.push_back(seq);
    return;
  }
  // A repeated report of the started head is dropped: once in ready_ it would stay behind when
  // advance moves on.
  if (seq == head_ && headStarted_) return;
  ready_.insert(seq);
  if (seq > head_ && !waitSince_) waitSince_ = now;
}

void PostOrder::Finished(uint64_t seq, TimePoint now) {
  if (seq == head_ && headStarted_) advance(now);
}

void PostOrder::advance(TimePoint now) {
  ++head_;
  headStarted_ = false;
  waitSince_.reset();
  // Only numbers above the new head count as waiting; a ready head is itself started by Decide.
  if (ready_.upper_bound(head_) != ready_.end()) waitSince_ = now;
}

PostOrder::Decision PostOrder::Decide(TimePoint now) {
  Decision d;
  d.start = std::move(late_);
  late_.clear();
  // With a patience of 10 s, 0 missing and 1 and 2 ready since 0 s, the pass at 10 s gives up 0,
  // the next one starts 1, and since 2 waits for it, wakeAt becomes 20 s.
  for (;;) {
    if (!headStarted_ && ready_.erase(head_) != 0) {
      headStarted_ = true;
      d.start.push_back(head_);
      // The patience now applies to the post under way.
      if (waitSince_) waitSince_ = now;
    }
    if (!waitSince_) break;  // nothing waits for head_
    const TimePoint deadline = *waitSince_ + patience_;
    if (now < deadline) {
      d.wakeAt = deadline;
      break;
    }
    d.gaveUp.push_back(head_);
    advance(now);
  }
  return d;
}

// ---- OrderedPosts ---------------------------------------------------------------

OrderedPosts::OrderedPosts(PostOrder::Duration patience, std::string label, Runner runner)
    : label_(std::move(label)), patience_(patience), runner_(std::move(runner)), order_(patience) {}

util::Task<void> OrderedPosts::Submit(uint64_t seq, Job job, Job then) {
  std::vector<Entry> started;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const PostOrder::TimePoint now = PostOrder::Clock::now();
    // Stored before deciding, because decideLocked takes the entries to start from pending_.
    pending_[seq] = Entry{seq, std::move(job), std::move(then)};
    order_.Ready(seq, now);
    started = decideLocked(now);
  }
  // The caller's own entry runs here, after the others are handed on.
  std::optional<Entry> own;
  for (auto it = started.begin(); it != started.end(); ++it) {
    if (it->seq == seq) {
      own = std::move(*it);
      started.erase(it);
      break;
    }
  }
  dispatch(std::move(started));
  if (own) co_await run(std::move(*own));
}

std::vector<OrderedPosts::Entry> OrderedPosts::decideLocked(PostOrder::TimePoint now) {
  PostOrder::Decision d = order_.Decide(now);
  for (uint64_t seq : d.gaveUp) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(patience_).count();
    util::LogLine(label_ + ": " + std::to_string(seq + 1) + ". mesaj " + std::to_string(seconds) +
                  " saniyedir bekleniyor; sıradakiler onu beklemeden gönderiliyor");
  }
  // A later deadline needs no timer of its own: the earlier wake decides again and arms what is
  // still needed.
  if (d.wakeAt && (!timerAt_ || *d.wakeAt < *timerAt_)) {
    timerAt_ = d.wakeAt;
    const PostOrder::TimePoint at = *d.wakeAt;
    runner_.postAfter(at - now, [this, at] { wake(at); });
  }
  std::vector<Entry> started;
  for (uint64_t seq : d.start) {
    auto it = pending_.find(seq);
    if (it == pending_.end()) continue;  // never happens: only submitted numbers are ready
    started.push_back(std::move(it->second));
    pending_.erase(it);
  }
  return started;
}

util::Task<void> OrderedPosts::run(Entry entry) {
  if (entry.job) co_await entry.job();
  std::vector<Entry> started;
  {
    std::lock_guard<std::mutex> lock(mu_);
    const PostOrder::TimePoint now = PostOrder::Clock::now();
    order_.Finished(entry.seq, now);
    started = decideLocked(now);
  }
  dispatch(std::move(started));
  // Comes after the dispatch, so that a long follow-up does not hold back the next post.
  if (entry.then) co_await entry.then();
}

void OrderedPosts::dispatch(std::vector<Entry> started) {
  for (Entry& e : started) {
    // run takes its entry by value: the coroutine owns the job it runs.
    runner_.post([this, e = std::move(e)]() { return run(e); });
  }
}

void OrderedPosts::wake(PostOrder::TimePoint at) {
  std::vector<Entry> started;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A timer replaced by an earlier one still fires; it must not erase the record of another.
    if (timerAt_ == at) timerAt_.reset();
    started = decideLocked(PostOrder::Clock::now());
  }
  dispatch(std::move(started));
}

bool OrderedPosts::quiet() {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.empty();
}

}  // namespace bot
