// A raid is when moderation must not falter: while fifty joins queue up
// behind a slow or rate-limited log channel, messages are still deleted (or
// let through for exempt users) at once, and other handlers carry on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { performance } from 'node:perf_hooks';

import { setup, join, newUserId, waitForEmbed, waitForRows, waitUntil, sleep } from './members_support.mjs';

const RAID_TITLE = '🚨 RAID TESPİT EDİLDİ!';
const JOINS = 50;
const THRESHOLD = 5;
const RAID_EMBEDS = JOINS - THRESHOLD + 1;

// Each raid embed waits about PERIOD_MS for the log channel. Messages are
// sent over more than one such period, and each must be dealt with in well
// under half of it: a message that waited for a raid embed would take up to
// a whole period.
const PERIOD_MS = 4000;
const PROMPT_MS = 2000;

const scenarios = [
  {
    // Per channel, as Discord limits messages.
    name: 'messages rate-limited to one per channel every 4 s',
    slowDown: (fake) => fake.setBucket({ method: 'POST', path: /^\/channels\/\d+\/messages$/ },
      { limit: 1, resetAfterSec: PERIOD_MS / 1000 }),
  },
  {
    name: 'log channel answering after 4 s',
    slowDown: (fake) => fake.failNext({ method: 'POST', path: `/channels/${fake.ids.log}/messages` }, {
      delayMs: PERIOD_MS, status: 200, times: 1000,
      json: {
        id: '1', channel_id: fake.ids.log, type: 0, content: '', embeds: [], attachments: [], mentions: [],
        mention_roles: [], mention_everyone: false, pinned: false, tts: false, flags: 0, components: [],
        timestamp: new Date().toISOString(), edited_timestamp: null, author: fake.userObject(fake.ids.botUser),
      },
    }),
  },
];

test('moderation keeps pace during a join burst', { concurrency: true }, async (t) => {
  await Promise.all(scenarios.map((sc) => t.test(sc.name, async (t) => {
    const { fake, db, ids } = await setup(t, {
      config: { antiRaidEnabled: true, raidMemberThreshold: THRESHOLD, raidTimeWindow: 120 },
    });
    sc.slowDown(fake);
    const raidEmbedsArrived = () => fake.requests.filter((r) => r.method === 'POST' &&
      r.path === `/channels/${ids.log}/messages` && r.json?.embeds?.[0]?.title === RAID_TITLE).length;

    for (let i = 0; i < JOINS; i++) join(fake);
    // The lock is set before the first raid embed goes out. The auto roles
    // of the joins below the threshold are logged in the same channel, and
    // when messages are rate-limited those log embeds may take its first
    // periods.
    await waitUntil(() => raidEmbedsArrived() > 0,
      { timeoutMs: THRESHOLD * PERIOD_MS + 10_000, what: 'the first raid embed' });

    // Non-exempt authors (new users each time) and an exempt one.
    const sent = [];
    for (let i = 0; i < 10; i++) {
      const exempt = i % 3 === 2;
      const authorId = exempt ? ids.exempt : newUserId();
      sent.push({ exempt, d: fake.sendMessage({ authorId, content: `mesaj ${i}` }), at: performance.now() });
      await sleep(PERIOD_MS / 8);
    }
    // Other handlers are not held up either: a voice join is stored and a
    // farewell goes out while the raid steps still queue.
    const voiceUser = newUserId();
    fake.ensureUser(voiceUser, { username: 'sesli' });
    fake.dispatch('VOICE_STATE_UPDATE', {
      ...fake.voiceStatePayload(voiceUser, ids.voice1),
      member: { user: fake.userObject(voiceUser), roles: [], joined_at: new Date().toISOString(), deaf: false, mute: false, flags: 0 },
    });
    const leaver = newUserId();
    fake.dispatch('GUILD_MEMBER_REMOVE', { guild_id: ids.guild, user: { id: leaver, username: 'giden', discriminator: '0', avatar: null } });

    for (const s of sent.filter((x) => !x.exempt)) {
      const del = await fake.waitForRequest((r) => r.method === 'DELETE' &&
        r.path === `/channels/${s.d.channel_id}/messages/${s.d.id}`, 8000);
      assert.ok(del.at - s.at < PROMPT_MS, `deletion took ${Math.round(del.at - s.at)} ms`);
    }
    const exemptCount = sent.filter((x) => x.exempt).length;
    await waitForRows(db, 'SELECT 1 FROM user_stats WHERE user_id = ? AND message_count >= ?', [ids.exempt, exemptCount]);
    await waitForRows(db, 'SELECT 1 FROM voice_logs WHERE user_id = ?', [voiceUser]);
    await waitForEmbed(fake, ids.goodbye, (e) => e.footer?.text === `Kullanıcı ID: ${leaver}`);

    // All of that happened while the raid embeds were still being sent.
    assert.ok(raidEmbedsArrived() < RAID_EMBEDS, `only ${raidEmbedsArrived()} of ${RAID_EMBEDS} raid embeds were out`);
    for (const s of sent.filter((x) => x.exempt)) {
      assert.equal(fake.requestsMatching((r) => r.method === 'DELETE' && r.path.endsWith(`/messages/${s.d.id}`)).length, 0);
    }
    // The queue of raid embeds keeps Discord's limits.
    assert.deepEqual(fake.rateLimitViolations(), []);
  })));
});
