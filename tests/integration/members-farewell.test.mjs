// Leaving members: the farewell embed and its avatar URLs.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { setup, newUserId, waitForEmbed, assertRich, avatarUrl } from './members_support.mjs';

const users = [
  { name: 'custom avatar', user: { username: 'ayse', discriminator: '0', avatar: '1f2e3d4c5b6a79881f2e3d4c5b6a7988' }, path: (id) => `/avatars/${id}/1f2e3d4c5b6a79881f2e3d4c5b6a7988.png` },
  { name: 'animated avatar', user: { username: 'mert', discriminator: '0', avatar: 'a_0123456789abcdef0123456789abcdef' }, path: (id) => `/avatars/${id}/a_0123456789abcdef0123456789abcdef.gif` },
  { name: 'default avatar of a legacy account', user: { username: 'eski', discriminator: '1237', avatar: null }, path: () => '/embed/avatars/2.png' },
  { name: 'default avatar of a migrated account', user: { username: 'yeni', discriminator: '0', avatar: null }, path: () => '/embed/avatars/0.png' },
  { name: 'markdown in the name is left alone', user: { username: '**_kalın_**', discriminator: '0005', avatar: null, bot: true }, path: () => '/embed/avatars/0.png' },
];

test('every leaving member gets a farewell with the avatar in three places', async (t) => {
  const { fake, ids } = await setup(t);
  const cases = users.map((c) => ({ ...c, id: newUserId() }));
  for (const c of cases) {
    fake.dispatch('GUILD_MEMBER_REMOVE', { guild_id: ids.guild, user: { id: c.id, ...c.user } });
  }
  for (const c of cases) {
    const e = await waitForEmbed(fake, ids.goodbye, (x) => x.footer?.text === `Kullanıcı ID: ${c.id}`);
    const url = `${fake.cdnUrl}${c.path(c.id)}?size=256`;
    assert.equal(avatarUrl(fake, { id: c.id, ...c.user }, 256), url, `${c.name}: the test's own rule agrees`);
    assertRich(e);
    const { request, timestamp, type, ...rest } = e;
    assert.deepEqual(rest, {
      title: '👋 Sunucudan Ayrıldı',
      description: `**${c.user.username}** sunucumuzdan ayrıldı.\n\nGörüşmek üzere! 👋`,
      color: 0xff0000,
      thumbnail: { url },
      author: { name: c.user.username, icon_url: url },
      footer: { text: `Kullanıcı ID: ${c.id}`, icon_url: url },
    }, c.name);
  }
  assert.deepEqual(fake.violations, []);
});
