// Who counts as authorized (owner, authorized_users rows), seen through the
// panel command, which refuses everyone else.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { setup, waitFor, newUserId, postsTo, LOG_LINE } from './bot_support.mjs';

const REFUSAL = 'Bu komutu kullanmak için yetkiniz yok!';

// Sends the panel command as `author` and returns the first message posted
// to the channel afterwards.
async function panelAnswer(fake, author) {
  const ch = fake.ids.general;
  const since = performance.now();
  fake.sendMessage({ authorId: author, content: '!ticketpanel', channelId: ch });
  const [post] = await waitFor(() => postsTo(fake, ch, since).length && postsTo(fake, ch, since), { what: 'an answer to the panel command' });
  return post.json.content === REFUSAL ? 'refused' : post.json.embeds?.[0]?.title;
}

describe('authorization', { concurrency: true }, () => {
  test('a row in authorized_users authorizes; the owner needs none', async (t) => {
    const { fake, db } = await setup(t);
    const listed = newUserId();
    await db.query("INSERT INTO authorized_users (user_id, added_by) VALUES (?, 'test')", [listed]);
    assert.equal(await panelAnswer(fake, listed), '🎫 Ticket Sistemi');
    assert.equal(await panelAnswer(fake, fake.ids.owner), '🎫 Ticket Sistemi');
    assert.equal(await panelAnswer(fake, newUserId()), 'refused');
  });

  test('with the table unreadable, only the owner passes and each check is logged', async (t) => {
    const { fake, db, bot } = await setup(t);
    await db.query('DROP TABLE authorized_users');
    assert.equal(await panelAnswer(fake, fake.ids.owner), '🎫 Ticket Sistemi');
    assert.equal(bot.stderr.filter((l) => l.includes('Yetkili kullanıcı kontrolü hatası')).length, 0);
    assert.equal(await panelAnswer(fake, newUserId()), 'refused');
    const line = await bot.waitForLine(/Yetkili kullanıcı kontrolü hatası: /, { stream: 'stderr' });
    assert.match(line, new RegExp(LOG_LINE.source + 'Yetkili kullanıcı kontrolü hatası: \\S'));
  });

  test('an empty ownerId makes nobody owner; an id with blanks around it is not the owner', async (t) => {
    const empty = await setup(t, { config: { ownerId: '' } });
    assert.equal(await panelAnswer(empty.fake, empty.fake.ids.owner), 'refused');
    const padded = await setup(t, { config: (fake) => ({ ownerId: ` ${fake.ids.owner} ` }) });
    assert.equal(await panelAnswer(padded.fake, padded.fake.ids.owner), 'refused');
  });
});
