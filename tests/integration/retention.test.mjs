// Retention: with logRetentionDays and ticketRetentionDays set, the bot
// deletes older log rows and the stored messages of tickets closed long
// ago (in batches, more than one here); everything newer stays, and without
// the settings nothing is deleted.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { startFake, createDatabase, startBot, waitUntil } from '../lib/harness.mjs';

const OLD = 'NOW() - INTERVAL 40 DAY';
const RECENT = 'NOW() - INTERVAL 5 DAY';

async function fill(db) {
  // 2,500 old message rows: three batches.
  await db.query(`INSERT INTO message_logs (guild_id, channel_id, message_id, user_id, username, action_type, old_content, created_at)
    SELECT '1', '2', seq, '3', 'eski', 'delete', 'eski içerik', ${OLD} FROM seq_1_to_2500`);
  await db.query(`INSERT INTO message_logs (guild_id, channel_id, message_id, user_id, username, action_type, old_content, created_at)
    VALUES ('1', '2', 'yeni', '3', 'yeni', 'edit', 'yeni içerik', ${RECENT})`);
  for (const [name, when] of [['eski', OLD], ['yeni', RECENT]]) {
    await db.query(`INSERT INTO voice_logs (guild_id, user_id, username, channel_id, channel_name, action_type, created_at)
      VALUES ('1', '3', ?, '5', 'Ses', 'join', ${when})`, [name]);
    await db.query(`INSERT INTO role_logs (guild_id, user_id, username, role_id, role_name, action_type, created_at)
      VALUES ('1', '3', ?, '6', 'Rol', 'add', ${when})`, [name]);
  }
  // Tickets: closed long ago, closed lately, still open (opened long ago).
  for (const [id, status, closedAt] of [['T-OLD', 'closed', OLD], ['T-NEW', 'closed', RECENT], ['T-OPEN', 'open', 'NULL']]) {
    await db.query(`INSERT INTO tickets (ticket_id, user_id, channel_id, ticket_type, status, created_at, closed_at)
      VALUES (?, '3', ?, 'sales', ?, ${OLD}, ${closedAt})`, [id, `c-${id}`, status]);
    await db.query(`INSERT INTO ticket_messages (ticket_id, channel_id, message_id, user_id, username, content, created_at)
      VALUES (?, ?, ?, '3', 'u', 'mesaj', ${OLD})`, [id, `c-${id}`, `m-${id}`]);
  }
}

async function counts(db) {
  const one = async (sql) => Number((await db.query(sql))[0].n);
  return {
    messages: await one('SELECT COUNT(*) AS n FROM message_logs'),
    voice: await one('SELECT COUNT(*) AS n FROM voice_logs'),
    roles: await one('SELECT COUNT(*) AS n FROM role_logs'),
    tickets: (await db.query('SELECT ticket_id FROM ticket_messages ORDER BY ticket_id')).map((r) => r.ticket_id),
  };
}

async function prepared(t) {
  const fake = await startFake();
  const db = await createDatabase();
  const bots = [];
  t.after(async () => {
    for (const b of bots) {
      try { await b.stop(); } catch { b.kill(); }
    }
    await fake.close();
    await db.drop();
  });
  // A first start creates the tables.
  const first = await startBot({ fake, db });
  await first.stop();
  await fill(db);
  return { fake, db, start: async (config) => { const b = await startBot({ fake, db, config }); bots.push(b); return b; } };
}

test('rows past their retention are deleted, newer ones and open tickets stay', async (t) => {
  const { db, start } = await prepared(t);
  const bot = await start({ logRetentionDays: 30, ticketRetentionDays: 30 });
  await waitUntil(async () => {
    const c = await counts(db);
    return c.messages === 1 && c.voice === 1 && c.roles === 1 && c.tickets.length === 2 ? c : null;
  }, { timeoutMs: 20000, what: 'old rows deleted' });
  const c = await counts(db);
  assert.deepEqual(c, { messages: 1, voice: 1, roles: 1, tickets: ['T-NEW', 'T-OPEN'] });
  assert.equal((await db.query('SELECT message_id FROM message_logs'))[0].message_id, 'yeni');
  await bot.waitForLine(/Saklama süresi dolan kayıtlar silindi: 2503/, { stream: 'stderr', timeoutMs: 5000 });
});

test('only the ticket setting: log rows stay, old tickets\' messages go', async (t) => {
  const { db, start } = await prepared(t);
  await start({ ticketRetentionDays: 30 });
  await waitUntil(async () => ((await counts(db)).tickets.length === 2 ? true : null),
    { timeoutMs: 20000, what: 'old ticket messages deleted' });
  assert.deepEqual(await counts(db), { messages: 2501, voice: 2, roles: 2, tickets: ['T-NEW', 'T-OPEN'] });
});

test('without the settings nothing is deleted', async (t) => {
  const { db, start } = await prepared(t);
  const bot = await start({});
  // The bot is up and handling events; retention would have started first.
  await bot.stop();
  assert.deepEqual(await counts(db), { messages: 2501, voice: 2, roles: 2, tickets: ['T-NEW', 'T-OLD', 'T-OPEN'] });
});
