// The 30-second pruning of the join lists: it trims old joins and never
// touches the lock. One test, since it has to sit through a tick.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { setup, join, embedsIn, waitForEmbed, waitUntil, sleep } from './members_support.mjs';

const RAID_TITLE = '🚨 RAID TESPİT EDİLDİ!';
const isRaid = (e) => e.title === RAID_TITLE;
const welcomeOf = (userId) => (e) => e.description?.startsWith(`<@!${userId}> `);

test('after a pruning tick the lock holds and counting starts afresh', async (t) => {
  const started = Date.now();
  const { fake, ids } = await setup(t, {
    // A window well inside the wait for the tick, and long enough for
    // three joins one after another on a slow machine.
    config: { antiRaidEnabled: true, raidMemberThreshold: 3, raidTimeWindow: 10 },
  });
  const first = [join(fake), join(fake), join(fake)];
  for (const u of first) await waitForEmbed(fake, ids.welcome, welcomeOf(u));
  assert.equal(embedsIn(fake, ids.log).filter(isRaid).length, 1);

  // The monitor started with the bot; wait past its first tick.
  await sleep(Math.max(0, started + 33_000 - Date.now()));

  // Still locked: a member's message is deleted without a word.
  const d = fake.sendMessage({ authorId: ids.member, content: 'hâlâ kilitli mi?' });
  await fake.waitForRequest((r) => r.method === 'DELETE' && r.path === `/channels/${d.channel_id}/messages/${d.id}`);

  // The old joins are gone: two new ones stay below the threshold, a third
  // reaches it again.
  const next = [join(fake), join(fake)];
  for (const u of next) await waitForEmbed(fake, ids.welcome, welcomeOf(u));
  assert.equal(embedsIn(fake, ids.log).filter(isRaid).length, 1);
  join(fake);
  const raids = await waitUntil(() => {
    const r = embedsIn(fake, ids.log).filter(isRaid);
    return r.length === 2 ? r : null;
  }, { what: 'the second raid embed' });
  assert.equal(raids[1].description, '10 saniyede 3 üye katıldı! Sunucu otomatik olarak kilitlendi!');
});
