// Raid detection: the join window, the threshold, the server lock and its
// effect on messages.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { setup, join, embedsIn, waitForEmbed, waitForRows, assertRich, sleep } from './members_support.mjs';

const RAID_TITLE = '🚨 RAID TESPİT EDİLDİ!';
const raidDescription = (window, n) => `${window} saniyede ${n} üye katıldı! Sunucu otomatik olarak kilitlendi!`;

const isRaid = (e) => e.title === RAID_TITLE;
const welcomeOf = (userId) => (e) => e.description?.startsWith(`<@!${userId}> `);

async function messageCount(db, userId) {
  const rows = await db.query('SELECT message_count FROM user_stats WHERE user_id = ?', [userId]);
  return rows.length ? Number(rows[0].message_count) : 0;
}

// Sends a message and waits until the bot has dealt with it: deleted it, or
// let it through (then the author's message count goes up).
async function sendAndSettle(fake, db, authorId) {
  const before = await messageCount(db, authorId);
  const d = fake.sendMessage({ authorId, content: 'merhaba' });
  const deleted = (r) => r.method === 'DELETE' && r.path === `/channels/${d.channel_id}/messages/${d.id}`;
  const outcome = await Promise.race([
    fake.waitForRequest(deleted, 8000).then(() => 'deleted'),
    waitForRows(db, 'SELECT 1 FROM user_stats WHERE user_id = ? AND message_count > ?', [authorId, before])
      .then(() => 'passed'),
  ]);
  return outcome;
}

test('the join that reaches the threshold locks the server; exempt users still write', async (t) => {
  const { fake, db, ids } = await setup(t, {
    config: { antiRaidEnabled: true, raidMemberThreshold: 3, raidTimeWindow: 30 },
  });

  const first = [join(fake), join(fake)];
  for (const u of first) await waitForEmbed(fake, ids.welcome, welcomeOf(u));
  assert.equal(embedsIn(fake, ids.log).filter(isRaid).length, 0, 'two joins are below the threshold');
  assert.equal(await sendAndSettle(fake, db, ids.member), 'passed', 'no lock before the threshold');

  const third = join(fake);
  const raid = await waitForEmbed(fake, ids.log, isRaid);
  assertRich(raid);
  assert.deepEqual(
    { title: raid.title, description: raid.description, color: raid.color },
    { title: RAID_TITLE, description: raidDescription(30, 3), color: 0xff0000 });
  assert.deepEqual(Object.keys(raid).filter((k) => k !== 'request').sort(),
    ['color', 'description', 'timestamp', 'title', 'type']);

  // The locking join still gets its role and welcome, after the raid embed.
  await waitForEmbed(fake, ids.welcome, welcomeOf(third));
  const role = await fake.waitForRequest((r) => r.method === 'PUT' &&
    r.path === `/guilds/${ids.guild}/members/${third}/roles/${ids.autoRole}`);
  assert.ok(raid.request.at < role.at, 'the raid step runs before the auto role');

  // Locked: other users' messages are deleted, exempt users' pass.
  assert.equal(await sendAndSettle(fake, db, ids.member), 'deleted');
  assert.equal(await sendAndSettle(fake, db, ids.owner), 'deleted', 'the owner is not exempt');
  assert.equal(await sendAndSettle(fake, db, ids.exempt), 'passed');

  // Every further join at or over the threshold posts another embed.
  join(fake);
  await waitForEmbed(fake, ids.log, (e) => isRaid(e) && e.description === raidDescription(30, 4));
  assert.equal(embedsIn(fake, ids.log).filter(isRaid).length, 2);
  assert.deepEqual(fake.violations, []);
});

test('a join one window after an earlier one no longer counts it', async (t) => {
  const { fake, ids } = await setup(t, {
    config: { antiRaidEnabled: true, raidMemberThreshold: 2, raidTimeWindow: 1 },
  });

  const a = join(fake);
  await waitForEmbed(fake, ids.welcome, welcomeOf(a));
  await sleep(1300); // a's join time is now more than a window old
  // Two joins at once, well within a window of each other however slow the
  // machine: the first of them finds one join, the second two.
  const later = [join(fake), join(fake)];
  for (const u of later) await waitForEmbed(fake, ids.welcome, welcomeOf(u));
  assert.deepEqual(embedsIn(fake, ids.log).filter(isRaid).map((e) => e.description), [raidDescription(1, 2)],
    'the earlier join fell out of the window');
});

// Settings at the edges: which joins lock the server.
const edgeCases = [
  { name: 'detection off: joins are not counted', raid: { antiRaidEnabled: false, raidMemberThreshold: 0 }, locks: false },
  { name: 'threshold 0: the first join locks', raid: { antiRaidEnabled: true, raidMemberThreshold: 0, raidTimeWindow: 10 }, locks: true, description: raidDescription(10, 1) },
  { name: 'window 0: no join survives the trim', raid: { antiRaidEnabled: true, raidMemberThreshold: 1, raidTimeWindow: 0 }, locks: false },
  { name: 'window 0 and threshold 0: locks with a count of 0', raid: { antiRaidEnabled: true, raidMemberThreshold: 0, raidTimeWindow: 0 }, locks: true, description: raidDescription(0, 0) },
];

for (const c of edgeCases) {
  test(`raid settings: ${c.name}`, async (t) => {
    const { fake, db, ids } = await setup(t, { config: c.raid });
    const users = [join(fake), join(fake)];
    for (const u of users) await waitForEmbed(fake, ids.welcome, welcomeOf(u));
    const raids = embedsIn(fake, ids.log).filter(isRaid);
    if (c.locks) {
      assert.equal(raids.length, 2, 'one embed per join at or over the threshold');
      assert.equal(raids[0].description, c.description);
      assert.equal(await sendAndSettle(fake, db, ids.member), 'deleted');
    } else {
      assert.equal(raids.length, 0);
      assert.equal(await sendAndSettle(fake, db, ids.member), 'passed');
    }
  });
}

