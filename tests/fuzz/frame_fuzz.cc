// libFuzzer target over what the gateway does with each incoming text:
// DecodeFrame, then the decoder for its opcode, and for dispatches the
// dispatcher (event decoding, cache apply, handler start). The HTTP answer
// decoders get the same bytes.
//
// An input is one or more frames separated by newlines, applied in order to
// one fresh cache, so that seeds can build state (GUILD_CREATE, then member
// updates against it). Every event type has a handler that reads the whole
// event and queries the cache, as the bot's handlers do, and every input
// waits for its handlers to finish.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "discord/cache.h"
#include "discord/dispatch.h"
#include "discord/json.h"
#include "unit/discord/fake_session.h"
#include "util/async.h"

namespace {

using namespace discord;

// Counts handler coroutines so that an input ends only when its handlers
// have.
class Pending {
 public:
  void Started() { n_.fetch_add(1); }
  void Finished() {
    if (n_.fetch_sub(1) == 1) {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    }
  }
  void WaitIdle() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return n_.load() == 0; });
  }

 private:
  std::atomic<int> n_{0};
  std::mutex mu_;
  std::condition_variable cv_;
};

template <class Tag>
size_t Touch(Id<Tag> id) { return static_cast<size_t>(id.value() & 1); }
size_t Touch(const User& u) { return Touch(u.id) + u.username.size() + u.discriminator.size() + u.avatar.size() + u.bot; }
size_t Touch(const Member& m) {
  size_t n = Touch(m.user) + Touch(m.guild_id) + m.nick.size();
  for (RoleId r : m.roles) n += Touch(r);
  return n;
}
size_t Touch(const VoiceState& s) {
  return Touch(s.guild_id) + Touch(s.channel_id) + Touch(s.user_id) + (s.member ? Touch(*s.member) : 0);
}

// Handlers add what they read here so that the reads are not optimised away.
std::atomic<size_t> g_sink{0};
void Sink(size_t n) { g_sink.fetch_add(n, std::memory_order_relaxed); }

// The events that have a handler below: exactly one each.
bool Handled(std::string_view t) {
  for (std::string_view h : {"MESSAGE_CREATE", "GUILD_MEMBER_ADD", "GUILD_MEMBER_REMOVE", "GUILD_MEMBER_UPDATE",
                             "GUILD_ROLE_CREATE", "GUILD_ROLE_UPDATE", "GUILD_ROLE_DELETE", "CHANNEL_CREATE",
                             "CHANNEL_DELETE", "INTERACTION_CREATE", "VOICE_STATE_UPDATE", "CHANNEL_UPDATE",
                             "MESSAGE_UPDATE", "MESSAGE_DELETE", "MESSAGE_DELETE_BULK"}) {
    if (t == h) return true;
  }
  return false;
}

void Subscribe(Dispatcher& d, Cache& cache, Pending& pending) {
  d.On<MessageCreate>([&](Session&, const MessageCreate& e) -> util::Task<void> {
    size_t n = Touch(e.message.author) + e.message.content.size() + Touch(e.message.id) +
               Touch(e.message.channel_id) + Touch(e.message.guild_id) + e.message.timestamp.size();
    for (const User& u : e.message.mentions) n += Touch(u);
    if (auto self = cache.Self()) n += Touch(*self);
    if (auto c = cache.GetChannel(e.message.channel_id)) n += c->name.size();
    Sink(n);
    pending.Finished();
    co_return;
  });
  d.On<GuildMemberAdd>([&](Session&, const GuildMemberAdd& e) -> util::Task<void> {
    size_t n = Touch(e.member);
    if (auto g = cache.GetGuild(e.member.guild_id)) n += static_cast<size_t>(g->member_count) + g->name.size();
    Sink(n);
    pending.Finished();
    co_return;
  });
  d.On<GuildMemberRemove>([&](Session&, const GuildMemberRemove& e) -> util::Task<void> {
    Sink(Touch(e.user) + Touch(e.guild_id) + cache.MemberCount(e.guild_id));
    pending.Finished();
    co_return;
  });
  d.On<GuildMemberUpdate>([&](Session&, const GuildMemberUpdate& e) -> util::Task<void> {
    size_t n = Touch(e.member) + (e.before ? Touch(*e.before) : 0);
    for (RoleId r : e.member.roles) {
      if (auto role = cache.GetRole(e.member.guild_id, r)) n += role->name.size();
    }
    if (auto m = cache.GetMember(e.member.guild_id, e.member.user.id)) n += Touch(*m);
    Sink(n);
    pending.Finished();
    co_return;
  });
  d.On<GuildRoleCreate>([&](Session&, const GuildRoleCreate& e) -> util::Task<void> {
    Sink(Touch(e.guild_id) + Touch(e.role.id) + e.role.name.size());
    pending.Finished();
    co_return;
  });
  d.On<GuildRoleUpdate>([&](Session&, const GuildRoleUpdate& e) -> util::Task<void> {
    Sink(Touch(e.guild_id) + Touch(e.role.id) + e.role.name.size());
    pending.Finished();
    co_return;
  });
  d.On<GuildRoleDelete>([&](Session&, const GuildRoleDelete& e) -> util::Task<void> {
    Sink(Touch(e.guild_id) + Touch(e.role_id));
    pending.Finished();
    co_return;
  });
  d.On<ChannelCreate>([&](Session&, const ChannelCreate& e) -> util::Task<void> {
    Sink(Touch(e.channel.id) + e.channel.name.size() + Touch(e.channel.parent_id));
    pending.Finished();
    co_return;
  });
  d.On<ChannelDelete>([&](Session&, const ChannelDelete& e) -> util::Task<void> {
    Sink(Touch(e.channel.id) + e.channel.name.size() + Touch(e.channel.guild_id));
    pending.Finished();
    co_return;
  });
  d.On<InteractionCreate>([&](Session&, const InteractionCreate& e) -> util::Task<void> {
    const Interaction& i = e.interaction;
    size_t n = Touch(i.id) + i.token.size() + i.custom_id.size() + Touch(i.guild_id) + Touch(i.channel_id);
    if (i.member) n += Touch(*i.member);
    if (i.user) n += Touch(*i.user);
    Sink(n);
    pending.Finished();
    co_return;
  });
  d.On<ChannelUpdate>([&](Session&, const ChannelUpdate& e) -> util::Task<void> {
    size_t n = e.channel.topic.size() + (e.before ? e.before->name.size() + e.before->permission_overwrites.size() : 0);
    for (const PermissionOverwrite& o : e.channel.permission_overwrites) n += Touch(o.id) + o.allow.size();
    Sink(n);
    pending.Finished();
    co_return;
  });
  auto touchCached = [](const std::optional<CachedMessage>& c) {
    return c ? c->content.size() + c->author_name.size() + Touch(c->author_id) : 0;
  };
  d.On<MessageUpdate>([&, touchCached](Session&, const MessageUpdate& e) -> util::Task<void> {
    Sink(Touch(e.message.author) + e.message.content.size() + touchCached(e.before));
    pending.Finished();
    co_return;
  });
  d.On<MessageDelete>([&, touchCached](Session&, const MessageDelete& e) -> util::Task<void> {
    Sink(Touch(e.id) + touchCached(e.cached));
    pending.Finished();
    co_return;
  });
  d.On<MessageDeleteBulk>([&, touchCached](Session&, const MessageDeleteBulk& e) -> util::Task<void> {
    size_t n = e.ids.size();
    for (const auto& c : e.cached) n += touchCached(c);
    Sink(n);
    pending.Finished();
    co_return;
  });
  d.On<VoiceStateUpdate>([&](Session&, const VoiceStateUpdate& e) -> util::Task<void> {
    size_t n = Touch(e.state) + (e.before ? Touch(*e.before) : 0);
    if (auto c = cache.GetChannel(e.state.channel_id)) n += c->name.size();
    if (auto v = cache.GetVoiceState(e.state.guild_id, e.state.user_id)) n += Touch(*v);
    Sink(n);
    pending.Finished();
    co_return;
  });
}

