// Role and channel events in the log channel, and the log channel's
// placeholder rules for the whole audit log.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { setup, newUserId, embedsIn, waitUntil, assertRich } from './members_support.mjs';

function roleObject(id, name) {
  return {
    id, name, description: null, permissions: '0', position: 1, color: 0,
    colors: { primary_color: 0, secondary_color: null, tertiary_color: null },
    hoist: false, managed: false, mentionable: false, icon: null, unicode_emoji: null, flags: 0,
  };
}

function channelObject(fake, id, name, type = 0) {
  return {
    id, type, name, guild_id: fake.ids.guild, position: 20, parent_id: null, flags: 0,
    permission_overwrites: [], last_message_id: null, rate_limit_per_user: 0, topic: null, nsfw: false,
  };
}

// The five events; returns the embeds they should produce.
function dispatchAll(fake) {
  const g = fake.ids.guild;
  const role = '444444444444444444';
  const channel = '333333333333333333';
  fake.dispatch('GUILD_ROLE_CREATE', { guild_id: g, role: roleObject(role, 'Etkinlik') });
  fake.dispatch('GUILD_ROLE_UPDATE', { guild_id: g, role: { ...roleObject(role, 'Etkinlik *Ekibi*'), color: 15844367 } });
  fake.dispatch('GUILD_ROLE_DELETE', { guild_id: g, role_id: role });
  fake.dispatch('CHANNEL_CREATE', channelObject(fake, channel, 'duyurular'));
  fake.dispatch('CHANNEL_DELETE', channelObject(fake, fake.ids.voice2, 'Oyun Odası', 2));
  return [
    { title: '➕ Rol Oluşturuldu', description: '**Rol:** Etkinlik', color: 0x00ff00 },
    { title: '✏️ Rol Güncellendi', description: '**Rol:** Etkinlik *Ekibi*', color: 0xffff00 },
    { title: '➖ Rol Silindi', description: `**Rol ID:** ${role}`, color: 0xff0000 },
    { title: '➕ Kanal Oluşturuldu', description: '**Kanal:** duyurular', color: 0x00ff00 },
    { title: '➖ Kanal Silindi', description: '**Kanal:** Oyun Odası', color: 0xff0000 },
  ];
}

test('role and channel events each post one plain log embed', async (t) => {
  const { fake, bot, ids } = await setup(t);
  const expected = dispatchAll(fake);
  await waitUntil(() => embedsIn(fake, ids.log).length >= expected.length, { what: 'five log embeds' });
  await bot.idle();
  const embeds = embedsIn(fake, ids.log);
  assert.equal(embeds.length, expected.length);
  for (const want of expected) {
    const e = embeds.find((x) => x.title === want.title);
    assert.ok(e, want.title);
    assertRich(e);
    const { request, timestamp, type, ...rest } = e;
    assert.deepEqual(rest, want);
  }
  // The pencil is U+270F with the emoji variation selector, then a blank.
  const pencil = embeds.find((x) => x.title.endsWith('Rol Güncellendi')).title;
  assert.equal(Buffer.from(pencil).subarray(0, 7).toString('hex'), 'e29c8fefb88f20');
  assert.deepEqual(fake.violations, []);
});

// Without a log channel the audit log is silent; voice rows are still kept,
// role rows are not.
for (const generalLogChannelId of ['', 'GENEL_LOG_KANAL_ID']) {
  test(`log channel not set (${JSON.stringify(generalLogChannelId)}): no embeds and no role rows`, async (t) => {
    const { fake, db, bot, ids } = await setup(t, {
      config: { generalLogChannelId, autoRoleId: 'OTOMATIK_ROL_ID', welcomeChannelId: '', goodbyeChannelId: '' },
    });
    dispatchAll(fake);
    const u = newUserId();
    fake.dispatch('GUILD_MEMBER_ADD', fake.memberPayload(u, { roles: [] }));
    await bot.idle();
    fake.dispatch('GUILD_MEMBER_UPDATE', fake.memberPayload(u, { roles: [ids.staffRole1, '222222222222222222'] }));
    await bot.idle();
    assert.equal(fake.requestsMatching((r) => r.method === 'POST').length, 0);
    assert.equal(fake.requestsMatching((r) => r.path.endsWith('/roles') && r.method === 'GET').length, 0);
    assert.deepEqual(await db.query('SELECT * FROM role_logs'), []);
  });
}
