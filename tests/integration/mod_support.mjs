// Shared set-up of the moderation command tests: a guild with a moderator
// who is not staff but holds Discord permissions through a role, plain
// target members, and a way to run one command and wait for its answer.
import assert from 'node:assert/strict';
import { setup, waitFor, newUserId, postsTo, sleep } from './bot_support.mjs';

export const REFUSAL = '❌ Bu komutu kullanmak için yetkiniz yok!';
export const NOT_MEMBER = '❌ Bu kullanıcı sunucuda bulunamadı!';
export const ABOVE_INVOKER = '❌ Bu kullanıcının rolü senin rolünden düşük değil, işlem yapamazsın!';
export const ABOVE_BOT = '❌ Bu kullanıcının rolü benim rolümden düşük değil, işlem yapamam!';
export const OWNER = '❌ Sunucu sahibine bu işlem uygulanamaz!';
export const EXEMPT = '❌ Bu kullanıcı moderasyondan muaf!';
export const SELF = '❌ Bu işlemi bana uygulayamazsın!';
export const DISCORD_403 = '❌ Discord bu işleme izin vermedi: yetkim ya da rolüm yetmiyor.';
export const usage = (line) => `❌ Kullanım: \`${line}\``;

const PERMS = {
  KICK: 1n << 1n, BAN: 1n << 2n, MANAGE_CHANNELS: 1n << 4n, MANAGE_MESSAGES: 1n << 13n,
  MANAGE_ROLES: 1n << 28n, MODERATE: 1n << 40n,
};

// Starts fake, database and bot with, beyond the fixture:
//   ids.modRole   'Denetçi' (position 2): every moderation permission, no Administrator
//   ids.mod       a member holding it (not staff)
//   ids.admin     a member holding the fixture's administrator role (position 4)
//   ids.high      a member whose role 'Kurucu' (position 6) is above the bot's
//   targets(n)    n fresh plain members (the auto role only), made before the start
// `roles`: extra roles {key: {name, position, permissions}} added to ids.
export async function setupMod(t, { config = {}, targets = 0, roles = {}, ...rest } = {}) {
  let extra = {};
  const made = [];
  const out = await setup(t, {
    ...rest,
    config: (fake) => ({ commandCooldown: 0, ...(typeof config === 'function' ? config(fake) : config) }),
    beforeStart: async (db, fake) => {
      const m = fake.model;
      const role = (name, position, permissions) => {
        const id = newUserId();
        m.roles.set(id, { ...structuredClone(m.roles.get(fake.ids.autoRole)), id, name, position, permissions: String(permissions) });
        return id;
      };
      extra.modRole = role('Denetçi', 2, PERMS.KICK | PERMS.BAN | PERMS.MANAGE_CHANNELS | PERMS.MANAGE_MESSAGES | PERMS.MANAGE_ROLES | PERMS.MODERATE);
      for (const [key, r] of Object.entries(roles)) extra[key] = role(r.name, r.position, r.permissions ?? 0n);
      const member = (username, roleIds) => {
        const id = newUserId();
        m.addUser({ id, username, global_name: null });
        m.addMember(id, { roles: roleIds, joined_at: new Date(Date.now() - 86400_000).toISOString() });
        return id;
      };
      extra.mod = member('denetci', [fake.ids.autoRole, extra.modRole]);
      extra.admin = member('yonetici', [fake.ids.adminRole]);
      extra.highRole = role('Kurucu', 6, 0n);
      extra.high = member('kurucu', [extra.highRole]);
      for (let i = 0; i < targets; i++) made.push(member(`hedef${i}`, [fake.ids.autoRole]));
      Object.assign(fake.ids, extra);
      if (rest.beforeStart) await rest.beforeStart(db, fake);
    },
  });
  out.targets = made;
  return out;
}

// Sends `content` as `authorId` in `channelId` and waits until the bot has
// posted in that channel; returns {message, posts, since}. The answer is
// posts[0] (content or embed).
export async function run(fake, authorId, content, { channelId, posts = 1, timeoutMs = 8000 } = {}) {
  const ch = channelId || fake.ids.general;
  const since = performance.now();
  const message = fake.sendMessage({ authorId, content, channelId: ch });
  const got = await waitFor(() => postsTo(fake, ch, since).length >= posts && postsTo(fake, ch, since),
    { what: `the answer to ${content}`, timeoutMs });
  return { message, posts: got, since, answer: got[0].json };
}

// The text of an answer: its content, or its embed's title.
export function answerText(answer) {
  return answer.content || answer.embeds?.[0]?.title || '';
}

// Requests the bot sent after `since` matching method and path (a string
// or a RegExp).
export function requestsSince(fake, since, method, path) {
  return fake.requestsMatching((r) => r.at >= since && r.method === method &&
    (typeof path === 'string' ? r.path === path : path.test(r.path)));
}

// The log embeds posted to the log channel after `since`, waiting for `n`.
export async function logEmbeds(fake, since, n = 1) {
  const got = await waitFor(() => postsTo(fake, fake.ids.log, since).length >= n && postsTo(fake, fake.ids.log, since),
    { what: `${n} log embed(s)` });
  return got.map((r) => r.json.embeds?.[0]);
}

export function field(embed, name) {
  return embed?.fields?.find((f) => f.name === name)?.value;
}

export { assert, sleep, waitFor, newUserId, postsTo };
