#include "discord/cache.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace discord {
namespace {

// IDs are kept as they come (8-byte numbers, snowflake.h). The decoder
// fills in every required ID, so records are taken as they are (an ID of 0
// included: "0" is a snowflake).
static_assert(sizeof(RoleId) == sizeof(uint64_t) && std::is_trivially_copyable_v<RoleId>);

// A member in one heap block: a flags byte, the number of roles and the
// lengths of the four texts (user name, discriminator, avatar hash, nick) as
// LEB128 numbers (one byte each below 128), then the role IDs (8 bytes each)
// and the texts. The user ID and guild ID are the keys of the maps that hold
// it. An avatar hash in Discord's form (32 lowercase hex digits, "a_" in
// front when animated) is kept as its 16 bytes; any other text as it is.
class PackedMember {
 public:
  PackedMember() = default;

  static void Pack(const Member& m, PackedMember* out) {
    const size_t count = std::min<size_t>(m.roles.size(), kMaxLen);
    uint8_t flags = m.user.bot ? kBot : 0;
    char avatar[kAvatarBytes];
    std::string_view texts[kTexts] = {Clamp(m.user.username), Clamp(m.user.discriminator), Clamp(m.user.avatar),
                                      Clamp(m.nick)};
    if (PackAvatar(texts[kAvatar], avatar, &flags)) texts[kAvatar] = std::string_view(avatar, sizeof avatar);
    *out = Build(flags, count, [&](size_t i) { return m.roles[i]; }, texts);
  }

  Member Unpack(UserId user_id, GuildId guild_id) const {
    const Layout l = Read();
    Member m;
    m.user.id = user_id;
    m.guild_id = guild_id;
    m.roles.reserve(l.roles);
    for (size_t i = 0; i < l.roles; ++i) m.roles.push_back(l.RoleAt(i));
    std::string* texts[kTexts] = {&m.user.username, &m.user.discriminator, &m.user.avatar, &m.nick};
    for (int i = 0; i < kTexts; ++i) texts[i]->assign(l.text[i]);
    if (l.flags & kAvatarHex) m.user.avatar = AvatarText(l.text[kAvatar], l.flags);
    m.user.bot = (l.flags & kBot) != 0;
    return m;
  }

  // Removes every occurrence of `role` (a new block when there was one).
  void RemoveRole(RoleId role) {
    const Layout l = Read();
    std::vector<RoleId> roles;
    roles.reserve(l.roles);
    for (size_t i = 0; i < l.roles; ++i) {
      if (RoleId id = l.RoleAt(i); id != role) roles.push_back(id);
    }
    if (roles.size() != l.roles) *this = Build(l.flags, roles.size(), [&](size_t i) { return roles[i]; }, l.text);
  }

  // No record: a moved-from or default-constructed PackedMember.
  bool empty() const { return data_ == nullptr; }

 private:
  enum { kUsername, kDiscriminator, kAvatar, kNick, kTexts };
  enum : uint8_t { kBot = 1, kAvatarHex = 2, kAvatarAnimated = 4 };
  static constexpr size_t kMaxLen = std::numeric_limits<uint16_t>::max();
  static constexpr size_t kAvatarBytes = 16;

  // The block's header read back, with views into the block.
  struct Layout {
    uint8_t flags = 0;
    size_t roles = 0;
    const char* role_ids = nullptr;
    std::string_view text[kTexts];

    RoleId RoleAt(size_t i) const {
      RoleId id;
      std::memcpy(&id, role_ids + i * sizeof(RoleId), sizeof id);
      return id;
    }
  };

  // Discord caps these texts far below 64 KiB; anything longer is cut at a
  // UTF-8 character boundary rather than widening every record.
  static std::string_view Clamp(std::string_view s) {
    if (s.size() <= kMaxLen) return s;
    size_t n = kMaxLen;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    return s.substr(0, n);
  }

  static size_t VarLen(size_t v) { return v < 0x80 ? 1 : v < 0x4000 ? 2 : 3; }
  static char* PutVar(char* at, size_t v) {
    while (v >= 0x80) {
      *at++ = static_cast<char>(0x80 | (v & 0x7F));
      v >>= 7;
    }
    *at++ = static_cast<char>(v);
    return at;
  }
  static const char* GetVar(const char* at, size_t* v) {
    size_t out = 0;
    for (int shift = 0;; shift += 7) {
      const auto b = static_cast<unsigned char>(*at++);
      out |= static_cast<size_t>(b & 0x7F) << shift;
      if (b < 0x80) break;
    }
    *v = out;
    return at;
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case too: it would not come back the same
  }

  // Discord's avatar hash form into 16 bytes (and the flags); false for any
  // other text, which is then kept as it is.
  static bool PackAvatar(std::string_view text, char out[kAvatarBytes], uint8_t* flags) {
    uint8_t animated = 0;
    if (text.size() == 2 + 2 * kAvatarBytes && text.substr(0, 2) == "a_") {
      text.remove_prefix(2);
      animated = kAvatarAnimated;
    }
    if (text.size() != 2 * kAvatarBytes) return false;
    for (size_t i = 0; i < kAvatarBytes; ++i) {
      const int hi = HexDigit(text[2 * i]), lo = HexDigit(text[2 * i + 1]);
      if (hi < 0 || lo < 0) return false;
      out[i] = static_cast<char>(hi << 4 | lo);
    }
    *flags |= kAvatarHex | animated;
    return true;
  }

