/*
 * Collects the program's counters and writes them as one Prometheus text page. renderMetrics pulls
 * the figures from the gateway, REST, moderation, database and cache objects reached through the
 * Bot, adds process figures read from /proc, and appends all of it to one string through a small
 * text builder. The latency histogram is written to by Observe while it may be rendered by another
 * thread, so both sides use relaxed atomics. The figures are loaded one after another, so a page
 * is not a snapshot of a single instant.
 */
#include "bot/metrics.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "bot/bot.h"
#include "bot/database.h"
#include "bot/write_queue.h"
#include "discord/client.h"
#include "discord/counters.h"

namespace bot {

// The switch has no default, so compilers that warn about unhandled enumerators point at a newly
// added reason. kCount, or a number cast from outside the enum, ends as "other".
std::string_view reasonLabel(ModerationReason reason) {
  switch (reason) {
    case ModerationReason::kBadWord: return "bad_word";
    case ModerationReason::kSpamMentions: return "spam_mentions";
    case ModerationReason::kSpamLinks: return "spam_links";
    case ModerationReason::kSpamRepeat: return "spam_repeat";
    case ModerationReason::kSpamBurst: return "spam_burst";
    case ModerationReason::kServerLock: return "server_lock";
    case ModerationReason::kCount: break;
  }
  return "other";
}

// Adds the duration to exactly one bucket, the first whose bound is not below it; Render does the
// summing up. 0.3 ms passes 0.00005, 0.0001 and 0.00025 and lands at index 3 (0.0005). A value
// equal to a bound stays in that bound's bucket, and one above 10 s ends at index 17, the +Inf
// slot.
void LatencyHistogram::Observe(std::chrono::steady_clock::duration d) {
  // A negative duration would wrap to a huge number in the unsigned sum below.
  if (d < d.zero()) d = d.zero();
  const double seconds = std::chrono::duration<double>(d).count();
  size_t i = 0;
  while (i < kBounds.size() && seconds > kBounds[i]) ++i;
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  // The sum is kept in whole nanoseconds so that an integer fetch_add is enough; Render turns it
  // back into seconds. Bucket and sum are two separate updates, so a concurrent scrape can see one
  // without the other.
  sum_ns_.fetch_add(static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()),
                    std::memory_order_relaxed);
}

