#include "bot/bot.h"

#include <array>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "bot/message_rules.h"
#include "util/log.h"
#include "util/task_pool.h"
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

// Handler calls and background tasks hold `mu` shared while they run; the
// stop and the destructor take it exclusively, so they wait for those
// already running and every later one sees `alive` false and does nothing.
struct Bot::Lifetime {
  using Clock = std::chrono::steady_clock;
  // After the gateway closed, events it had already read may still be on
  // their way to a handler task; the stop lets them start until no handler
  // has started for this long.
  static constexpr std::chrono::milliseconds kQuiet{200};

  std::shared_timed_mutex mu;
  std::atomic<bool> alive{true};
  std::atomic<int> running{0};
  std::atomic<Clock::rep> lastStart{0};

  // Runs `fn` while the Bot is alive; does nothing once it is gone.
  template <typename F>
  void run(F&& fn) {
    std::shared_lock<std::shared_timed_mutex> lock(mu);
    if (!alive.load()) return;
    ++running;
    lastStart.store(Clock::now().time_since_epoch().count());
    struct Done {
      std::atomic<int>& n;
      ~Done() { --n; }
    } done{running};
    fn();
  }

  // Ends the Bot's life for handlers and tasks: waits (until `deadline`)
  // for the calls under way and for those about to start, then later ones
  // do nothing. False when some still run at the deadline.
  bool end(Clock::time_point deadline) {
    while (Clock::now() < deadline) {
      const Clock::time_point last{Clock::duration(lastStart.load())};
      if (running.load() == 0 && Clock::now() - last >= kQuiet) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::unique_lock<std::shared_timed_mutex> lock(mu, deadline);
    alive.store(false);
    return lock.owns_lock();
  }
};

Bot::Bot(std::unique_ptr<discord::Client> session, std::unique_ptr<Database> db, Config config)
    : session(std::move(session)),
      db(std::move(db)),
      config(std::move(config)),
      lifetime_(std::make_shared<Lifetime>()) {
  WriteQueue::Options options;
  options.budgetBytes = static_cast<size_t>(this->config.DatabaseWriteQueueMiB) << 20;
  options.lostConnection = &Database::ConnectionLost;
  writes = std::make_unique<WriteQueue>(
      options,
      [this](const std::string& userID, int64_t count, const std::string& key) {
        return this->db->AddUserMessages(userID, count, key);
      },
      &Database::NotSent, [](const std::string& line) { util::LogLine(line); });
  raidLog = std::make_unique<OrderedPosts>(
      kRaidLogPatience, "Raid kaydı",
      OrderedPosts::Runner{[this](std::function<void()> task) { postJoinTask(std::move(task)); },
                           [this](PostOrder::Duration delay, std::function<void()> task) {
                             postTaskAfter(delay, std::move(task));
                           }});
}

Bot::~Bot() {
  stopRoleJob();
  {
    std::unique_lock<std::shared_timed_mutex> lock(lifetime_->mu);
    lifetime_->alive.store(false);
  }
  writes->Stop();  // before the database goes
}

util::Result<std::unique_ptr<Bot>> Bot::NewBot(Config config) {
  discord::ClientOptions options;
  options.token = config.Token;
  if (!config.DiscordAPIURL.empty()) options.api_url = config.DiscordAPIURL;
  if (!config.DiscordCDNURL.empty()) options.cdn_url = config.DiscordCDNURL;
  options.disable_rate_limits = !config.DiscordRateLimits;
  options.message_cache_bytes = static_cast<size_t>(config.MessageCacheMiB) << 20;
  util::Result<std::unique_ptr<discord::Client>> client = discord::Client::Create(std::move(options));
  if (!client.ok()) return client.status();

  DatabaseOptions dbOptions;
  dbOptions.connectTimeout = std::chrono::seconds(config.DatabaseConnectTimeout);
  dbOptions.readTimeout = std::chrono::seconds(config.DatabaseReadTimeout);
  dbOptions.writeTimeout = std::chrono::seconds(config.DatabaseWriteTimeout);
  util::Result<std::unique_ptr<Database>> db = Database::NewDatabase(config.DatabaseDSN, dbOptions);
  if (!db.ok()) return db.status();

  std::unique_ptr<Bot> b(new Bot(std::move(client).value(), std::move(db).value(), std::move(config)));
  if (util::Status loaded = b->reloadBadWords(); !loaded.ok()) {
    util::LogLine("Küfür listesi yüklenirken hata: " + loaded.message());
  }
  b->logTicketSetup();

  discord::Client& s = *b->session;
  s.SetIntents(kIntents);

  // Each subscription binds the handler to this Bot; the lifetime guard
  // keeps a late event from reaching a destroyed one.
  Bot* self = b.get();
  std::shared_ptr<Lifetime> life = b->lifetime_;
  auto bind = [self, life](auto method) {
    return [self, life, method](discord::Session& c, const auto& e) {
      life->run([&] { (self->*method)(c, e); });
    };
  };
  s.On<discord::MessageCreate>(bind(&Bot::onMessageCreate));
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

  b->postTask([self] { self->antiRaidMonitor(); });
  b->startRetention();
  return b;
}

util::Status Bot::Start() {
  util::Status st = session->Open();
  if (!st.ok()) return st;
  postTask([this] { updateRichPresence(); });
  return util::Status::OK();
}

util::Status Bot::Stop() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(config.StopTimeout);
  stopRoleJob();
  util::Status closed = session->Close();
  if (!lifetime_->end(deadline)) {
    util::LogLine("Kapanış: süresi içinde bitmeyen olay işleyicileri beklenmeden devam ediliyor");
  }
  writes->Drain(deadline);
  writes->Stop();
  util::IgnoreError(db->Close(), "of no use at this point: the session is closed and writes are drained");
  return closed;
}

