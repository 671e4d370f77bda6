#include "discord/cache.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace discord {
namespace {

// IDs are kept as they come (8-byte numbers); an ID of 0 (none) in a
// required field skips the record.
static_assert(sizeof(RoleId) == sizeof(uint64_t) && std::is_trivially_copyable_v<RoleId>);

// A member in one heap block: its role IDs (8 bytes each) followed by user
// name, discriminator, avatar hash and nick. The user ID and guild ID are
// the keys of the maps that hold it.
class PackedMember {
 public:
  PackedMember() = default;

  // False when a role ID is none.
  static bool Pack(const Member& m, PackedMember* out) {
    const size_t roles = std::min<size_t>(m.roles.size(), kMaxLen);
    std::string_view texts[kTexts] = {m.user.username, m.user.discriminator, m.user.avatar, m.nick};
    size_t size = roles * sizeof(RoleId);
    for (int i = 0; i < kTexts; ++i) {
      texts[i] = Clamp(texts[i]);
      size += texts[i].size();
    }
    PackedMember p;
    p.data_.reset(size ? new char[size] : nullptr);
    char* at = p.data_.get();
    for (size_t i = 0; i < roles; ++i) {
      const RoleId id = m.roles[i];
      if (id.empty()) return false;
      std::memcpy(at, &id, sizeof id);
      at += sizeof id;
    }
    for (int i = 0; i < kTexts; ++i) {
      if (!texts[i].empty()) std::memcpy(at, texts[i].data(), texts[i].size());
      at += texts[i].size();
      p.len_[i] = static_cast<uint16_t>(texts[i].size());
    }
    p.roles_ = static_cast<uint16_t>(roles);
    p.bot_ = m.user.bot;
    *out = std::move(p);
    return true;
  }

  Member Unpack(UserId user_id, GuildId guild_id) const {
    Member m;
    m.user.id = user_id;
    m.guild_id = guild_id;
    m.roles.reserve(roles_);
    for (size_t i = 0; i < roles_; ++i) m.roles.push_back(RoleAt(i));
    const char* at = data_.get() + roles_ * sizeof(RoleId);
    std::string* texts[kTexts] = {&m.user.username, &m.user.discriminator, &m.user.avatar, &m.nick};
    for (int i = 0; i < kTexts; ++i) {
      texts[i]->assign(at, len_[i]);
      at += len_[i];
    }
    m.user.bot = bot_;
    return m;
  }

  // Removes every occurrence of `role`; the block keeps its size.
  void RemoveRole(RoleId role) {
    size_t i = 0;
    while (i < roles_) {
      if (RoleAt(i) != role) {
        ++i;
        continue;
      }
      char* base = data_.get();
      const size_t tail = (roles_ - i - 1) * sizeof(RoleId) + TextBytes();
      std::memmove(base + i * sizeof(RoleId), base + (i + 1) * sizeof(RoleId), tail);
      --roles_;
    }
  }

 private:
  enum { kUsername, kDiscriminator, kAvatar, kNick, kTexts };
  static constexpr size_t kMaxLen = std::numeric_limits<uint16_t>::max();

  // Discord caps these texts far below 64 KiB; anything longer is cut at a
  // UTF-8 character boundary rather than widening every record.
  static std::string_view Clamp(std::string_view s) {
    if (s.size() <= kMaxLen) return s;
    size_t n = kMaxLen;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
  }

  RoleId RoleAt(size_t i) const {
    RoleId id;
    std::memcpy(&id, data_.get() + i * sizeof(RoleId), sizeof id);
    return id;
  }

  size_t TextBytes() const {
    size_t n = 0;
    for (uint16_t len : len_) n += len;
    return n;
  }

