// The in-memory guild of the fake Discord: users, members, roles, channels,
// voice states, stored messages and open interactions, plus the renderers that
// turn them into the JSON shapes Discord sends (REST objects, gateway events).
import { fixedSnowflake, isoTimestamp, snowflake } from './snowflake.mjs';

// Permission bits used by the fixture and the checks.
export const PERM = {
  ADMINISTRATOR: 8n,
  VIEW_CHANNEL: 1024n,
  SEND_MESSAGES: 2048n,
  MANAGE_MESSAGES: 8192n,
  MODERATE_MEMBERS: 1n << 40n,
};

// Everything a normal member gets through @everyone (Discord's default set).
const EVERYONE_PERMISSIONS = '2248473465835073';
// The bot's own role: all permissions except ADMINISTRATOR (so overwrites and
// hierarchy matter, as for a carefully invited bot).
const BOT_PERMISSIONS = ((1n << 53n) - 1n - PERM.ADMINISTRATOR).toString();

const FIXTURE_TIME = Date.UTC(2021, 2, 14, 12, 0, 0);

// Fixed ids: stable across runs, so failures are easy to read.
function fixtureIds() {
  let i = 0;
  const id = () => fixedSnowflake(FIXTURE_TIME, ++i);
  return {
    guild: id(),
    botUser: id(),
    owner: id(),
    member: id(),
    exempt: id(),
    staff: id(),
    // channels
    category: id(),
    general: id(),
    log: id(),
    welcome: id(),
    goodbye: id(),
    ticketCategory: id(),
    transcripts: id(),
    voice1: id(),
    voice2: id(),
    // roles
    botRole: id(),
    autoRole: id(),
    staffRole1: id(),
    staffRole2: id(),
    adminRole: id(),
    // the application (same as the bot user for bots made today)
  };
}

function defaultAvatar() {
  return null;
}