namespace {

BadWordOptions badWordOptions(const Config& config) {
  BadWordOptions options;
  options.mode = config.BadWordMode == "normalized" ? BadWordMode::kNormalized : BadWordMode::kExact;
  options.boundaries = config.BadWordBoundaries;
  return options;
}

}  // namespace

util::Status Bot::reloadBadWords() {
  const uint64_t reload = ++badWordsReloadsStarted;
  util::Result<std::vector<std::string>> words = db->GetBadWords();
  if (!words.ok()) return words.status();
  // Compiled before the lock is taken; the swap under it is short.
  CompiledBadWords compiled = compileBadWords(*words, badWordOptions(config));
  if (compiled.skipped > 0) {
    util::LogLine("Küfür listesinde boş " + std::to_string(compiled.skipped) +
                  " satır atlandı (her mesajı silerdi)");
  }
  std::unique_lock<std::shared_mutex> lock(badWordsMu);
  if (reload < badWordsReload) return util::Status::OK();  // a later reload's list is in use already
  badWordsReload = reload;
  badWords = std::move(words).value();
  badWordMatcher = std::move(compiled.filter);
  return util::Status::OK();
}

namespace {

// Short background work of the bot (the start of the presence rotation and
// of the raid pruning) runs on a small pool of its own. Database writes go
// to the write queue instead.
util::TaskPool& backgroundPool() {
  static util::TaskPool* pool = new util::TaskPool(util::TaskPool::Options{.keep_idle = 4, .max_threads = 8});
  return *pool;
}

}  // namespace

void Bot::postTask(std::function<void()> task) {
  backgroundPool().Post([life = lifetime_, task = std::move(task)] { life->run(task); });
}

namespace {

// The joins' Discord calls. Few threads: each call may wait seconds for a
// slow or rate-limited channel, and the requests of these threads share
// Discord's global limit with the message handlers' deletions.
util::TaskPool& joinPool() {
  static util::TaskPool* pool = new util::TaskPool(util::TaskPool::Options{.keep_idle = 1, .max_threads = 8});
  return *pool;
}

}  // namespace

void Bot::postJoinTask(std::function<void()> task) {
  joinPool().Post([life = lifetime_, task = std::move(task)] { life->run(task); });
}