  std::unique_ptr<char[]> data_;
  uint16_t len_[kTexts] = {};
  uint16_t roles_ = 0;
  bool bot_ = false;
};

struct ChannelRec {
  GuildId guild_id;
  ChannelId parent_id;
  int type = 0;
  int rate_limit_per_user = 0;
  int position = 0;
  bool nsfw = false;
  std::string name;
  std::string topic;
  std::vector<PermissionOverwrite> overwrites;  // few per channel, few channels
};

struct RoleRec {
  std::string name;
  int position = 0;
  uint64_t permissions = 0;
};

RoleRec ToRec(const Role& r) { return RoleRec{r.name, r.position, r.permissions}; }

Role FromRec(RoleId id, const RoleRec& r) { return Role{id, r.name, r.position, r.permissions}; }

struct GuildRec {
  std::string name;
  UserId owner_id;
  int64_t member_count = 0;
  int64_t approximate_member_count = 0;
  std::unordered_map<RoleId, RoleRec> roles;            // role ID -> role
  std::unordered_map<UserId, PackedMember> members;     // user ID -> member
  std::unordered_map<UserId, ChannelId> voice;          // user ID -> voice channel ID
};

bool ToRec(const Channel& c, ChannelId* id, ChannelRec* rec) {
  if (c.id.empty()) return false;
  *id = c.id;
  rec->guild_id = c.guild_id;
  rec->parent_id = c.parent_id;
  rec->type = c.type;
  rec->rate_limit_per_user = c.rate_limit_per_user;
  rec->position = c.position;
  rec->nsfw = c.nsfw;
  rec->name = c.name;
  rec->topic = c.topic;
  rec->overwrites = c.permission_overwrites;
  return true;
}

Channel FromRec(ChannelId id, const ChannelRec& r) {
  Channel c;
  c.id = id;
  c.guild_id = r.guild_id;
  c.type = r.type;
  c.name = r.name;
  c.parent_id = r.parent_id;
  c.topic = r.topic;
  c.rate_limit_per_user = r.rate_limit_per_user;
  c.nsfw = r.nsfw;
  c.position = r.position;
  c.permission_overwrites = r.overwrites;
  return c;
}

using PackedList = std::vector<std::pair<UserId, PackedMember>>;

PackedList PackAll(const std::vector<Member>& members) {
  PackedList out;
  out.reserve(members.size());
  for (const Member& m : members) {
    PackedMember p;
    if (m.user.id.empty() || !PackedMember::Pack(m, &p)) continue;
    out.emplace_back(m.user.id, std::move(p));
  }
  return out;
}

// The cache has a step for E: an `On(E&)` of Cache::Impl.
template <typename Impl, typename E>
concept HasStep = requires(Impl& impl, E& e) { impl.On(e); };

}  // namespace

struct Cache::Impl {
  mutable std::shared_mutex mu;
  std::optional<User> self;                                  // guarded by mu
  std::unordered_map<GuildId, std::unique_ptr<GuildRec>> guilds;  // guarded by mu
  std::unordered_map<ChannelId, ChannelRec> channels;             // guarded by mu; all guilds

  // Requires mu held. Null when the guild is not cached.
  GuildRec* FindGuild(GuildId id) const {
    auto it = guilds.find(id);
    return it == guilds.end() ? nullptr : it->second.get();
  }

  // Requires mu held exclusively.
  void EraseChannelsOf(GuildId guild) {
    for (auto it = channels.begin(); it != channels.end();) {
      it = it->second.guild_id == guild ? channels.erase(it) : std::next(it);
    }
  }

  // Requires mu held.
  std::optional<VoiceState> VoiceOf(GuildId guild_id, const GuildRec& g, UserId user) const {
    auto it = g.voice.find(user);
    if (it == g.voice.end()) return std::nullopt;
    VoiceState s;
    s.guild_id = guild_id;
    s.channel_id = it->second;
    s.user_id = user;
    if (auto m = g.members.find(user); m != g.members.end()) s.member = m->second.Unpack(user, guild_id);
    return s;
  }

  // The cache's step for each event it keeps state of, one `On` per event
  // (Apply finds them by overload; events without one pass through).

  void OnSelf(const User& user) {
    std::unique_lock lock(mu);
    self = user;
  }
  void On(json::Ready& e) { OnSelf(e.user); }
  void On(json::UserUpdate& e) { OnSelf(e.user); }

  void On(json::GuildCreate& e) {
    const GuildId gid = e.guild.id;
    if (gid.empty() || e.unavailable) return;  // an outage keeps what we have
    auto rec = std::make_unique<GuildRec>();
    rec->name = e.guild.name;
    rec->owner_id = e.guild.owner_id;
    rec->member_count = std::max<int64_t>(0, e.guild.member_count);
    rec->approximate_member_count = e.guild.approximate_member_count;
    for (const Role& r : e.roles) {
      if (!r.id.empty()) rec->roles.insert_or_assign(r.id, ToRec(r));
    }
    for (auto& [user, member] : PackAll(e.members)) rec->members.insert_or_assign(user, std::move(member));
    for (const VoiceState& s : e.voice_states) {
      if (!s.user_id.empty() && !s.channel_id.empty()) rec->voice.insert_or_assign(s.user_id, s.channel_id);
    }
    std::vector<std::pair<ChannelId, ChannelRec>> channel_recs;
    channel_recs.reserve(e.channels.size());
    for (const Channel& c : e.channels) {
      ChannelId cid;
      ChannelRec cr;
      if (ToRec(c, &cid, &cr)) {
        cr.guild_id = gid;
        channel_recs.emplace_back(cid, std::move(cr));
      }
    }
    std::unique_ptr<GuildRec> old;  // freed after the lock is released
    std::unique_lock lock(mu);
    std::unique_ptr<GuildRec>& slot = guilds[gid];
    old = std::move(slot);
    slot = std::move(rec);
    EraseChannelsOf(gid);
    for (auto& [cid, cr] : channel_recs) channels.insert_or_assign(cid, std::move(cr));
  }