export class GuildModel {
  constructor(options = {}) {
    this.ids = fixtureIds();
    this.ids.application = this.ids.botUser;
    const ids = this.ids;
    this.users = new Map();
    this.members = new Map();
    this.roles = new Map();
    this.channels = new Map();
    this.voiceStates = new Map();
    this.messages = new Map(); // channel id -> array of stored messages (oldest first)
    this.interactions = new Map();
    // The guild's application commands, as Get Guild Application Commands
    // lists them (tests may put a list here before the bot starts).
    this.commands = [];
    // Banned user ID -> {user, reason}.
    this.bans = new Map();

    const joined = isoTimestamp(FIXTURE_TIME + 3600_000);
    this.guild = {
      id: ids.guild,
      name: 'Muhafız Test Sunucusu',
      icon: null,
      icon_hash: null,
      description: null,
      splash: null,
      discovery_splash: null,
      banner: null,
      owner_id: ids.owner,
      application_id: null,
      region: 'deprecated',
      afk_channel_id: null,
      afk_timeout: 300,
      system_channel_id: ids.general,
      system_channel_flags: 0,
      widget_enabled: false,
      widget_channel_id: null,
      verification_level: 1,
      default_message_notifications: 1,
      mfa_level: 0,
      explicit_content_filter: 2,
      max_presences: null,
      max_members: 500000,
      max_stage_video_channel_users: 50,
      max_video_channel_users: 25,
      vanity_url_code: null,
      premium_tier: 0,
      premium_subscription_count: 0,
      preferred_locale: 'tr',
      rules_channel_id: null,
      safety_alerts_channel_id: null,
      public_updates_channel_id: null,
      hub_type: null,
      premium_progress_bar_enabled: false,
      latest_onboarding_question_id: null,
      nsfw: false,
      nsfw_level: 0,
      features: [],
      emojis: [],
      stickers: [],
      incidents_data: null,
      inventory_settings: null,
      embed_enabled: false,
      embed_channel_id: null,
      ...(options.guild || {}),
    };
    this.botJoinedAt = joined;

    // Roles, lowest first. @everyone has the guild's id.
    const role = (id, name, position, extra = {}) => this.roles.set(id, {
      id, name, description: null, permissions: '0', position, color: 0,
      colors: { primary_color: 0, secondary_color: null, tertiary_color: null },
      hoist: false, managed: false, mentionable: false, icon: null, unicode_emoji: null, flags: 0,
      ...extra,
    });
    role(ids.guild, '@everyone', 0, { permissions: EVERYONE_PERMISSIONS });
    role(ids.autoRole, 'Üye', 1, { color: 3447003 });
    role(ids.staffRole1, 'Moderatör', 2, { color: 15105570, hoist: true });
    role(ids.staffRole2, 'Yetkili', 3, { color: 10181046, hoist: true });
    role(ids.adminRole, 'Yönetici', 4, { permissions: '8' });
    role(ids.botRole, 'Muhafız', 5, {
      permissions: BOT_PERMISSIONS, managed: true, tags: { bot_id: ids.botUser },
    });

    // Channels.
    let pos = 0;
    const chan = (id, type, name, parentId, extra = {}) => this.addChannel({
      id, type, name, parent_id: parentId, position: pos++, ...extra,
    });
    chan(ids.category, 4, 'Genel', null);
    chan(ids.general, 0, 'genel', ids.category, { topic: 'Sohbet kanalı' });
    chan(ids.log, 0, 'log', ids.category);
    chan(ids.welcome, 0, 'hos-geldin', ids.category);
    chan(ids.goodbye, 0, 'gule-gule', ids.category);
    chan(ids.transcripts, 0, 'talep-kayitlari', ids.category);
    chan(ids.voice1, 2, 'Sohbet Odası', ids.category);
    chan(ids.voice2, 2, 'Oyun Odası', ids.category);
    chan(ids.ticketCategory, 4, 'Destek Talepleri', null);

    // Users and members.
    this.addUser({ id: ids.botUser, username: 'Muhafız', discriminator: '4821', bot: true, global_name: null });
    this.addMember(ids.botUser, { roles: [ids.botRole], joined_at: joined });
    this.addUser({ id: ids.owner, username: 'sunucu.sahibi', global_name: 'Sunucu Sahibi' });
    this.addMember(ids.owner, { roles: [], joined_at: isoTimestamp(FIXTURE_TIME) });
    this.addUser({ id: ids.member, username: 'ayse', global_name: 'Ayşe' });
    this.addMember(ids.member, { roles: [ids.autoRole], joined_at: isoTimestamp(FIXTURE_TIME + 86400_000) });
    this.addUser({ id: ids.exempt, username: 'muaf.kullanici', global_name: 'Muaf' });
    this.addMember(ids.exempt, { roles: [ids.autoRole], joined_at: isoTimestamp(FIXTURE_TIME + 2 * 86400_000) });
    this.addUser({ id: ids.staff, username: 'mehmet.mod', global_name: 'Mehmet' });
    this.addMember(ids.staff, { roles: [ids.autoRole, ids.staffRole1], joined_at: isoTimestamp(FIXTURE_TIME + 3 * 86400_000) });

    for (const m of options.members || []) {
      const id = m.id || snowflake();
      this.addUser({ id, username: m.username || `uye${this.users.size}`, global_name: m.global_name ?? null,
        avatar: m.avatar ?? null, bot: m.bot, discriminator: m.discriminator });
      this.addMember(id, { roles: m.roles || [], nick: m.nick ?? null, joined_at: m.joined_at,
        communication_disabled_until: m.communication_disabled_until ?? null });
    }
    // Many plain members (benchmarks, chunking).
    const extra = options.extraMembers || 0;
    for (let i = 0; i < extra; i++) {
      const id = fixedSnowflake(FIXTURE_TIME + 7 * 86400_000 + i, 1);
      this.addUser({ id, username: `uye${i}` });
      this.addMember(id, { roles: i % 3 === 0 ? [ids.autoRole] : [], joined_at: joined });
    }
    for (const vs of options.voiceStates || []) {
      this.setVoiceState({ user_id: vs.userId || vs.user_id, channel_id: vs.channelId || vs.channel_id, ...vs });
    }
  }

