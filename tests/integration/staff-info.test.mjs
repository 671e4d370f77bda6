// The information commands: site, destek, duyuru, kanalbilgi, the three
// leaderboards and the growth chart.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { startBot } from '../lib/harness.mjs';
import { setup, answerTo, waitFor, postsTo } from './bot_support.mjs';
import { REFUSAL } from './mod_support.mjs';

// The width and height of a PNG from its IHDR chunk.
function pngSize(buf) {
  assert.equal(buf.subarray(0, 8).toString('hex'), '89504e470d0a1a0a', 'PNG signature');
  assert.equal(buf.subarray(12, 16).toString('ascii'), 'IHDR');
  return [buf.readUInt32BE(16), buf.readUInt32BE(20)];
}

describe('information commands', { concurrency: true }, () => {
  test('site, destek before and after a panel (also after a restart), duyuru and kanalbilgi', async (t) => {
    const ctx = await setup(t, { config: { commandCooldown: 0 } });
    const { fake, db } = ctx;
    const { member, staff, general, log } = fake.ids;

    assert.equal((await answerTo(fake, member, '!site')).post.json.content, '🌐 Web sitemiz: muhafiz.example.org');
    assert.equal((await answerTo(fake, member, '!destek')).post.json.content,
      '🎫 Henüz bir destek paneli paylaşılmadı. Yetkililer `!ticketpanel` komutuyla bir panel paylaşabilir.');

    // A panel in the log channel: destek points there, also after a restart.
    await answerTo(fake, staff, '!ticketpanel', log);
    await waitFor(async () => (await db.query('SELECT value FROM bot_state WHERE name = ?', ['ticket_panel_channel'])).length,
      { what: 'the panel channel stored' });
    const pointer = `🎫 Destek için <#${log}> kanalındaki panelden bir ticket açabilirsiniz.`;
    assert.equal((await answerTo(fake, member, '!destek')).post.json.content, pointer);
    await ctx.bot.stop();
    const bot2 = await startBot({ fake, db, config: { commandCooldown: 0 } });
    t.after(async () => { try { await bot2.stop(); } catch { bot2.kill(); } });
    assert.equal((await answerTo(fake, member, '!DESTEK')).post.json.content, pointer);
    // A panel in a channel that is gone again: back to the hint.
    await answerTo(fake, staff, '!ticketpanel', fake.ids.welcome);
    await waitFor(async () => (await db.query('SELECT value FROM bot_state WHERE name = ?', ['ticket_panel_channel']))[0]?.value === fake.ids.welcome,
      { what: 'the new panel channel stored' });
    fake.dispatch('CHANNEL_DELETE', fake.model.renderChannel(fake.ids.welcome));
    await waitFor(async () => (await answerTo(fake, member, '!destek')).post.json.content.startsWith('🎫 Henüz'),
      { what: 'the hint once the channel is gone' });

    // duyuru: refused for members, into the current channel, or into a mentioned one.
    assert.equal((await answerTo(fake, member, '!duyuru selam')).post.json.content, REFUSAL);
    const here = (await answerTo(fake, staff, '!duyuru 3 gün sonra\nbakım var')).post;
    assert.equal(here.json.embeds[0].title, '📢 Duyuru');
    assert.equal(here.json.embeds[0].description, '3 gün sonra\nbakım var');
    assert.equal(here.json.embeds[0].author.name, 'mehmet.mod');
    const since = performance.now();
    const elsewhere = (await answerTo(fake, staff, `!duyuru <#${log}> Etkinlik  başlıyor @everyone`)).post;
    assert.equal(elsewhere.json.content, `✅ Duyuru <#${log}> kanalına gönderildi.`);
    const [posted] = postsTo(fake, log, since);
    assert.equal(posted.json.embeds[0].description, 'Etkinlik  başlıyor @everyone');
    assert.deepEqual(posted.json.allowed_mentions, { parse: [] }, 'an announcement pings nobody');
    assert.equal((await answerTo(fake, staff, '!duyuru <#123456789012345678> x')).post.json.content,
      '❌ Bu kanal sunucuda bulunamadı.');
    assert.equal((await answerTo(fake, staff, `!duyuru <#${log}>`)).post.json.content,
      '❌ Kullanım: `!duyuru [#kanal] <metin>`');

    // kanalbilgi: the current channel, a mentioned one, an ID, a hidden one.
    fake.model.channels.get(log).permission_overwrites = [{ id: fake.ids.guild, type: 0, allow: '0', deny: '1024' }];
    fake.model.channels.get(general).rate_limit_per_user = 30;
    const cases = [
      ['!kanalbilgi', { Ad: 'genel', ID: general, Tür: 'Metin kanalı', Konu: 'Sohbet kanalı', Kategori: 'Genel',
        'Yavaş mod': '30 saniye', 'Üyelere görünür': 'Evet' }],
      [`!kanalbilgi <#${log}>`, { Ad: 'log', Konu: 'Yok', 'Yavaş mod': 'Kapalı', 'Üyelere görünür': 'Hayır' }],
      [`!kanalbilgi ${fake.ids.voice1}`, { Ad: 'Sohbet Odası', Tür: 'Ses kanalı' }],
      [`!kanalbilgi ${fake.ids.category}`, { Tür: 'Kategori', Kategori: 'Yok' }],
    ];
    for (const [content, want] of cases) {
      const { post } = await answerTo(fake, member, content);
      const fields = Object.fromEntries(post.json.embeds[0].fields.map((f) => [f.name, f.value]));
      for (const [k, v] of Object.entries(want)) assert.equal(fields[k], v, `${content}: ${k}`);
      assert.match(fields['Oluşturulma'], /^<t:\d+:f>$/);
    }
    assert.equal((await answerTo(fake, member, '!kanalbilgi 123456789012345678')).post.json.content,
      '❌ Bu kanal sunucuda bulunamadı.');
    assert.equal((await answerTo(fake, member, '!kanalbilgi bir iki')).post.json.content,
      '❌ Kullanım: `!kanalbilgi [#kanal|ID]`');
    fake.assertNoViolations();
  });

  test('leaderboards: empty tables, ties sharing a rank, the count argument', async (t) => {
    const { fake, db } = await setup(t, { config: { commandCooldown: 0 } });
    const { member, staff } = fake.ids;
    const board = async (content, who = member) => {
      const { post } = await answerTo(fake, who, content);
      return post.json.embeds?.[0]?.description ?? post.json.content;
    };

    assert.equal(await board('!ençokmesaj'), 'Henüz sayılmış bir mesaj yok.');
    assert.equal(await board('!enaktif'), 'Henüz kimsenin etkinliği kaydedilmedi.');

    await db.query(`INSERT INTO user_stats (user_id, message_count, last_active) VALUES
      ('301', 1200, '2026-12-01 10:00:00'), ('302', 50, '2026-12-03 10:00:00'),
      ('303', 50, '2026-12-03 10:00:00'), ('304', 7, '2026-12-02 10:00:00')`);
    assert.equal(await board('!ençokmesaj'),
      '**1.** <@301> — 1.200 mesaj\n**2.** <@302> — 50 mesaj\n**2.** <@303> — 50 mesaj\n**4.** <@304> — 7 mesaj\n');
    assert.equal(await board('!ENÇOKMESAJ 2'), '**1.** <@301> — 1.200 mesaj\n**2.** <@302> — 50 mesaj\n');
    const active = (await board('!enaktif 3')).trim().split('\n');
    assert.equal(active.length, 3);
    assert.match(active[0], /^\*\*1\.\*\* <@302> — <t:\d+:R>$/);
    assert.match(active[1], /^\*\*1\.\*\* <@303> — <t:\d+:R>$/);
    assert.match(active[2], /^\*\*3\.\*\* <@304> — <t:\d+:R>$/);
    for (const bad of ['!ençokmesaj 0', '!ençokmesaj 26', '!ençokmesaj on', '!enaktif -1']) {
      assert.match(await board(bad), /^❌ Kullanım: `!(ençokmesaj|enaktif) \[1-25\]`$/, bad);
    }

    // komutistatistik: staff only; counts include the words just used, which
    // are written on the background queue: wait until they are.
    const counted = async (word) => (await db.query('SELECT usage_count FROM command_stats WHERE command_name = ?', [word]))[0]?.usage_count;
    await waitFor(async () => (await counted('ençokmesaj')) === 6 && (await counted('enaktif')) === 3,
      { what: 'the leaderboard words counted' });
    assert.equal(await board('!komutistatistik'), REFUSAL);
    await waitFor(async () => (await counted('komutistatistik')) === 1, { what: 'the refused word counted' });
    const stats = await board('!komutistatistik', staff);
    const lines = stats.trim().split('\n');
    assert.equal(lines[0], '**1.** `!ençokmesaj` — 6 kez');
    assert.equal(lines[1], '**2.** `!enaktif` — 3 kez');
    // This very command is counted on the background queue: 1 or 2.
    assert.match(lines[2], /^\*\*3\.\*\* `!komutistatistik` — [12] kez$/);
  });

  test('the words anyone may use keep the command cooldown; staff are exempt', async (t) => {
    const { fake } = await setup(t, { config: { commandCooldown: 30 } });
    const { member, staff } = fake.ids;
    assert.equal((await answerTo(fake, member, '!site')).post.json.content, '🌐 Web sitemiz: muhafiz.example.org');
    assert.match((await answerTo(fake, member, '!kanalbilgi')).post.json.content, /bekle/);
    for (let i = 0; i < 2; i++) {
      assert.equal((await answerTo(fake, staff, '!site')).post.json.content, '🌐 Web sitemiz: muhafiz.example.org');
    }
  });

  test('sunucubüyüme: the chart as an attachment of an embed for 0, 1 and 200 days of records', async (t) => {
    const { fake, db } = await setup(t, { config: { commandCooldown: 0 } });
    const { member, guild } = fake.ids;
    const chart = async (content) => {
      const { post } = await answerTo(fake, member, content);
      assert.deepEqual(post.multipart.map((p) => p.name), ['payload_json', 'files[0]'], content);
      const file = post.multipart[1];
      assert.equal(file.filename, 'sunucu-buyume.png');
      assert.equal(file.contentType, 'image/png');
      assert.deepEqual(pngSize(file.data), [800, 400]);
      const embed = post.json.embeds[0];
      assert.equal(embed.image.url, 'attachment://sunucu-buyume.png');
      return Object.fromEntries(embed.fields.map((f) => [f.name, f.value]));
    };
    const current = String(fake.model.memberCount());

    assert.deepEqual(await chart('!sunucubüyüme'),
      { 'Şu anki üye sayısı': current, 'Son 1 gün': 'Kayıt yok', 'Son 7 gün': 'Kayıt yok', 'Son 30 gün': 'Kayıt yok' });

    // One record, two days ago.
    await db.query('INSERT INTO server_growth (guild_id, member_count, recorded_at) VALUES (?, ?, NOW() - INTERVAL 2 DAY)',
      [guild, Number(current) - 3]);
    assert.deepEqual(await chart('!sunucubüyüme 7'),
      { 'Şu anki üye sayısı': current, 'Son 1 gün': '+3', 'Son 7 gün': 'Kayıt yok', 'Son 30 gün': 'Kayıt yok' });

    // 200 days of records, one a day.
    const values = [];
    for (let d = 3; d < 203; d++) values.push([guild, 1000 - d, d]);
    await db.query(`INSERT INTO server_growth (guild_id, member_count, recorded_at)
      SELECT v.g, v.n, NOW() - INTERVAL v.d DAY FROM JSON_TABLE(?, '$[*]' COLUMNS (g VARCHAR(32) PATH '$[0]',
      n INT PATH '$[1]', d INT PATH '$[2]')) v`, [JSON.stringify(values)]);
    const fields = await chart('!sunucubüyüme 365');
    assert.equal(fields['Son 7 gün'], String(Number(current) - (1000 - 7)));
    assert.equal(fields['Son 30 gün'], String(Number(current) - (1000 - 30)));
    assert.match((await answerTo(fake, member, '!sunucubüyüme 366')).post.json.content, /^❌ Kullanım: /);
    fake.assertNoViolations();
  });
});