  void On(json::GuildUpdate& e) {
    const GuildId gid = e.guild.id;
    const UserId owner = e.guild.owner_id;
    if (gid.empty()) return;
    std::unique_lock lock(mu);
    GuildRec* g = FindGuild(gid);
    if (g == nullptr) return;
    g->name = e.guild.name;
    g->owner_id = owner;
    if (e.guild.approximate_member_count > 0) g->approximate_member_count = e.guild.approximate_member_count;
  }

  void On(json::GuildDelete& e) {
    const GuildId gid = e.id;
    if (gid.empty() || e.unavailable) return;
    std::unique_ptr<GuildRec> old;
    std::unique_lock lock(mu);
    auto it = guilds.find(gid);
    if (it != guilds.end()) {
      old = std::move(it->second);
      guilds.erase(it);
    }
    EraseChannelsOf(gid);
  }

  void On(json::GuildMembersChunk& e) {
    const GuildId gid = e.guild_id;
    if (gid.empty()) return;
    PackedList packed = PackAll(e.members);
    std::unique_lock lock(mu);
    GuildRec* g = FindGuild(gid);
    if (g == nullptr) return;
    for (auto& [user, member] : packed) g->members.insert_or_assign(user, std::move(member));
  }

  void On(GuildMemberAdd& e) {
    const GuildId gid = e.member.guild_id;
    const UserId user = e.member.user.id;
    PackedMember p;
    if (gid.empty() || user.empty() || !PackedMember::Pack(e.member, &p)) return;
    std::unique_lock lock(mu);
    GuildRec* g = FindGuild(gid);
    if (g == nullptr) return;
    g->members.insert_or_assign(user, std::move(p));
    ++g->member_count;
  }

  void On(GuildMemberRemove& e) {
    const GuildId gid = e.guild_id;
    const UserId user = e.user.id;
    if (gid.empty() || user.empty()) return;
    PackedMember old;
    std::unique_lock lock(mu);
    GuildRec* g = FindGuild(gid);
    if (g == nullptr) return;
    if (auto it = g->members.find(user); it != g->members.end()) {
      old = std::move(it->second);
      g->members.erase(it);
    }
    g->voice.erase(user);
    if (g->member_count > 0) --g->member_count;
  }

  void On(GuildMemberUpdate& e) {
    e.before.reset();
    const GuildId gid = e.member.guild_id;
    const UserId user = e.member.user.id;
    PackedMember p;
    if (gid.empty() || user.empty() || !PackedMember::Pack(e.member, &p)) return;
    std::unique_lock lock(mu);
    GuildRec* g = FindGuild(gid);
    if (g == nullptr) return;
    auto it = g->members.find(user);
    if (it != g->members.end()) {
      e.before = it->second.Unpack(user, gid);
      it->second = std::move(p);
    } else {
      g->members.emplace(user, std::move(p));
    }
  }

  void UpsertRole(GuildId guild_id, const Role& role) {
    if (guild_id.empty() || role.id.empty()) return;
    std::unique_lock lock(mu);
    if (GuildRec* g = FindGuild(guild_id)) g->roles.insert_or_assign(role.id, ToRec(role));
  }
  void On(GuildRoleCreate& e) { UpsertRole(e.guild_id, e.role); }
  void On(GuildRoleUpdate& e) { UpsertRole(e.guild_id, e.role); }

  void On(GuildRoleDelete& e) {
    const GuildId gid = e.guild_id;
    const RoleId rid = e.role_id;
    if (gid.empty() || rid.empty()) return;
    std::unique_lock lock(mu);
    GuildRec* g = FindGuild(gid);
    if (g == nullptr) return;
    g->roles.erase(rid);
    for (auto& [user, member] : g->members) member.RemoveRole(rid);
  }

  void UpsertChannel(const Channel& c) {
    ChannelId cid;
    ChannelRec rec;
    if (!ToRec(c, &cid, &rec)) return;
    std::unique_lock lock(mu);
    channels.insert_or_assign(cid, std::move(rec));
  }
  void On(ChannelCreate& e) { UpsertChannel(e.channel); }

  void On(ChannelUpdate& e) {
    e.before.reset();
    ChannelId cid;
    ChannelRec rec;
    if (!ToRec(e.channel, &cid, &rec)) return;
    ChannelRec old;  // freed after the lock is released
    std::unique_lock lock(mu);
    auto it = channels.find(cid);
    if (it != channels.end()) {
      e.before = FromRec(cid, it->second);
      old = std::move(it->second);
      it->second = std::move(rec);
    } else {
      channels.emplace(cid, std::move(rec));
    }
  }

