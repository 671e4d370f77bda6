// A raid of thousands of joins, each waiting on Discord (the raid embed in a
// log channel that takes 2 s to answer, the auto role, the growth look-up,
// the welcome), must not hold up message moderation: joins queue on their
// own while every bad-word message is still deleted promptly.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { performance } from 'node:perf_hooks';

import { setup, newUserId, waitFor, sleep } from './bot_support.mjs';

const JOINS = 5000;
const LOG_DELAY_MS = 2000;
const PROMPT_MS = 2000;
const RAID_TITLE = '🚨 RAID TESPİT EDİLDİ!';

test('a 5,000-join raid behind a slow log channel leaves message moderation working', async (t) => {
  const { fake } = await setup(t, {
    badWords: ['yasakkelime'],
    config: { antiRaidEnabled: true, raidMemberThreshold: 10, raidTimeWindow: 600 },
  });
  const { ids } = fake;
  fake.delayRoute({ method: 'POST', path: `/channels/${ids.log}/messages` }, LOG_DELAY_MS);
  const raidEmbeds = () => fake.requestsMatching((r) => r.method === 'POST' &&
    r.path === `/channels/${ids.log}/messages` && r.json?.embeds?.[0]?.title === RAID_TITLE).length;
  const welcomes = () => fake.requestsMatching((r) => r.method === 'POST' && r.path === `/channels/${ids.welcome}/messages`).length;

  for (let i = 0; i < JOINS; i++) fake.dispatch('GUILD_MEMBER_ADD', fake.memberPayload(newUserId()));
  await waitFor(() => raidEmbeds() > 0, { timeoutMs: 30_000, what: 'the first raid embed' });

  // Bad-word messages from new authors while the joins are worked off.
  const sent = [];
  for (let i = 0; i < 20; i++) {
    const d = fake.sendMessage({ authorId: newUserId(), content: `bu bir yasakkelime ${i}` });
    sent.push({ d, at: performance.now() });
    await sleep(250);
  }
  for (const s of sent) {
    const del = await fake.waitForRequest((r) => r.method === 'DELETE' &&
      r.path === `/channels/${s.d.channel_id}/messages/${s.d.id}`, 15_000);
    assert.ok(del.at - s.at < PROMPT_MS, `deletion took ${Math.round(del.at - s.at)} ms`);
  }
  // All of that while the joins were still being worked off.
  assert.ok(raidEmbeds() < JOINS - 9, `${raidEmbeds()} raid embeds were out already`);
  assert.ok(welcomes() < JOINS, `${welcomes()} welcomes were out already`);
  fake.assertNoViolations();
});