Bot::IdleState Bot::idleState() {
  // Work moves from the gateway into the pools, from there into the role
  // job, the raid log's order and the write queue (and back into the
  // pools). First the count, then how far each pool is; then the pools, the
  // role job, the raid log and the write queue are each found quiet in turn;
  // last, no pool has been given a task meanwhile. Then nothing could have
  // started anywhere while they were read one after the other, so at the
  // last of those reads all of them were quiet at once, and every task of
  // the counted dispatches had ended.
  IdleState state;
  state.passedOn = session->gateway_counters().passed_on.load();
  const std::array<util::TaskPool*, 3> pools = {&util::TaskPool::Shared(), &backgroundPool(), &joinPool()};
  std::array<uint64_t, 3> posted{};
  for (size_t i = 0; i < pools.size(); ++i) posted[i] = pools[i]->progress().posted;
  for (size_t i = 0; i < pools.size(); ++i) {
    const util::TaskPool::Progress p = pools[i]->progress();
    if (p.pending > 0 || p.posted != posted[i]) return state;
  }
  {
    std::lock_guard<std::mutex> lock(roleJobMu);
    if (roleJob) return state;
  }
  if (!raidLog->quiet()) return state;
  if (!writes->idle()) return state;
  for (size_t i = 0; i < pools.size(); ++i) {
    if (pools[i]->progress().posted != posted[i]) return state;
  }
  state.idle = true;
  return state;
}

void Bot::startRoleJob(std::shared_ptr<RoleJob> job) {
  // A thread of its own: the job may run for hours at Discord's pace. It
  // does nothing once the Bot is gone; the stop and the destructor tell the
  // job to end first, so they never wait for more than its current call.
  std::thread([this, life = lifetime_, job = std::move(job)] {
    life->run([&] { runRoleJob(job); });
  }).detach();
}

void Bot::postTaskAfter(std::chrono::steady_clock::duration delay, std::function<void()> task) {
  util::TaskPool::Shared().PostAfter(
      delay, [life = lifetime_, task = std::move(task)] { life->run(task); });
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

void Bot::countMessage(const std::string& userID) { writes->AddMessage(userID); }

// ---- presence rotation -------------------------------------------------------

namespace {

// The rotation's state, carried from tick to tick.
struct PresenceRotation {
  std::array<std::string, 3> statuses;
  size_t position = 0;
  SteadyTime next;  // when the next tick is due
};

void sendPresence(discord::Session& s, const std::string& text) {
  discord::Presence presence;
  presence.activities.push_back(discord::Activity{text, 0});
  util::IgnoreError(s.UpdatePresence(presence), "not retried: the next tick sends the next text");
}

// A ticker without a thread of its own: tick k is due k periods after the
// start, however long a send took.
void schedulePresenceTick(Bot* b, std::shared_ptr<PresenceRotation> r) {
  b->postTaskAfter(r->next - std::chrono::steady_clock::now(), [b, r] {
    r->position = (r->position + 1) % r->statuses.size();
    sendPresence(*b->session, r->statuses[r->position]);
    r->next += kPresencePeriod;
    schedulePresenceTick(b, r);
  });
}

// One pruning pass over the join times of every guild and the spam state
// of every author, then the next. Each map is locked on its own, one at a
// time.
void scheduleRaidPrune(Bot* b, SteadyTime due) {
  b->postTaskAfter(due - std::chrono::steady_clock::now(), [b, due] {
    {
      std::unique_lock<std::shared_mutex> lock(b->raidTrackerMu);
      const SteadyTime cutoff = windowCutoff(std::chrono::steady_clock::now(), b->config.RaidTimeWindow);
      for (auto& entry : b->raidTracker) trimWindow(entry.second, cutoff);
    }
    const SteadyTime spamCutoff = windowCutoff(std::chrono::steady_clock::now(), b->config.SpamTimeWindow);
    {
      std::unique_lock<std::shared_mutex> lock(b->spamTrackerMu);
      pruneAuthorTimes(b->spamTracker, spamCutoff, /*keepEmpty=*/b->config.SpamThreshold <= 1);
    }
    {
      std::unique_lock<std::shared_mutex> lock(b->messageHistoryMu);
      pruneLastMessages(b->messageHistory, spamCutoff);
    }
    scheduleRaidPrune(b, due + kRaidPrunePeriod);
  });
}

}  // namespace

void Bot::updateRichPresence() {
  auto rotation = std::make_shared<PresenceRotation>();
  rotation->statuses = {config.SiteAddress + " - Sistemler Aktif", "zorva seviyom", "ceomu seviyom"};
  rotation->next = std::chrono::steady_clock::now() + kPresencePeriod;
  sendPresence(*session, rotation->statuses[0]);
  schedulePresenceTick(this, std::move(rotation));
}

// ---- raid-tracker pruning --------------------------------------------------

void Bot::antiRaidMonitor() { scheduleRaidPrune(this, std::chrono::steady_clock::now() + kRaidPrunePeriod); }

// ---- log channel and authorization -----------------------------------------

void Bot::logAction(discord::Session& s, const std::string& guildID, const std::string& title,
                    const std::string& description, int color) {
  if (isUnset(config.GeneralLogChannel, kGeneralLogPlaceholder)) return;
  discord::Embed embed;
  embed.title = title;
  embed.description = description;
  embed.color = color;
  embed.timestamp = util::Rfc3339LocalNow();
  discord::CreateMessageParams params;
  params.embeds.push_back(std::move(embed));
  util::IgnoreError(s.rest().CreateMessage(config.GeneralLogChannel, params),
                    "a failed log embed is neither retried nor logged");
}

bool Bot::moderateMessage(discord::Session& s, const discord::MessageCreate& e, ModerationReason reason) {
  const auto i = static_cast<size_t>(reason);
  metrics.moderated[i].fetch_add(1, std::memory_order_relaxed);
  std::chrono::steady_clock::time_point written{};
  if (!deleteMessage(s, e.message.channel_id, e.message.id, &written)) return false;
  metrics.deleted[i].fetch_add(1, std::memory_order_relaxed);
  if (e.received_at != std::chrono::steady_clock::time_point{} && written != std::chrono::steady_clock::time_point{}) {
    metrics.reaction.Observe(written - e.received_at);
  }
  return true;
}

bool Bot::deleteMessage(discord::Session& s, const std::string& channelID, const std::string& messageID,
                        std::chrono::steady_clock::time_point* written_at) {
  noteOwnDeletions({messageID});
  util::Status st = s.rest().DeleteMessage(channelID, messageID, {}, written_at);
  if (!st.ok()) {
    ownDeletions.Forget(messageID);
    util::LogLine("Mesaj silinemedi (kanal " + channelID + ", mesaj " + messageID + "): " + st.message());
  }
  return st.ok();
}

bool Bot::isOwner(const std::string& userID) const {
  return !config.OwnerID.empty() && config.OwnerID == userID;
}

bool Bot::isAuthorizedUser(const std::string& userID) {
  if (isOwner(userID)) return true;
  util::Result<bool> authorized = db->IsAuthorizedUser(userID);
  if (!authorized.ok()) {
    util::LogLine("Yetkili kullanıcı kontrolü hatası: " + authorized.status().message());
    return false;
  }
  return *authorized;
}

}  // namespace bot