  static std::string AvatarText(std::string_view bytes, uint8_t flags) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = (flags & kAvatarAnimated) ? "a_" : "";
    for (char c : bytes) {
      const auto b = static_cast<unsigned char>(c);
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
    return out;
  }

  // A block of `roles` role IDs (role_at(i) gives each) and the texts as
  // they are to be stored.
  template <typename RoleAt>
  static PackedMember Build(uint8_t flags, size_t roles, RoleAt role_at, const std::string_view (&texts)[kTexts]) {
    size_t size = 1 + VarLen(roles) + roles * sizeof(RoleId);
    for (std::string_view t : texts) size += VarLen(t.size()) + t.size();
    PackedMember p;
    p.data_.reset(new char[size]);
    char* at = p.data_.get();
    *at++ = static_cast<char>(flags);
    at = PutVar(at, roles);
    for (std::string_view t : texts) at = PutVar(at, t.size());
    for (size_t i = 0; i < roles; ++i) {
      const RoleId id = role_at(i);
      std::memcpy(at, &id, sizeof id);
      at += sizeof id;
    }
    for (std::string_view t : texts) {
      if (!t.empty()) std::memcpy(at, t.data(), t.size());
      at += t.size();
    }
    return p;
  }

  Layout Read() const {
    Layout l;
    const char* at = data_.get();
    l.flags = static_cast<uint8_t>(*at++);
    at = GetVar(at, &l.roles);
    size_t len[kTexts];
    for (size_t& n : len) at = GetVar(at, &n);
    l.role_ids = at;
    at += l.roles * sizeof(RoleId);
    for (int i = 0; i < kTexts; ++i) {
      l.text[i] = std::string_view(at, len[i]);
      at += len[i];
    }
    return l;
  }

  std::unique_ptr<char[]> data_;
};

// The members of one guild by user ID, with the parts of std::unordered_map's
// interface the cache uses. An open-addressing table: 16 bytes a slot (the
// user ID and the member's block), linear probing from a Fibonacci hash of
// the ID, at most 4/5 full, erasing by shifting the following entries back
// (no tombstones). A node-based map costs a 48-byte node and a bucket
// pointer per member on top. Entries move when the table grows or an entry
// is erased: iterators and pointers last until the next change.
class MemberMap {
 public:
  struct Entry {
    UserId first;
    PackedMember second;  // empty: the slot is free
  };

  template <typename E>
  class Iter {
   public:
    Iter(E* at, E* end) : at_(at), end_(end) { Skip(); }
    E& operator*() const { return *at_; }
    E* operator->() const { return at_; }
    Iter& operator++() {
      ++at_;
      Skip();
      return *this;
    }
    bool operator==(const Iter& o) const { return at_ == o.at_; }

   private:
    friend class MemberMap;
    void Skip() {
      while (at_ != end_ && at_->second.empty()) ++at_;
    }
    E* at_;
    E* end_;
  };
  using iterator = Iter<Entry>;
  using const_iterator = Iter<const Entry>;

  size_t size() const { return size_; }
  iterator begin() { return {slots_.get(), End()}; }
  iterator end() { return {End(), End()}; }
  const_iterator begin() const { return {slots_.get(), End()}; }
  const_iterator end() const { return {End(), End()}; }

  iterator find(UserId key) { return {Slot(key), End()}; }
  const_iterator find(UserId key) const { return {Slot(key), End()}; }

  // `value` must not be empty.
  void insert_or_assign(UserId key, PackedMember&& value) {
    if (Entry* e = Slot(key); e != End()) {
      e->second = std::move(value);
      return;
    }
    if ((size_ + 1) * 5 > capacity() * 4) Grow();
    size_t i = Home(key);
    while (!slots_[i].second.empty()) i = (i + 1) & mask_;
    slots_[i].first = key;
    slots_[i].second = std::move(value);
    ++size_;
  }
  void emplace(UserId key, PackedMember&& value) { insert_or_assign(key, std::move(value)); }

  void erase(iterator it) {
    size_t hole = static_cast<size_t>(it.at_ - slots_.get());
    // Moves back each following entry of the run whose home is not between
    // the hole and itself, so that every entry stays reachable from its home.
    for (size_t j = (hole + 1) & mask_; !slots_[j].second.empty(); j = (j + 1) & mask_) {
      const size_t home = Home(slots_[j].first);
      const bool stays = hole <= j ? (hole < home && home <= j) : (hole < home || home <= j);
      if (stays) continue;
      slots_[hole] = std::move(slots_[j]);
      hole = j;
    }
    slots_[hole].second = PackedMember();
    --size_;
  }

 private:
  size_t capacity() const { return slots_ ? mask_ + 1 : 0; }
  Entry* End() const { return slots_.get() + capacity(); }

