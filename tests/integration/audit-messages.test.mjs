// The message log through the fake Discord: edits, deletions and bulk
// deletions of members' messages as message_logs rows and log embeds; what
// the bot deleted itself, bots' messages and direct messages stay out.
import { test } from 'node:test';
import assert from 'node:assert/strict';

import { setup } from './bot_support.mjs';
import { embedsIn, waitForEmbed, waitForRows, assertRich } from './members_support.mjs';
import { snowflake } from '../fake/snowflake.mjs';

const EDITED = '✏️ Mesaj Düzenlendi';
const DELETED = '🗑️ Mesaj Silindi';

// A message's rows, the edit before the deletion (the write queue's writers
// may store them in either order).
const rowsOf = (db, messageId) =>
  db.query('SELECT guild_id, channel_id, message_id, user_id, username, action_type, old_content, new_content FROM message_logs WHERE message_id = ? ORDER BY action_type', [messageId]);

async function start(t, opts) {
  const r = await setup(t, opts);
  return { ...r, ids: r.fake.ids };
}

test('an edit and a deletion are stored and posted with the old text', async (t) => {
  const { fake, db, ids } = await start(t);
  const sent = fake.sendMessage({ content: 'Merhaba, yarın İzmir\'de buluşalım mı?' });
  // The edit and the deletion travel the same gateway connection after the
  // create, so the client's cache has the message when they arrive.
  fake.editMessage({ id: sent.id, content: 'Merhaba, yarın Ankara\'da buluşalım mı?' });
  const edit = await waitForEmbed(fake, ids.log, (e) => e.title === EDITED);
  assertRich(edit);
  assert.match(edit.description, new RegExp(`<@${ids.member}>`));
  assert.ok(edit.description.includes(`https://discord.com/channels/${ids.guild}/${ids.general}/${sent.id}`), edit.description);
  assert.deepEqual(edit.fields.map((f) => [f.name, f.value]), [
    ['Önceki', 'Merhaba, yarın İzmir\'de buluşalım mı?'],
    ['Sonraki', 'Merhaba, yarın Ankara\'da buluşalım mı?'],
  ]);
  assert.equal(edit.footer.text, `Mesaj ID: ${sent.id}`);

  fake.userDeletesMessage({ id: sent.id });
  const del = await waitForEmbed(fake, ids.log, (e) => e.title === DELETED);
  assertRich(del);
  assert.match(del.description, new RegExp(`<@${ids.member}> \\(${sent.author.username}\\)`));
  assert.match(del.description, new RegExp(`<#${ids.general}>`));
  assert.deepEqual(del.fields.map((f) => [f.name, f.value]), [['İçerik', 'Merhaba, yarın Ankara\'da buluşalım mı?']]);

  const rows = await waitForRows(db, 'SELECT id FROM message_logs WHERE message_id = ?', [sent.id], 2);
  assert.equal(rows.length, 2);
  assert.deepEqual(await rowsOf(db, sent.id), [
    { guild_id: ids.guild, channel_id: ids.general, message_id: sent.id, user_id: ids.member, username: sent.author.username,
      action_type: 'edit', old_content: 'Merhaba, yarın İzmir\'de buluşalım mı?', new_content: 'Merhaba, yarın Ankara\'da buluşalım mı?' },
    { guild_id: ids.guild, channel_id: ids.general, message_id: sent.id, user_id: ids.member, username: sent.author.username,
      action_type: 'delete', old_content: 'Merhaba, yarın Ankara\'da buluşalım mı?', new_content: null },
  ]);
  fake.assertNoViolations();
});

test('a long message is cut to the embed limits at a character boundary', async (t) => {
  const { fake, ids } = await start(t);
  const long = 'ğ'.repeat(1990) + 'ş'.repeat(10);
  const sent = fake.sendMessage({ content: long });
  fake.editMessage({ id: sent.id, content: 'kısa' });
  const edit = await waitForEmbed(fake, ids.log, (e) => e.title === EDITED);
  const before = edit.fields[0].value;
  assert.equal([...before].length, 1024);
  assert.equal(before, 'ğ'.repeat(1023) + '…');
  fake.assertNoViolations();  // the fake refuses embeds over Discord's limits
});

test('a message the bot no longer knows is logged as deleted without content or author', async (t) => {
  const { fake, db, ids } = await start(t);
  const old = snowflake(Date.now() - 86400_000);  // written before the bot started
  fake.userDeletesMessage({ id: old });
  const del = await waitForEmbed(fake, ids.log, (e) => e.title === DELETED);
  assert.deepEqual(del.fields.map((f) => [f.name, f.value]), [['İçerik', 'içerik bilinmiyor']]);
  assert.match(del.description, /bilinmiyor/);
  const [row] = await waitForRows(db, 'SELECT user_id, username, action_type, old_content, new_content FROM message_logs WHERE message_id = ?', [old]);
  assert.deepEqual(row, { user_id: '', username: '', action_type: 'delete', old_content: null, new_content: null });
});