// ---- server lock and the bot's own role changes ------------------------------

namespace bot {

namespace {

// How long a role change the bot made itself waits for its
// GUILD_MEMBER_UPDATE; the gateway delivers it well within this.
constexpr std::chrono::seconds kOwnRoleChangeWindow{10};

std::string roleChangeKey(const std::string& userID, const std::string& roleID, bool added) {
  return userID + "/" + roleID + (added ? "/+" : "/-");
}

}  // namespace

void Bot::setServerLocked(bool locked, std::function<void()> notice) {
  uint64_t seq = 0;
  {
    // Same order as the raid check: the tracker's lock, then the flag's.
    std::unique_lock<std::shared_mutex> tracker(raidTrackerMu);
    std::unique_lock<std::shared_mutex> flag(serverLockedMu);
    serverLocked = locked;
    if (!locked) raidTracker.clear();
    if (notice) seq = raidPosts++;
  }
  if (notice) raidLog->Submit(seq, std::move(notice));
}

void Bot::noteOwnRoleChange(const std::string& userID, const std::string& roleID, bool added) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(ownRoleChangesMu);
  std::erase_if(ownRoleChanges, [&](const auto& entry) { return entry.second + kOwnRoleChangeWindow < now; });
  ownRoleChanges[roleChangeKey(userID, roleID, added)] = now;
}

bool Bot::takeOwnRoleChange(const std::string& userID, const std::string& roleID, bool added) {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> lock(ownRoleChangesMu);
  auto it = ownRoleChanges.find(roleChangeKey(userID, roleID, added));
  if (it == ownRoleChanges.end()) return false;
  const bool recent = it->second + kOwnRoleChangeWindow >= now;
  ownRoleChanges.erase(it);
  return recent;
}

}  // namespace bot
