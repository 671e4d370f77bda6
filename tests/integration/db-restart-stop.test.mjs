// A database restart under load, and the orderly stop on SIGTERM while
// writes are queued: every write arrives, and exactly once. The test file
// runs its own MariaDB, since it restarts and freezes it.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { startFake, createDatabase, startBot, sleep } from '../lib/harness.mjs';
import { startPrivateMariaDB } from './db_support.mjs';
import { waitFor, newUserId, messageCount, commandCount, settle } from './bot_support.mjs';

const TICKETS_DDL = `CREATE TABLE IF NOT EXISTS tickets (
  id INT AUTO_INCREMENT PRIMARY KEY, ticket_id VARCHAR(255) NOT NULL UNIQUE, user_id VARCHAR(255) NOT NULL,
  channel_id VARCHAR(255) NOT NULL, ticket_type VARCHAR(255) NOT NULL, status VARCHAR(50) DEFAULT 'open',
  created_at DATETIME DEFAULT CURRENT_TIMESTAMP, closed_at DATETIME NULL, closed_by VARCHAR(255) NULL
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci`;

// Fake, own database on the private server, a ticket whose channel is
// `ticketChannel`, and the bot.
async function setupOn(t, server, ticketChannelOf) {
  const fake = await startFake();
  const db = await createDatabase({ adminDsn: server.adminDsn, socketPath: server.socketPath });
  const ctx = { fake, db, bot: null };
  t.after(async () => {
    if (ctx.bot) await ctx.bot.stop({ timeoutMs: 30_000 }).catch(() => ctx.bot.kill());
    await fake.close();
    if (server.frozen) server.thaw();
    await db.drop().catch(() => {});
  });
  await db.query(TICKETS_DDL);
  await db.query(`CREATE TABLE badwords (id INT AUTO_INCREMENT PRIMARY KEY, word VARCHAR(255) NOT NULL UNIQUE,
    added_by VARCHAR(255) NOT NULL, added_at DATETIME DEFAULT CURRENT_TIMESTAMP)`);
  await db.query("INSERT INTO badwords (word, added_by) VALUES ('küfürbaz', 'test')");
  const ticketChannel = ticketChannelOf(fake);
  await db.query("INSERT INTO tickets (ticket_id, user_id, channel_id, ticket_type) VALUES ('ticket-1-1', ?, ?, 'satin_alim')",
    [fake.ids.member, ticketChannel]);
  ctx.bot = await startBot({ fake, db });
  await settle(fake, db, fake.ids.general);
  return { ...ctx, ticketChannel };
}

// Sends `count` messages at `perSecond`: plain ones of `users` in the
// general channel, every 5th a command, every 7th in the ticket channel;
// now and then an earlier plain message is edited (a message_logs row).
// Returns what the database must hold afterwards.
async function sendLoad(fake, { users, ticketChannel, count, perSecond, command, during }) {
  const expected = { counts: new Map(users.map((u) => [u, 0])), commands: 0, ticketMessages: 0, edits: 0 };
  let lastPlain = null;
  const start = performance.now();
  for (let i = 0; i < count; i++) {
    const wait = start + (i * 1000) / perSecond - performance.now();
    if (wait > 0) await sleep(wait);
    if (during) during(i);
    const user = users[i % users.length];
    if (i % 7 === 3) {
      fake.sendMessage({ authorId: user, channelId: ticketChannel, content: `ticket mesajı ${i}` });
      expected.ticketMessages += 1;
      expected.counts.set(user, expected.counts.get(user) + 1);
    } else if (i % 5 === 4) {
      fake.sendMessage({ authorId: user, content: `!${command} ${i}` });
      expected.commands += 1;
    } else {
      if (i % 11 === 0 && lastPlain) {
        fake.editMessage({ id: lastPlain.id, content: `${lastPlain.content} (düzeltildi)` });
        expected.edits += 1;
      }
      lastPlain = fake.sendMessage({ authorId: user, content: `düz mesaj ${i}` });
      expected.counts.set(user, expected.counts.get(user) + 1);
    }
  }
  return expected;
}

