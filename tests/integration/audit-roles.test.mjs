// Member role change log: rows and embeds for roles added and removed.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { setup, newUserId, embedsIn, waitForRows, waitUntil, assertRich, avatarUrl } from './members_support.mjs';

const CONFIG = { autoRoleId: 'OTOMATIK_ROL_ID', welcomeChannelId: '' };

// A member the bot's cache knows with `roles` (through GUILD_MEMBER_ADD).
function addMember(fake, roles, opts = {}) {
  const id = newUserId();
  fake.dispatch('GUILD_MEMBER_ADD', fake.memberPayload(id, { roles, ...opts }));
  return id;
}

function update(fake, userId, roles, opts = {}) {
  const d = fake.memberPayload(userId, { roles, ...opts });
  fake.dispatch('GUILD_MEMBER_UPDATE', d);
}

const embedsFor = (fake, userId) => embedsIn(fake, fake.ids.log).filter((e) => e.description.includes(`<@!${userId}>`));

async function waitForEmbedsFor(fake, userId, n) {
  const list = await waitUntil(() => {
    const l = embedsFor(fake, userId);
    return l.length >= n ? l : null;
  }, { what: `${n} role embed(s) for ${userId}` });
  return list;
}

async function roleRows(db, userId) {
  const rows = await db.query('SELECT guild_id, user_id, username, role_id, role_name, action_type, moderator_id, moderator_username FROM role_logs WHERE user_id = ? ORDER BY role_id', [userId]);
  return rows.map((r) => ({ ...r }));
}

test('added roles in current order, then removed roles in earlier order', async (t) => {
  const { fake, db, bot, ids } = await setup(t, { config: CONFIG });
  const u = addMember(fake, [ids.autoRole, ids.adminRole], { username: 'rol.degisen', avatar: 'a_00ff00ff00ff00ff00ff00ff00ff00ff' });
  await bot.idle(); // the join's own handlers first
  update(fake, u, [ids.staffRole2, ids.autoRole, ids.staffRole1]);

  const embeds = await waitForEmbedsFor(fake, u, 3);
  const who = `**Kullanıcı:** <@!${u}> (rol.degisen)\n`;
  const thumb = avatarUrl(fake, fake.model.users.get(u), 128);
  assert.ok(thumb.endsWith('.gif?size=128'));
  assert.deepEqual(embeds.map(({ request, timestamp, type, ...rest }) => rest), [
    { title: '➕ Rol Eklendi', description: `${who}**Rol:** Yetkili`, color: 0x00ff00, thumbnail: { url: thumb } },
    { title: '➕ Rol Eklendi', description: `${who}**Rol:** Moderatör`, color: 0x00ff00, thumbnail: { url: thumb } },
    { title: '➖ Rol Kaldırıldı', description: `${who}**Rol:** Yönetici`, color: 0xff0000, thumbnail: { url: thumb } },
  ]);
  embeds.forEach(assertRich);

  await waitForRows(db, 'SELECT 1 FROM role_logs WHERE user_id = ?', [u], 3);
  const row = (roleId, name, action) => ({ guild_id: ids.guild, user_id: u, username: 'rol.degisen', role_id: roleId, role_name: name, action_type: action, moderator_id: '', moderator_username: '' });
  assert.deepEqual(await roleRows(db, u), [
    row(ids.staffRole2, 'Yetkili', 'add'), row(ids.staffRole1, 'Moderatör', 'add'), row(ids.adminRole, 'Yönetici', 'remove'),
  ].sort((a, b) => a.role_id.localeCompare(b.role_id)));
  assert.equal(fake.requestsMatching((r) => r.path.endsWith('/roles') && r.method === 'GET').length, 0, 'all names came from the cache');
  assert.deepEqual(fake.violations, []);
});

