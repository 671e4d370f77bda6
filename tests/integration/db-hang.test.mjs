// A hung database (MariaDB stopped with SIGSTOP: up, but answering nothing)
// must not stop moderation nor lose message counts. The test file runs its
// own MariaDB, since it freezes it.
//
// For 60 s, 50 events a second arrive: one bad word, a repeated message
// (spam) and two voice-channel joins or leaves (each a voice_logs row) a
// second, the rest plain messages of 25 users. Every bad-word message is
// deleted within 1 s; the bot's thread count and memory stay within
// generous bounds; after the server wakes, every plain message is counted
// exactly once (the counts merged per user while they waited) and every
// voice change has its row.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { startFake, createDatabase, startBot, sleep } from '../lib/harness.mjs';
import { startPrivateMariaDB, processFootprint } from './db_support.mjs';
import { waitFor, newUserId, messageCount, settle } from './bot_support.mjs';

const FREEZE_MS = 60_000;
const RATE = 50; // messages a second
// Bounds for the bot process during the freeze. Idle after start it has
// about a dozen threads and 15-20 MiB; a write path that blocks handler
// threads on the database, or a queue without a bound, goes far past these.
const MAX_THREADS = 64;
const MAX_RSS_MIB = 150;
const MAX_DELETE_MS = 1000;