async function stored(db, users, command) {
  const counts = new Map();
  for (const u of users) counts.set(u, await messageCount(db, u));
  const [{ n }] = await db.query("SELECT COUNT(*) AS n FROM ticket_messages WHERE ticket_id = 'ticket-1-1'");
  const [{ edits }] = await db.query("SELECT COUNT(*) AS edits FROM message_logs WHERE action_type = 'edit'");
  return { counts, commands: await commandCount(db, command), ticketMessages: Number(n), edits: Number(edits) };
}

test('a database restart under load: every write arrives exactly once', { timeout: 240_000 }, async (t) => {
  const server = await startPrivateMariaDB();
  t.after(() => server.stop());
  const { fake, db, bot, ticketChannel } = await setupOn(t, server, (f) => f.ids.welcome);
  const users = Array.from({ length: 10 }, () => newUserId());
  const command = `yeniden${Date.now() % 100000}`;

  // 20 s at 50 messages/s; the server restarts twice: after 4 s and after 12 s.
  let restarts = Promise.resolve();
  const expected = await sendLoad(fake, {
    users, ticketChannel, count: 1000, perSecond: 50, command,
    during: (i) => {
      if (i === 200 || i === 600) restarts = restarts.then(() => server.restart());
    },
  });
  await restarts;

  const got = await waitFor(async () => {
    const s = await stored(db, users, command);
    const done = [...expected.counts].every(([u, n]) => s.counts.get(u) >= n) &&
      s.commands >= expected.commands && s.ticketMessages >= expected.ticketMessages && s.edits >= expected.edits;
    return done && s;
  }, { timeoutMs: 60_000, intervalMs: 500, what: 'every write after the restarts' }).catch(async () => stored(db, users, command));
  // A moment more: a write that ran twice would show now.
  await sleep(1500);
  const final = await stored(db, users, command);
  assert.deepEqual(final, got, 'nothing arrives late');
  assert.deepEqual(final.counts, expected.counts, 'message counts');
  assert.equal(final.commands, expected.commands, 'command counts');
  assert.equal(final.ticketMessages, expected.ticketMessages, 'ticket messages');
  assert.equal(final.edits, expected.edits, 'message log rows');
  const lost = bot.linesMatching(/hata: /);
  assert.deepEqual(lost, [], 'no write failed for good');
  assert.ok(bot.linesMatching('Veritabanına yeniden ulaşıldı').length >= 1, 'the writes waited for the server');
});

test('SIGTERM with writes queued: the gateway closes first, queued writes are stored, exit status 0', { timeout: 120_000 }, async (t) => {
  const server = await startPrivateMariaDB();
  t.after(() => server.stop());
  const { fake, db, bot, ticketChannel } = await setupOn(t, server, (f) => f.ids.goodbye);
  const users = Array.from({ length: 5 }, () => newUserId());
  const command = `kapanis${Date.now() % 100000}`;

  // The database hangs while the messages arrive, so their writes queue.
  server.freeze();
  const expected = await sendLoad(fake, { users, ticketChannel, count: 300, perSecond: 200, command });
  // A bad word after them: once it is deleted, the bot has read every
  // message before it.
  const marker = fake.sendMessage({ authorId: newUserId(), content: 'son bir küfürbaz mesaj' });
  await waitFor(() => fake.requestsMatching((r) => r.method === 'DELETE' && r.path.endsWith(`/messages/${marker.id}`)).length,
    { what: 'the last message handled' });

  const stopped = bot.stop({ signal: 'SIGTERM', timeoutMs: 30_000 });
  // The database wakes a second later, within the stop's 10 s, and the
  // queue drains into it.
  await sleep(1000);
  server.thaw();
  const exit = await stopped;
  assert.deepEqual(exit, { code: 0, signal: null }, 'orderly exit');

  const s = await stored(db, users, command);
  assert.deepEqual(s.counts, expected.counts, 'message counts');
  assert.equal(s.commands, expected.commands, 'command counts');
  assert.equal(s.ticketMessages, expected.ticketMessages, 'ticket messages');
  assert.equal(s.edits, expected.edits, 'message log rows');
  assert.equal(bot.linesMatching('Kapanışta yazılamayan').length, 0, 'nothing abandoned');
});