test('unchanged roles log nothing; a member without an earlier record has every role added', async (t) => {
  const { fake, db, bot, ids } = await setup(t, { config: CONFIG });
  const u = addMember(fake, [ids.autoRole]);
  await bot.idle();
  update(fake, u, [ids.autoRole], { nick: 'yeni takma ad' });
  update(fake, u, [ids.autoRole], { communicationDisabledUntil: new Date(Date.now() + 60_000).toISOString() });

  const stranger = newUserId();
  fake.ensureUser(stranger, { username: 'bilinmeyen' });
  update(fake, stranger, [ids.autoRole, ids.staffRole1]);
  const embeds = await waitForEmbedsFor(fake, stranger, 2);
  assert.deepEqual(embeds.map((e) => [e.title, e.description.split('**Rol:** ')[1]]),
    [['➕ Rol Eklendi', 'Üye'], ['➕ Rol Eklendi', 'Moderatör']]);
  await waitForRows(db, 'SELECT 1 FROM role_logs WHERE user_id = ?', [stranger], 2);

  await bot.idle();
  assert.equal(embedsFor(fake, u).length, 0);
  assert.deepEqual(await roleRows(db, u), []);
});

test('the guild\'s own ID (@everyone) in a role list is never a role change', async (t) => {
  const { fake, db, bot, ids } = await setup(t, { config: CONFIG });
  const u = addMember(fake, [ids.autoRole]);
  await bot.idle();
  update(fake, u, [ids.guild, ids.autoRole, ids.staffRole1]);
  const [added] = await waitForEmbedsFor(fake, u, 1);
  assert.equal(added.description.split('**Rol:** ')[1], 'Moderatör');
  update(fake, u, [ids.autoRole, ids.staffRole1]);
  update(fake, u, [ids.autoRole]);
  const embeds = await waitForEmbedsFor(fake, u, 2);
  await waitForRows(db, 'SELECT 1 FROM role_logs WHERE user_id = ?', [u], 2);
  await bot.idle();
  assert.deepEqual(embedsFor(fake, u).map((e) => [e.title, e.description.split('**Rol:** ')[1]]),
    [['➕ Rol Eklendi', 'Moderatör'], ['➖ Rol Kaldırıldı', 'Moderatör']]);
  assert.deepEqual((await roleRows(db, u)).map((r) => [r.role_id, r.action_type]).sort(),
    [[ids.staffRole1, 'add'], [ids.staffRole1, 'remove']]);
  assert.equal(embeds.length, 2);
});

test('names the cache lacks come from Get Guild Roles, once per role; unknown roles are skipped', async (t) => {
  const { fake, db, bot, ids } = await setup(t, { config: CONFIG });
  const u = addMember(fake, [ids.autoRole, ids.adminRole]);
  await bot.idle();
  // A role Discord knows but the bot's cache never saw, and one nobody knows.
  const fresh = '777777777777777777';
  fake.model.roles.set(fresh, { ...fake.model.roles.get(ids.autoRole), id: fresh, name: 'Sessiz Rol', position: 1 });
  const gone = '666666666666666666';
  update(fake, u, [ids.autoRole, gone, fresh]); // adminRole removed

  const embeds = await waitForEmbedsFor(fake, u, 2);
  await bot.idle();
  assert.deepEqual(embedsFor(fake, u).map((e) => [e.title, e.description.split('**Rol:** ')[1]]),
    [['➕ Rol Eklendi', 'Sessiz Rol'], ['➖ Rol Kaldırıldı', 'Yönetici']]);
  assert.equal(embeds.length, 2);
  const lookups = fake.requestsMatching((r) => r.method === 'GET' && r.path === `/guilds/${ids.guild}/roles`);
  assert.equal(lookups.length, 2, 'one Get Guild Roles per role the cache lacks');
  await waitForRows(db, 'SELECT 1 FROM role_logs WHERE user_id = ?', [u], 2);
  assert.deepEqual((await roleRows(db, u)).map((r) => [r.role_id, r.action_type]),
    [[ids.adminRole, 'remove'], [fresh, 'add']].sort((a, b) => a[0].localeCompare(b[0])));

  // A failing lookup counts as an empty list: the role is skipped.
  const other = '555555555555555555';
  fake.model.roles.set(other, { ...fake.model.roles.get(ids.autoRole), id: other, name: 'Başka Rol', position: 1 });
  fake.failNext({ method: 'GET', path: `/guilds/${ids.guild}/roles` }, { status: 403 });
  update(fake, u, [ids.autoRole, gone, fresh, other, ids.staffRole1]);
  const after = await waitForEmbedsFor(fake, u, 3);
  await bot.idle();
  assert.deepEqual(embedsFor(fake, u).slice(2).map((e) => e.description.split('**Rol:** ')[1]), ['Moderatör']);
  assert.equal(after.length, 3);
});