  // ---- users and members ----

  addUser(u) {
    const user = {
      id: u.id,
      username: u.username || `kullanici${this.users.size}`,
      avatar: u.avatar ?? defaultAvatar(),
      discriminator: u.discriminator || (u.bot ? '0001' : '0'),
      public_flags: u.public_flags ?? 0,
      flags: u.flags ?? 0,
      banner: null,
      accent_color: null,
      global_name: u.global_name ?? null,
      avatar_decoration_data: null,
      collectibles: null,
      display_name_styles: null,
      banner_color: null,
      clan: null,
      primary_guild: null,
    };
    if (u.bot) user.bot = true;
    this.users.set(user.id, user);
    return user;
  }

  // Adds or replaces a user from an object seen in an event (author, member.user).
  mergeUser(u) {
    if (!u || !u.id) return null;
    const old = this.users.get(u.id);
    if (old) {
      Object.assign(old, u);
      return old;
    }
    return this.addUser(u);
  }

  addMember(userId, m = {}) {
    const member = {
      user_id: userId,
      avatar: m.avatar ?? null,
      banner: null,
      communication_disabled_until: m.communication_disabled_until ?? null,
      flags: m.flags ?? 0,
      joined_at: m.joined_at || isoTimestamp(),
      nick: m.nick ?? null,
      pending: false,
      premium_since: null,
      roles: [...(m.roles || [])],
      unusual_dm_activity_until: null,
      mute: false,
      deaf: false,
    };
    this.members.set(userId, member);
    return member;
  }

  renderUser(id) {
    const u = this.users.get(id);
    return u ? { ...u } : null;
  }

  // Member object; `withUser` adds the user (REST, GUILD_CREATE, member events),
  // MESSAGE_CREATE's member has none.
  renderMember(userId, withUser = true) {
    const m = this.members.get(userId);
    if (!m) return null;
    const { user_id, ...rest } = m;
    const out = {};
    if (withUser) out.user = this.renderUser(user_id);
    Object.assign(out, rest, { roles: [...m.roles] });
    return out;
  }

  memberCount() {
    return this.members.size;
  }

  // Position of a member's highest role (0 = only @everyone); the owner is above all.
  highestRolePosition(userId) {
    if (userId === this.guild.owner_id) return Infinity;
    const m = this.members.get(userId);
    if (!m) return 0;
    let top = 0;
    for (const r of m.roles) top = Math.max(top, this.roles.get(r)?.position ?? 0);
    return top;
  }

  // Guild-level permissions of a member: @everyone OR the member's roles.
  guildPermissions(userId) {
    let p = BigInt(this.roles.get(this.guild.id)?.permissions || '0');
    for (const r of this.members.get(userId)?.roles || []) p |= BigInt(this.roles.get(r)?.permissions || '0');
    return p;
  }

  isAdministrator(userId) {
    if (userId === this.guild.owner_id) return true;
    const m = this.members.get(userId);
    if (!m) return false;
    for (const r of [this.guild.id, ...m.roles]) {
      const role = this.roles.get(r);
      if (role && (BigInt(role.permissions) & PERM.ADMINISTRATOR)) return true;
    }
    return false;
  }

  // ---- channels ----