namespace {

// Nine significant digits without trailing zeros: 0.25 gives "0.25", 0.00005 gives "5e-05". Larger
// whole numbers are rounded to nine digits as well.
std::string Number(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

// A label value: only our own texts go here, but they are escaped anyway.
std::string Escaped(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\' || c == '"') out += '\\';
    // A raw line break would end the sample line in the middle of the label, so it becomes a
    // backslash and the letter n.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Builds the page in call order. The format wants all samples of a name in one group below its
// header, so call Header once per name and finish its samples before the next Header.
class Text {
 public:
  void Header(std::string_view name, std::string_view type, std::string_view help) {
    out_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // `labels` goes between the braces as it is, so the caller writes the quotes and does the
  // escaping. Empty labels leave the braces out.
  void Sample(std::string_view name, std::string_view labels, double value) {
    out_.append(name);
    if (!labels.empty()) out_.append("{").append(labels).append("}");
    out_.append(" ").append(Number(value)).append("\n");
  }
  void Metric(std::string_view name, std::string_view type, std::string_view help, double value) {
    Header(name, type, help);
    Sample(name, "", value);
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

// From /proc/self: resident memory, threads, CPU time, open descriptors.
struct ProcessFigures {
  // -1 marks a figure that could not be read; renderMetrics leaves such a metric out, while a real
  // 0 is still reported.
  double rss_bytes = -1;
  double threads = -1;
  double cpu_seconds = -1;
  double open_fds = -1;
};

// The sources are read independently: a file that does not open yields no lines or fields, and
// only its own figures stay at -1.
ProcessFigures ReadProcess() {
  ProcessFigures p;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives this in kB, and stod skips the leading blanks and stops before the unit:
    // "VmRSS: 2048 kB" becomes 2048 * 1024 = 2097152 bytes.
    if (line.rfind("VmRSS:", 0) == 0) p.rss_bytes = std::stod(line.substr(6)) * 1024;
    if (line.rfind("Threads:", 0) == 0) p.threads = std::stod(line.substr(8));
  }
  std::ifstream stat("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold blanks: fields count from the
  // last ')'. utime and stime are fields 14 and 15.
  if (size_t close = all.rfind(')'); close != std::string::npos) {
    // Skipping the parenthesis and the blank after it puts the stream at field 3, which is why the
    // loop counts from 3.
    std::istringstream fields(all.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
      if (i == 14) utime = std::stod(f);
      if (i == 15) stime = std::stod(f);
    }
    // utime and stime are in clock ticks: 250 + 50 ticks at 100 per second are 3 seconds. sysconf
    // returns -1 on failure, and the figure then stays unset.
    const long ticks = sysconf(_SC_CLK_TCK);
    if (ticks > 0) p.cpu_seconds = (utime + stime) / static_cast<double>(ticks);
  }
  if (DIR* d = opendir("/proc/self/fd")) {
    double n = 0;
    while (dirent* e = readdir(d)) {
      // Leaves out "." and "..", which are not descriptors.
      if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    p.open_fds = n - 1;  // the directory's own descriptor
  }
  return p;
}

}  // namespace

// Prometheus buckets are cumulative, so each line holds the running total: stored counts of 2, 0,
// 3 are written as 2, 2, 5. _count reuses that total instead of loading the counters again, which
// keeps it equal to the +Inf bucket even while Observe runs.
void LatencyHistogram::Render(std::string& out, std::string_view name) const {
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= kBounds.size(); ++i) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    out.append(name).append("_bucket{le=\"");
    out.append(i < kBounds.size() ? Number(kBounds[i]) : "+Inf");
    out.append("\"} ").append(std::to_string(cumulative)).append("\n");
  }
  out.append(name).append("_sum ").append(Number(static_cast<double>(sum_ns_.load(std::memory_order_relaxed)) / 1e9));
  out.append("\n");
  out.append(name).append("_count ").append(std::to_string(cumulative)).append("\n");
}

// Dereferences the session, the database and the write queue without a check, so all three must
// exist before the first scrape.
std::string renderMetrics(const Bot& b) {
  Text t;
  const discord::GatewayCounters& gw = b.session->gateway_counters();
  const discord::RestCounters& rest = b.session->rest_counters();

  t.Header("muhafiz_gateway_events_total", "counter", "Gateway dispatches received, by event type.");
  // Runs one past the name list on purpose: the last slot of `events` counts the events that have
  // no name of their own.
  for (size_t i = 0; i <= gw.kEventNames.size(); ++i) {
    std::string_view name = i < gw.kEventNames.size() ? gw.kEventNames[i] : gw.kOtherEvent;
    t.Sample("muhafiz_gateway_events_total", "type=\"" + std::string(name) + "\"",
             static_cast<double>(gw.events[i].load()));
  }
  t.Metric("muhafiz_gateway_reconnects_total", "counter", "Gateway connection attempts after the first one.",
           static_cast<double>(gw.reconnects.load()));
  t.Metric("muhafiz_gateway_sessions_total", "counter", "Gateway sessions started with IDENTIFY (READY).",
           static_cast<double>(gw.sessions.load()));
  t.Metric("muhafiz_gateway_resumes_total", "counter", "Gateway sessions resumed (RESUMED).",
           static_cast<double>(gw.resumes.load()));
  t.Metric("muhafiz_gateway_up", "gauge", "1 while a gateway session is up on an open connection.",
           gw.ready.load() ? 1 : 0);

  t.Header("muhafiz_messages_moderated_total", "counter", "Messages moderation decided to delete, by reason.");
  // The array is indexed by the enum's value, so the index converts straight back to its reason.
  // Reasons still at zero are written too, so each series exists from the first scrape.
  for (size_t i = 0; i < b.metrics.moderated.size(); ++i) {
    t.Sample("muhafiz_messages_moderated_total",
             "reason=\"" + std::string(reasonLabel(static_cast<ModerationReason>(i))) + "\"",
             static_cast<double>(b.metrics.moderated[i].load()));
  }
  t.Header("muhafiz_messages_deleted_total", "counter", "Messages moderation deleted, by reason.");
  for (size_t i = 0; i < b.metrics.deleted.size(); ++i) {
    t.Sample("muhafiz_messages_deleted_total",
             "reason=\"" + std::string(reasonLabel(static_cast<ModerationReason>(i))) + "\"",
             static_cast<double>(b.metrics.deleted[i].load()));
  }
  t.Header("muhafiz_moderation_reaction_seconds", "histogram",
           "From a MESSAGE_CREATE frame read off the gateway socket to its DELETE request written out.");
  // Render writes no HELP or TYPE lines, hence the Header call just before it.
  b.metrics.reaction.Render(t.out(), "muhafiz_moderation_reaction_seconds");

  t.Header("muhafiz_discord_requests_total", "counter",
           "Discord HTTP API requests, by route template and answer status (0: no answer).");
  // The key is the pair of route template and HTTP status, so a route has one series per status it
  // was answered with.
  for (const auto& [key, n] : rest.Answers()) {
    t.Sample("muhafiz_discord_requests_total",
             "route=\"" + Escaped(key.first) + "\",status=\"" + std::to_string(key.second) + "\"",
             static_cast<double>(n));
  }
  t.Header("muhafiz_discord_rate_limited_total", "counter", "Discord 429 answers, by whether the limit was global.");
  t.Sample("muhafiz_discord_rate_limited_total", "global=\"false\"", static_cast<double>(rest.route_429s()));
  t.Sample("muhafiz_discord_rate_limited_total", "global=\"true\"", static_cast<double>(rest.global_429s()));

  t.Metric("muhafiz_database_errors_total", "counter",
           "Database operations that failed (connect, wait for a connection, or the statement).",
           static_cast<double>(b.db->failedOperations()));
  t.Metric("muhafiz_database_queued_writes", "gauge", "Background database writes waiting in the queue.",
           static_cast<double>(b.writes->queuedWrites()));
  t.Metric("muhafiz_database_queued_write_bytes", "gauge", "Memory estimate of the queued database writes.",
           static_cast<double>(b.writes->queuedBytes()));
  t.Metric("muhafiz_database_writes_total", "counter",
           "Background database writes queued so far (message counts, which merge per user, not included).",
           static_cast<double>(b.writes->queuedTotal()));
  t.Metric("muhafiz_database_dropped_writes_total", "counter", "Database writes dropped because the queue was full.",
           static_cast<double>(b.writes->droppedTotal()));

  const discord::Cache::Sizes sizes = b.session->state().Counts();
  t.Header("muhafiz_cache_entries", "gauge", "Entries of the Discord state cache, by kind.");
  t.Sample("muhafiz_cache_entries", "kind=\"guilds\"", static_cast<double>(sizes.guilds));
  t.Sample("muhafiz_cache_entries", "kind=\"channels\"", static_cast<double>(sizes.channels));
  t.Sample("muhafiz_cache_entries", "kind=\"roles\"", static_cast<double>(sizes.roles));
  t.Sample("muhafiz_cache_entries", "kind=\"members\"", static_cast<double>(sizes.members));
  t.Sample("muhafiz_cache_entries", "kind=\"voice_states\"", static_cast<double>(sizes.voice_states));
  // Messages live in a cache of their own but share the metric name above, so this sample has to
  // come before the next header.
  const discord::MessageCache& messages = b.session->messages();
  t.Sample("muhafiz_cache_entries", "kind=\"messages\"", static_cast<double>(messages.size()));
  t.Metric("muhafiz_message_cache_bytes", "gauge", "Memory the message log's cache holds, bytes.",
           static_cast<double>(messages.bytes()));

  // Read afresh for each page, on the calling thread.
  const ProcessFigures p = ReadProcess();
  if (p.rss_bytes >= 0) t.Metric("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.rss_bytes);
  if (p.threads >= 0) t.Metric("process_threads", "gauge", "Threads of the process.", p.threads);
  if (p.cpu_seconds >= 0) {
    t.Metric("process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.", p.cpu_seconds);
  }
  if (p.open_fds >= 0) t.Metric("process_open_fds", "gauge", "Open file descriptors.", p.open_fds);
  // out() returns a reference, so without the move the whole page would be copied.
  return std::move(t.out());
}

}  // namespace bot