  size_t Home(UserId key) const { return static_cast<size_t>((key.value() * 0x9E3779B97F4A7C15u) >> shift_); }

  // The entry of `key`, or End().
  Entry* Slot(UserId key) const {
    if (size_ == 0) return End();
    for (size_t i = Home(key);; i = (i + 1) & mask_) {
      Entry& e = slots_[i];
      if (e.second.empty()) return End();
      if (e.first == key) return &e;
    }
  }

  void Grow() {
    const size_t old_cap = capacity();
    const size_t cap = old_cap == 0 ? 8 : old_cap * 2;
    std::unique_ptr<Entry[]> old = std::move(slots_);
    slots_ = std::make_unique<Entry[]>(cap);
    mask_ = cap - 1;
    shift_ = 64 - std::countr_zero(cap);
    for (size_t j = 0; j < old_cap; ++j) {
      if (old[j].second.empty()) continue;
      size_t i = Home(old[j].first);
      while (!slots_[i].second.empty()) i = (i + 1) & mask_;
      slots_[i] = std::move(old[j]);
    }
  }

  std::unique_ptr<Entry[]> slots_;
  size_t mask_ = 0;
  int shift_ = 64;
  size_t size_ = 0;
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
  std::unordered_map<RoleId, RoleRec> roles;      // role ID -> role
  MemberMap members;                             // user ID -> member
  std::unordered_map<UserId, ChannelId> voice;    // user ID -> voice channel ID
};

void ToRec(const Channel& c, ChannelId* id, ChannelRec* rec) {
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
    PackedMember::Pack(m, &p);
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
    if (e.unavailable) return;  // an outage keeps what we have
    auto rec = std::make_unique<GuildRec>();
    rec->name = e.guild.name;
    rec->owner_id = e.guild.owner_id;
    rec->member_count = std::max<int64_t>(0, e.guild.member_count);
    rec->approximate_member_count = e.guild.approximate_member_count;
    for (const Role& r : e.roles) {
      rec->roles.insert_or_assign(r.id, ToRec(r));
    }
    for (auto& [user, member] : PackAll(e.members)) rec->members.insert_or_assign(user, std::move(member));
    for (const VoiceState& s : e.voice_states) {
      if (!s.channel_id.empty()) rec->voice.insert_or_assign(s.user_id, s.channel_id);
    }
    std::vector<std::pair<ChannelId, ChannelRec>> channel_recs;
    channel_recs.reserve(e.channels.size());
    for (const Channel& c : e.channels) {
      ChannelId cid;
      ChannelRec cr;
      ToRec(c, &cid, &cr);
      cr.guild_id = gid;
      channel_recs.emplace_back(cid, std::move(cr));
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
    std::unique_lock lock(mu);
    GuildRec* g = FindGuild(gid);
    if (g == nullptr) return;
    g->name = e.guild.name;
    g->owner_id = owner;
    if (e.guild.approximate_member_count > 0) g->approximate_member_count = e.guild.approximate_member_count;
  }

  void On(json::GuildDelete& e) {
    const GuildId gid = e.id;
    if (e.unavailable) return;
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
    PackedMember::Pack(e.member, &p);
    std::unique_lock lock(mu);
    GuildRec* g = FindGuild(gid);
    if (g == nullptr) return;
    g->members.insert_or_assign(user, std::move(p));
    ++g->member_count;
  }

  void On(GuildMemberRemove& e) {
    const GuildId gid = e.guild_id;
    const UserId user = e.user.id;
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
    PackedMember::Pack(e.member, &p);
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
    std::unique_lock lock(mu);
    if (GuildRec* g = FindGuild(guild_id)) g->roles.insert_or_assign(role.id, ToRec(role));
  }
  void On(GuildRoleCreate& e) { UpsertRole(e.guild_id, e.role); }
  void On(GuildRoleUpdate& e) { UpsertRole(e.guild_id, e.role); }

  void On(GuildRoleDelete& e) {
    const GuildId gid = e.guild_id;
    const RoleId rid = e.role_id;
    std::unique_lock lock(mu);
    GuildRec* g = FindGuild(gid);
    if (g == nullptr) return;
    g->roles.erase(rid);
    for (auto& [user, member] : g->members) member.RemoveRole(rid);
  }

  void UpsertChannel(const Channel& c) {
    ChannelId cid;
    ChannelRec rec;
    ToRec(c, &cid, &rec);
    std::unique_lock lock(mu);
    channels.insert_or_assign(cid, std::move(rec));
  }
  void On(ChannelCreate& e) { UpsertChannel(e.channel); }

  void On(ChannelUpdate& e) {
    e.before.reset();
    ChannelId cid;
    ChannelRec rec;
    ToRec(e.channel, &cid, &rec);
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
    std::unique_lock lock(mu);
    channels.erase(e.channel.id);
  }

  void On(VoiceStateUpdate& e) {
    e.before.reset();
    const GuildId gid = e.state.guild_id;
    const UserId user = e.state.user_id;
    const ChannelId channel = e.state.channel_id;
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
