#include "bot/bot.h"

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "bot/message_rules.h"
#include "util/log.h"
#include "util/time.h"

namespace bot {

namespace {

// GUILDS | GUILD_MEMBERS | GUILD_VOICE_STATES | GUILD_MESSAGES |
// GUILD_MESSAGE_REACTIONS | MESSAGE_CONTENT
constexpr uint64_t kIntents = 1 | 2 | 128 | 512 | 1024 | 32768;
static_assert(kIntents == 34435);

constexpr std::chrono::seconds kPresencePeriod{30};
constexpr std::chrono::seconds kRaidPrunePeriod{30};
// How long a raid embed waits for the one before it (being sent, or its
// join not yet that far) before it goes out regardless. A post waiting on
// the log channel's rate limit is well within this.
constexpr std::chrono::seconds kRaidLogPatience{10};

}  // namespace

// A note for coroutine code here: g++ 12 destroys a lambda (or another
// brace-built aggregate) that is a temporary of a co_await expression twice,
// so such arguments are named first.

namespace {

// How many handler coroutines' database calls run at once; more wait in
// order. With the write queue's four writers this stays within the
// connections the database layer keeps open (mysql/pool.h).
constexpr size_t kDatabaseThreads = 4;
// How many joins' Discord steps run at once. Each may wait seconds for a
// slow or rate-limited channel; the rest wait in the queue, in arrival
// order, as coroutines that hold no thread.
constexpr size_t kJoinConcurrency = 8;
// How long the message counts are merged before they are flushed (from the
// oldest pending one): one row per active user and one write per half
// second, not one per message or per author; every count is in the
// database within a second.
constexpr std::chrono::milliseconds kCountDelay{500};
// The most users' counts in one write (one transaction).
constexpr size_t kCountBatch = 500;

// A spawned task: `make`'s task, with `make` kept alive (in this frame)
// until it has ended.
util::Task<void> runOwned(std::function<util::Task<void>()> make) { co_await make(); }

// The same after `delay`; counted in `tasks` only once it is due.
util::Task<void> runDelayed(std::chrono::steady_clock::duration delay, util::Activity* tasks,
                            std::function<util::Task<void>()> make) {
  co_await util::SleepFor(delay);
  util::Activity::Token busy = tasks->Begin();
  co_await make();
}

}  // namespace

Bot::Bot(std::unique_ptr<util::Runtime> runtime, std::unique_ptr<discord::Client> session,
         std::unique_ptr<Database> db, Config config)
    : runtime(std::move(runtime)),
      session(std::move(session)),
      db(std::move(db)),
      dbPool(std::make_unique<util::BlockingPool>(kDatabaseThreads)),
      joinQueue(std::make_unique<util::TaskQueue>(this->runtime->executor(), kJoinConcurrency, &tasks)),
      config(std::move(config)),
      ids(readConfigIds(this->config)) {
  WriteQueue::Options options;
  options.budgetBytes = static_cast<size_t>(this->config.DatabaseWriteQueueMiB) << 20;
  options.lostConnection = &Database::ConnectionLost;
  options.countDelay = kCountDelay;
  options.countBatch = kCountBatch;
  writes = std::make_unique<WriteQueue>(
      options,
      [this](WriteQueue::Counts counts, const std::string& key) {
        return this->db->AddUserMessages(counts, key);
      },
      &Database::NotSent, [](const std::string& line) { util::LogLine(line); });
  raidLog = std::make_unique<OrderedPosts>(
      kRaidLogPatience, "Raid kaydı",
      OrderedPosts::Runner{[this](OrderedPosts::Job job) { spawnJoinTask("raid log post", std::move(job)); },
                           [this](PostOrder::Duration delay, std::function<void()> wake) {
                             spawnAfter(delay, "raid log timer", [wake = std::move(wake)]() -> util::Task<void> {
                               wake();
                               co_return;
                             });
                           }});
}

Bot::~Bot() {
  util::IgnoreError(Stop(), "the gateway close's error matters to nobody once the bot goes");
  // Coroutines still suspended (past the stop's deadline, or waiting for a
  // timer) are destroyed here, while everything they refer to still lives.
  runtime.reset();
}

util::Result<std::unique_ptr<Bot>> Bot::NewBot(Config config) {
  auto runtime = std::make_unique<util::Runtime>(2);

  discord::ClientOptions options;
  options.token = config.Token;
  if (!config.DiscordAPIURL.empty()) options.api_url = config.DiscordAPIURL;
  if (!config.DiscordCDNURL.empty()) options.cdn_url = config.DiscordCDNURL;
  options.disable_rate_limits = !config.DiscordRateLimits;
  options.message_cache_bytes = static_cast<size_t>(config.MessageCacheMiB) << 20;
  util::Result<std::unique_ptr<discord::Client>> client =
      discord::Client::New(std::move(options), runtime->executor());
  if (!client.ok()) return client.status();

  DatabaseOptions dbOptions;
  dbOptions.connectTimeout = std::chrono::seconds(config.DatabaseConnectTimeout);
  dbOptions.readTimeout = std::chrono::seconds(config.DatabaseReadTimeout);
  dbOptions.writeTimeout = std::chrono::seconds(config.DatabaseWriteTimeout);
  util::Result<std::unique_ptr<Database>> db = Database::NewDatabase(config.DatabaseDSN, dbOptions);
  if (!db.ok()) return db.status();

  std::unique_ptr<Bot> b(
      new Bot(std::move(runtime), std::move(client).value(), std::move(db).value(), std::move(config)));
  if (util::Status loaded = util::RunBlocking(b->runtime->executor(), b->reloadBadWords()); !loaded.ok()) {
    util::LogLine("Küfür listesi yüklenirken hata: " + loaded.message());
  }
  b->logTicketSetup();
  // Before the gateway opens, so that the first message already finds the
  // open tickets (or, should the read fail, the look-up in its place).
  util::RunBlocking(b->runtime->executor(), b->loadOpenTickets(0));

  discord::Client& s = *b->session;
  s.SetIntents(kIntents);

  // Each handler is a member coroutine of this Bot. None runs after Stop
  // has stopped the runtime, and ~Bot destroys those still suspended before
  // anything they use.
  Bot* self = b.get();
  auto bind = [self](auto method) {
    return [self, method](discord::Session& c, const auto& e) { return (self->*method)(c, e); };
  };
  // Messages are looked at on the gateway's thread as they arrive; only
  // those whose handling waits start a coroutine.
  s.OnInline<discord::MessageCreate>(
      [self](discord::Session& c, const discord::MessageCreate& e, const discord::HandlerSpawner& spawn) {
        self->onMessageCreate(c, e, spawn);
      });
  s.On<discord::GuildMemberAdd>(bind(&Bot::onGuildMemberAdd));
  s.On<discord::GuildMemberRemove>(bind(&Bot::onGuildMemberRemove));
  s.On<discord::GuildMemberUpdate>(bind(&Bot::onGuildMemberUpdate));
  s.On<discord::GuildRoleCreate>(bind(&Bot::onGuildRoleCreate));
  s.On<discord::GuildRoleDelete>(bind(&Bot::onGuildRoleDelete));
  s.On<discord::GuildRoleUpdate>(bind(&Bot::onGuildRoleUpdate));
  s.On<discord::ChannelCreate>(bind(&Bot::onChannelCreate));
  s.On<discord::ChannelDelete>(bind(&Bot::onChannelDelete));
  s.On<discord::InteractionCreate>(bind(&Bot::onInteractionCreate));
  s.On<discord::json::Ready>(bind(&Bot::onReady));
  s.On<discord::VoiceStateUpdate>(bind(&Bot::onVoiceStateUpdate));
  s.On<discord::MessageUpdate>(bind(&Bot::onMessageUpdate));
  s.On<discord::MessageDelete>(bind(&Bot::onMessageDelete));
  s.On<discord::MessageDeleteBulk>(bind(&Bot::onMessageDeleteBulk));
  s.On<discord::ChannelUpdate>(bind(&Bot::onChannelUpdate));

  b->spawn("raid tracker pruning", [self] { return self->antiRaidMonitor(); });
  b->startRetention();
  return b;
}

util::Status Bot::Start() {
  util::Status st = session->Open();
  if (!st.ok()) return st;
  spawn("presence rotation", [this] { return updateRichPresence(); });
  return util::Status::OK();
}

util::Status Bot::Stop() {
  if (stopped_.exchange(true)) return util::Status::OK();
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(config.StopTimeout);
  stopRoleJob();
  // Once the gateway is closed no event starts a handler any more (the
  // dispatcher starts them on the gateway's thread, which the close ends).
  util::Status closed = session->Close();
  // Handlers first: they start tasks of the bot, which start no handlers.
  for (;;) {
    if (session->handlerProgress().pending == 0 && tasks.progress().pending == 0) break;
    if (Clock::now() >= deadline) {
      util::LogLine("Kapanış: süresi içinde bitmeyen olay işleyicileri beklenmeden devam ediliyor");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  writes->Drain(deadline);
  writes->Stop();
  // From here nothing of the bot runs: a coroutine past the deadline stays
  // where it waits until ~Bot destroys it.
  runtime->Stop();
  // Database calls still queued then fail at once ("database is closed")
  // instead of each waiting for the server; their coroutines never resume.
  util::IgnoreError(db->Close(), "of no use at this point: the session is closed and writes are drained");
  dbPool->Join();
  session->DropConnections();
  // Coroutines waiting for a ticket press's lock belong to the lock; they
  // are let go while the runtime's loop still exists (util::AsyncMutex::Close).
  ticketOpenings.Close();
  return closed;
}

namespace {

BadWordOptions badWordOptions(const Config& config) {
  BadWordOptions options;
  options.mode = config.BadWordMode == "normalized" ? BadWordMode::kNormalized : BadWordMode::kExact;
  options.boundaries = config.BadWordBoundaries;
  return options;
}

// A list read from the database and compiled, ready for the swap.
struct LoadedBadWords {
  std::vector<std::string> words;
  CompiledBadWords compiled;
};

}  // namespace

util::Task<util::Status> Bot::reloadBadWords() {
  const uint64_t reload = ++badWordsReloadsStarted;
  // Read and compiled on a database thread; the swap under the lock is short.
  auto load = [this]() -> util::Result<LoadedBadWords> {
    util::Result<std::vector<std::string>> words = db->GetBadWords();
    if (!words.ok()) return words.status();
    CompiledBadWords compiled = compileBadWords(*words, badWordOptions(config));
    return LoadedBadWords{std::move(words).value(), std::move(compiled)};
  };
  util::Result<LoadedBadWords> loaded = co_await dbCall(load);
  if (!loaded.ok()) co_return loaded.status();
  if (loaded->compiled.skipped > 0) {
    util::LogLine("Küfür listesinde boş " + std::to_string(loaded->compiled.skipped) +
                  " satır atlandı (her mesajı silerdi)");
  }
  {
    std::unique_lock<std::shared_mutex> lock(badWordsMu);
    if (reload < badWordsReload) co_return util::Status::OK();  // a later reload's list is in use already
    badWordsReload = reload;
    badWords = std::move(loaded->words);
    badWordMatcher = std::move(loaded->compiled.filter);
  }
  co_return util::Status::OK();
}

void Bot::spawn(const char* what, std::function<util::Task<void>()> make) {
  util::Spawn(runtime->executor(), runOwned(std::move(make)), what, &tasks);
}

void Bot::spawnAfter(std::chrono::steady_clock::duration delay, const char* what,
                     std::function<util::Task<void>()> make) {
  util::Spawn(runtime->executor(), runDelayed(delay, &tasks, std::move(make)), what);
}

void Bot::spawnJoinTask(const char* what, std::function<util::Task<void>()> make) {
  joinQueue->Post(std::move(make), what);
}

void Bot::startRoleJob(std::shared_ptr<RoleJob> job) {
  // A coroutine of its own: the job may run for hours at Discord's pace,
  // waiting on timers, not on a thread. The stop tells it to end first, so
  // it never waits for more than the job's current call.
  spawn("role job", [this, job = std::move(job)] { return runRoleJob(job); });
}

Bot::IdleState Bot::idleState() {
  // Work moves from the gateway into handler coroutines, from there into
  // the bot's tasks (and the role job among them), the raid log's order and
  // the write queue; tasks start further tasks and writes, writes start
  // nothing. First the count, then how many handlers and tasks have begun;
  // then the handlers, the tasks, the role job, the raid log and the write
  // queue are each found quiet in turn; last, no handler or task has begun
  // meanwhile. Then nothing could have started anywhere while they were read
  // one after the other, so at the last of those reads all of them were
  // quiet at once, and every step of the counted dispatches had ended.
  IdleState state;
  state.passedOn = session->gateway_counters().passed_on.load();
  const uint64_t handlersBegun = session->handlerProgress().begun;
  const uint64_t tasksBegun = tasks.progress().begun;
  auto quietSince = [&] {
    const util::Activity::Progress h = session->handlerProgress();
    const util::Activity::Progress t = tasks.progress();
    return h.pending == 0 && h.begun == handlersBegun && t.pending == 0 && t.begun == tasksBegun;
  };
  if (!quietSince()) return state;
  {
    std::lock_guard<std::mutex> lock(roleJobMu);
    if (roleJob) return state;
  }
  if (!raidLog->quiet()) return state;
  if (!writes->idle()) return state;
  if (!quietSince()) return state;
  state.idle = true;
  return state;
}

void Bot::queueRepeatableWrite(std::string failureLabel, size_t bytes, std::function<util::Status(Database&)> write) {
  // The queue is stopped before db is closed or destroyed, so the writer
  // that runs this never meets a closed database.
  Write w{std::move(failureLabel), bytes, [this, write = std::move(write)] { return write(*db); }};
  w.repeatable = true;
  writes->Push(std::move(w));
}

void Bot::queueKeyedWrite(std::string failureLabel, size_t bytes,
                          std::function<util::Status(Database&, const std::string& key)> write) {
  std::string key = writes->NewKey();
  const size_t cost = bytes + key.size();
  queueRepeatableWrite(std::move(failureLabel), cost,
                       [key = std::move(key), write = std::move(write)](Database& db) { return write(db, key); });
}

void Bot::countMessage(discord::UserId userID) { writes->AddMessage(userID); }

// ---- presence rotation -------------------------------------------------------

namespace {

// The rotation's state, carried from tick to tick.
struct PresenceRotation {
  std::array<std::string, 3> statuses;
  size_t position = 0;
  SteadyTime next;  // when the next tick is due
};

util::Task<void> sendPresence(discord::Session& s, std::string text) {
  discord::Presence presence;
  presence.activities.push_back(discord::Activity{std::move(text), 0});
  util::IgnoreError(co_await s.UpdatePresence(presence), "not retried: the next tick sends the next text");
}

// A ticker on a timer: tick k is due k periods after the start, however
// long a send took.
void schedulePresenceTick(Bot* b, std::shared_ptr<PresenceRotation> r) {
  b->spawnAfter(r->next - std::chrono::steady_clock::now(), "presence rotation", [b, r]() -> util::Task<void> {
    r->position = (r->position + 1) % r->statuses.size();
    co_await sendPresence(*b->session, r->statuses[r->position]);
    r->next += kPresencePeriod;
    schedulePresenceTick(b, r);
  });
}

// One pruning pass over the join times of every guild and the spam state
// of every author, then the next. Each map is locked on its own, one at a
// time.
void scheduleRaidPrune(Bot* b, SteadyTime due) {
  b->spawnAfter(due - std::chrono::steady_clock::now(), "raid tracker pruning", [b, due]() -> util::Task<void> {
    {
      std::unique_lock<std::shared_mutex> lock(b->raidTrackerMu);
      const SteadyTime cutoff = windowCutoff(std::chrono::steady_clock::now(), b->config.RaidTimeWindow);
      for (auto& entry : b->raidTracker) trimWindow(entry.second, cutoff);
    }
    const SteadyTime spamCutoff = windowCutoff(std::chrono::steady_clock::now(), b->config.SpamTimeWindow);
    {
      std::lock_guard<std::mutex> lock(b->spamTrackerMu);
      pruneAuthorTimes(b->spamTracker, spamCutoff, /*keepEmpty=*/b->config.SpamThreshold <= 1);
    }
    {
      std::lock_guard<std::mutex> lock(b->messageHistoryMu);
      pruneLastMessages(b->messageHistory, spamCutoff);
    }
    scheduleRaidPrune(b, due + kRaidPrunePeriod);
    co_return;
  });
}

}  // namespace

util::Task<void> Bot::updateRichPresence() {
  auto rotation = std::make_shared<PresenceRotation>();
  rotation->statuses = {config.SiteAddress + " - Sistemler Aktif", "zorva seviyom", "ceomu seviyom"};
  rotation->next = std::chrono::steady_clock::now() + kPresencePeriod;
  co_await sendPresence(*session, rotation->statuses[0]);
  schedulePresenceTick(this, std::move(rotation));
}

// ---- raid-tracker pruning --------------------------------------------------

util::Task<void> Bot::antiRaidMonitor() {
  scheduleRaidPrune(this, std::chrono::steady_clock::now() + kRaidPrunePeriod);
  co_return;
}

// ---- log channel and authorization -----------------------------------------

util::Task<void> Bot::logAction(discord::Session& s, discord::GuildId guildID, const std::string& title,
                                const std::string& description, int color) {
  if (isUnset(config.GeneralLogChannel, kGeneralLogPlaceholder)) co_return;
  discord::Embed embed;
  embed.title = title;
  embed.description = description;
  embed.color = color;
  embed.timestamp = util::Rfc3339LocalNow();
  discord::CreateMessageParams params;
  params.embeds.push_back(std::move(embed));
  util::IgnoreError(co_await s.rest().CreateMessage(ids.generalLog, params),
                    "a failed log embed is neither retried nor logged");
}

util::Task<bool> Bot::moderateMessage(discord::Session& s, const discord::MessageCreate& e, ModerationReason reason) {
  const auto i = static_cast<size_t>(reason);
  metrics.moderated[i].fetch_add(1, std::memory_order_relaxed);
  std::chrono::steady_clock::time_point written{};
  if (!co_await deleteMessage(s, e.message.channel_id, e.message.id, &written)) co_return false;
  metrics.deleted[i].fetch_add(1, std::memory_order_relaxed);
  if (e.received_at != std::chrono::steady_clock::time_point{} && written != std::chrono::steady_clock::time_point{}) {
    metrics.reaction.Observe(written - e.received_at);
  }
  co_return true;
}

util::Task<bool> Bot::deleteMessage(discord::Session& s, discord::ChannelId channelID, discord::MessageId messageID,
                                    std::chrono::steady_clock::time_point* written_at) {
  noteOwnDeletions({messageID});
  util::Status st = co_await s.rest().DeleteMessage(channelID, messageID, {}, written_at);
  if (!st.ok()) {
    ownDeletions.Forget(messageID);
    util::LogLine("Mesaj silinemedi (kanal " + channelID.str() + ", mesaj " + messageID.str() + "): " + st.message());
  }
  co_return st.ok();
}

bool Bot::isOwner(discord::UserId userID) const {
  return !ids.owner.empty() && ids.owner == userID;
}

util::Task<bool> Bot::isAuthorizedUser(discord::UserId userID) {
  if (isOwner(userID)) co_return true;
  auto check = [this, userID] { return db->IsAuthorizedUser(userID); };
  util::Result<bool> authorized = co_await dbCall(check);
  if (!authorized.ok()) {
    util::LogLine("Yetkili kullanıcı kontrolü hatası: " + authorized.status().message());
    co_return false;
  }
  co_return *authorized;
}

}  // namespace bot

// ---- server lock and the bot's own role changes ------------------------------

namespace bot {

namespace {

// How long a role change the bot made itself waits for its
// GUILD_MEMBER_UPDATE; the gateway delivers it well within this.
constexpr std::chrono::seconds kOwnRoleChangeWindow{10};

}  // namespace

util::Task<void> Bot::setServerLocked(bool locked, std::function<util::Task<void>()> notice) {
  uint64_t seq = 0;
  {
    // Same order as the raid check: the tracker's lock, then the flag's.
    std::unique_lock<std::shared_mutex> tracker(raidTrackerMu);
    std::unique_lock<std::shared_mutex> flag(serverLockedMu);
    serverLocked = locked;
    if (!locked) raidTracker.clear();
    if (notice) seq = raidPosts++;
  }
  if (notice) co_await raidLog->Submit(seq, std::move(notice));
}

void Bot::noteOwnRoleChange(discord::UserId userID, discord::RoleId roleID, bool added) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(ownRoleChangesMu);
  std::erase_if(ownRoleChanges, [&](const auto& entry) { return entry.second + kOwnRoleChangeWindow < now; });
  ownRoleChanges[{userID, roleID, added}] = now;
}

bool Bot::takeOwnRoleChange(discord::UserId userID, discord::RoleId roleID, bool added) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(ownRoleChangesMu);
  auto it = ownRoleChanges.find({userID, roleID, added});
  if (it == ownRoleChanges.end()) return false;
  const bool recent = it->second + kOwnRoleChangeWindow >= now;
  ownRoleChanges.erase(it);
  return recent;
}

}  // namespace bot
