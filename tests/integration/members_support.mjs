// Shared set-up for the membership, raid and audit-log tests: one fake
// Discord, one fresh database and one running bot per call, and small
// helpers to read what the bot posted and stored.
import assert from 'node:assert/strict';

import { startFake, createDatabase, startBot, sleep, waitUntil, idle } from '../lib/harness.mjs';

export { sleep, waitUntil, idle };

// Starts fake, database and bot; everything is torn down after the test.
// `beforeBot(fake)` may change the fake's guild before the bot connects.
export async function setup(t, { config = {}, fakeOptions = {}, beforeBot } = {}) {
  const fake = await startFake(fakeOptions);
  if (beforeBot) await beforeBot(fake);
  const db = await createDatabase();
  let bot;
  t.after(async () => {
    if (bot) {
      try { await bot.stop(); } catch { bot.kill(); }
    }
    await fake.close();
    await db.drop();
  });
  bot = await startBot({ fake, db, config });
  return { fake, db, bot, ids: fake.ids };
}

// A fresh snowflake-shaped user ID per call.
let seq = 0;
export function newUserId() {
  seq += 1;
  return String(BigInt(Date.now()) * 4194304n + BigInt(process.pid % 1000) * 4096n + BigInt(seq % 4096));
}

// Embeds the bot posted to a channel, in arrival order; each with its request.
export function embedsIn(fake, channelId) {
  return fake
    .requestsMatching((r) => r.method === 'POST' && r.path === `/channels/${channelId}/messages` && r.json?.embeds?.length)
    .map((r) => ({ ...r.json.embeds[0], request: r }));
}

// Waits for the first embed in `channelId` for which `pred(embed)` holds.
export async function waitForEmbed(fake, channelId, pred = () => true, timeoutMs = 8000) {
  const req = await fake.waitForRequest(
    (r) => r.method === 'POST' && r.path === `/channels/${channelId}/messages` && r.json?.embeds?.length &&
      pred(r.json.embeds[0]),
    timeoutMs);
  return { ...req.json.embeds[0], request: req };
}

// Waits until `sql` returns at least `n` rows; returns them.
export async function waitForRows(db, sql, params, n = 1, timeoutMs = 8000) {
  return waitUntil(async () => {
    const rows = await db.query(sql, params);
    return rows.length >= n ? rows : null;
  }, { timeoutMs, what: `${n} row(s) of ${sql}` });
}

// RFC 3339 local time to the second, as every embed carries it.
export const TIMESTAMP_RE = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/;

// Checks the shape every embed shares and that the timestamp is recent.
export function assertRich(embed) {
  assert.equal(embed.type, 'rich');
  assert.match(embed.timestamp, TIMESTAMP_RE);
  assert.ok(Math.abs(Date.parse(embed.timestamp) - Date.now()) < 120_000, `timestamp ${embed.timestamp} is not now`);
}

// The avatar URL the bot is expected to build on the fake's CDN.
export function avatarUrl(fake, { id, avatar, discriminator }, size) {
  const base = fake.cdnUrl.replace(/\/+$/, '');
  if (avatar) return `${base}/avatars/${id}/${avatar}${avatar.startsWith('a_') ? '.gif' : '.png'}?size=${size}`;
  const n = /^\d+$/.test(discriminator || '') ? Number(BigInt(discriminator) % 5n) : 0;
  return `${base}/embed/avatars/${n}.png?size=${size}`;
}

// GUILD_MEMBER_ADD for a new user; returns the user ID.
export function join(fake, opts = {}) {
  const id = opts.id || newUserId();
  fake.dispatch('GUILD_MEMBER_ADD', fake.memberPayload(id, opts));
  return id;
}
