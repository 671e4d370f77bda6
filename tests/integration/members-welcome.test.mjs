// Joining members: auto role, growth record and welcome embed.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { setup, join, newUserId, embedsIn, waitForEmbed, waitForRows, assertRich } from './members_support.mjs';

const welcomeOf = (userId) => (e) => e.description?.startsWith(`<@!${userId}> `);
const welcomeText = (userId, n) => `<@!${userId}> sunucuya katıldı! Şu anda ${n} üyemiz var!`;

function guildGets(fake, guildId) {
  return fake.requestsMatching((r) => r.method === 'GET' && r.path === `/guilds/${guildId}`);
}

async function growthRows(db, guildId) {
  return db.query('SELECT guild_id, member_count FROM server_growth WHERE guild_id = ? ORDER BY id', [guildId]);
}

test('a join gets the auto role, a growth record with the approximate count and a welcome with the cached count', async (t) => {
  const { fake, db, ids } = await setup(t);
  const u = join(fake);
  const count = fake.model.memberCount(); // the fake's count, which the bot's cache tracks too

  const welcome = await waitForEmbed(fake, ids.welcome, welcomeOf(u));
  assertRich(welcome);
  assert.deepEqual({ title: welcome.title, description: welcome.description, color: welcome.color },
    { title: '🎉 Sunucuya Hoş Geldin!', description: welcomeText(u, count), color: 0x00ff00 });
  assert.deepEqual(Object.keys(welcome).filter((k) => k !== 'request').sort(),
    ['color', 'description', 'timestamp', 'title', 'type']);

  const rows = await waitForRows(db, 'SELECT guild_id, member_count FROM server_growth', []);
  assert.deepEqual(rows.map((r) => [r.guild_id, Number(r.member_count)]), [[ids.guild, count]]);

  // Order of the calls: role, growth Get Guild (with counts), welcome Get
  // Guild (plain), welcome.
  const role = fake.requestsMatching((r) => r.method === 'PUT' && r.path === `/guilds/${ids.guild}/members/${u}/roles/${ids.autoRole}`);
  assert.equal(role.length, 1);
  assert.equal(role[0].body.length, 0, 'Add Guild Member Role has no body');
  const gets = guildGets(fake, ids.guild);
  assert.equal(gets.length, 2);
  assert.deepEqual(gets.map((r) => r.query), [{ with_counts: 'true' }, {}]);
  assert.ok(role[0].at < gets[0].at && gets[0].at < gets[1].at && gets[1].at < welcome.request.at);
  assert.deepEqual(fake.violations, []);
});

test('member counts: Get Guild answers first, then the state cache, else 0', async (t) => {
  const { fake, db, bot, ids } = await setup(t);
  const guild = (extra) => ({ status: 200, json: { ...fake.model.renderGuild(false), ...extra } });
  const cases = [
    { name: 'both answers carry counts', growth: guild({ approximate_member_count: 77 }), welcome: guild({ member_count: 1234, approximate_member_count: 9 }), row: 77, shown: 1234 },
    { name: 'welcome answer with only the approximate count', growth: guild({ member_count: 12 }), welcome: guild({ approximate_member_count: 55 }), row: 12, shown: 55 },
    { name: 'no counts anywhere in the answers', growth: guild({}), welcome: guild({ member_count: 0, approximate_member_count: 0 }), row: null, shown: 'cache' },
    { name: 'both Get Guild calls fail', growth: { status: 403 }, welcome: { status: 404, json: { message: 'Unknown Guild', code: 10004 } }, row: null, shown: 'cache' },
  ];
  for (const c of cases) {
    fake.failNext({ method: 'GET', path: `/guilds/${ids.guild}` }, c.growth);
    fake.failNext({ method: 'GET', path: `/guilds/${ids.guild}` }, c.welcome);
    const before = (await growthRows(db, ids.guild)).length;
    const u = join(fake);
    const cached = fake.model.memberCount();
    const welcome = await waitForEmbed(fake, ids.welcome, welcomeOf(u));
    assert.equal(fake.failures.length, 0, `${c.name}: both scripted answers were used`);
    assert.equal(welcome.description, welcomeText(u, c.shown === 'cache' ? cached : c.shown), c.name);
    if (c.row !== null) {
      const rows = await waitForRows(db, 'SELECT member_count FROM server_growth WHERE guild_id = ? ORDER BY id', [ids.guild], before + 1);
      assert.equal(Number(rows[before].member_count), c.row, c.name);
    } else {
      await bot.idle();
      assert.equal((await growthRows(db, ids.guild)).length, before, `${c.name}: no growth row`);
    }
  }
});

test('a join into a guild nobody knows: no count at all, the welcome says 0', async (t) => {
  const { fake, db, ids } = await setup(t);
  const u = newUserId();
  const other = '999999999999999999';
  fake.dispatch('GUILD_MEMBER_ADD', { ...fake.memberPayload(u), guild_id: other });
  const welcome = await waitForEmbed(fake, ids.welcome, welcomeOf(u));
  assert.equal(welcome.description, welcomeText(u, 0));
  assert.equal(guildGets(fake, other).length, 2);
  assert.equal((await db.query('SELECT * FROM server_growth')).length, 0);
});

test('a missing auto role fails silently; a bot account is welcomed like anyone', async (t) => {
  const { fake, db, ids } = await setup(t, { config: { autoRoleId: '123456789012345678' } });
  const bot = join(fake, { bot: true, username: 'baska.bot' });
  await waitForEmbed(fake, ids.welcome, welcomeOf(bot));
  const role = await fake.waitForRequest((r) => r.method === 'PUT' && r.path === `/guilds/${ids.guild}/members/${bot}/roles/123456789012345678`);
  assert.equal(role.status, 404);
  await waitForRows(db, 'SELECT 1 FROM server_growth', []);
});

// Settings that count as not set; the parts that do not depend on them still run.
const unsetCases = [
  { autoRoleId: 'OTOMATIK_ROL_ID', welcomeChannelId: '', goodbyeChannelId: 'GULE_GULE_KANAL_ID' },
  { autoRoleId: '', welcomeChannelId: 'HOSGELDIN_KANAL_ID', goodbyeChannelId: '' },
];
for (const config of unsetCases) {
  test(`settings not set: ${JSON.stringify(config)}`, async (t) => {
    const { fake, db, bot, ids } = await setup(t, { config });
    const u = join(fake);
    await waitForRows(db, 'SELECT 1 FROM server_growth', []);
    fake.dispatch('GUILD_MEMBER_REMOVE', { guild_id: ids.guild, user: fake.userObject(u) });
    await bot.idle();
    assert.equal(fake.requestsMatching((r) => r.method === 'PUT' && r.path.includes('/roles/')).length, 0, 'no role call');
    assert.equal(guildGets(fake, ids.guild).length, 1, 'only the growth record asks for the guild');
    assert.equal(fake.requestsMatching((r) => r.method === 'POST' && r.path.startsWith('/channels/')).length, 0, 'no welcome, no farewell');
    assert.equal(embedsIn(fake, ids.welcome).length, 0);
  });
}