test('a frozen database: bad words are still deleted within 1 s, memory and threads stay bounded, counts are exact afterwards', { timeout: 240_000 }, async (t) => {
  const server = await startPrivateMariaDB();
  const fake = await startFake();
  const db = await createDatabase({ adminDsn: server.adminDsn, socketPath: server.socketPath });
  let bot;
  t.after(async () => {
    if (bot) await bot.stop({ timeoutMs: 30_000 }).catch(() => bot.kill());
    await fake.close();
    if (server.frozen) server.thaw();
    await db.drop().catch(() => {});
    await server.stop();
  });
  await db.query(`CREATE TABLE badwords (id INT AUTO_INCREMENT PRIMARY KEY, word VARCHAR(255) NOT NULL UNIQUE,
    added_by VARCHAR(255) NOT NULL, added_at DATETIME DEFAULT CURRENT_TIMESTAMP)`);
  await db.query("INSERT INTO badwords (word, added_by) VALUES ('küfürbaz', 'test')");
  bot = await startBot({
    fake, db,
    config: { antiSpamEnabled: true, maxMentions: 5, spamThreshold: 1000, spamTimeWindow: 5 },
  });
  // The 25 users write once first (and so are members for the voice events).
  const users = Array.from({ length: 25 }, () => newUserId());
  const sent = new Map(users.map((u) => [u, 1]));
  for (const u of users) fake.sendMessage({ authorId: u, content: `merhaba ${u}` });
  await settle(fake, db, fake.ids.general);
  const before = processFootprint(bot.pid);

  const badWordMessages = []; // {m, at}
  const repeats = [];
  let voiceChanges = 0;
  let peak = { ...before };

  server.freeze();
  const start = performance.now();
  let n = 0;
  while (performance.now() - start < FREEZE_MS) {
    const due = start + (n * 1000) / RATE;
    const wait = due - performance.now();
    if (wait > 0) await sleep(wait);
    const slot = n % RATE;
    if (slot === 0) {
      // A bad word, from an author of its own (no spam state in the way).
      const at = performance.now();
      const m = fake.sendMessage({ authorId: newUserId(), content: `bu bir KüFüRBaZ mesajı ${n}` });
      badWordMessages.push({ m, at });
    } else if (slot === 10 || slot === 35) {
      // A voice join, or the leave of the last one.
      const user = users[(n / RATE | 0) % users.length];
      const d = fake.voiceStatePayload(user, slot === 10 ? fake.ids.voice1 : null);
      fake.dispatch('VOICE_STATE_UPDATE', d);
      voiceChanges += 1;
    } else if (slot === 25 || slot === 26) {
      // The same message twice: the second is spam.
      const spammer = slot === 25 ? newUserId() : repeats[repeats.length - 1].author;
      const m = fake.sendMessage({ authorId: spammer, content: 'aynı mesaj yine ve yine' });
      if (slot === 25) repeats.push({ author: spammer });
      else repeats[repeats.length - 1].m = m;
    } else {
      const user = users[n % users.length];
      fake.sendMessage({ authorId: user, content: `düz mesaj ${n}` });
      sent.set(user, sent.get(user) + 1);
    }
    if (n % RATE === 0) {
      const f = processFootprint(bot.pid);
      peak = { threads: Math.max(peak.threads, f.threads), rssMiB: Math.max(peak.rssMiB, f.rssMiB) };
    }
    n += 1;
  }
  // The last bad word's deletion is due within the second after the loop
  // (a late or missing one is reported below).
  const last = badWordMessages[badWordMessages.length - 1];
  await fake.waitForRequest((r) => r.method === 'DELETE' && r.path === `/channels/${last.m.channel_id}/messages/${last.m.id}`,
    Math.max(0, last.at + MAX_DELETE_MS + 200 - performance.now())).catch(() => {});
  const f = processFootprint(bot.pid);
  peak = { threads: Math.max(peak.threads, f.threads), rssMiB: Math.max(peak.rssMiB, f.rssMiB) };
  server.thaw();

  const lateOrMissing = [];
  for (const { m, at } of badWordMessages) {
    const del = fake.requestsMatching((r) => r.method === 'DELETE' && r.path === `/channels/${m.channel_id}/messages/${m.id}`);
    if (del.length !== 1 || del[0].at - at > MAX_DELETE_MS) lateOrMissing.push(del.length ? `${Math.round(del[0].at - at)} ms` : 'never');
  }
  assert.deepEqual(lateOrMissing, [], `${badWordMessages.length} bad-word messages, each deleted within ${MAX_DELETE_MS} ms`);
  const repeatsDeleted = repeats.filter(({ m }) => m && fake.requestsMatching((r) => r.method === 'DELETE' && r.path.endsWith(`/messages/${m.id}`)).length === 1);
  assert.equal(repeatsDeleted.length, repeats.length, 'every repeated message deleted as spam');
  t.diagnostic(`during the freeze: ${n} messages, threads ${before.threads} -> peak ${peak.threads}, RSS ${before.rssMiB.toFixed(1)} -> peak ${peak.rssMiB.toFixed(1)} MiB`);
  assert.ok(peak.threads <= MAX_THREADS, `threads ${peak.threads} <= ${MAX_THREADS}`);
  assert.ok(peak.rssMiB <= MAX_RSS_MIB, `RSS ${peak.rssMiB.toFixed(1)} MiB <= ${MAX_RSS_MIB} MiB`);
  assert.ok(bot.linesMatching('Veritabanına ulaşılamıyor, yazmalar bekletiliyor:').length >= 1, 'the hang is logged');

  // Awake again: the merged counts arrive, each message exactly once.
  const wrong = async () => {
    const off = [];
    for (const [user, count] of sent) {
      const got = await messageCount(db, user);
      if (got !== count) off.push(`${user}: ${got} of ${count}`);
    }
    return off;
  };
  await waitFor(async () => (await wrong()).length === 0, { timeoutMs: 60_000, intervalMs: 500, what: 'exact message counts' }).catch(async () => {
    assert.deepEqual(await wrong(), [], 'message counts after the thaw');
  });
  await waitFor(async () => Number((await db.query('SELECT COUNT(*) AS n FROM voice_logs'))[0].n) === voiceChanges,
    { timeoutMs: 30_000, intervalMs: 500, what: `${voiceChanges} voice_logs rows` });
  assert.equal(bot.linesMatching('Veritabanı yazma kuyruğu dolu').length, 0, 'nothing dropped');
  // Still fully working afterwards.
  await settle(fake, db, fake.ids.general);
});
