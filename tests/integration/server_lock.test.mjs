// The server lock as the message pipeline enforces it: once a raid has
// locked the server, only exempt users may write.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, waitFor, newUserId, messageCount, allCommandCounts, deletesOf, postsTo, settle, BUILT_IN_REPLIES } from './bot_support.mjs';

test('while the server is locked, messages of users who are not exempt are only deleted', async (t) => {
  const { fake, db, botId } = await setup(t, {
    config: { antiRaidEnabled: true, raidMemberThreshold: 1, raidTimeWindow: 10, antiSpamEnabled: true, maxMentions: 0 },
    badWords: ['kötü'],
  });
  const ch = fake.ids.goodbye;  // a ticket channel as well: nothing must be captured
  await db.query("INSERT INTO tickets (ticket_id, user_id, channel_id, ticket_type) VALUES ('K-1', ?, ?, 'sales')", [fake.ids.member, ch]);

  // Before the lock a plain message goes through.
  const before = newUserId();
  fake.sendMessage({ authorId: before, content: 'kilit öncesi', channelId: ch });
  await waitFor(async () => (await messageCount(db, before)) === 1);

  // One join reaches the threshold: the server is locked.
  fake.dispatch('GUILD_MEMBER_ADD', fake.memberPayload());
  await waitFor(() => fake.requestsMatching((r) => r.method === 'POST' && r.path === `/channels/${fake.ids.log}/messages` &&
    r.json?.embeds?.[0]?.title === '🚨 RAID TESPİT EDİLDİ!').length, { what: 'the raid embed' });

  const since = performance.now();
  const a = newUserId();
  const locked = [
    fake.sendMessage({ authorId: a, content: 'kötü', channelId: ch }),
    fake.sendMessage({ authorId: a, content: '!ticketpanel', channelId: ch }),
    fake.sendMessage({ authorId: a, content: `<@${botId}>`, mentions: [botId, newUserId()], channelId: ch }),
    fake.sendMessage({ authorId: fake.ids.owner, content: 'sahibi de muaf değil', channelId: ch }),
  ];
  for (const m of locked) await waitFor(() => deletesOf(fake, ch, m.id).length, { what: `deletion of ${m.content}` });

  // An exempt user goes on normally: counted, captured, and answered.
  fake.sendMessage({ authorId: fake.ids.exempt, content: 'muafım', channelId: ch });
  await waitFor(async () => (await messageCount(db, fake.ids.exempt)) === 1);
  fake.sendMessage({ authorId: fake.ids.exempt, content: `<@${botId}>`, channelId: fake.ids.general });
  const [reply] = await waitFor(() => postsTo(fake, fake.ids.general, since).length && postsTo(fake, fake.ids.general, since));
  assert.ok(BUILT_IN_REPLIES.includes(reply.json.content));

  await settle(fake, db, fake.ids.general, { authorId: fake.ids.exempt });
  // Deleted without a notice, a timeout, a log, a count or a capture.
  assert.deepEqual(postsTo(fake, ch, since).map((r) => r.json), []);
  assert.deepEqual(fake.requestsMatching((r) => r.method === 'PATCH' && r.at >= since).map((r) => r.path), []);
  const spamLogs = postsTo(fake, fake.ids.log, since).filter((r) => /Spam/.test(r.json?.embeds?.[0]?.title || ''));
  assert.deepEqual(spamLogs.map((r) => r.json.embeds[0].title), []);
  assert.equal(await messageCount(db, a), 0);
  assert.equal(await messageCount(db, fake.ids.owner), 0);
  assert.deepEqual(await allCommandCounts(db), {});
  const captured = (await db.query('SELECT message_id FROM ticket_messages')).map((r) => r.message_id);
  for (const m of locked) assert.ok(!captured.includes(m.id));
});