  void On(ChannelDelete& e) {
    if (e.channel.id.empty()) return;
    std::unique_lock lock(mu);
    channels.erase(e.channel.id);
  }

  void On(VoiceStateUpdate& e) {
    e.before.reset();
    const GuildId gid = e.state.guild_id;
    const UserId user = e.state.user_id;
    const ChannelId channel = e.state.channel_id;
    if (gid.empty() || user.empty()) return;
    std::unique_lock lock(mu);
    GuildRec* g = FindGuild(gid);
    if (g == nullptr) return;
    e.before = VoiceOf(gid, *g, user);
    if (channel.empty()) {
      g->voice.erase(user);
    } else {
      g->voice.insert_or_assign(user, channel);
    }
  }
};

Cache::Cache() : impl_(std::make_unique<Impl>()) {}
Cache::~Cache() = default;

void Cache::Apply(json::Event& event) {
  std::visit(
      [this](auto& e) {
        if constexpr (HasStep<Impl, decltype(e)>) impl_->On(e);
      },
      event);
}

void Cache::Reset() {
  std::unordered_map<GuildId, std::unique_ptr<GuildRec>> guilds;
  std::unordered_map<ChannelId, ChannelRec> channels;
  {
    std::unique_lock lock(impl_->mu);
    guilds.swap(impl_->guilds);
    channels.swap(impl_->channels);
  }
}

std::optional<User> Cache::Self() const {
  std::shared_lock lock(impl_->mu);
  return impl_->self;
}

std::optional<Guild> Cache::GetGuild(GuildId gid) const {
  std::shared_lock lock(impl_->mu);
  const GuildRec* g = impl_->FindGuild(gid);
  if (g == nullptr) return std::nullopt;
  Guild out;
  out.id = gid;
  out.name = g->name;
  out.owner_id = g->owner_id;
  out.member_count = g->member_count;
  out.approximate_member_count = g->approximate_member_count;
  return out;
}

std::optional<Channel> Cache::GetChannel(ChannelId cid) const {
  std::shared_lock lock(impl_->mu);
  auto it = impl_->channels.find(cid);
  if (it == impl_->channels.end()) return std::nullopt;
  return FromRec(cid, it->second);
}

std::optional<Role> Cache::GetRole(GuildId gid, RoleId rid) const {
  std::shared_lock lock(impl_->mu);
  const GuildRec* g = impl_->FindGuild(gid);
  if (g == nullptr) return std::nullopt;
  auto it = g->roles.find(rid);
  if (it == g->roles.end()) return std::nullopt;
  return FromRec(rid, it->second);
}

std::vector<Role> Cache::GetRoles(GuildId gid) const {
  std::shared_lock lock(impl_->mu);
  const GuildRec* g = impl_->FindGuild(gid);
  if (g == nullptr) return {};
  std::vector<Role> out;
  out.reserve(g->roles.size());
  for (const auto& [id, rec] : g->roles) out.push_back(FromRec(id, rec));
  return out;
}

std::vector<Member> Cache::GetMembers(GuildId gid) const {
  std::shared_lock lock(impl_->mu);
  const GuildRec* g = impl_->FindGuild(gid);
  if (g == nullptr) return {};
  std::vector<Member> out;
  out.reserve(g->members.size());
  for (const auto& [user, member] : g->members) out.push_back(member.Unpack(user, gid));
  return out;
}

std::optional<Member> Cache::GetMember(GuildId gid, UserId user) const {
  std::shared_lock lock(impl_->mu);
  const GuildRec* g = impl_->FindGuild(gid);
  if (g == nullptr) return std::nullopt;
  auto it = g->members.find(user);
  if (it == g->members.end()) return std::nullopt;
  return it->second.Unpack(user, gid);
}

std::optional<VoiceState> Cache::GetVoiceState(GuildId gid, UserId user) const {
  std::shared_lock lock(impl_->mu);
  const GuildRec* g = impl_->FindGuild(gid);
  if (g == nullptr) return std::nullopt;
  return impl_->VoiceOf(gid, *g, user);
}

size_t Cache::MemberCount(GuildId gid) const {
  std::shared_lock lock(impl_->mu);
  const GuildRec* g = impl_->FindGuild(gid);
  return g == nullptr ? 0 : g->members.size();
}

Cache::Sizes Cache::Counts() const {
  std::shared_lock lock(impl_->mu);
  Sizes s;
  s.guilds = impl_->guilds.size();
  s.channels = impl_->channels.size();
  for (const auto& [id, g] : impl_->guilds) {
    s.roles += g->roles.size();
    s.members += g->members.size();
    s.voice_states += g->voice.size();
  }
  return s;
}

}  // namespace discord