// Joins handled at the same time post their raid embeds in the order the
// tracker counted them, each only after the one before it was answered,
// even when the log channel is slow to answer the first.
test('raid embeds go out one after another in the order of the count', async (t) => {
  const { fake, ids } = await setup(t, {
    config: { antiRaidEnabled: true, raidMemberThreshold: 1, raidTimeWindow: 60 },
  });
  const logPost = { method: 'POST', path: `/channels/${ids.log}/messages` };
  fake.failNext(logPost, { delayMs: 1500 });
  const users = [join(fake), join(fake), join(fake), join(fake)];
  for (const u of users) await waitForEmbed(fake, ids.welcome, welcomeOf(u));
  const raids = embedsIn(fake, ids.log).filter(isRaid);
  assert.deepEqual(raids.map((e) => e.description), [1, 2, 3, 4].map((n) => raidDescription(60, n)));
  for (let i = 1; i < raids.length; i++) {
    assert.ok(raids[i].request.at >= raids[i - 1].request.sentAt,
      `raid embed ${i + 1} was sent before embed ${i} was answered`);
  }
  assert.deepEqual(fake.violations, []);
});

// A log channel that hangs on one embed holds the later ones up only for a
// while: then they go out without it, and the log says so.
test('a raid embed stuck at the log channel is waited for 10 s at most', async (t) => {
  const { fake, bot, ids } = await setup(t, {
    // No auto role: its role-log embeds would share the log channel.
    config: { antiRaidEnabled: true, raidMemberThreshold: 1, raidTimeWindow: 60, autoRoleId: 'OTOMATIK_ROL_ID' },
  });
  // A first raid embed answered as usual: the bot now knows the log
  // channel's rate limit (until then it sends one request at a time there).
  const z = join(fake);
  await waitForEmbed(fake, ids.welcome, welcomeOf(z));

  const logPost = (r) => r.method === 'POST' && r.path === `/channels/${ids.log}/messages`;
  fake.failNext({ method: 'POST', path: `/channels/${ids.log}/messages` }, { delayMs: 20_000 });
  const a = join(fake);
  const stuck = await fake.waitFor('request-arrived', () => fake.requests.filter(logPost)[1], 8000, 'the second raid embed');
  assert.equal(fake.requests.filter(logPost).length, 2);
  const b = join(fake);
  await bot.waitForLine('Raid kaydı: 2. mesaj 10 saniyedir bekleniyor; sıradakiler onu beklemeden gönderiliyor',
    { timeoutMs: 30_000 });
  const next = await waitForEmbed(fake, ids.log, (e) => e.description === raidDescription(60, 3), 30_000);
  assert.ok(next.request.at - stuck.at >= 9_000, 'the third embed waited for the second');
  assert.ok(!stuck.done, 'the second embed is still unanswered');
  await waitForEmbed(fake, ids.welcome, welcomeOf(b));
  // The stuck one ends in its own time, and its join is welcomed after it.
  await waitForEmbed(fake, ids.welcome, welcomeOf(a), 30_000);
  assert.equal(stuck.json.embeds[0].description, raidDescription(60, 2));
});

// The unlock command's log embed is part of the same sequence: it follows
// the raid embeds counted before it, even while one of them is slow.
test('the unlock notice follows the raid embeds counted before it', async (t) => {
  const { fake, ids } = await setup(t, {
    config: { antiRaidEnabled: true, raidMemberThreshold: 1, raidTimeWindow: 60, autoRoleId: 'OTOMATIK_ROL_ID' },
  });
  const UNLOCK = '🔓 Sunucu Kilidi Açıldı';
  const logPost = (r) => r.method === 'POST' && r.path === `/channels/${ids.log}/messages`;
  const z = join(fake);
  await waitForEmbed(fake, ids.welcome, welcomeOf(z));  // the log channel's rate limit is known now

  fake.failNext({ method: 'POST', path: `/channels/${ids.log}/messages` }, { delayMs: 1500 });
  join(fake);
  await fake.waitFor('request-arrived', () => fake.requests.filter(logPost)[1], 8000, 'the second raid embed');
  fake.sendMessage({ authorId: ids.owner, content: '!sunucukilitac' });
  const unlock = await waitForEmbed(fake, ids.log, (e) => e.title === UNLOCK);
  // Counting starts afresh after the unlock.
  const after = join(fake);
  await waitForEmbed(fake, ids.welcome, welcomeOf(after));

  const posts = fake.requests.filter(logPost);
  assert.deepEqual(posts.map((r) => r.json.embeds[0].description ?? r.json.embeds[0].title),
    [raidDescription(60, 1), raidDescription(60, 2), UNLOCK, raidDescription(60, 1)]);
  assert.ok(unlock.request.at >= posts[1].sentAt, 'the unlock notice was sent before the raid embed ahead of it was answered');
  assert.deepEqual(fake.violations, []);
});

test('the lock holds without a log channel, silently', async (t) => {
  const { fake, db, ids } = await setup(t, {
    config: { antiRaidEnabled: true, raidMemberThreshold: 1, raidTimeWindow: 10, generalLogChannelId: 'GENEL_LOG_KANAL_ID' },
  });
  const u = join(fake);
  await waitForEmbed(fake, ids.welcome, welcomeOf(u));
  assert.equal(await sendAndSettle(fake, db, ids.member), 'deleted');
  assert.equal(fake.requestsMatching((r) => r.method === 'POST' && r.path.startsWith('/channels/') &&
    r.json?.embeds?.some(isRaid)).length, 0);
});