test('a bulk deletion stores a row per message and posts one embed listing ten, then +N', async (t) => {
  const { fake, db, bot, ids } = await start(t);
  const sent = [];
  for (let i = 1; i <= 12; i += 1) sent.push(fake.sendMessage({ content: `mesaj ${i}: çok önemli` }));
  const unknown = snowflake(Date.now() - 86400_000);
  const all = [...sent.map((m) => m.id), unknown];
  fake.bulkDeleteMessages({ ids: all });
  const bulk = await waitForEmbed(fake, ids.log, (e) => e.title === DELETED);
  assertRich(bulk);
  assert.match(bulk.description, /13/);
  assert.match(bulk.description, /\+3 mesaj daha/);
  assert.equal(bulk.fields.length, 10);
  assert.equal(bulk.fields[0].value, 'mesaj 1: çok önemli');
  assert.ok(bulk.fields[0].name.includes(sent[0].author.username), bulk.fields[0].name);
  const rows = await waitForRows(db, "SELECT message_id, old_content FROM message_logs WHERE action_type = 'delete' ORDER BY id", [], 13);
  assert.equal(rows.length, 13);
  assert.deepEqual(new Set(rows.map((r) => r.message_id)), new Set(all));
  assert.equal(rows.find((r) => r.message_id === unknown).old_content, null);
  assert.equal(rows.find((r) => r.message_id === sent[4].id).old_content, 'mesaj 5: çok önemli');
  await bot.idle();
  assert.equal(embedsIn(fake, ids.log).filter((e) => e.title === DELETED).length, 1);
  fake.assertNoViolations();
});

test('the bot\'s own deletions, bots\' messages and direct messages are not logged', async (t) => {
  const { fake, db, bot, ids } = await start(t, { badWords: ['kötü'] });
  // The bad-word filter deletes the message and, 5 seconds later, its warning.
  const bad = fake.sendMessage({ content: 'bu çok kötü bir söz' });
  const warningPost = await fake.waitForRequest((r) => r.method === 'POST' && r.path === `/channels/${ids.general}/messages` && r.json?.content?.includes('küfür'));
  const warningId = fake.responseOf(warningPost).id;
  await fake.waitForRequest((r) => r.method === 'DELETE' && r.path === `/channels/${ids.general}/messages/${bad.id}`);
  await fake.waitForRequest((r) => r.method === 'DELETE' && r.path === `/channels/${ids.general}/messages/${warningId}`, 15000);

  // Another bot's message deleted by someone, and an edit of it.
  const otherBot = fake.sendMessage({ content: 'bot mesajı', authorId: '888888888888888888', author: { id: '888888888888888888', username: 'digerbot', discriminator: '0', avatar: null, bot: true } });
  fake.editMessage({ id: otherBot.id, content: 'bot mesajı düzeldi' });
  fake.userDeletesMessage({ id: otherBot.id });
  // A direct message's deletion.
  fake.dispatch('MESSAGE_DELETE', { id: snowflake(), channel_id: '999999999999999999' });

  // Then a member's deletion: its embed is the only one.
  const member = fake.sendMessage({ content: 'üyenin mesajı' });
  fake.userDeletesMessage({ id: member.id });
  await waitForEmbed(fake, ids.log, (e) => e.title === DELETED);
  await waitForRows(db, 'SELECT id FROM message_logs', [], 1);
  await bot.idle();
  const logged = embedsIn(fake, ids.log).filter((e) => e.title === DELETED || e.title === EDITED);
  assert.equal(logged.length, 1, JSON.stringify(logged.map((e) => e.description)));
  assert.deepEqual(logged[0].fields.map((f) => f.value), ['üyenin mesajı']);
  const rows = await db.query('SELECT message_id FROM message_logs');
  assert.deepEqual(rows.map((r) => r.message_id), [member.id]);
});

test('a channel change is named; a position shift alone posts nothing', async (t) => {
  const { fake, bot, ids } = await start(t);
  const UPDATED = '✏️ Kanal Güncellendi';
  fake.updateChannel(ids.general, { position: 9 });
  fake.updateChannel(ids.general, { position: 9, rate_limit_per_user: 30, topic: 'Kurallar sabitlendi' });
  const e = await waitForEmbed(fake, ids.log, (x) => x.title === UPDATED);
  assertRich(e);
  assert.match(e.description, new RegExp(`<#${ids.general}>`));
  assert.match(e.description, /\*\*Yavaş mod:\*\* kapalı → 30 sn/);
  assert.match(e.description, /\*\*Konu:\*\* .* → Kurallar sabitlendi/);
  fake.updateChannel(ids.general, {
    permission_overwrites: [{ id: ids.staffRole1, type: 0, allow: '1024', deny: '0' }],
  });
  const ow = await waitForEmbed(fake, ids.log, (x) => x.title === UPDATED && x.description.includes('İzin'));
  assert.match(ow.description, /\*\*İzin eklendi:\*\* @/);
  await bot.idle();
  assert.equal(embedsIn(fake, ids.log).filter((x) => x.title === UPDATED).length, 2);
  fake.assertNoViolations();
});