  addChannel(c) {
    const ch = {
      id: c.id || snowflake(),
      type: c.type ?? 0,
      last_message_id: null,
      flags: 0,
      guild_id: this.guild.id,
      name: c.name,
      parent_id: c.parent_id ?? null,
      position: c.position ?? this.channels.size,
      permission_overwrites: (c.permission_overwrites || []).map((o) => ({
        id: o.id, type: o.type ?? 0, allow: String(o.allow ?? '0'), deny: String(o.deny ?? '0'),
      })),
    };
    if (ch.type === 0 || ch.type === 5) {
      ch.rate_limit_per_user = c.rate_limit_per_user ?? 0;
      ch.topic = c.topic ?? null;
      ch.nsfw = c.nsfw ?? false;
    }
    if (ch.type === 2 || ch.type === 13) {
      ch.bitrate = c.bitrate ?? 64000;
      ch.user_limit = c.user_limit ?? 0;
      ch.rtc_region = null;
      ch.rate_limit_per_user = 0;
      ch.nsfw = false;
      ch.last_message_id = null;
      ch.voice_background_display = null;
    }
    this.channels.set(ch.id, ch);
    if (!this.messages.has(ch.id)) this.messages.set(ch.id, []);
    return ch;
  }

  renderChannel(id, withGuildId = true) {
    const c = this.channels.get(id);
    if (!c) return null;
    const out = structuredClone(c);
    if (!withGuildId) delete out.guild_id;
    return out;
  }

  // ---- voice ----

  setVoiceState(vs) {
    if (!vs.channel_id) {
      this.voiceStates.delete(vs.user_id);
      return null;
    }
    const state = {
      channel_id: vs.channel_id,
      user_id: vs.user_id,
      session_id: vs.session_id || `vs${vs.user_id.slice(-6)}`,
      deaf: vs.deaf ?? false,
      mute: vs.mute ?? false,
      self_deaf: vs.self_deaf ?? false,
      self_mute: vs.self_mute ?? false,
      self_video: vs.self_video ?? false,
      suppress: vs.suppress ?? false,
      request_to_speak_timestamp: null,
    };
    if (vs.self_stream !== undefined) state.self_stream = vs.self_stream;
    this.voiceStates.set(vs.user_id, state);
    return state;
  }

  // ---- messages ----

  storeMessage(msg) {
    const list = this.messages.get(msg.channel_id);
    if (!list) return;
    list.push(msg);
    const ch = this.channels.get(msg.channel_id);
    if (ch) ch.last_message_id = msg.id;
  }

  findMessage(channelId, messageId) {
    const list = this.messages.get(channelId) || [];
    return list.find((m) => m.id === messageId) || null;
  }

  deleteMessage(channelId, messageId) {
    const list = this.messages.get(channelId) || [];
    const i = list.findIndex((m) => m.id === messageId);
    if (i < 0) return false;
    list.splice(i, 1);
    return true;
  }

  // ---- guild objects ----

  renderRoles() {
    return [...this.roles.values()].map((r) => structuredClone(r));
  }

  // The guild object of Get Guild (no channels or members; no member_count).
  renderGuild(withCounts = false) {
    const g = { ...structuredClone(this.guild), roles: this.renderRoles() };
    if (withCounts) {
      g.approximate_member_count = this.memberCount();
      g.approximate_presence_count = Math.min(this.memberCount(), Math.ceil(this.memberCount() / 3));
    }
    return g;
  }

  // GUILD_CREATE: full guild with the gateway extras. Without the presences
  // intent `members` holds only the bot and the members in voice channels.
  renderGuildCreate(largeThreshold = 50) {
    const memberIds = new Set([this.ids.botUser]);
    for (const uid of this.voiceStates.keys()) memberIds.add(uid);
    const members = [...memberIds].filter((id) => this.members.has(id)).map((id) => this.renderMember(id));
    return {
      ...this.renderGuild(false),
      joined_at: this.botJoinedAt,
      large: this.memberCount() > largeThreshold,
      unavailable: false,
      lazy: true,
      member_count: this.memberCount(),
      channels: [...this.channels.keys()].map((id) => this.renderChannel(id, false)),
      threads: [],
      members,
      voice_states: [...this.voiceStates.values()].map((v) => ({ ...v })),
      presences: [],
      stage_instances: [],
      guild_scheduled_events: [],
      soundboard_sounds: [],
      embedded_activities: [],
      activity_instances: [],
      application_command_counts: {},
      version: Date.now(),
    };
  }
}
