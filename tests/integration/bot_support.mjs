// Shared set-up for the message-handling tests: one fake Discord, one fresh
// database and one running bot per call, torn down after the test.
import assert from 'node:assert/strict';
import { startFake, createDatabase, startBot, sleep, idle } from '../lib/harness.mjs';

export { sleep, idle };

// The bad-word table as the bot creates it; made here beforehand because
// the bot reads the list once, while it starts.
const BADWORDS_DDL = `CREATE TABLE IF NOT EXISTS badwords (
  id INT NOT NULL AUTO_INCREMENT PRIMARY KEY,
  word VARCHAR(255) NOT NULL UNIQUE,
  added_by VARCHAR(255) NOT NULL,
  added_at DATETIME NULL DEFAULT CURRENT_TIMESTAMP
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci`;

// The tickets table as the bot creates it; made here beforehand for a
// ticket that is open when the bot starts (the bot reads the open tickets
// once, while it starts, and learns of later ones as it opens them).
export const TICKETS_DDL = `CREATE TABLE IF NOT EXISTS tickets (
  id INT AUTO_INCREMENT PRIMARY KEY,
  ticket_id VARCHAR(255) NOT NULL UNIQUE,
  user_id VARCHAR(255) NOT NULL,
  channel_id VARCHAR(255) NOT NULL,
  ticket_type VARCHAR(255) NOT NULL,
  status VARCHAR(50) DEFAULT 'open',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP,
  closed_at DATETIME NULL,
  closed_by VARCHAR(255) NULL,
  INDEX idx_user_id (user_id),
  INDEX idx_ticket_id (ticket_id),
  INDEX idx_status (status),
  INDEX idx_created_at (created_at)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci`;

// Starts fake, database and bot. `config`: overrides, or a function of the
// fake returning them. `badWords`: words stored before the start.
// `beforeStart(db, fake)`: anything else to prepare in the database or the
// fake's guild (roles, members) before the bot connects.
export async function setup(t, { config = {}, badWords, beforeStart, fakeOptions = {}, waitReady = true } = {}) {
  const fake = await startFake(fakeOptions);
  const db = await createDatabase();
  let bot;
  t.after(async () => {
    if (bot) {
      try { await bot.stop(); } catch { bot.kill(); }
    }
    await fake.close();
    await db.drop();
  });
  if (badWords) {
    await db.query(BADWORDS_DDL);
    for (const w of badWords) await db.query('INSERT INTO badwords (word, added_by) VALUES (?, ?)', [w, 'test']);
  }
  if (beforeStart) await beforeStart(db, fake);
  bot = await startBot({ fake, db, config: typeof config === 'function' ? config(fake) : config, waitReady });
  return { fake, db, bot, botId: fake.ids.botUser };
}

// Polls `fn` until it returns a truthy value; returns that value.
export async function waitFor(fn, { timeoutMs = 5000, intervalMs = 25, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(intervalMs);
  }
}

// A fresh user ID for one case, so that cases sharing a bot do not share
// spam state or counters.
let seq = 0;
export function newUserId() {
  seq += 1;
  return String(BigInt(Date.now()) * 4194304n + BigInt(process.pid % 1000) * 4096n + BigInt(seq % 4096));
}

export async function messageCount(db, userId) {
  const rows = await db.query('SELECT message_count FROM user_stats WHERE user_id = ?', [userId]);
  return rows.length ? Number(rows[0].message_count) : 0;
}

export async function commandCount(db, name) {
  const rows = await db.query('SELECT usage_count FROM command_stats WHERE command_name = ?', [name]);
  return rows.length ? Number(rows[0].usage_count) : 0;
}

export async function allCommandCounts(db) {
  const rows = await db.query('SELECT command_name, usage_count FROM command_stats ORDER BY command_name');
  return Object.fromEntries(rows.map((r) => [r.command_name, Number(r.usage_count)]));
}

// Requests the bot made that concern one message (its deletion) or were
// posted to a channel after `since` (performance.now() time).
export function deletesOf(fake, channelId, messageId) {
  return fake.requestsMatching((r) => r.method === 'DELETE' && r.path === `/channels/${channelId}/messages/${messageId}`);
}

export function postsTo(fake, channelId, since = 0) {
  return fake.requestsMatching((r) => r.method === 'POST' && r.path === `/channels/${channelId}/messages` && r.at >= since);
}

// Sends `content` as `authorId` in `channelId` (default: general) and
// returns the first post the bot makes in that channel after it, with the
// message sent and the time it was sent: {post, message, since}.
export async function answerTo(fake, authorId, content, channelId = fake.ids.general) {
  const since = performance.now();
  const message = fake.sendMessage({ authorId, content, channelId });
  const [post] = await waitFor(() => postsTo(fake, channelId, since).length && postsTo(fake, channelId, since),
    { what: `an answer to ${content}` });
  return { post, message, since };
}

// Sends a plain message (by a fresh author that is not exempt, or by
// `authorId`), waits until the bot is idle (everything sent before it has
// then been handled in full) and checks that the message was counted.
export async function settle(fake, db, channelId, { authorId } = {}) {
  const author = authorId || newUserId();
  const before = await messageCount(db, author);
  fake.sendMessage({ authorId: author, content: 'düz bir mesaj ' + newUserId(), channelId: channelId || fake.ids.general });
  await idle(fake);
  assert.equal(await messageCount(db, author), before + 1, 'the settle message was counted');
}

export const LOG_LINE = /^\d{4}\/\d\d\/\d\d \d\d:\d\d:\d\d /;

// The reply lines used when the sovus table is empty.
export const BUILT_IN_REPLIES = [
  'ne var lan amınakoduğum',
  'ne istiyon lan amk',
  'ne diyon lan orospu çocuğu',
  'siktir git lan',
  'ne var amk',
  'ne istiyon lan piç',
  'amına koyduğumun çocuğu ne var',
  'siktir git başımdan',
];
