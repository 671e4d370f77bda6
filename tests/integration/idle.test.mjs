// The bot's idle report, which the other tests wait on instead of pausing:
// idle only once the handlers of every dispatch sent are done (a slow
// Discord call included) and the database writes they queued are written.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { setup, newUserId, messageCount, deletesOf, sleep } from './bot_support.mjs';

test('idle waits for a handler\'s slow Discord call', async (t) => {
  const { fake, bot } = await setup(t, { badWords: ['kötü'] });
  await bot.idle();
  fake.delayRoute({ method: 'DELETE', path: /^\/channels\/\d+\/messages\/\d+$/ }, 1500);
  const m = fake.sendMessage({ authorId: newUserId(), content: 'çok kötü' });
  await bot.idle();
  const [del] = deletesOf(fake, m.channel_id, m.id);
  assert.ok(del?.done, 'the deletion was answered before the bot was idle');
  // The warning the handler posts after the deletion went out too.
  assert.ok(fake.requestsMatching((r) => r.method === 'POST' && r.at > del.at && r.json?.content?.includes('küfür')).length === 1);
});

test('idle waits for the queued writes: a burst is counted in full when it is reported', async (t) => {
  const { fake, db, bot } = await setup(t);
  const users = Array.from({ length: 20 }, () => newUserId());
  for (let i = 0; i < 200; i++) fake.sendMessage({ authorId: users[i % users.length], content: `mesaj ${i}` });
  await bot.idle();
  const counts = await Promise.all(users.map((u) => messageCount(db, u)));
  assert.deepEqual(counts, users.map(() => 10));
});

test('a write the database holds up keeps the bot from being idle', async (t) => {
  const { fake, db, bot } = await setup(t);
  await bot.idle();
  const lock = await db.pool.getConnection();
  t.after(() => lock.release());
  await lock.query('LOCK TABLES user_stats WRITE');
  const author = newUserId();
  fake.sendMessage({ authorId: author, content: 'bekleyen sayım' });
  let idle = false;
  const idled = bot.idle({ timeoutMs: 30_000 }).then(() => { idle = true; });
  // The count's statement waits for the table, as the server shows.
  const waiting = async () => (await db.query(
    "SELECT 1 FROM information_schema.processlist WHERE db = DATABASE() AND state LIKE 'Waiting for table%'")).length > 0;
  for (const end = Date.now() + 10_000; !(await waiting());) {
    assert.ok(Date.now() < end, 'the count statement never waited for the lock');
    await sleep(20);
  }
  await sleep(300); // what the bot reports meanwhile: not idle
  assert.equal(idle, false, 'idle while a write was under way');
  await lock.query('UNLOCK TABLES');
  await idled;
  assert.equal(await messageCount(db, author), 1);
});