void FeedLine(std::string_view line, Dispatcher& dispatcher, Pending& pending) {
  util::Result<json::Frame> frame = json::DecodeFrame(line);
  // The HTTP answer decoders see every line too.
  util::IgnoreError(json::DecodeMessage(line), "only crashes and sanitizer reports count");
  util::IgnoreError(json::DecodeMessages(line), "only crashes and sanitizer reports count");
  util::IgnoreError(json::DecodeGuild(line), "only crashes and sanitizer reports count");
  util::IgnoreError(json::DecodeRoles(line), "only crashes and sanitizer reports count");
  util::IgnoreError(json::DecodeMember(line), "only crashes and sanitizer reports count");
  util::IgnoreError(json::DecodeUser(line), "only crashes and sanitizer reports count");
  util::IgnoreError(json::DecodeChannel(line), "only crashes and sanitizer reports count");
  util::IgnoreError(json::DecodeGatewayBot(line), "only crashes and sanitizer reports count");
  (void)json::DecodeApiError(line);
  (void)json::DecodeRateLimited(line);
  if (!frame.ok()) return;
  if (frame->op == 10) (void)json::DecodeHello(frame->d);
  if (frame->op == 9) (void)json::DecodeInvalidSession(frame->d);
  if (frame->op != 0) return;
  if (frame->t == "READY") (void)json::DecodeReady(frame->d);

  // Counted before dispatching so that the count never reaches zero while a
  // handler is still to come; a refused event starts none.
  const bool handled = Handled(frame->t);
  if (handled) pending.Started();
  util::Status s = dispatcher.Dispatch(frame->t, frame->d);
  if (handled && !s.ok()) pending.Finished();
}

void FeedInput(std::string_view input) {
  // Handlers run on two threads, as in the program.
  static util::Runtime* runtime = new util::Runtime(2);
  static Pending* pending = new Pending();

  // A small message cache: inputs reach eviction.
  testing::FakeSession session(runtime->executor(), 16 * 1024);
  Cache& cache = session.cache();
  MessageCache& messages = session.message_cache();
  Dispatcher dispatcher(session, cache, runtime->executor(),
                        [&](GuildId guild_id) { Sink(Touch(guild_id) + cache.MemberCount(guild_id)); },
                        &messages);
  Subscribe(dispatcher, cache, *pending);
  size_t start = 0;
  while (start <= input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    FeedLine(input.substr(start, end - start), dispatcher, *pending);
    start = end + 1;
  }
  // Handlers reference the cache: wait for them before it goes.
  pending->WaitIdle();
  // A new session, as after op 9, then the queries on an empty cache.
  dispatcher.ResetSession();
  Sink(cache.MemberCount(GuildId(111)) + (cache.GetGuild(GuildId(111)) ? 1 : 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FeedInput(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
