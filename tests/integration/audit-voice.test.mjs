// Voice activity log: joins, moves and leaves as rows and embeds.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { setup, newUserId, embedsIn, waitForRows, waitUntil, assertRich, avatarUrl } from './members_support.mjs';

const UNKNOWN_CHANNEL = '888888888888888888';

function voice(fake, userId, channelId, opts = {}) {
  const d = fake.voiceStatePayload(userId, channelId, opts);
  if (!d.member) {
    d.member = { user: fake.userObject(userId), roles: [], joined_at: new Date().toISOString(), deaf: false, mute: false, flags: 0 };
  }
  fake.dispatch('VOICE_STATE_UPDATE', d);
}

async function voiceRows(db) {
  const rows = await db.query('SELECT guild_id, user_id, username, channel_id, channel_name, action_type, old_channel_id, old_channel_name FROM voice_logs ORDER BY id');
  return rows.map((r) => ({ ...r }));
}

const row = (fake, userId, action, channelId, channelName, oldId = '', oldName = '') => ({
  guild_id: fake.ids.guild, user_id: userId, username: fake.model.users.get(userId).username,
  channel_id: channelId, channel_name: channelName, action_type: action, old_channel_id: oldId, old_channel_name: oldName,
});

const byUserAndAction = (a, b) => (a.user_id + a.action_type).localeCompare(b.user_id + b.action_type);

test('joins, moves and leaves are told apart from the earlier cached state', async (t) => {
  const { fake, db, bot, ids } = await setup(t);
  const names = { [ids.voice1]: 'Sohbet Odası', [ids.voice2]: 'Oyun Odası' };

  // ayse: join, move, mute in place (nothing), leave; each waits for the
  // previous so that the rows come in a known order for her.
  const ayse = ids.member;
  voice(fake, ayse, ids.voice1);
  await waitForRows(db, 'SELECT 1 FROM voice_logs WHERE user_id = ?', [ayse], 1);
  voice(fake, ayse, ids.voice2);
  await waitForRows(db, 'SELECT 1 FROM voice_logs WHERE user_id = ?', [ayse], 2);
  voice(fake, ayse, ids.voice2, { selfMute: true });
  voice(fake, ayse, ids.voice2, { selfMute: true, selfDeaf: true, selfVideo: true });
  voice(fake, ayse, null);
  await waitForRows(db, 'SELECT 1 FROM voice_logs WHERE user_id = ?', [ayse], 3);

  // A user the cache has never seen in voice: moving in counts as a join,
  // leaving from an unknown state is not logged at all.
  const staff = ids.staff;
  voice(fake, staff, ids.voice2);
  const stranger = newUserId();
  fake.ensureUser(stranger, { username: 'yabanci' });
  voice(fake, stranger, null);
  // Bots are ignored.
  const otherBot = newUserId();
  fake.ensureUser(otherBot, { username: 'muzik.botu', bot: true });
  voice(fake, otherBot, ids.voice1);
  voice(fake, ids.botUser, ids.voice1);
  // A channel the cache does not know: empty name, still logged.
  const exempt = ids.exempt;
  voice(fake, exempt, UNKNOWN_CHANNEL);

  await waitForRows(db, 'SELECT 1 FROM voice_logs', [], 5);
  await bot.idle();
  const rows = await voiceRows(db);
  assert.deepEqual(rows.filter((r) => r.user_id === ayse), [
    row(fake, ayse, 'join', ids.voice1, names[ids.voice1]),
    row(fake, ayse, 'move', ids.voice2, names[ids.voice2], ids.voice1, names[ids.voice1]),
    row(fake, ayse, 'leave', ids.voice2, names[ids.voice2]),
  ]);
  assert.deepEqual(rows.filter((r) => r.user_id !== ayse).sort(byUserAndAction), [
    row(fake, staff, 'join', ids.voice2, names[ids.voice2]),
    row(fake, exempt, 'join', UNKNOWN_CHANNEL, ''),
  ].sort(byUserAndAction));

  // One embed per row.
  const embeds = await waitUntil(() => {
    const e = embedsIn(fake, ids.log);
    return e.length >= 5 ? e : null;
  }, { what: 'five voice embeds' });
  await bot.idle();
  assert.equal(embedsIn(fake, ids.log).length, 5);
  const who = (id) => `**Kullanıcı:** <@!${id}> (${fake.model.users.get(id).username})\n`;
  const expected = [
    { title: '🎤 Ses Kanalına Katıldı', description: `${who(ayse)}**Kanal:** Sohbet Odası`, color: 0x00ff00, user: ayse },
    { title: '🎤 Ses Kanalı Değiştirdi', description: `${who(ayse)}**Eski Kanal:** Sohbet Odası\n**Yeni Kanal:** Oyun Odası`, color: 0x0099ff, user: ayse },
    { title: '🎤 Ses Kanalından Ayrıldı', description: `${who(ayse)}**Kanal:** Oyun Odası`, color: 0xff9900, user: ayse },
    { title: '🎤 Ses Kanalına Katıldı', description: `${who(staff)}**Kanal:** Oyun Odası`, color: 0x00ff00, user: staff },
    { title: '🎤 Ses Kanalına Katıldı', description: `${who(exempt)}**Kanal:** `, color: 0x00ff00, user: exempt },
  ];
  for (const want of expected) {
    const e = embeds.find((x) => x.description === want.description);
    assert.ok(e, `embed ${JSON.stringify(want.description)}`);
    assertRich(e);
    const { request, timestamp, type, ...rest } = e;
    assert.deepEqual(rest, {
      title: want.title, description: want.description, color: want.color,
      thumbnail: { url: avatarUrl(fake, fake.model.users.get(want.user), 128) },
    });
  }
  assert.deepEqual(fake.violations, []);
});

test('a voice state known from the guild snapshot: leaving it is logged', async (t) => {
  const { fake, db, ids } = await setup(t, {
    beforeBot: (f) => f.model.setVoiceState({ user_id: f.ids.owner, channel_id: f.ids.voice1 }),
  });
  voice(fake, ids.owner, null);
  const rows = await waitForRows(db, 'SELECT user_id, channel_id, channel_name, action_type FROM voice_logs', []);
  assert.deepEqual(rows.map((r) => ({ ...r })), [
    { user_id: ids.owner, channel_id: ids.voice1, channel_name: 'Sohbet Odası', action_type: 'leave' },
  ]);
});

for (const generalLogChannelId of ['', 'GENEL_LOG_KANAL_ID']) {
  test(`without a log channel (${JSON.stringify(generalLogChannelId)}) rows are written and no embed is sent`, async (t) => {
    const { fake, db, bot, ids } = await setup(t, { config: { generalLogChannelId } });
    voice(fake, ids.member, ids.voice1);
    voice(fake, ids.member, ids.voice2);
    voice(fake, ids.member, null);
    const rows = await waitForRows(db, 'SELECT action_type FROM voice_logs', [], 3);
    assert.deepEqual(rows.map((r) => r.action_type).sort(), ['join', 'leave', 'move']);
    await bot.idle();
    assert.equal(fake.requestsMatching((r) => r.method === 'POST').length, 0);
  });
}
