// The staff-list commands (kufurekle, sovus, yetki, yetkisil, yetkilistesi):
// rows written with who added them, refusals, and a new bad word taking
// effect on the next message and after a restart.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startBot } from '../lib/harness.mjs';
import { setup, answerTo, waitFor, newUserId, postsTo, deletesOf, settle } from './bot_support.mjs';
import { REFUSAL } from './mod_support.mjs';

function textOf(post) {
  return post.json.content || post.json.embeds?.[0]?.title || '';
}

describe('staff lists', { concurrency: true }, () => {
  test('who may add to each list, and the rows they write', async (t) => {
    // A server administrator who is not staff.
    const admin = newUserId();
    const { fake, db } = await setup(t, {
      config: { commandCooldown: 0 },
      fakeOptions: { members: [{ id: admin, username: 'yonetici' }] },
      beforeStart: (_db, f) => { f.model.members.get(admin).roles = [f.ids.adminRole]; },
    });
    const { owner, staff, member } = fake.ids;
    // Each case: author, content, the answer (start of the text or embed
    // title), the rows of the touched table afterwards.
    const cases = [
      [member, '!sovus ne var ne yok', REFUSAL, 'SELECT response, added_by FROM sovus', []],
      [admin, '!sovus ne var ne yok', REFUSAL, 'SELECT response, added_by FROM sovus', []],
      [admin, `!yetki <@${admin}>`, REFUSAL, 'SELECT user_id, added_by FROM authorized_users', []],
      [staff, '!sovus  ne var  ne yok ', '✅ Yanıt Eklendi', 'SELECT response, added_by FROM sovus',
        [{ response: 'ne var  ne yok', added_by: staff }]],
      [owner, '!sovus', '❌ Kullanım: `!sovus <yanıt>`', 'SELECT response, added_by FROM sovus',
        [{ response: 'ne var  ne yok', added_by: staff }]],
      [member, `!yetki <@${member}>`, REFUSAL, 'SELECT user_id, added_by FROM authorized_users', []],
      [staff, `!yetki <@${member}>`, REFUSAL, 'SELECT user_id, added_by FROM authorized_users', []],
      [owner, `!yetki <@!${member}>`, '✅ Yetki Verildi', 'SELECT user_id, added_by FROM authorized_users',
        [{ user_id: member, added_by: owner }]],
      [owner, `!yetki ${member}`, `ℹ️ <@${member}> zaten yetkili listesinde.`,
        'SELECT user_id, added_by FROM authorized_users', [{ user_id: member, added_by: owner }]],
      [owner, '!yetki 999999999999999999', '❌ Bu kullanıcı sunucuda bulunamadı.',
        'SELECT user_id, added_by FROM authorized_users', [{ user_id: member, added_by: owner }]],
      [owner, '!yetki kimse', '❌ Kullanım: `!yetki <@üye|ID>`', 'SELECT user_id FROM authorized_users',
        [{ user_id: member }]],
      [staff, `!yetkisil ${member}`, REFUSAL, 'SELECT user_id FROM authorized_users', [{ user_id: member }]],
      [owner, `!yetkisil <@${member}>`, '✅ Yetki Kaldırıldı', 'SELECT user_id FROM authorized_users', []],
      [owner, `!yetkisil <@${member}>`, `ℹ️ <@${member}> yetkili listesinde değil.`,
        'SELECT user_id FROM authorized_users', []],
      [member, '!yetkilistesi', REFUSAL, 'SELECT user_id FROM authorized_users', []],
    ];
    for (const [author, content, answer, sql, rows] of cases) {
      const { post } = await answerTo(fake, author, content);
      assert.ok(textOf(post).startsWith(answer), `${content}: ${JSON.stringify(post.json)}`);
      assert.deepEqual(await db.query(sql), rows, content);
    }
    fake.assertNoViolations();
  });

  test('yetkilistesi lists the members with who added them and the staff roles', async (t) => {
    const { fake, db } = await setup(t, {
      config: { commandCooldown: 0 },
      beforeStart: async (d) => {
        await d.query(`CREATE TABLE IF NOT EXISTS authorized_users (user_id VARCHAR(255) PRIMARY KEY,
          added_by VARCHAR(255) NOT NULL, added_at DATETIME DEFAULT CURRENT_TIMESTAMP,
          INDEX idx_added_at (added_at)) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci`);
        await d.query(`INSERT INTO authorized_users VALUES ('111', '7', '2026-01-02 03:04:05'),
          ('222', '8', '2026-02-02 03:04:05')`);
      },
    });
    const { post } = await answerTo(fake, fake.ids.staff, '!yetkilistesi');
    const embed = post.json.embeds[0];
    assert.equal(embed.title, '👮 Yetkili Listesi');
    const lines = embed.description.trim().split('\n');
    assert.equal(lines.length, 2);
    assert.match(lines[0], /^1\. <@111> — ekleyen: <@7>, <t:\d+:f>$/);
    assert.match(lines[1], /^2\. <@222> — ekleyen: <@8>, <t:\d+:f>$/);
    assert.deepEqual(embed.fields, [{ name: 'Yetkili rolleri', value: `<@&${fake.ids.staffRole1}> <@&${fake.ids.staffRole2}>`, inline: false }]);
    // Nobody is pinged by the list.
    assert.deepEqual(post.json.allowed_mentions, { parse: [] });
    void db;
  });

  test('kufurekle: stored lower-cased with the adder, the command deleted, the next message filtered, and after a restart too', async (t) => {
    const ctx = await setup(t, { config: { commandCooldown: 0 } });
    const { fake, db } = ctx;
    const ch = fake.ids.general;
    const { staff, member } = fake.ids;

    // A member may not add words; the message stays (it holds no stored word).
    const refused = await answerTo(fake, member, '!kufurekle yasak');
    assert.equal(refused.post.json.content, REFUSAL);
    assert.equal(deletesOf(fake, ch, refused.message.id).length, 0);

    const before = fake.sendMessage({ authorId: member, content: 'bu bir ÇİRKİNSÖZ örneği' });
    await settle(fake, db);
    assert.equal(deletesOf(fake, ch, before.id).length, 0, 'not a bad word yet');

    const added = await answerTo(fake, staff, '!kufurekle ÇİRKİNSÖZ');
    assert.equal(added.post.json.embeds?.[0]?.title, '✅ Küfür Listesi');
    assert.ok(!JSON.stringify(added.post.json).toLowerCase().includes('çirkinsöz'), 'the answer does not repeat the word');
    await waitFor(() => deletesOf(fake, ch, added.message.id).length, { what: 'the command message deleted' });
    assert.deepEqual(await db.query('SELECT word, added_by FROM badwords'), [{ word: 'çirkinsöz', added_by: staff }]);

    const after = fake.sendMessage({ authorId: member, content: 'yine Çirkinsöz dedi' });
    await waitFor(() => deletesOf(fake, ch, after.id).length, { what: 'the next message filtered' });
    // Its warning follows the deletion; the next answer must not be taken for it.
    await ctx.bot.idle();

    // Again: a short notice, no second row.
    const again = await answerTo(fake, staff, '!kufurekle çirkinsöz');
    assert.equal(again.post.json.content, 'ℹ️ Bu kelime zaten küfür listesinde.');
    // A spelling the table's collation takes as the same word.
    const same = await answerTo(fake, staff, '!kufurekle cirkinsoz');
    assert.equal(same.post.json.content, 'ℹ️ Bu kelime, listedeki bir kelimeyle aynı sayıldığı için eklenmedi.');
    assert.equal(Number((await db.query('SELECT COUNT(*) AS n FROM badwords'))[0].n), 1);

    // Restart: the word is read back from the database.
    await ctx.bot.stop();
    const bot2 = await startBot({ fake, db, config: { commandCooldown: 0 } });
    t.after(async () => { try { await bot2.stop(); } catch { bot2.kill(); } });
    const later = fake.sendMessage({ authorId: member, content: 'ÇİRKİNSÖZ' });
    await waitFor(() => deletesOf(fake, ch, later.id).length, { timeoutMs: 15000, what: 'filtered after the restart' });
    fake.assertNoViolations();
  });

  test('kufurekle with a word already stored runs as a command, not as a message the filter deletes', async (t) => {
    const { fake } = await setup(t, { config: { commandCooldown: 0 }, badWords: ['mevcutsöz'] });
    const { post, message } = await answerTo(fake, fake.ids.staff, '!kufurekle MEVCUTSÖZ');
    assert.equal(post.json.content, 'ℹ️ Bu kelime zaten küfür listesinde.');
    await waitFor(() => deletesOf(fake, fake.ids.general, message.id).length);
    // The filter's own warning was not posted.
    assert.ok(!postsTo(fake, fake.ids.general).some((p) => (p.json.content || '').includes('küfür içerdiği')));
  });

  test('kufurekle without a word gives the usage line and still removes the command', async (t) => {
    const { fake } = await setup(t, { config: { commandCooldown: 0 } });
    const { post, message } = await answerTo(fake, fake.ids.owner, '!kufurekle');
    assert.equal(post.json.content, '❌ Kullanım: `!kufurekle <kelime veya söz>`');
    await waitFor(() => deletesOf(fake, fake.ids.general, message.id).length);
  });
});
